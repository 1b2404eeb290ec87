# Verification of the model against physics it does not itself encode:
# conduction from finite line sources (analytic, superposed in time and
# mirrored at the symmetry planes), the energy balance of a conduction-only run,
# and the water property correlations against the international reference
# equations. The checks are Python scripts run by /usr/bin/python3 with
# Debian's python3-numpy, python3-scipy and python3-iapws; they run under CTest
# with the label "verification":
#
#   ctest --test-dir build -L verification --output-on-failure
#
# Included from the top-level CMakeLists.txt after the targets boreholesim and
# boreholesim_model are defined.

if(DEFINED BOREHOLESIM_TESTS AND NOT BOREHOLESIM_TESTS)
  return()
endif()

set(BOREHOLESIM_VERIFY_DIR ${CMAKE_CURRENT_LIST_DIR})
set(BOREHOLESIM_VERIFY_PYTHON /usr/bin/python3)
set(BOREHOLESIM_VERIFY_RUNS ${CMAKE_BINARY_DIR}/verify_runs)

# Prints liquid_density, saturation_pressure and water_viscosity of the model
# at the states it is given.
add_executable(boreholesim_property_values ${BOREHOLESIM_VERIFY_DIR}/property_values.cpp)
target_link_libraries(boreholesim_property_values PRIVATE boreholesim_model)

set(BOREHOLESIM_VERIFY_ENVIRONMENT
    "BOREHOLESIM_EXECUTABLE=$<TARGET_FILE:boreholesim>"
    "BOREHOLESIM_PROPERTY_VALUES=$<TARGET_FILE:boreholesim_property_values>"
    "BOREHOLESIM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "PYTHONDONTWRITEBYTECODE=1")

# name, timeout (s), script and its arguments
function(boreholesim_verification name timeout)
  set(work ${BOREHOLESIM_VERIFY_RUNS}/${name})
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}
           COMMAND ${BOREHOLESIM_VERIFY_PYTHON} ${ARGN}
           WORKING_DIRECTORY ${work})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${BOREHOLESIM_VERIFY_ENVIRONMENT}"
    LABELS verification
    TIMEOUT ${timeout}
    SKIP_RETURN_CODE 77)
endfunction()

boreholesim_verification(verify_line_source_closed_forms 60
  ${BOREHOLESIM_VERIFY_DIR}/test_line_source.py)
boreholesim_verification(verify_result_readers 60
  ${BOREHOLESIM_VERIFY_DIR}/test_model_run.py)
boreholesim_verification(verify_water_properties 120
  ${BOREHOLESIM_VERIFY_DIR}/check_properties.py --pinned)
boreholesim_verification(verify_conduction_line_sources 300
  ${BOREHOLESIM_VERIFY_DIR}/check_conduction.py
  --case ${BOREHOLESIM_VERIFY_DIR}/cases/conduction_small --work .)
boreholesim_verification(verify_conduction_realistic_wells 300
  ${BOREHOLESIM_VERIFY_DIR}/check_conduction.py
  --case ${BOREHOLESIM_VERIFY_DIR}/cases/conduction_realistic_small --work .)
boreholesim_verification(verify_energy_balance 300
  ${BOREHOLESIM_VERIFY_DIR}/check_energy.py
  --case ${BOREHOLESIM_VERIFY_DIR}/cases/energy_small --work .)
boreholesim_verification(verify_flow_check 300
  ${BOREHOLESIM_VERIFY_DIR}/check_flow_check.py
  --case ${PROJECT_SOURCE_DIR}/examples/small --work .)
