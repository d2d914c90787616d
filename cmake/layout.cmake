# Every module is a folder with its own CMakeLists.txt; a new module needs no edit elsewhere.
# A folder without one only groups modules (client/, tests/service/): its folders are looked
# into in turn.
function(tw_add_children parent)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${parent}
       ${CMAKE_CURRENT_SOURCE_DIR}/${parent}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${parent}/${child}/CMakeLists.txt)
      add_subdirectory(${parent}/${child})
    elseif(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${parent}/${child})
      tw_add_children(${parent}/${child})
    endif()
  endforeach()
endfunction()

# A test program linked with GoogleTest and the tests' main, its arguments parsed into T_TIMEOUT
# (600 s unless given), T_SOURCES, T_LIBS and T_LABELS of the caller.
macro(tw_test_program name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE tw_options ${T_LIBS} GTest::gtest GTest::gmock tw_test_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
endmacro()

# A GoogleTest executable registered with CTest. LABELS "netns" marks tests that need root and
# create network namespaces of their own; "tsan" the tests of the threaded parts, which the
# ThreadSanitizer tree (TARNWICK_TSAN) builds and runs.
function(tw_add_gtest name)
  tw_test_program(${name} ${ARGN})
  set(environment "TARNWICK_BUILD_BIN=${CMAKE_BINARY_DIR}/bin")
  # Under ThreadSanitizer the program runs whole, as one test: each case then meets what the cases
  # before it left running (a worker abandoned at its time limit, a thread that lingers).
  if(TARNWICK_TSAN AND "tsan" IN_LIST T_LABELS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS "${T_LABELS}" ENVIRONMENT "${environment}")
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
  # The environment and the labels are lists: handed to the discovery as PROPERTIES, their
  # semicolons would split them into separate properties on the way through its scripts. A file of
  # our own, read by CTest after the discovered tests, sets them on the list the discovery made.
  set(script "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${environment}]==]")
  if(T_LABELS)
    string(APPEND script " LABELS [==[${T_LABELS}]==]")
  endif()
  string(APPEND script ")\nendif()\n")
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${properties_file} "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()

# A libFuzzer target; CTest runs it briefly on its seed corpus so a crash fails the run.
function(tw_add_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE tw_options ${F_LIBS})
  # The fuzz build compiles only what the fuzzers need: libc++ 16 lacks parts of the standard
  # library (std::jthread) that the programs use.
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
  # libFuzzer's runtime is built on libstdc++ while the code under test uses libc++ (whose
  # std::expected clang needs): both runtimes go in, their symbols never meet.
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${TARNWICK_LIBSTDCXX})
  if(NOT F_SECONDS)
    set(F_SECONDS 30)
  endif()
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus-${name})
  set(seeds "")
  if(EXISTS ${corpus})
    set(seeds "'${corpus}'")
  endif()
  add_test(NAME ${name}
    COMMAND sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048 '${work}' ${seeds}")
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS fuzz)
endfunction()

# A test that needs a display and a session bus of its own: the whole executable runs under
# dbus-run-session and an X server of its own (tests/support/virtual-display), as one CTest test
# with LABELS gui.
function(tw_add_gui_test name)
  tw_test_program(${name} ${ARGN})
  add_test(NAME ${name}
    COMMAND dbus-run-session -- ${CMAKE_SOURCE_DIR}/tests/support/virtual-display $<TARGET_FILE:${name}>)
  set(environment "TARNWICK_BUILD_BIN=${CMAKE_BINARY_DIR}/bin;NO_AT_BRIDGE=1")
  if(TARNWICK_SANITIZE)
    # GTK and WebKit keep allocations for the life of the process; leaks are looked for elsewhere.
    list(APPEND environment "ASAN_OPTIONS=detect_leaks=0")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "gui;${T_LABELS}" ENVIRONMENT "${environment}")
endfunction()
