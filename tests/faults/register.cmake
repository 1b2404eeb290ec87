# The fault-injection suite: the write shim (loaded with LD_PRELOAD, so not in
# the sanitizer build, whose runtime must come first) and the Python test that
# injects a full disk, an I/O error and a kill at every write point of a run.
enable_language(C)
add_library(write_fault MODULE ${CMAKE_CURRENT_LIST_DIR}/write_fault.c)
target_link_libraries(write_fault PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(write_fault PROPERTIES PREFIX "" C_STANDARD 11)
add_dependencies(boreholesim_tests write_fault)
add_test(NAME fault_injection COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_fault_injection.py)
set_tests_properties(fault_injection PROPERTIES
  ENVIRONMENT "BOREHOLESIM_EXECUTABLE=$<TARGET_FILE:boreholesim>;BOREHOLESIM_WRITE_FAULT=$<TARGET_FILE:write_fault>"
  TIMEOUT 1800)
