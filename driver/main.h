// The driver's entry point, the start-up task with its connection cycle, the millisecond sleep and
// the steady clock.
#pragma once

#include <stdint.h>

#include "quelvo.h"

#define APPLICATION_NAME "Velarix2"
#define APPLICATION_VERSION "0.1.3pre"
#define MICRO_ROS_LIB_BUILD "humble-20221102-dbg"
#define ROS_DISTRO_NAME "humble"
#define APPLICATION_COMMENT "micro-ROS based ROS 2 interface"

// The memory report at the end of a build counts what is in use against this nominal heap.
#define NOMINAL_HEAP_SIZE 1048576

#define DRIVER_TASK_PRIORITY 3
#define DRIVER_TASK_STACK_DEFAULT 0

extern "C" int qvUsrRoot(QV_TASK_ARG arg1, QV_TASK_ARG arg2, QV_TASK_ARG arg3, QV_TASK_ARG arg4,
                         QV_TASK_ARG arg5, QV_TASK_ARG arg6, QV_TASK_ARG arg7, QV_TASK_ARG arg8,
                         QV_TASK_ARG arg9, QV_TASK_ARG arg10);
void RosInitTask(QV_TASK_ARG arg1, QV_TASK_ARG arg2, QV_TASK_ARG arg3, QV_TASK_ARG arg4, QV_TASK_ARG arg5,
                 QV_TASK_ARG arg6, QV_TASK_ARG arg7, QV_TASK_ARG arg8, QV_TASK_ARG arg9, QV_TASK_ARG arg10);

void Ros_Sleep(float milliseconds);
// Nanoseconds on the steady clock (CLOCK_MONOTONIC), from an arbitrary origin: unlike the agent-
// synchronised epoch, no time synchronisation moves it, so a duration measured on it is real time.
// C linkage, so that a test can pin it at link time.
extern "C" INT64 Ros_Main_SteadyClockNanos(void);
int Ros_ReportVersionInfoToController(void);

// Milliseconds to sleep before the next status read: what is left of the period since the previous read
// began (tick difference, wrap-safe), or 1 ms when nothing is left.
float Ros_Main_MonitorSleepMs(int periodMs, UINT32 lastTick, UINT32 nowTick, double msPerTick);
