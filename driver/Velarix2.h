// Shared includes of the driver core: the controller interface, the ROS client libraries and the
// records every module reads (configuration, node, connected flag, allocator, log, fatal check).
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <rcl/rcl.h>
#include <rcl/error_handling.h>
#include <rclc/rclc.h>
#include <rclc/executor.h>
#include <rmw_microros/rmw_microros.h>

#include "quelvo.h"
#include "PlatformLib.h"
#include "MemoryAllocation.h"
#include "ConfigFile.h"
#include "CommunicationExecutor.h"
#include "Debug.h"
#include "ErrorHandling.h"
#include "main.h"
