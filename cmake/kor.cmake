# kor_library(NAME SOURCES ... DEPS ...): one static library per component folder, with the
# source root on its include path so headers are included as "component/component.h".
function(kor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kor_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kor_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kor_${name} PUBLIC ${ARG_DEPS})
endfunction()

# kor_test(NAME SOURCES ... DEPS ... [LABELS ...]): one GoogleTest executable, each test a ctest case.
# LOCKS names resources that no two tests may use at once (ctest's RESOURCE_LOCK), such as the
# processes a test finds by name across the machine.
# With OWN_MAIN the sources bring their own main (a test program that is also the root side of
# the elevated steps, "--elevated STEP FILE", which the fake administrator prompt runs).
function(kor_test name)
  cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;DEPS;LABELS;LOCKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  if(ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  # The labels go on the discovered tests from a file read after the test list: handed through
  # gtest_discover_tests, a list of labels would arrive as separate arguments and only the first
  # would stay a label.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  set(locks "")
  if(ARG_LOCKS)
    set(locks " RESOURCE_LOCK \"${ARG_LOCKS}\"")
  endif()
  file(WRITE "${labels_file}" "if(${name}_TESTS)\n"
       "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\"${locks})\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  # Under the thread sanitizer a threaded suite also runs whole, in one process: threads a case
  # leaves running, and state it leaves behind, then meet the cases after it. These runs are the
  # longest, so they start first.
  if(KOR_TSAN AND "threads" IN_LIST ARG_LABELS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "threads;whole" COST 60)
    if(ARG_LOCKS)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_LOCKS}")
    endif()
  endif()
endfunction()

# kor_gui_test(NAME SOURCES ... DEPS ...): a GoogleTest executable of desktop tests, each case run
# under a private X server and session bus (run_gui.sh, which also sets the sanitizer options),
# labelled "gui", with KOR_ARTIFACTS naming the folder for screenshots. gtest_discover_tests reads
# the runner from CROSSCOMPILING_EMULATOR when it is called, so the property is set first.
function(kor_gui_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/src/platform/shell/run_gui.sh)
  # One value per property: gtest_discover_tests splits lists.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS gui ENVIRONMENT "KOR_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts")
endfunction()
