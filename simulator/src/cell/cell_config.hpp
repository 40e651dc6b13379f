// The cell records live in the public control header; the readers and the parameter derivation
// include them from here.
#pragma once

#include "sim/robot_control.hpp"
