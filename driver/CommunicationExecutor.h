// The connection to the micro-ROS agent, the node, and the two executor tasks that serve it.
#pragma once

#include <atomic>

#include <rcl/rcl.h>
#include <rclc/rclc.h>
#include <rclc/executor.h>

#include "quelvo.h"

typedef struct
{
    rcl_init_options_t init_options;
    rclc_support_t support;
    rcl_node_t node;
} MicroRosNodeInfo;

extern MicroRosNodeInfo g_microRosNodeInfo;
// TRUE from the agent's first answer until a ping fails, the watched link falls or a status read fails.
extern std::atomic<BOOL> g_Ros_Communication_AgentIsConnected;

#define MOTION_EXECUTOR_HANDLE_COUNT 9
#define IO_EXECUTOR_HANDLE_COUNT 7
#define PING_TIMER_PERIOD_NS 5000000000LL
#define USERLAN_MONITOR_PERIOD_NS 500000000LL
#define EXECUTOR_SPIN_TIMEOUT_NS 1000000ULL
#define REMAP_RULE_ARGV_ROOM 16

void Ros_Communication_ConnectToAgent(void);
void Ros_Communication_Initialize(void);
void Ros_Communication_Cleanup(void);

// Task bodies; each ends by deleting its own task.
void Ros_Communication_StartExecutors(SEM_ID semCommunicationExecutorStatus);
void Ros_Communication_RunIoExecutor(rclc_executor_t* executor, SEM_ID semIoExecutorStatus);

// Timer callbacks.
void Ros_Communication_PingAgentConnection(rcl_timer_t* timer, int64_t last_call_time);
void Ros_Communication_PublishActionFeedback(rcl_timer_t* timer, int64_t last_call_time);
void Ros_Communication_MonitorUserLanState(rcl_timer_t* timer, int64_t last_call_time);

// Client key from LAN port 1's MAC address: bytes 2 to 5, the first of them most significant.
UINT32 Ros_Communication_ClientKeyFromMac(const UINT8 macId[6]);
