# brimlet_component(<name> SOURCES ... DEPS ... [TESTS ...] [TEST_DEPS ...])
# Makes the static library brimlet_<name> (include root: src/) and, when
# tests are on, one test executable brimlet_<name>_test of the TESTS files.
function(brimlet_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(lib brimlet_${name})
  if(C_SOURCES)
    add_library(${lib} STATIC ${C_SOURCES})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${C_DEPS} Threads::Threads)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${C_DEPS} Threads::Threads)
  endif()
  if(BRIMLET_TESTS AND C_TESTS)
    add_executable(${lib}_test ${C_TESTS})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${C_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    # Tests that run the executable as a child find it here.
    target_compile_definitions(${lib}_test PRIVATE
        BRIMLET_EXE="${PROJECT_BINARY_DIR}/brimlet"
        BRIMLET_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${lib}_test DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
