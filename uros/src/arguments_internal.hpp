// Parsed ROS arguments as the node code needs them.
#pragma once

#include "rcl/arguments.h"
#include "rcl/remap.h"

enum RemapType : unsigned
{
    REMAP_UNKNOWN = 0,
    REMAP_TOPIC = 1u << 0,
    REMAP_SERVICE = 1u << 1,
    REMAP_NODENAME = 1u << 2,
    REMAP_NAMESPACE = 1u << 3,
};

struct rcl_remap_impl_s
{
    unsigned type;
    char* node_name; // rule applies only to this node when set
    char* match;     // topic/service rules only
    char* replacement;
    rcl_allocator_t allocator;
};

struct rcl_arguments_impl_s
{
    rcl_allocator_t allocator;
    rcl_remap_t* remap_rules;
    int num_remap_rules;
    int* unparsed_args;
    int num_unparsed_args;
    int* unparsed_ros_args;
    int num_unparsed_ros_args;
};

namespace uros
{

// Expands `input` against the node's name and namespace, applies the first matching remap rule of
// `local` (then `global`) and validates the result as a fully qualified name.
rcl_ret_t resolveName(const rcl_arguments_t* local, const rcl_arguments_t* global, const char* input,
                      const char* node_name, const char* node_namespace, rcl_allocator_t allocator,
                      bool is_service, bool only_expand, char** output);

} // namespace uros
