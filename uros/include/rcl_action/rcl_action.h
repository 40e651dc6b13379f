#ifndef RCL_ACTION__RCL_ACTION_H_
#define RCL_ACTION__RCL_ACTION_H_
#include "rcl_action/action_server.h"
#include "rcl_action/default_qos.h"
#include "rcl_action/types.h"
#endif
