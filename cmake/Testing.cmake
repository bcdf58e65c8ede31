if(TARVO_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # Linked into every test executable: the machine's proxy settings cleared.
  add_library(tarvo_test_environment OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_environment.cpp)
endif()

# tarvo_test(NAME SOURCES... LIBS ...): one test executable, its cases
# registered with CTest one by one.
function(tarvo_test name)
  if(NOT TARVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock tarvo_test_environment)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(TARGET tarvo_sanitizer_defaults)
    # The sanitizer options are built into the executable: the discovered
    # tests keep only the first variable of an ENVIRONMENT list (CMake 3.25).
    target_link_libraries(${name} PRIVATE tarvo_sanitizer_defaults)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "TARVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# tarvo_zone_test(TARGET SUITE...): the cases of each test suite of TARGET
# run once more in a process whose zone is America/St_Johns (zone.SUITE), a
# zone neither UTC nor a whole hour from it, with a daylight-saving change.
# The engine keeps its times in UTC and its days in the zone the workspace
# names, never in the process's own zone; a time written or read in it shows
# here, whatever zone the machine that runs the tests is in.
function(tarvo_zone_test target)
  if(NOT TARVO_BUILD_TESTS OR NOT TARGET ${target})
    return()
  endif()
  foreach(suite ${ARGN})
    add_test(NAME zone.${suite} COMMAND ${target} --gtest_filter=${suite}.*)
    set_tests_properties(zone.${suite} PROPERTIES
      ENVIRONMENT "TZ=America/St_Johns;TARVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()

# tarvo_folder_test(TARGET SUITE...): the cases of each test suite of TARGET
# run once more with their temporary folders, and so their workspaces, under
# a folder whose name holds a quote, a space and a letter outside ASCII
# (folder.SUITE), as a user's home folder may. A path written into SQL, a
# command or a script without quoting shows here.
function(tarvo_folder_test target)
  if(NOT TARVO_BUILD_TESTS OR NOT TARGET ${target})
    return()
  endif()
  set(folder "${CMAKE_BINARY_DIR}/O'Bríen x")
  get_property(made GLOBAL PROPERTY tarvo_quoted_folder_made)
  if(NOT made)
    add_test(NAME folder.make COMMAND ${CMAKE_COMMAND} -E make_directory ${folder})
    set_tests_properties(folder.make PROPERTIES FIXTURES_SETUP quoted_folder)
    set_property(GLOBAL PROPERTY tarvo_quoted_folder_made TRUE)
  endif()
  foreach(suite ${ARGN})
    add_test(NAME folder.${suite} COMMAND ${target} --gtest_filter=${suite}.*)
    set_tests_properties(folder.${suite} PROPERTIES FIXTURES_REQUIRED quoted_folder
      ENVIRONMENT "TMPDIR=${folder};TARVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()

# tarvo_component(NAME [EXCLUDE files...] [OWN_TESTS files...] LIBS ...): the component's static
# library from every src/**/*.cpp (less EXCLUDE), and one test executable per
# component, NAME_tests, of every tests/*_test.cpp, linked against the library.
function(tarvo_component name)
  cmake_parse_arguments(C "" "" "EXCLUDE;LIBS;TEST_LIBS;OWN_TESTS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  foreach(ex ${C_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${C_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${C_LIBS})
  endif()
  # One test executable per component, every tests/*_test.cpp in it; CTest
  # still sees each case on its own.
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  # OWN_TESTS are files that need a process of their own (NAME_<stem>), such
  # as those that replace the global allocator.
  foreach(t ${C_OWN_TESTS})
    list(REMOVE_ITEM tests ${CMAKE_CURRENT_SOURCE_DIR}/${t})
    get_filename_component(stem ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    tarvo_test(${name}_${stem} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${t} LIBS ${name} ${C_TEST_LIBS})
    if(TARGET ${name}_${stem})
      target_include_directories(${name}_${stem} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    endif()
  endforeach()
  if(tests)
    tarvo_test(${name}_tests SOURCES ${tests} LIBS ${name} ${C_TEST_LIBS})
    if(TARGET ${name}_tests)
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    endif()
  endif()
endfunction()
