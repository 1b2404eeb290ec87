#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks. Does nothing when everything is present.
set -euo pipefail

need=()
have_command() { command -v "$1" >/dev/null 2>&1; }
have_package() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

have_command g++ || need+=(g++)
have_command cmake || need+=(cmake)
have_command make || need+=(make)
have_package libgtest-dev || need+=(libgtest-dev)
# NetCDF's MPI build, which shares its HDF5 with PETSc; PETSc (with MPI and
# hypre) for the implicit scheme.
have_package libnetcdf-mpi-dev || need+=(libnetcdf-mpi-dev)
have_package petsc-dev || need+=(petsc-dev)
# hypre (multigrid solvers of the steady flow; pulls in OpenMPI's development files).
have_package libhypre-dev || need+=(libhypre-dev)
if [ "${1:-}" = "--all" ]; then
  have_package libbenchmark-dev || need+=(libbenchmark-dev)
  have_command gdalinfo || need+=(gdal-bin)
  # clang with its fuzzer and sanitizer runtime and OpenMP library: the
  # program builds with clang too, and CI runs the fuzz target.
  for package in clang libclang-rt-14-dev libomp-14-dev; do
    have_package "$package" || need+=("$package")
  done
  # ncdump, the Python NetCDF readers, VTK's NetCDF reader and a headless
  # browser check the field file and the run report.
  have_command ncdump || need+=(netcdf-bin)
  # The user guide (docs/) is built with mkdocs; its strict build is a test.
  have_command mkdocs || need+=(mkdocs)
  have_command chromium || need+=(chromium)
  for package in python3-numpy python3-matplotlib python3-scipy python3-iapws python3-distributed \
                 python3-xarray python3-netcdf4 python3-vtk9 python3-pyflakes python3-openturns; do
    have_package "$package" || need+=("$package")
  done
fi

if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need[@]}"
fi
