# korvani_module(NAME SOURCES ... DEPS ...): one static library per folder keeps rebuilds short.
function(korvani_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

include(GoogleTest)

# korvani_test(NAME SOURCES ... DEPS ... [LABELS ...] [EACH_CASE]): one GoogleTest binary,
# registered with CTest. EACH_CASE registers every test case on its own, so that slow cases
# (each starting its own database server) run in parallel.
function(korvani_test name)
  cmake_parse_arguments(T "EACH_CASE" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(env "KORVANI_SERVER_BIN=$<TARGET_FILE:korvani-server>;KORVANI_SOURCE_DIR=${PROJECT_SOURCE_DIR};NO_COLOR=1")
  if(T_EACH_CASE)
    gtest_discover_tests(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 600 LABELS "${T_LABELS}"
                         DISCOVERY_TIMEOUT 60)
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 600)
    if(T_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
  endif()
endfunction()
