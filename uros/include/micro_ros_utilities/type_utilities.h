/*
 * Sizes, creates and destroys the memory behind a message's variable-length fields, guided by its
 * type support and a configuration. The configuration gives general capacities plus rules for
 * single fields. Memory can come from an allocator or, in the static variant, from a buffer the
 * caller supplies. The same type support, message and configuration types run through creation and
 * destruction.
 */
#ifndef MICRO_ROS_UTILITIES__TYPE_UTILITIES_H_
#define MICRO_ROS_UTILITIES__TYPE_UTILITIES_H_
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>
#include <rosidl_runtime_c/string.h>
#include <rcutils/allocator.h>
#include <micro_ros_utilities/visibility_control.h>
#ifdef __cplusplus
extern "C" {
#endif
/* Sets the capacity of one field, picked out by its path, in place of the general limits. */
typedef struct micro_ros_utilities_memory_rule_t
{
    /* Dotted path of a field from the top of the message, e.g. "goal.trajectory.points"; the path
     * followed by ".data" sets the capacity of each string of a string sequence. */
    const char* rule;
    size_t size;
} micro_ros_utilities_memory_rule_t;

typedef struct micro_ros_utilities_memory_conf_t
{
    size_t max_string_capacity;
    size_t max_ros2_type_sequence_capacity;
    size_t max_basic_type_sequence_capacity;
    /* The array carries no length of its own, so n_rules must match the number of entries. */
    const micro_ros_utilities_memory_rule_t* rules;
    size_t n_rules;
    const rcutils_allocator_t* allocator;
} micro_ros_utilities_memory_conf_t;

/* Filled by position: strings get capacity 20, both kinds of sequence get 5, and there are no
   rules and no allocator. Reordering the struct's fields would silently change these meanings. */
static const micro_ros_utilities_memory_conf_t micro_ros_utilities_memory_conf_default = {20, 5, 5, NULL, 0, NULL};

size_t micro_ros_utilities_get_dynamic_size(const rosidl_message_type_support_t* type_support,
                                            const micro_ros_utilities_memory_conf_t conf);
size_t micro_ros_utilities_get_static_size(const rosidl_message_type_support_t* type_support,
                                           const micro_ros_utilities_memory_conf_t conf);
bool micro_ros_utilities_create_message_memory(const rosidl_message_type_support_t* type_support, void* ros_msg,
                                               const micro_ros_utilities_memory_conf_t conf);
/* The message ends up pointing into buffer, so the buffer must outlive every use of the message. */
bool micro_ros_utilities_create_static_message_memory(const rosidl_message_type_support_t* type_support,
                                                      void* ros_msg, const micro_ros_utilities_memory_conf_t conf,
                                                      uint8_t* buffer, size_t buffer_len);
bool micro_ros_utilities_destroy_message_memory(const rosidl_message_type_support_t* type_support, void* ros_msg,
                                                const micro_ros_utilities_memory_conf_t conf);
#ifdef __cplusplus
}
#endif
#endif
