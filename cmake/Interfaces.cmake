# ROS 2 interface packages built in this tree with Debian's rosidl.
#
# velarix2_interface_package([DEPENDENCIES <pkg>...])
#   Call in a folder whose project() is the package name and that holds msg/, srv/ and action/
#   definition files. Generates the C structs and the C introspection type support, a forwarding
#   layer that defines the rosidl_typesupport_c getters (ROSIDL_GET_MSG_TYPE_SUPPORT and friends)
#   in terms of the introspection ones, and a <pkg>Config.cmake so that later packages can
#   find_package(<pkg>) as rosidl_generate_interfaces expects. Every package joins the INTERFACE
#   target ros_interfaces.
#
# Packages must be added after the packages they depend on.
if(COMMAND velarix2_interface_package)
  return()
endif()

find_package(ament_cmake_core REQUIRED)
find_package(rcutils REQUIRED)
find_package(rosidl_runtime_c REQUIRED)
find_package(rosidl_typesupport_interface REQUIRED)
find_package(rosidl_cmake REQUIRED)
find_package(rosidl_generator_c REQUIRED)
find_package(rosidl_typesupport_introspection_c REQUIRED)

# Static libraries: nothing to install, no run-time search path, one program image.
set(rosidl_generator_c_LIBRARY_TYPE STATIC)
set(rosidl_typesupport_introspection_c_LIBRARY_TYPE STATIC)

if(NOT TARGET ros_interfaces)
  add_library(ros_interfaces INTERFACE)
  target_link_libraries(ros_interfaces INTERFACE
    rosidl_runtime_c::rosidl_runtime_c
    rosidl_typesupport_interface::rosidl_typesupport_interface
    rosidl_typesupport_introspection_c::rosidl_typesupport_introspection_c
    rcutils::rcutils)
endif()

# Appends the forwarding getter of one message (pkg/kind/Type) to out_var.
function(_velarix2_forward_message out_var pkg kind type)
  set(sym "${pkg}, ${kind}, ${type}")
  string(APPEND ${out_var}
    "extern const rosidl_message_type_support_t *\n"
    "ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_introspection_c, ${sym})(void);\n"
    "const rosidl_message_type_support_t *\n"
    "ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_c, ${sym})(void)\n"
    "{\n"
    "  return ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_introspection_c, ${sym})();\n"
    "}\n\n")
  set(${out_var} "${${out_var}}" PARENT_SCOPE)
endfunction()

# Appends the forwarding getters of one service and of its request and response messages.
function(_velarix2_forward_service out_var pkg kind type)
  _velarix2_forward_message(${out_var} ${pkg} ${kind} ${type}_Request)
  _velarix2_forward_message(${out_var} ${pkg} ${kind} ${type}_Response)
  set(sym "${pkg}, ${kind}, ${type}")
  string(APPEND ${out_var}
    "extern const rosidl_service_type_support_t *\n"
    "ROSIDL_TYPESUPPORT_INTERFACE__SERVICE_SYMBOL_NAME(rosidl_typesupport_introspection_c, ${sym})(void);\n"
    "const rosidl_service_type_support_t *\n"
    "ROSIDL_TYPESUPPORT_INTERFACE__SERVICE_SYMBOL_NAME(rosidl_typesupport_c, ${sym})(void)\n"
    "{\n"
    "  return ROSIDL_TYPESUPPORT_INTERFACE__SERVICE_SYMBOL_NAME(rosidl_typesupport_introspection_c, ${sym})();\n"
    "}\n\n")
  set(${out_var} "${${out_var}}" PARENT_SCOPE)
endfunction()

# Appends everything an action needs: its messages, its two services and the assembled action
# type support (goal, result, the action_msgs cancel service, feedback message, status array).
function(_velarix2_forward_action out_var pkg type)
  foreach(part Goal Result Feedback FeedbackMessage)
    _velarix2_forward_message(${out_var} ${pkg} action ${type}_${part})
  endforeach()
  _velarix2_forward_service(${out_var} ${pkg} action ${type}_SendGoal)
  _velarix2_forward_service(${out_var} ${pkg} action ${type}_GetResult)
  set(sym "${pkg}, action, ${type}")
  string(APPEND ${out_var}
    "const rosidl_action_type_support_t *\n"
    "ROSIDL_TYPESUPPORT_INTERFACE__ACTION_SYMBOL_NAME(rosidl_typesupport_c, ${sym})(void)\n"
    "{\n"
    "  static rosidl_action_type_support_t support;\n"
    "  /* Every getter returns a handle with static storage, so filling the record again from another\n"
    "     thread writes the same values. */\n"
    "  support.goal_service_type_support =\n"
    "    ROSIDL_TYPESUPPORT_INTERFACE__SERVICE_SYMBOL_NAME(rosidl_typesupport_c, ${pkg}, action, ${type}_SendGoal)();\n"
    "  support.result_service_type_support =\n"
    "    ROSIDL_TYPESUPPORT_INTERFACE__SERVICE_SYMBOL_NAME(rosidl_typesupport_c, ${pkg}, action, ${type}_GetResult)();\n"
    "  support.cancel_service_type_support =\n"
    "    ROSIDL_TYPESUPPORT_INTERFACE__SERVICE_SYMBOL_NAME(rosidl_typesupport_c, action_msgs, srv, CancelGoal)();\n"
    "  support.feedback_message_type_support =\n"
    "    ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_c, ${pkg}, action, ${type}_FeedbackMessage)();\n"
    "  support.status_message_type_support =\n"
    "    ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_c, action_msgs, msg, GoalStatusArray)();\n"
    "  return &support;\n"
    "}\n\n")
  set(${out_var} "${${out_var}}" PARENT_SCOPE)
endfunction()

function(_velarix2_write_forwarding_layer pkg out_file)
  set(includes "")
  set(body "")
  set(has_action FALSE)
  foreach(file ${ARGN})
    get_filename_component(kind ${file} DIRECTORY)
    get_filename_component(type ${file} NAME_WE)
    string_camel_case_to_lower_case_underscore("${type}" header)
    string(APPEND includes "#include \"${pkg}/${kind}/${header}.h\"\n")
    if(kind STREQUAL "msg")
      _velarix2_forward_message(body ${pkg} msg ${type})
    elseif(kind STREQUAL "srv")
      _velarix2_forward_service(body ${pkg} srv ${type})
    elseif(kind STREQUAL "action")
      set(has_action TRUE)
      _velarix2_forward_action(body ${pkg} ${type})
    endif()
  endforeach()
  if(has_action)
    string(APPEND includes "#include \"action_msgs/srv/cancel_goal.h\"\n"
                           "#include \"action_msgs/msg/goal_status_array.h\"\n")
  endif()
  string(CONCAT content
    "/* Generated by cmake/Interfaces.cmake: the rosidl_typesupport_c getters of ${pkg}.\n"
    "   There is no dispatching type support on this system, so each getter hands out the\n"
    "   introspection handle; the CDR codec reads its member tables. */\n"
    "#include <rosidl_runtime_c/action_type_support_struct.h>\n"
    "#include <rosidl_runtime_c/message_type_support_struct.h>\n"
    "#include <rosidl_runtime_c/service_type_support_struct.h>\n"
    "#include <rosidl_typesupport_interface/macros.h>\n"
    "${includes}\n${body}")
  file(GENERATE OUTPUT ${out_file} CONTENT "${content}")
endfunction()

function(_velarix2_write_package_config pkg config_dir idl_files deps)
  set(content "# Generated by cmake/Interfaces.cmake for the in-tree interface package ${pkg}.\n")
  string(APPEND content "if(${pkg}_CONFIG_LOADED)\n  return()\nendif()\nset(${pkg}_CONFIG_LOADED TRUE)\n")
  foreach(dep ${deps})
    string(APPEND content "find_package(${dep} CONFIG REQUIRED)\n")
  endforeach()
  string(APPEND content
    "set(${pkg}_FOUND TRUE)\n"
    "set(${pkg}_IDL_FILES \"${idl_files}\")\n"
    "set(${pkg}_INTERFACE_FILES \"${idl_files}\")\n"
    "set(${pkg}_RECURSIVE_DEPENDENCIES \"${deps}\")\n"
    "set(${pkg}_TARGETS__rosidl_generator_c ${pkg}__rosidl_generator_c)\n"
    "set(${pkg}_TARGETS__rosidl_typesupport_introspection_c ${pkg}__rosidl_typesupport_introspection_c)\n"
    "set(${pkg}_TARGETS__rosidl_typesupport_c ${pkg}__rosidl_typesupport_c)\n")
  file(WRITE ${config_dir}/${pkg}Config.cmake "${content}")
endfunction()

function(velarix2_interface_package)
  cmake_parse_arguments(P "" "" "DEPENDENCIES" ${ARGN})
  set(pkg ${PROJECT_NAME})
  file(GLOB definitions RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/msg/*.msg
       ${CMAKE_CURRENT_SOURCE_DIR}/srv/*.srv
       ${CMAKE_CURRENT_SOURCE_DIR}/action/*.action)
  list(SORT definitions)
  if(NOT definitions)
    message(FATAL_ERROR "Interface package ${pkg} has no definitions in msg/, srv/ or action/")
  endif()

  set(deps ${P_DEPENDENCIES})
  if(definitions MATCHES "(^|;)action/")
    list(APPEND deps action_msgs)
    list(REMOVE_DUPLICATES deps)
  endif()

  # Recursive dependencies must be known too, rosidl only looks at packages already found.
  set(all_deps "")
  foreach(dep ${deps})
    find_package(${dep} CONFIG REQUIRED)
    list(APPEND all_deps ${dep} ${${dep}_RECURSIVE_DEPENDENCIES})
  endforeach()
  list(REMOVE_DUPLICATES all_deps)

  rosidl_generate_interfaces(${pkg} ${definitions} DEPENDENCIES ${deps} SKIP_INSTALL)

  # The adapter wrote one .idl per definition below rosidl_adapter/<pkg>; the config sits beside
  # them so that <pkg>_DIR/../<idl> names each file as rosidl expects.
  set(idl_root ${CMAKE_CURRENT_BINARY_DIR}/rosidl_adapter/${pkg})
  set(idl_files "")
  foreach(definition ${definitions})
    get_filename_component(kind ${definition} DIRECTORY)
    get_filename_component(type ${definition} NAME_WE)
    list(APPEND idl_files ${kind}/${type}.idl)
  endforeach()
  set(config_dir ${idl_root}/cmake)
  _velarix2_write_package_config(${pkg} ${config_dir} "${idl_files}" "${all_deps}")
  set(${pkg}_DIR ${config_dir} CACHE INTERNAL "Config of the in-tree interface package ${pkg}")

  set(forwarding ${CMAKE_CURRENT_BINARY_DIR}/rosidl_typesupport_c/${pkg}__type_support_c.c)
  _velarix2_write_forwarding_layer(${pkg} ${forwarding} ${definitions})
  add_library(${pkg}__rosidl_typesupport_c STATIC ${forwarding})
  target_link_libraries(${pkg}__rosidl_typesupport_c PUBLIC
    ${pkg}__rosidl_typesupport_introspection_c ${pkg}__rosidl_generator_c)
  foreach(dep ${all_deps})
    target_link_libraries(${pkg}__rosidl_typesupport_c PUBLIC ${dep}__rosidl_typesupport_c)
  endforeach()
  set_target_properties(${pkg}__rosidl_typesupport_c PROPERTIES C_STANDARD 11)
  target_compile_options(${pkg}__rosidl_typesupport_c PRIVATE -Wall -Wextra)

  target_link_libraries(ros_interfaces INTERFACE ${pkg}__rosidl_typesupport_c)
endfunction()
