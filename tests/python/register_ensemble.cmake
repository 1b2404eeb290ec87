# Registers the ensemble tool's tests (Python unittest, run by Debian's
# /usr/bin/python3) with CTest. Included from tests/CMakeLists.txt.
# The tests run the program given by BOREHOLESIM_EXECUTABLE and read the tool
# from the source tree; those that need a working program skip themselves
# with a message while it cannot run a case yet.
add_test(NAME ensemble COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_ensemble.py)
set_tests_properties(ensemble PROPERTIES
  ENVIRONMENT "BOREHOLESIM_EXECUTABLE=$<TARGET_FILE:boreholesim>;BOREHOLESIM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  TIMEOUT 600)
