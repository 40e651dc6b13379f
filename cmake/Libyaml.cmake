# Private copies of Debian's static libyaml.
#
# velarix2_libyaml_copy(<target> [HEAP_PREFIX <p>] [SYMBOL_PREFIX <s>])
#   Makes an imported static library <target> from a build-time copy of libyaml.a.
#   HEAP_PREFIX: the copy calls <p>malloc, <p>free, <p>realloc and <p>strdup instead of the C
#     library's, so its memory can come from the controller heap (the caller defines those four).
#   SYMBOL_PREFIX: every public yaml_* symbol of the copy becomes <s>yaml_*, so two copies can live in
#     one program; include the generated header "<target>_names.h" before <yaml.h> to use it.
if(COMMAND velarix2_libyaml_copy)
  return()
endif()

find_library(VELARIX2_LIBYAML_STATIC NAMES libyaml.a REQUIRED)
find_program(VELARIX2_OBJCOPY NAMES objcopy REQUIRED)
find_program(VELARIX2_NM NAMES nm REQUIRED)

function(velarix2_libyaml_copy target)
  cmake_parse_arguments(Y "" "HEAP_PREFIX;SYMBOL_PREFIX" "" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(MAKE_DIRECTORY ${out_dir})
  set(map_file ${out_dir}/redefine.txt)
  set(header ${out_dir}/${target}_names.h)
  set(lib ${out_dir}/lib${target}.a)

  set(map "")
  if(Y_HEAP_PREFIX)
    foreach(fn malloc free realloc strdup)
      string(APPEND map "${fn} ${Y_HEAP_PREFIX}${fn}\n")
    endforeach()
  endif()

  set(names "/* Generated: maps libyaml's API onto the renamed private copy ${target}. */\n#pragma once\n")
  if(Y_SYMBOL_PREFIX)
    execute_process(COMMAND ${VELARIX2_NM} -g --defined-only ${VELARIX2_LIBYAML_STATIC}
                    OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc)
    if(NOT nm_rc EQUAL 0)
      message(FATAL_ERROR "nm failed on ${VELARIX2_LIBYAML_STATIC}")
    endif()
    string(REGEX MATCHALL "[ \t][TDBR] yaml_[A-Za-z0-9_]+" defs "${nm_out}")
    set(seen "")
    foreach(d ${defs})
      string(REGEX REPLACE ".* " "" sym "${d}")
      if(NOT sym IN_LIST seen)
        list(APPEND seen ${sym})
        string(APPEND map "${sym} ${Y_SYMBOL_PREFIX}${sym}\n")
        string(APPEND names "#define ${sym} ${Y_SYMBOL_PREFIX}${sym}\n")
      endif()
    endforeach()
  endif()
  # Written only when the content changes, so a new configure does not rebuild the copy and relink.
  file(WRITE ${map_file}.new "${map}")
  configure_file(${map_file}.new ${map_file} COPYONLY)
  file(WRITE ${header}.new "${names}")
  configure_file(${header}.new ${header} COPYONLY)

  add_custom_command(
    OUTPUT ${lib}
    COMMAND ${VELARIX2_OBJCOPY} --redefine-syms=${map_file} ${VELARIX2_LIBYAML_STATIC} ${lib}
    DEPENDS ${VELARIX2_LIBYAML_STATIC} ${map_file}
    COMMENT "Making private libyaml copy ${target}"
    VERBATIM)
  add_custom_target(${target}_copy DEPENDS ${lib})

  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${lib})
  target_include_directories(${target} INTERFACE ${out_dir})
  add_dependencies(${target} ${target}_copy)
endfunction()
