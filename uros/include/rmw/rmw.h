#ifndef RMW__RMW_H_
#define RMW__RMW_H_
#include "rmw/init.h"
#include "rmw/init_options.h"
#include "rmw/macros.h"
#include "rmw/qos_profiles.h"
#include "rmw/ret_types.h"
#include "rmw/types.h"
#include "rmw/visibility_control.h"
#endif
