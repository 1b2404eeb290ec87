# Registers the tests of the plotting tool and the "Initdat" reader (Python
# unittest, run by Debian's /usr/bin/python3 with python3-numpy and
# python3-matplotlib) with CTest. The end-to-end part runs the built program on
# examples/small; it needs the program's path and the source tree.
add_test(NAME plot_results COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_plot_results.py)
set_tests_properties(plot_results PROPERTIES
  ENVIRONMENT "BOREHOLESIM_EXECUTABLE=$<TARGET_FILE:boreholesim>;BOREHOLESIM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  TIMEOUT 900)

# The grid files open in GDAL (skipped where gdalinfo is missing).
add_test(NAME grid_files_readable COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_grid_files_readable.py)
set_tests_properties(grid_files_readable PROPERTIES
  ENVIRONMENT "BOREHOLESIM_EXECUTABLE=$<TARGET_FILE:boreholesim>;BOREHOLESIM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  SKIP_RETURN_CODE 77
  TIMEOUT 300)

# The Python reader of "Initdat" on the table of input texts that the
# program's reader runs as well (InitdatCases in the C++ suite).
add_test(NAME initdat_cases_python COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_initdat_cases.py)
set_tests_properties(initdat_cases_python PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1" TIMEOUT 120)

# The user guide's table of input records against the program's declaration of them.
add_test(NAME input_declaration COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_input_declaration.py)
set_tests_properties(input_declaration PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1" TIMEOUT 60)

# The package boreholesim_io on its own: readers, derived quantities and the
# run's headline figures, on small fixtures.
add_test(NAME boreholesim_io_python COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_boreholesim_io.py)
set_tests_properties(boreholesim_io_python PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1" TIMEOUT 300)

# The user guide's table of options against the program's declaration of them.
add_test(NAME options_declaration COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_options_declaration.py)
set_tests_properties(options_declaration PROPERTIES
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;BOREHOLESIM_EXECUTABLE=$<TARGET_FILE:boreholesim>" TIMEOUT 60)

# The names the program and the tools share (run files, field-file variables,
# flow-check columns, constants, options) against their one declaration, and
# what the built program writes under them.
add_test(NAME vocabulary_declaration COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_vocabulary_declaration.py)
set_tests_properties(vocabulary_declaration PROPERTIES
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;BOREHOLESIM_EXECUTABLE=$<TARGET_FILE:boreholesim>" TIMEOUT 600)

# The installed tree: every tool command runs from it, and the guide is there.
add_test(NAME installed_commands COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_installed_commands.py)
set_tests_properties(installed_commands PROPERTIES
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;BOREHOLESIM_BUILD_DIR=${PROJECT_BINARY_DIR}" TIMEOUT 600)

# The study tools against directories they must not use, changed members,
# Ctrl-C while their workers start and endless time-outs.
add_test(NAME study_guard COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_study_guard.py)
set_tests_properties(study_guard PROPERTIES
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;BOREHOLESIM_SOURCE_DIR=${PROJECT_SOURCE_DIR}" TIMEOUT 600)
