# Build speed of the Test build: the test programs and test support libraries with several
# source files compile them in unity groups, each group as one source, so that the headers the
# files share (the server process, the database client, the HTTP client) are parsed once a group
# instead of once a file.
#
# The groups are fixed by path alone: a target's files sorted by path, KORVANI_UNITY_BATCH at a
# time. The order in which a list names its files does not move a file to another group, and the
# file-local names (anonymous namespaces, statics, namespace-scope constants) are kept unique
# across every program, so that even a file added to a program, which can move the files sorted
# after it, meets no same-named helper: two types or variables of one name fail to compile, but
# two functions of one name would silently become overloads.
#
# On for the Test build (scripts/test.sh, CI), which is built from scratch; off for the
# developers' build, where an edit would recompile its whole group. -DKORVANI_UNITY=OFF builds
# every file on its own, which also shows that each still includes what it uses.
if(CMAKE_BUILD_TYPE STREQUAL "Test")
  option(KORVANI_UNITY "Compile the libraries in unity batches" ON)
else()
  option(KORVANI_UNITY "Compile the libraries in unity batches" OFF)
endif()
set(KORVANI_UNITY_BATCH 8 CACHE STRING "Files per unity batch")

# korvani_test_unity(DIRS dir... EXCLUDE dir...): unity-builds every C++ library and program
# declared in the given folders (and theirs below), those under an EXCLUDE folder left alone.
# Called once the targets are declared.
function(korvani_test_unity)
  cmake_parse_arguments(U "" "" "DIRS;EXCLUDE" ${ARGN})
  if(NOT KORVANI_UNITY)
    return()
  endif()
  set(dirs ${U_DIRS})
  while(dirs)
    list(POP_FRONT dirs dir)
    if(dir IN_LIST U_EXCLUDE)
      continue()
    endif()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        _korvani_unity_groups(${target} ${dir})
      endif()
    endforeach()
  endwhile()
endfunction()

# The target's C++ files by full path, sorted, in groups of KORVANI_UNITY_BATCH. A target with a
# single file is left as it is: a group of one saves nothing.
function(_korvani_unity_groups target dir)
  get_target_property(sources ${target} SOURCES)
  set(files)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\.(cpp|cc|cxx)$")
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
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
    math(EXPR n "${i} / ${KORVANI_UNITY_BATCH} + 1")
    set(group ${target}_${n})
    # A group is a property of the file in its folder: a file that two unity targets of one
    # folder share would be given two groups, of which one would win silently. Such a file
    # belongs in a library of its own.
    get_source_file_property(given ${path} TARGET_DIRECTORY ${target} UNITY_GROUP)
    if(given AND NOT given STREQUAL group)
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
