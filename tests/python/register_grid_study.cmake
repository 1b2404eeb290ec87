# Registers the tests of the grid convergence index, the grid-study tool
# (tools/grid_study.py, run by the stand-in tests/python/refine_standin.py
# over the built program) and the report's numerical-error budget with CTest:
# Python unittest run by Debian's /usr/bin/python3.
add_test(NAME grid_study COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_grid_study.py)
set_tests_properties(grid_study PROPERTIES
  ENVIRONMENT "BOREHOLESIM_EXECUTABLE=$<TARGET_FILE:boreholesim>;BOREHOLESIM_SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 600)
