# nuv_test_runner(<var> <test name>): the command prefix every test runs behind. It gives the
# test a TMPDIR of its own and fails a test that leaves files there
# (cmake/run-with-own-tmpdir.sh); write add_test(NAME n COMMAND ${var} <command...>).
function(nuv_test_runner var name)
  set(${var} sh ${PROJECT_SOURCE_DIR}/cmake/run-with-own-tmpdir.sh ${PROJECT_BINARY_DIR}/test-tmp/${name} PARENT_SCOPE)
endfunction()

# nuv_add_qtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [TIMEOUT <s>])
# One QtTest executable per area, registered with CTest under its labels.
function(nuv_add_qtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt5::Test ${T_LIBS})
  # A test's own code is built for a quick build, not for speed: line tables for its stack
  # traces, little optimisation (none under the sanitizers, where it costs most). What it
  # tests keeps the build's own flags.
  if(NUVSDK_SANITIZE)
    target_compile_options(${name} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O0;-g1>")
  else()
    target_compile_options(${name} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O1;-g1>")
  endif()
  if(NUVSDK_TSAN)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/tsan/qtlockannotations.cpp
      ${PROJECT_SOURCE_DIR}/tests/tsan/qthandoverannotations.cpp)
    target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
  endif()
  nuv_test_runner(runner ${name})
  add_test(NAME ${name} COMMAND ${runner} $<TARGET_FILE:${name}>)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

# nuv_add_fuzzer(<name> SOURCES <files...> LIBS <targets...> CORPUS <dir> [SECONDS <n>])
# A libFuzzer target, and a CTest entry (label fuzz) that runs it for a bounded time
# over a scratch copy of its seed corpus.
set(NUVSDK_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz target runs under ctest")
add_custom_target(all_fuzzers)
function(nuv_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_dependencies(all_fuzzers ${name})
  if(NOT F_SECONDS)
    set(F_SECONDS ${NUVSDK_FUZZ_SECONDS})
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  # The run's output goes to ${name}.log (scripts/test prints each target's final coverage
  # and speed from it); a failing run shows its end.
  set(log ${CMAKE_CURRENT_BINARY_DIR}/${name}.log)
  nuv_test_runner(runner ${name})
  add_test(NAME ${name}
    COMMAND ${runner} ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
            LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/fuzz/lsan.supp
            sh -c "rm -rf '${work}' && mkdir -p '${work}' && cp -r '${F_CORPUS}/.' '${work}/' && '$<TARGET_FILE:${name}>' -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 '${work}' > '${log}' 2>&1; status=$?; [ $status -eq 0 ] || tail -n 80 '${log}'; exit $status")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()
