# Registers the study tool's tests (tools/uq.py; Python unittest run by
# Debian's /usr/bin/python3 with python3-numpy, python3-scipy, python3-openturns and Dask) with
# CTest. Included from the top-level CMakeLists.txt. The tiny study runs the
# program given by BOREHOLESIM_EXECUTABLE on a local Dask cluster.
add_test(NAME uq_study COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_uq.py)
set_tests_properties(uq_study PROPERTIES
  ENVIRONMENT "BOREHOLESIM_EXECUTABLE=$<TARGET_FILE:boreholesim>;BOREHOLESIM_SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 1200)
