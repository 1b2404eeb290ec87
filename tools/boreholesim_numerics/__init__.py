"""The numerical errors of a run made visible, one module each:

  grid_convergence  the grid convergence index of Celik et al. (2008) of
                    three solutions: apparent order, extrapolated value,
                    relative error, index of the finest grid, and how the
                    solutions converge (named, never hidden)
  grid_study        the members of a grid study (the run's "Initdat" with
                    --refine R), the headline figures of a refined run,
                    gci.csv, the index maps and the report section
  error_budget      the numerical-error budget of a run: rounding (a digits
                    study), iteration (a steady run or the flow check) and
                    discretization (a grid study), combined as ASME V&V 20
                    does; budget.csv and the report section

tools/grid_study.py and tools/report.py add tools/ to sys.path and import
this package as `boreholesim_numerics`.
"""
