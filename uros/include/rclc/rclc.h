#ifndef RCLC__RCLC_H_
#define RCLC__RCLC_H_
#include <stdbool.h>
#include <stddef.h>
#include "rclc/init.h"
#include "rclc/node.h"
#include "rclc/publisher.h"
#include "rclc/timer.h"
#include "rclc/service.h"
#include "rclc/action_server.h"
#include "rclc/types.h"
#include "rclc/visibility_control.h"
#endif
