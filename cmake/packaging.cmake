# Installation and the Debian package.
#
#   cmake --install build --prefix PREFIX
#     PREFIX/bin/boreholesim                    the simulator
#     PREFIX/bin/boreholesim-plot, -plume, -report, -ensemble, -uq, -digits, -grid-study
#                                               the Python tools
#     PREFIX/share/boreholesim/tools/           the tools and their packages boreholesim_io, boreholesim_ensemble,
#                                               boreholesim_study and boreholesim_numerics
#     PREFIX/share/boreholesim/examples/        the example inputs
#     PREFIX/share/doc/boreholesim/             the README and its pictures
#     PREFIX/share/doc/boreholesim/guide/       the user guide, built (cmake/user_guide.cmake)
#   cd build && cpack -G DEB                    boreholesim_VERSION_ARCH.deb (installs under /usr)
#
# The tool commands in bin are small shell scripts that find the tools relative
# to their own location, so an installed tree can be moved as a whole; they run
# Python without writing byte-code files into the installed tree.
include(GNUInstallDirs)

install(TARGETS boreholesim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(BOREHOLESIM_TOOLS_DIR ${CMAKE_INSTALL_DATADIR}/boreholesim/tools)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/ DESTINATION ${BOREHOLESIM_TOOLS_DIR}
        USE_SOURCE_PERMISSIONS
        FILES_MATCHING PATTERN "*.py"
        PATTERN "__pycache__" EXCLUDE)
# The program's declarations the tools read (boreholesim_io.vocabulary and
# input_records): the input records, the run's files, the shared constants,
# the field file's variables, the flow check's columns, the options and
# the exit statuses and messages of a run, the console lines the tools read.
install(FILES ${PROJECT_SOURCE_DIR}/src/model/input_records.def ${PROJECT_SOURCE_DIR}/src/model/run_files.def
              ${PROJECT_SOURCE_DIR}/src/model/model_constants.def ${PROJECT_SOURCE_DIR}/src/output/field_variables.def
              ${PROJECT_SOURCE_DIR}/src/output/flow_check_columns.def ${PROJECT_SOURCE_DIR}/src/driver/options.def
              ${PROJECT_SOURCE_DIR}/src/model/run_outcomes.def ${PROJECT_SOURCE_DIR}/src/driver/console_lines.def
        DESTINATION ${BOREHOLESIM_TOOLS_DIR}/boreholesim_io)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/boreholesim/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.png")

# bin/NAME runs tools/SCRIPT with Debian's Python.
foreach(command_and_script "boreholesim-plot:plot_results.py" "boreholesim-plume:plot_fields.py" "boreholesim-report:report.py"
                           "boreholesim-ensemble:ensemble.py" "boreholesim-uq:uq.py" "boreholesim-digits:digits.py"
                           "boreholesim-grid-study:grid_study.py")
  string(REPLACE ":" ";" pair ${command_and_script})
  list(GET pair 0 command)
  list(GET pair 1 script)
  file(RELATIVE_PATH tools_from_bin /${CMAKE_INSTALL_BINDIR} /${BOREHOLESIM_TOOLS_DIR})
  file(WRITE ${PROJECT_BINARY_DIR}/commands/${command}
       "#!/bin/sh\n"
       "# Runs the boreholesim tool ${script}, installed beside this command.\n"
       "here=$(dirname \"$(readlink -f \"$0\")\")\n"
       "exec /usr/bin/python3 -B \"$here/${tools_from_bin}/${script}\" \"$@\"\n")
  install(PROGRAMS ${PROJECT_BINARY_DIR}/commands/${command} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

# Debian package. The shared-library dependencies (the NetCDF library, the
# OpenMP runtime, the C and C++ runtimes) come from dpkg-shlibdeps; the tools
# need Debian's Python with numpy and matplotlib, and the NetCDF reader for
# the field file.
set(CPACK_PACKAGE_NAME boreholesim)
set(CPACK_PACKAGE_VENDOR "boreholesim developers")
set(CPACK_PACKAGE_CONTACT "boreholesim developers <boreholesim@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "simulator of heat, groundwater flow and radionuclide transport around waste boreholes")
set(CPACK_PACKAGE_DESCRIPTION
    "boreholesim computes the temperature, the buoyancy-driven groundwater flow and the spreading of one \
dissolved radionuclide in the rock around deep vertical boreholes holding heat-generating radioactive \
waste. It reads one input file and writes text grids, profiles, time series and, on request, the whole \
state of every output time as one NetCDF file. Tools draw the results and write a run report.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, libhypre-2.26.0")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-numpy, python3-matplotlib, python3-netcdf4, python3-scipy")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-xarray, netcdf-bin, python3-distributed")
include(CPack)
