/*
 * Creates, replaces, reads and destroys ROS strings for C and C++ callers.
 */
#ifndef MICRO_ROS_UTILITIES__STRING_UTILITIES_H_
#define MICRO_ROS_UTILITIES__STRING_UTILITIES_H_
#include <stddef.h>
#include <rosidl_runtime_c/string.h>
#include <micro_ros_utilities/visibility_control.h>
#ifdef __cplusplus
extern "C" {
#endif
rosidl_runtime_c__String micro_ros_string_utilities_init(const char* data);
rosidl_runtime_c__String micro_ros_string_utilities_init_with_size(const size_t size);
/* The string comes in by value, so the caller's own struct is not updated; keep the returned one
   in its place. */
rosidl_runtime_c__String micro_ros_string_utilities_set(const rosidl_runtime_c__String str, const char* data);
const char* micro_ros_string_utilities_get_c_str(const rosidl_runtime_c__String str);
void micro_ros_string_utilities_destroy(rosidl_runtime_c__String* const str);
#ifdef __cplusplus
}
#endif
#endif
