# The user guide (docs/, mkdocs.yml), built with Debian's mkdocs into
# BUILD/guide as part of the build, installed in share/doc/boreholesim/guide,
# and checked by the test user_guide (tests/python/test_user_guide.py): the
# strict build, which fails on a broken link between pages or to a picture,
# with every page in the navigation. Without mkdocs the program builds and installs without the guide
# (CI installs mkdocs, so there the check always runs; the sanitizer build
# leaves it to the normal one).
include(GNUInstallDirs)
find_program(BOREHOLESIM_MKDOCS mkdocs)
if(BOREHOLESIM_MKDOCS)
  file(GLOB_RECURSE guide_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/guide/index.html
    COMMAND ${BOREHOLESIM_MKDOCS} build --quiet --strict --clean --config-file ${PROJECT_SOURCE_DIR}/mkdocs.yml
            --site-dir ${PROJECT_BINARY_DIR}/guide
    DEPENDS ${PROJECT_SOURCE_DIR}/mkdocs.yml ${guide_sources}
    COMMENT "Building the user guide"
    VERBATIM)
  add_custom_target(user_guide ALL DEPENDS ${PROJECT_BINARY_DIR}/guide/index.html)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/guide/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/guide)
  if(BOREHOLESIM_TESTS AND NOT BOREHOLESIM_SANITIZE)
    add_test(NAME user_guide COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/python/test_user_guide.py)
    set_tests_properties(user_guide PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1" TIMEOUT 300)
  endif()
endif()
