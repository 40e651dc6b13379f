# Shared build settings for every layer.

set(VELARIX2_WARNINGS -Wall -Wextra -Wno-unused-parameter)

if(VELARIX2_TSAN)
  add_compile_options(-fsanitize=thread -g)
  add_link_options(-fsanitize=thread)
endif()
if(VELARIX2_ASAN)
  # Undefined behaviour stops the program like an address fault does, so no test passes over it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()

# A tree for libFuzzer (clang): every library is instrumented for the fuzzer's coverage, and the fuzz
# targets link libFuzzer (velarix2_add_fuzz_target).
option(VELARIX2_FUZZ "Build the fuzz targets as libFuzzer programs (needs clang)" OFF)
if(VELARIX2_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELARIX2_FUZZ needs clang as the compiler (CMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# velarix2_warnings(<target>): the project's warning set on one target.
function(velarix2_warnings target)
  target_compile_options(${target} PRIVATE ${VELARIX2_WARNINGS})
endfunction()

# A sanitizer slows every program several times over; each test's timeout is stretched by this
# factor in such a tree (velarix2_test_timeout).
set(VELARIX2_TIMEOUT_SCALE 1)
if(VELARIX2_ASAN OR VELARIX2_TSAN)
  set(VELARIX2_TIMEOUT_SCALE 4)
endif()

# velarix2_test_timeout(<test> <seconds>): the test's timeout, stretched in a sanitizer tree.
function(velarix2_test_timeout test seconds)
  math(EXPR seconds "${seconds} * ${VELARIX2_TIMEOUT_SCALE}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${seconds})
endfunction()

find_package(GTest REQUIRED)

# velarix2_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest executable registered with ctest as a whole (one ctest entry per executable keeps
# ctest fast; the gtest output names each failing case).
function(velarix2_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  velarix2_warnings(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  velarix2_test_timeout(${name} ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# velarix2_add_fuzz_target(<name> SOURCES ... [LIBS ...] [CORPUS <folder>...])
# A libFuzzer program in a VELARIX2_FUZZ tree. In any other tree the same entry point gets a replay
# main and runs as a test over the corpus folders (seeds and inputs that once crashed it), so that
# every build runs them.
function(velarix2_add_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;CORPUS" ${ARGN})
  if(VELARIX2_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${F_SOURCES} ${velarix2_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    if(F_CORPUS)
      add_test(NAME ${name}_replay COMMAND ${name} ${F_CORPUS})
      set_tests_properties(${name}_replay PROPERTIES LABELS fuzz)
      velarix2_test_timeout(${name}_replay 120)
    endif()
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  velarix2_warnings(${name})
endfunction()
