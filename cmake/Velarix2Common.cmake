# Shared build settings for every layer.

set(VELARIX2_WARNINGS -Wall -Wextra -Wno-unused-parameter)

if(VELARIX2_TSAN)
  add_compile_options(-fsanitize=thread -g)
  add_link_options(-fsanitize=thread)
endif()
if(VELARIX2_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

# velarix2_warnings(<target>): the project's warning set on one target.
function(velarix2_warnings target)
  target_compile_options(${target} PRIVATE ${VELARIX2_WARNINGS})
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
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
