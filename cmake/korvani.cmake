# Build speed: precompiled headers parse the standard library (and GoogleTest for the tests)
# once per build instead of once per file. A plain switch: every file still includes what it
# uses and builds without them (-DKORVANI_PCH=OFF checks that).
option(KORVANI_PCH "Precompile the standard library and GoogleTest headers" ON)

if(KORVANI_PCH)
  # Two small targets own the precompiled headers; every other target reuses theirs.
  file(WRITE ${PROJECT_BINARY_DIR}/korvani_pch.cpp "// holds the precompiled headers\n")
  add_library(korvani_pch_std STATIC ${PROJECT_BINARY_DIR}/korvani_pch.cpp)
  target_precompile_headers(korvani_pch_std PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/std.h)
  add_library(korvani_pch_test STATIC ${PROJECT_BINARY_DIR}/korvani_pch.cpp)
  target_link_libraries(korvani_pch_test PRIVATE GTest::gtest)
  target_precompile_headers(korvani_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/test.h)
endif()

# Build speed: a unity build compiles a library's files in batches, each batch as one source,
# so the headers they share are parsed once a batch instead of once a file. On for the Test build
# (scripts/test.sh, CI), which is always built from scratch; off for the developers' build, where
# an edit would recompile its whole batch and a compiler message would point into a batch.
# Files of one batch share their file-local names (anonymous namespaces, statics): the batches
# are fixed by path alone (a target's files sorted by path, KORVANI_UNITY_BATCH at a time), so the
# order in which a list names its files moves nothing, and the unity_names test
# (scripts/check_unity_names.py) fails when two files of one target define the same file-local
# name, before an overload of another file's helper can be picked silently. Checking the whole
# target, not each batch, keeps that true when a new file moves the batches.
if(CMAKE_BUILD_TYPE STREQUAL "Test")
  option(KORVANI_UNITY "Compile the libraries in unity batches" ON)
else()
  option(KORVANI_UNITY "Compile the libraries in unity batches" OFF)
endif()
# The files of src/'s libraries share our JSON field tables, the database client and (in the
# HTTP core) asio: batches of 16 took about a tenth off src/'s compile CPU against 8, while 32
# or a whole library at once saved no more and made the longest steps longer.
# CTest's limit on one test program: only a net for a test that hangs, never a measure of speed.
# Two full suites on one pair of cores have taken a restore shard to about ten minutes, the
# longest seen; three times that.
set(KORVANI_TEST_TIMEOUT 1800)
set(KORVANI_UNITY_BATCH 8 CACHE STRING "Files per unity batch of tests/ (a target's KORVANI_UNITY_BATCH property overrides it)")
set(KORVANI_UNITY_BATCH_SRC 16 CACHE STRING "Files per unity batch of src/ (a target's KORVANI_UNITY_BATCH property overrides it)")

# korvani_runs_server(target): `target` starts the real program when it runs, so that building it
# builds korvani-server too. Only its link step waits for the program's file: add_dependencies()
# would hold back every compile step of the target until the server is linked, which left the
# test programs' longest compiles to the end of a many-core build. (The target relinks when the
# program is newer, as it links the same libraries anyway.)
function(korvani_runs_server target)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:korvani-server>)
endfunction()

# korvani_finish_targets(): called once at the end of the top-level list, it walks every C++
# library and program of the tree, however it was declared, and
# - gives it the shared precompiled header (GoogleTest's for those under tests/ that link
#   GoogleTest: the header was made with GoogleTest's compile flags, and g++ refuses it to a
#   file compiled without them, which then parses the header's whole text instead);
# - unity-builds it when its KORVANI_UNITY property says ON, or, left unset, when it is a
#   library under src/ or a library or program under tests/ (the tunnel's tests aside, whose
#   two large files gain nothing). A target opts in or out with
#   set_target_properties(t PROPERTIES KORVANI_UNITY ON|OFF [KORVANI_UNITY_BATCH n]),
#   and a file that must stay alone gets the source property SKIP_UNITY_BUILD_INCLUSION.
function(korvani_finish_targets)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
         OR target MATCHES "^korvani_pch_" OR target STREQUAL "korvani_web_assets")
        continue()
      endif()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
      if(KORVANI_PCH)
        set(gtest OFF)
        if(rel MATCHES "^tests(/|$)")
          _korvani_links_gtest(${target} gtest)
        endif()
        if(gtest)
          target_precompile_headers(${target} REUSE_FROM korvani_pch_test)
        else()
          target_precompile_headers(${target} REUSE_FROM korvani_pch_std)
        endif()
      endif()
      if(KORVANI_UNITY)
        get_target_property(unity ${target} KORVANI_UNITY)
        if(NOT DEFINED unity OR unity STREQUAL "unity-NOTFOUND")
          set(unity OFF)
          if((rel MATCHES "^src(/|$)" AND type MATCHES "LIBRARY$")
             OR (rel MATCHES "^tests(/|$)" AND NOT rel MATCHES "^tests/tunnel(/|$)"))
            set(unity ON)
          endif()
        endif()
        if(unity)
          get_target_property(batch ${target} KORVANI_UNITY_BATCH)
          if(NOT batch AND rel MATCHES "^src(/|$)")
            set(batch ${KORVANI_UNITY_BATCH_SRC})
          elseif(NOT batch)
            set(batch ${KORVANI_UNITY_BATCH})
          endif()
          _korvani_unity_groups(${target} ${dir} ${batch})
        endif()
      endif()
    endforeach()
  endwhile()
endfunction()

# Whether `target` links GoogleTest, itself or through the libraries it links.
function(_korvani_links_gtest target out)
  set(todo ${target})
  set(seen)
  set(found OFF)
  while(todo)
    list(POP_FRONT todo t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(t MATCHES "^GTest::")
      set(found ON)
      break()
    endif()
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    get_target_property(imported ${t} IMPORTED)
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      if(prop STREQUAL "LINK_LIBRARIES" AND (imported OR type STREQUAL "INTERFACE_LIBRARY"))
        continue()
      endif()
      get_target_property(libs ${t} ${prop})
      if(libs)
        list(APPEND todo ${libs})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The target's C++ files by full path, sorted, in groups of `batch`. A target with a single file
# is left as it is: a group of one saves nothing. Files with compile settings of their own stay
# alone, as CMake's own batching leaves them.
function(_korvani_unity_groups target dir batch)
  get_target_property(sources ${target} SOURCES)
  set(files)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    set(own)
    foreach(prop SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${prop})
      if(value AND NOT value STREQUAL "NOTFOUND")
        set(own ON)
      endif()
    endforeach()
    if(NOT own)
      list(APPEND files ${path})
    endif()
  endforeach()
  list(LENGTH files count)
  if(count LESS 2)
    return()
  endif()
  list(SORT files)
  set(i 0)
  foreach(path IN LISTS files)
    math(EXPR n "${i} / ${batch} + 1")
    set(group ${target}_${n})
    # A group is a property of the file in its folder: a file that two unity targets of one
    # folder share would be given two groups, of which one would win silently. Such a file
    # belongs in a library of its own.
    get_source_file_property(given ${path} TARGET_DIRECTORY ${target} UNITY_GROUP)
    if(given AND NOT given STREQUAL group AND NOT given STREQUAL "NOTFOUND")
      message(FATAL_ERROR "${path} is compiled by two unity-built targets (${given}, ${group}): "
                          "make it a library of its own")
    endif()
    set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
    math(EXPR i "${i} + 1")
  endforeach()
  # g++ takes a type of an anonymous namespace that a class of another included file uses for a
  # header's mistake (-Wsubobject-linkage); in a unity source the included files are sources, so
  # the warning is silenced there alone.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP
    UNITY_BUILD_CODE_BEFORE_INCLUDE "#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"")
endfunction()

# korvani_module(NAME SOURCES ... DEPS ...): one static library per folder keeps rebuilds short.
function(korvani_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

include(GoogleTest)

# korvani_test(NAME SOURCES ... DEPS ... [LABELS ...] [EACH_CASE] [SHARDS N]): one GoogleTest
# binary, registered with CTest. EACH_CASE registers every test case on its own, so that slow
# cases (each starting its own database server) run in parallel. SHARDS N registers the binary
# N times, each running every Nth case (GoogleTest's sharding) with a server of its own: for a
# program whose cases share one server yet take long together.
# Database tests are given a higher cost, so that CTest starts them before the quick ones even
# on a fresh clone that has no timings yet, and the slow tail overlaps the rest. Their servers
# start on a copy of the data folder that the korvani_cluster fixture makes once per run; the
# cases of EACH_CASE ones start their own, and take that copy where a first start on an empty
# folder is not what they look at.
set(KORVANI_TEST_CLUSTER ${PROJECT_BINARY_DIR}/test-cluster/data)
function(korvani_test name)
  cmake_parse_arguments(T "EACH_CASE" "SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(env "KORVANI_SERVER_BIN=$<TARGET_FILE:korvani-server>;KORVANI_SOURCE_DIR=${PROJECT_SOURCE_DIR};NO_COLOR=1")
  set(cost 1)
  if("database" IN_LIST T_LABELS)
    set(cost 10)
  endif()
  if(T_EACH_CASE)
    set(fixture)
    if("database" IN_LIST T_LABELS)
      list(APPEND env "KORVANI_TEST_CLUSTER=${KORVANI_TEST_CLUSTER}")
      set(fixture FIXTURES_REQUIRED korvani_cluster)
      # Each case starts and stops servers of its own for 10-30 s: started among the first,
      # they do not end the run alone.
      set(cost 20)
    endif()
    # The discovered tests' properties are set by a file of our own that CTest reads after the
    # discovered list: handed to gtest_discover_tests, the variables' list would lose its
    # separators on the way, and every property after the first variable would pair up wrongly
    # (the cases ran without the run's cluster to copy, their fixture, cost and timeout).
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
    set(properties ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(GENERATE OUTPUT ${properties} CONTENT
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${env}\" TIMEOUT ${KORVANI_TEST_TIMEOUT} LABELS \"${T_LABELS}\" COST ${cost} ${fixture})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties})
    return()
  endif()
  korvani_add_test(${name} COMMAND ${name} LABELS ${T_LABELS} SHARDS ${T_SHARDS})
endfunction()

# korvani_unit_test(NAME SOURCES ... DEPS ...): a unit-test program of old, now a part of
# korvani_unit_tests (tests/CMakeLists.txt): its files are compiled into that one program, and
# the CTest test NAME runs the cases of these files alone in a process of its own
# (--files=, see tests/support/file_selection.h), with the settings korvani_test gives.
function(korvani_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  set(files)
  foreach(src IN LISTS T_SOURCES)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    target_sources(korvani_unit_tests PRIVATE ${path})
    # Named by folder and file: two folders may hold files of one name.
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${path})
    list(APPEND files ${rel})
  endforeach()
  target_link_libraries(korvani_unit_tests PRIVATE ${T_DEPS})
  list(JOIN files "," names)
  korvani_add_test(${name} COMMAND korvani_unit_tests --files=${names})
endfunction()

# korvani_add_test(NAME COMMAND program [args...] [LABELS ...] [SHARDS N]): registers a run of a
# test program with CTest as korvani_test does (its environment, time-out, cost, shards and,
# for database tests, the korvani_cluster fixture); for a program that several tests run with
# different arguments.
function(korvani_add_test name)
  cmake_parse_arguments(T "" "SHARDS" "COMMAND;LABELS" ${ARGN})
  set(env "KORVANI_SERVER_BIN=$<TARGET_FILE:korvani-server>;KORVANI_SOURCE_DIR=${PROJECT_SOURCE_DIR};NO_COLOR=1")
  set(cost 1)
  if("database" IN_LIST T_LABELS)
    set(cost 10)
  endif()
  set(tests ${name})
  if(T_SHARDS)
    set(tests)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(i RANGE ${last})
      math(EXPR n "${i} + 1")
      add_test(NAME ${name}/${n} COMMAND ${T_COMMAND})
      set_tests_properties(${name}/${n} PROPERTIES ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND tests ${name}/${n})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${T_COMMAND})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${KORVANI_TEST_TIMEOUT} COST ${cost})
  if("database" IN_LIST T_LABELS)
    # Their server starts on a copy of one data folder made per run (see tests/CMakeLists.txt).
    set_tests_properties(${tests} PROPERTIES FIXTURES_REQUIRED korvani_cluster)
    set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT "KORVANI_TEST_CLUSTER=${KORVANI_TEST_CLUSTER}")
  endif()
  if(T_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
