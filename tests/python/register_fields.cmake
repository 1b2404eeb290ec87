# Registers the tests of the field file (--fields) and of the run report
# (tools/report.py) with CTest: Python unittest run by Debian's /usr/bin/python3
# (python3-xarray, python3-netcdf4; ncdump, VTK and Chromium where installed).
add_test(NAME field_file COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_field_file.py)
set_tests_properties(field_file PROPERTIES
  ENVIRONMENT "BOREHOLESIM_EXECUTABLE=$<TARGET_FILE:boreholesim>;BOREHOLESIM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  TIMEOUT 600)

add_test(NAME run_report COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_report.py)
set_tests_properties(run_report PROPERTIES
  ENVIRONMENT "BOREHOLESIM_EXECUTABLE=$<TARGET_FILE:boreholesim>;BOREHOLESIM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  TIMEOUT 900)
