# Registers the tests of perturbed runs (--perturb) and of the digits tool
# (tools/digits.py) with CTest: Python unittest run by Debian's /usr/bin/python3.
add_test(NAME perturbed_run COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_perturbed_run.py)
set_tests_properties(perturbed_run PROPERTIES
  ENVIRONMENT "BOREHOLESIM_EXECUTABLE=$<TARGET_FILE:boreholesim>;BOREHOLESIM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  TIMEOUT 600)

# Estimators on synthetic samples and three verification cases of 8 members
# each on the small example's grid (about a minute on two cores).
add_test(NAME digits COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_digits.py)
set_tests_properties(digits PROPERTIES
  ENVIRONMENT "BOREHOLESIM_EXECUTABLE=$<TARGET_FILE:boreholesim>;BOREHOLESIM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  TIMEOUT 900)
