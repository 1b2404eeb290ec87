# The fault-injection suite: the write shim (loaded with LD_PRELOAD, so not in
# the sanitizer build, whose runtime must come first) and the Python test that
# injects a full disk, an I/O error and a kill at every write point of a run.
enable_language(C)
add_library(write_fault MODULE ${CMAKE_CURRENT_LIST_DIR}/write_fault.c)
target_link_libraries(write_fault PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(write_fault PROPERTIES PREFIX "" C_STANDARD 11)
add_dependencies(boreholesim_tests write_fault)
# With a field file, the flow check, the steady flow and a perturbation, whose
# runs are resumed with the same options.
foreach(variant IN ITEMS "fields|--fields f.nc" "flow_check|--flow-check" "steady|--flow=steady"
                         "perturb|--perturb 7")
  string(REPLACE "|" ";" parts "${variant}")
  list(GET parts 0 name)
  list(GET parts 1 options)
  set(test_name fault_injection_${name})
  if(name STREQUAL "fields")
    set(test_name fault_injection)
  endif()
  add_test(NAME ${test_name} COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_fault_injection.py)
  set_tests_properties(${test_name} PROPERTIES
    ENVIRONMENT "BOREHOLESIM_EXECUTABLE=$<TARGET_FILE:boreholesim>;BOREHOLESIM_WRITE_FAULT=$<TARGET_FILE:write_fault>;BOREHOLESIM_FAULTS_OPTIONS=${options}"
    TIMEOUT 1800)
endforeach()
