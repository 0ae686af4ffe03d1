# Helpers shared by every package folder.
#
#   vantri_package(NAME <name> SOURCES <files...> [DEPS <targets...>])
#     a static library target `vantri_<name>`, with the repository root on its
#     include path so that headers are included as "platform/ierr/ierr.h".
#
#   vantri_test(NAME <name> SOURCES <files...> [DEPS <targets...>])
#     a GoogleTest program `<name>_test` whose cases are registered with CTest.

set(VANTRI_WARNINGS -Wall -Wextra)
if(VANTRI_WERROR)
  list(APPEND VANTRI_WARNINGS -Werror)
endif()
# g++ 12 at -O3 and -Os reports overlapping copies and reads of
# uninitialised bytes inside libstdc++'s std::string code that cannot happen
# (fixed in g++ 13); the default build (-O2) and Debug keep both checks.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VANTRI_WARNINGS "$<$<CONFIG:Release,MinSizeRel>:-Wno-restrict>"
       "$<$<CONFIG:Release,MinSizeRel>:-Wno-maybe-uninitialized>")
endif()

function(vantri_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(vantri_${P_NAME} STATIC ${P_SOURCES})
  target_include_directories(vantri_${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(vantri_${P_NAME} PRIVATE ${VANTRI_WARNINGS})
  target_link_libraries(vantri_${P_NAME} PUBLIC ${P_DEPS})
endfunction()

function(vantri_test)
  if(NOT VANTRI_TESTS)
    return()
  endif()
  # SERIAL: the program's tests run alone, never beside other tests.
  cmake_parse_arguments(P "SERIAL" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${P_NAME}_test ${P_SOURCES})
  target_include_directories(${P_NAME}_test PRIVATE ${PROJECT_SOURCE_DIR})
  # Test code is compiled without optimisation: it builds much faster, and
  # the code under test keeps the flags of its libraries.
  target_compile_options(${P_NAME}_test PRIVATE ${VANTRI_WARNINGS} -O0)
  target_link_libraries(${P_NAME}_test PRIVATE ${P_DEPS} GTest::gmock GTest::gtest_main)
  set(serial)
  if(P_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${P_NAME}_test DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VANTRI_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${serial})
endfunction()
