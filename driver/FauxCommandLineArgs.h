// Turns the configured remap rules into the argument vector a ROS program would get on its command line.
#pragma once

#include <stddef.h>

#define MAX_REMAP_RULE_NUM 15

// Fills argv with "--ros-args", a "-r" and rule pair per rule, and "--"; returns the number of entries,
// or -1 (with nothing left allocated) when the rules do not fit or a copy failed.
int Ros_ConstructFauxArgv(const char* remap_rules, char** argv, size_t argc_max);
// Frees entries 0 to argc - 1 that are not null; a count that is not positive frees nothing.
void Ros_CleanupFauxArgv(char** argv, int argc);
