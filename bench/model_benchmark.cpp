// Benchmarks of the four phases of a time step on a realistic heated state:
// one flow update (pressure sweeps and Darcy velocities), one heat step, one
// solute step (its 20 sub-steps) and one property refresh; and the steady
// flow update that can replace the march (--flow=steady) with two
// preconditioners, and its later updates with the multigrid hierarchy kept
// or built afresh. The solute step forms its couplings once and reuses them
// in its 20 sub-steps; "solute_step" measures the whole step.
//
// Each grid size is prepared once: the program's own start-up on an input
// like the examples' (in a scratch directory), a warm plume imposed around the
// four wells over the waste zone and one flow update, so that the flow has a
// developed convection cell and the transport steps see real velocities. Every
// measured iteration starts from a copy of that prepared state.
//
// Sizes: "reference" (41 x 41 x 31, examples/reference), "middle"
// (71 x 71 x 31) and "full" (101 x 101 x 41, the full capacity,
// examples/full); the flow update at the three sizes shows how its cost
// grows with nx, ny and nz. Each flow update is measured with the lanes of
// the build and layer by layer in one lane ("flow_update_one_lane"), and
// reports its time per node-iteration (interior nodes of a layer times the
// iterations of all layer solves). "model_year" runs a five-year slice of
// whole time steps and reports the cost per model year.
//
// Run: build with -DBOREHOLESIM_BENCHMARKS=ON, then
//   build/bench/boreholesim_benchmarks [--benchmark_filter=...]
// The thread count follows OMP_NUM_THREADS (default: the machine's cores).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/flow_console.h"
#include "driver/process_life.h"
#include "driver/run.h"
#include "flow/flow_step.h"
#include "flow/steady_flow.h"
#include "model/model_state.h"
#include "output/text_units.h"
#include "transport/heat_step.h"
#include "transport/line_sweep.h"
#include "transport/solute_step.h"

namespace {

namespace fs = std::filesystem;

struct GridSize {
  const char* name;
  int nx, ny, nz;
};

// The examples' rock, waste and solver parameters on a grid of the given size.
std::string input_for(const GridSize& size) {
  return "0.2     5000.0  2000.0\n"
         "100.0   2000.0  " +
         std::to_string(size.nx) +
         "\n"
         "100.0   2000.0  " +
         std::to_string(size.ny) +
         "\n"
         "6000.0  " +
         std::to_string(size.nz) +
         "\n"
         "10.0    0.025\n"
         "1.0e-16 0.05  2.5  2650.0  900.0\n"
         "0.001   1.0   500.0  30.0  1.0\n"
         "10.0\n"
         "0.001   1.0e-9\n"
         "1       1.0\n"
         "200     1.0e-4\n"
         "1       10.0\n";
}

// A warm plume around the wells: up to 60 K above the undisturbed column in
// the waste zone, decaying with the horizontal distance from the nearest well
// (scale 150 m) and with the vertical distance from the zone (scale 500 m).
void impose_warm_plume(bhs::ModelState& state) {
  const bhs::RunParameters& run = state.run;
  const bhs::Grid& grid = state.grid;
  const float well_x[2] = {0.0f, run.well_spacing_x};
  const float well_y[2] = {0.0f, run.well_spacing_y};
  for (int k = 2; k <= run.nz - 1; ++k) {
    const float depth = run.domain_depth - float(k - 1) * run.dz;
    float outside = 0.0f;
    if (depth > run.zone_bottom_depth) outside = depth - run.zone_bottom_depth;
    if (depth < run.zone_bottom_depth - run.zone_length) outside = run.zone_bottom_depth - run.zone_length - depth;
    const float vertical = std::exp(-outside / 500.0f);
    for (int j = 1; j <= run.ny - 1; ++j) {
      for (int i = 1; i <= run.nx - 1; ++i) {
        float nearest = 1.0e30f;
        for (float wx : well_x)
          for (float wy : well_y) {
            const float dx = grid.x(i) - wx, dy = grid.y(j) - wy;
            nearest = std::fmin(nearest, std::sqrt(dx * dx + dy * dy));
          }
        state.temperature(i, j, k) += 60.0f * vertical * std::exp(-nearest / 150.0f);
      }
    }
  }
}

// A prepared state and a working copy for the measured iterations.
// Both states use the run's OpenMP threads (OMP_NUM_THREADS, default the cores).
struct PreparedCase {
  std::unique_ptr<bhs::TransportWork> transport_work = std::make_unique<bhs::TransportWork>();
  std::unique_ptr<bhs::ModelState> prepared = std::make_unique<bhs::ModelState>();
  std::unique_ptr<bhs::ModelState> working = std::make_unique<bhs::ModelState>();
  void restore() const { *working = *prepared; }
};

std::FILE* quiet_console() {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  return sink;
}

// A line of /proc/self/status ("VmRSS:", "VmHWM:") in megabytes.
double memory_megabytes(const char* key) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0.0;
  char line[256];
  double kilobytes = 0.0;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::strncmp(line, key, std::strlen(key)) == 0) kilobytes = std::atof(line + std::strlen(key));
  std::fclose(status);
  return kilobytes / 1024.0;
}

// Resets the process's peak resident memory to the current one.
void reset_peak_memory() {
  if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
}

std::unique_ptr<PreparedCase> prepare(const GridSize& size) {
  auto prepared = std::make_unique<PreparedCase>();
  bhs::ModelState& state = *prepared->prepared;
  bhs::reset_model_state(state);

  const fs::path scratch = fs::temp_directory_path() / ("boreholesim-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  const fs::path home = fs::current_path();
  fs::current_path(scratch);
  {
    bhs::text::TextUnits units(quiet_console(), stdin);
    if (!bhs::start_up(state, units, input_for(size))) throw std::runtime_error("start-up refused the benchmark grid");
    units.close_all();
  }
  fs::current_path(home);
  fs::remove_all(scratch);

  impose_warm_plume(state);
  state.clock.step = 1;
  bhs::advance_flow(state);
  state.clock.heat_production = 50.0f;  // W/m^3, of the order of young waste
  return prepared;
}

void register_case(const GridSize& size, const PreparedCase& c, bool transport) {
  const std::string suffix = std::string("/") + size.name + "_" + std::to_string(size.nx) + "x" +
                             std::to_string(size.ny) + "x" + std::to_string(size.nz);
  // The flow update with the lanes of the build, and layer by layer in one
  // lane; the counter is the time per node-iteration: interior nodes of a
  // layer, (nx - 1) (ny - 1), times the iterations of every layer solve.
  for (const int lanes : {bhs::layer_batch_lanes, 1}) {
    const std::string name = lanes == 1 ? "flow_update_one_lane" : "flow_update";
    benchmark::RegisterBenchmark((name + suffix).c_str(),
                                 [&c, lanes](benchmark::State& st) {
                                   bhs::text::TextUnits units(quiet_console(), stdin);
                                   bhs::FlowConsole report(units);
                                   bhs::FlowWork work(*c.prepared, 0, lanes);
                                   for (auto _ : st) {
                                     st.PauseTiming();
                                     c.restore();
                                     st.ResumeTiming();
                                     bhs::solve_pressure(*c.working, work, &report);
                                     bhs::compute_darcy_velocities(*c.working);
                                   }
                                   const bhs::RunParameters& run = c.working->run;
                                   const double node_iterations =
                                       double(work.solver_iterations()) * double(run.nx - 1) * double(run.ny - 1);
                                   // Shown as seconds per node-iteration with an SI prefix (e.g. "1.2ns").
                                   st.counters["per_node_iteration"] = benchmark::Counter(
                                       node_iterations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
                                   st.counters["node_iterations"] = node_iterations;
                                 })
        ->Unit(benchmark::kSecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  // The steady flow update (layer terms, assembly, solve from the march's
  // pressure of the prepared state, velocities) with each robust
  // preconditioner: conjugate-gradient iterations, time per unknown and
  // iteration, and the growth of the resident memory during the solves.
  for (const bhs::SteadyPreconditioner preconditioner :
       {bhs::SteadyPreconditioner::smg, bhs::SteadyPreconditioner::boomeramg}) {
    const std::string name = std::string("steady_update/") + bhs::preconditioner_name(preconditioner);
    benchmark::RegisterBenchmark(
        (name + suffix).c_str(),
        [&c, preconditioner](benchmark::State& st) {
          bhs::text::TextUnits units(quiet_console(), stdin);
          bhs::FlowWork work(*c.prepared);
          bhs::start_message_passing();
          bhs::SteadyFlow steady(*c.prepared, preconditioner);
          const double resident_before = memory_megabytes("VmRSS:");
          reset_peak_memory();
          int iterations = 0;
          for (auto _ : st) {
            st.PauseTiming();
            c.restore();
            st.ResumeTiming();
            bhs::assemble_all_layer_terms(*c.working, work.terms());
            iterations = steady.solve(*c.working, work.terms(), c.working->pressure, c.working->pressure).iterations;
            bhs::compute_darcy_velocities(*c.working);
          }
          const double unknowns = double(steady.system().unknowns());
          st.counters["iterations"] = iterations;
          st.counters["unknowns"] = unknowns;
          st.counters["per_unknown_iteration"] =
              benchmark::Counter(unknowns * iterations * double(st.iterations()),
                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
          st.counters["peak_growth_MB"] = memory_megabytes("VmHWM:") - resident_before;
        })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // The steady update of the default run (BoomerAMG) after the first one,
  // with the hierarchy kept from it: the matrix's values refreshed and the
  // solve preconditioned by the first update's hierarchy, against a fresh
  // hierarchy for every update.
  for (const bool keep : {true, false}) {
    const std::string name = std::string("steady_next_update/") + (keep ? "kept" : "fresh");
    benchmark::RegisterBenchmark(
        (name + suffix).c_str(),
        [&c, keep](benchmark::State& st) {
          bhs::FlowWork work(*c.prepared);
          bhs::start_message_passing();
          bhs::SteadyFlow steady(*c.prepared, bhs::SteadyPreconditioner::boomeramg, bhs::steady_default_tolerance,
                                 keep);
          c.restore();
          bhs::assemble_all_layer_terms(*c.working, work.terms());
          steady.solve(*c.working, work.terms(), c.working->pressure, c.working->pressure);
          int iterations = 0;
          for (auto _ : st) {
            st.PauseTiming();
            c.restore();
            st.ResumeTiming();
            bhs::assemble_all_layer_terms(*c.working, work.terms());
            iterations = steady.solve(*c.working, work.terms(), c.working->pressure, c.working->pressure).iterations;
          }
          st.counters["iterations"] = iterations;
        })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  if (!transport) return;
  // Cost per model year: a slice of five one-year steps, one flow period
  // (one flow update, five property refreshes, heat steps and solute steps),
  // reported per year; a long run costs this per year once its convection
  // cell has developed, as in the prepared state.
  benchmark::RegisterBenchmark(("model_year" + suffix).c_str(),
                               [&c](benchmark::State& st) {
                                 bhs::text::TextUnits units(quiet_console(), stdin);
                                 bhs::FlowConsole report(units);
                                 bhs::FlowWork work(*c.prepared);
                                 constexpr int years = bhs::flow_period;
                                 for (auto _ : st) {
                                   st.PauseTiming();
                                   c.restore();
                                   st.ResumeTiming();
                                   for (int step = 1; step <= years; ++step) {
                                     c.working->clock.step = step;
                                     bhs::advance_flow(*c.working, work, &report);
                                     bhs::advance_heat(*c.working);
                                     bhs::advance_solute(*c.working);
                                   }
                                 }
                                 st.counters["per_model_year"] =
                                     benchmark::Counter(double(years) * double(st.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
                               })
      ->Unit(benchmark::kSecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("property_refresh" + suffix).c_str(), [&c](benchmark::State& st) {
    c.restore();
    for (auto _ : st) bhs::refresh_fluid_properties(*c.working);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("heat_step" + suffix).c_str(), [&c](benchmark::State& st) {
    for (auto _ : st) {
      st.PauseTiming();
      c.restore();
      st.ResumeTiming();
      bhs::advance_heat(*c.working, *c.transport_work);
    }
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("solute_step" + suffix).c_str(), [&c](benchmark::State& st) {
    for (auto _ : st) {
      st.PauseTiming();
      c.restore();
      st.ResumeTiming();
      bhs::advance_solute(*c.working, *c.transport_work);
    }
  })->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A filter that names grid sizes prepares only those; otherwise all are prepared.
  std::string filter;
  for (int a = 0; a < argc; ++a)
    if (std::strncmp(argv[a], "--benchmark_filter=", 19) == 0) filter = argv[a] + 19;
  const GridSize sizes[] = {{"reference", 41, 41, 31}, {"middle", 71, 71, 31}, {"full", 101, 101, 41}};
  bool names_a_size = false;
  for (const GridSize& size : sizes) names_a_size = names_a_size || filter.find(size.name) != std::string::npos;
  std::vector<std::unique_ptr<PreparedCase>> cases;
  for (const GridSize& size : sizes) {
    if (names_a_size && filter.find(size.name) == std::string::npos) continue;
    cases.push_back(prepare(size));
    register_case(size, *cases.back(), std::strcmp(size.name, "middle") != 0);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
