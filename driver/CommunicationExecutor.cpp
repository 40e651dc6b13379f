/*
 * Carries one connection to the micro-ROS agent from start to end: it waits for the agent, brings
 * up the node, serves motion and I/O requests from two tasks, and tears down again once the link
 * is lost. The public steps build on each other through g_microRosNodeInfo, in the order connect,
 * initialize, start executors, clean up. Both tasks loop on one shared connected flag, which the
 * ping and LAN monitor callbacks clear. The motion task then joins the I/O task and settles robot
 * motion before it finalises the executors and timers.
 */
#include "CommunicationExecutor.h"

#include <string.h>

#include <rcl/error_handling.h>
#include <rclc/action_server.h>
#include <rmw_microros/rmw_microros.h>

#include "ActionServer_FJT.h"
#include "ConfigFile.h"
#include "ControllerStatusIO.h"
#include "Debug.h"
#include "ErrorHandling.h"
#include "FauxCommandLineArgs.h"
#include "MemoryAllocation.h"
#include "MotionControl.h"
#include "PlatformLib.h"
#include "ServiceQueueTrajPoint.h"
#include "ServiceReadWriteIO.h"
#include "ServiceResetError.h"
#include "ServiceSelectMotionTool.h"
#include "ServiceStartPointQueueMode.h"
#include "ServiceStartTrajMode.h"
#include "ServiceStopTrajMode.h"
#include "main.h"

// Filled in two steps: connecting sets the init options, and initializing adds the support and the
// node. The timers and executors of a pass are built on its support, so they have to be finalised
// before it is.
MicroRosNodeInfo g_microRosNodeInfo;
// Read by the loops of both executor tasks, hence atomic. Clearing it is the one signal that ends
// a pass; it is set again only when a ping succeeds while connecting.
std::atomic<BOOL> g_Ros_Communication_AgentIsConnected(FALSE);

// Valid from connecting until the clean-up of the pass.
static rmw_init_options_t* rmw_connectionoptions = NULL;

// The link state seen at the previous reading; it outlives the pass.
static BOOL bLinkWasUp = TRUE;

static const int AGENT_PING_TIMEOUT_MS = 1000;
static const int AGENT_PING_ATTEMPTS_CONNECT = 1;
// With 1000 ms per attempt, an agent that has gone silent can hold the ping callback, and with it
// the motion executor, for about 3 s before the loss is flagged.
static const int AGENT_PING_ATTEMPTS_MONITOR = 3;
static const int AGENT_SYNC_TIMEOUT_MS = 100;
static const float AGENT_CONNECT_RETRY_MS = 1000.0f;
// Counted in failed rounds of the connect loop. A round is a 1000 ms sleep plus a ping of up to
// 1000 ms, so the line repeats about every 10 to 20 s.
static const int AGENT_CONNECT_LOG_EVERY = 10;
static const float MOTION_STOP_POLL_MS = 1000.0f;

//-----------------------------------------------------------------------------
// Agent connection and node
//-----------------------------------------------------------------------------

UINT32 Ros_Communication_ClientKeyFromMac(const UINT8 macId[6])
{
    // Keeps the last four bytes of the address: 00:11:22:33:44:55 gives 0x22334455. The casts come
    // before the shifts because a UINT8 is promoted to signed int, where a first byte of 0x80 or
    // more shifted by 24 would not fit.
    return ((UINT32)macId[2] << 24) | ((UINT32)macId[3] << 16) | ((UINT32)macId[4] << 8) | (UINT32)macId[5];
}

// The numbers are written out here and not queried from the library, so a library built with other
// limits needs these lines edited by hand.
static void Ros_Communication_LogRmwSettings(void)
{
    // These describe the RMW build the driver is linked with.
    Ros_Debug_BroadcastMsg("RMW settings 1: %d; %d; %d; %d; %d; %d", 1000, 0, 1000, 256, 256, 512);
    Ros_Debug_BroadcastMsg("RMW settings 2: %d; %d; %d; %d; %d; %d; %d", 1, 1, 30, 15, 30, 1, -1);
    Ros_Debug_BroadcastMsg("RMW settings 3: %d; %d; %d; %d", 60, 120, 100, 100);
}

// Needs rmw_connectionoptions to be set already. Deriving the key from the LAN address gives the
// same controller the same key on each connection, while controllers that differ in the last four
// bytes get different ones.
static void Ros_Communication_SetClientKey(void)
{
    UINT8 macId[6];
    Ros_ErrorHandling_GetLan1MacOrStop("Ros_Communication_ConnectToAgent",
                                       SUBCODE_FAIL_MAC_ADDRESS_CLIENT_KEY, macId);
    UINT32 clientKey = Ros_Communication_ClientKeyFromMac(macId);
    Ros_Debug_BroadcastMsg("Using client key: 0x%08X", (unsigned int)clientKey);
    rmw_uros_options_set_client_key(clientKey, rmw_connectionoptions);
}

static void Ros_Communication_LogConnectAttempt(void)
{
    Ros_Debug_BroadcastMsg("Attempting to connect to micro-ROS PC Agent (at udp://%s:%s)",
                           g_nodeConfigSettings.agent_ip_address, g_nodeConfigSettings.agent_port_number);
}

// Blocks until the agent answers; there is no limit on the number of tries. It has to run before
// Ros_Communication_Initialize, which takes the init options prepared here.
void Ros_Communication_ConnectToAgent(void)
{
    g_Ros_Communication_AgentIsConnected = FALSE;
    Ros_Communication_LogRmwSettings();

    // This overwrites the handles without finalising them, so the clean-up of an earlier pass must
    // already have run or its resources would be lost.
    memset(&g_microRosNodeInfo, 0, sizeof(g_microRosNodeInfo));
    g_microRosNodeInfo.init_options = rcl_get_zero_initialized_init_options();

    rcl_ret_t ret = rcl_init_options_init(&g_microRosNodeInfo.init_options, g_velarix2_Allocator);
    velarixAssert(ret == RCL_RET_OK, SUBCODE_FAIL_OPTIONS_INIT);

    Ros_Debug_BroadcastMsg("Using ROS domain ID: %d", g_nodeConfigSettings.ros_domain_id);
    ret =
        rcl_init_options_set_domain_id(&g_microRosNodeInfo.init_options, g_nodeConfigSettings.ros_domain_id);
    velarixAssert(ret == RCL_RET_OK, SUBCODE_FAIL_OPTIONS_SET_DOMAIN);

    // The pointer refers to memory owned by init_options, not to a copy. The key and the address
    // written through it therefore reach the support created later, and it is valid only until
    // those options are finalised.
    rmw_connectionoptions = rcl_init_options_get_rmw_init_options(&g_microRosNodeInfo.init_options);
    velarixAssert(rmw_connectionoptions != NULL, SUBCODE_FAIL_RMW_OPTIONS);

    // The key has to be in the options before the support is initialised from them, since that is
    // when the session with the agent is opened.
    Ros_Communication_SetClientKey();

    Ros_Communication_LogConnectAttempt();
    if (!g_nodeConfigSettings.log_to_stdout)
    {
        Ros_Debug_LogToConsole("Waiting for micro-ROS PC Agent (at udp://%s:%s)",
                               g_nodeConfigSettings.agent_ip_address, g_nodeConfigSettings.agent_port_number);
    }

    int attempts = 0;
    rmw_ret_t pingResult;
    do
    {
        // The wait comes before the ping, so even an agent that is already running is found after
        // one second at the earliest.
        Ros_Sleep(AGENT_CONNECT_RETRY_MS);
        // The first attempt was logged before the loop. The counter reaches 10 in the tenth round,
        // logs, and starts again from 0.
        if (++attempts == AGENT_CONNECT_LOG_EVERY)
        {
            Ros_Communication_LogConnectAttempt();
            attempts = 0;
        }
        rmw_uros_options_set_udp_address(g_nodeConfigSettings.agent_ip_address,
                                         g_nodeConfigSettings.agent_port_number, rmw_connectionoptions);
        pingResult = rmw_uros_ping_agent_options(AGENT_PING_TIMEOUT_MS, AGENT_PING_ATTEMPTS_CONNECT,
                                                 rmw_connectionoptions);
    } while (pingResult != RMW_RET_OK);

    g_Ros_Communication_AgentIsConnected = TRUE;
    Ros_Debug_BroadcastMsg("Found micro-ROS PC Agent");
}

// Turns the prepared options into a support and a node. Failures of the support or the node are
// asserted, while a bad remap rule only raises an alarm.
void Ros_Communication_Initialize(void)
{
    INT64 freeBefore = (INT64)qvNumBytesFree();

    rcl_ret_t ret = rclc_support_init_with_options(&g_microRosNodeInfo.support, 0, NULL,
                                                   &g_microRosNodeInfo.init_options, &g_velarix2_Allocator);
    Ros_Debug_BroadcastMsg("rclc_support_init_with_options = %d", (int)ret);
    velarixAssert(ret == RCL_RET_OK, SUBCODE_FAIL_SUPPORT_INIT);

    // The copy stops one byte short of the buffer and the buffer is zeroed first, so the text is
    // terminated even when the configured rules fill the whole field.
    char remapRules[MAX_REMAP_RULE_LENGTH];
    memset(remapRules, 0, sizeof(remapRules));
    memcpy(remapRules, g_nodeConfigSettings.remap_rules,
           Ros_strnlen(g_nodeConfigSettings.remap_rules, sizeof(remapRules) - 1));
    Ros_Debug_BroadcastMsg("remap_rules str: '%s'", remapRules);
    Ros_Debug_BroadcastMsg("len(remap_rules str): %d", (int)strlen(remapRules));

    char* faux_argv[REMAP_RULE_ARGV_ROOM];
    memset(faux_argv, 0, sizeof(faux_argv));
    int faux_argc = Ros_ConstructFauxArgv(remapRules, faux_argv, REMAP_RULE_ARGV_ROOM);

    rcl_node_options_t node_options = rcl_node_get_default_options();
    // With no arguments the node keeps the default options. A negative count would still go to the
    // parser, which rejects it, so it would end in the alarm below.
    if (faux_argc != 0)
    {
        ret = rcl_parse_arguments(faux_argc, (const char* const*)faux_argv, g_velarix2_Allocator,
                                  &node_options.arguments);
        Ros_Debug_BroadcastMsg("rcl_parse_arguments = %d", (int)ret);
        if (ret != RCL_RET_OK)
        {
            // Clears the stored rcl error, because this failure is handled here and must not
            // linger into the next rcl call that reports one.
            rcl_reset_error();
            qvSetAlarm(ALARM_CONFIGURATION_FAIL, "Invalid remap rule format",
                       SUBCODE_CONFIGURATION_INVALID_REMAP_RULE_FORMAT);
            // The node still comes up, with its configured name but without remapping.
            rcl_node_options_fini(&node_options);
            // Fresh defaults replace the finalised options, so the node initialisation and the
            // second finalise further down both work on a valid object.
            node_options = rcl_node_get_default_options();
        }
    }

    ret = rclc_node_init_with_options(&g_microRosNodeInfo.node, g_nodeConfigSettings.node_name,
                                      g_nodeConfigSettings.node_namespace, &g_microRosNodeInfo.support,
                                      &node_options);
    Ros_Debug_BroadcastMsg("rclc_node_init_with_options = %d", (int)ret);
    velarixAssert(ret == RCL_RET_OK, SUBCODE_FAIL_NODE_INIT);

    // The node keeps its own copy of the options, so this local one can be released as soon as the
    // node exists.
    rcl_node_options_fini(&node_options);
    if (faux_argc > 0)
        Ros_CleanupFauxArgv(faux_argv, faux_argc);

    Ros_Debug_LogMemoryChange("Ros_Communication_Initialize", "comm_exec_init", freeBefore);
}

// Expects the executors and timers of the pass to be finalised already. Each failure is logged and
// the next step still runs, so one bad handle does not keep the others from being released.
void Ros_Communication_Cleanup(void)
{
    INT64 freeBefore = (INT64)qvNumBytesFree();

    Ros_Debug_BroadcastMsg("Cleanup node");
    // The node goes first because it was created on the context inside the support, which is
    // finalised last.
    rcl_ret_t ret = rcl_node_fini(&g_microRosNodeInfo.node);
    if (ret != RCL_RET_OK)
        Ros_Debug_BroadcastMsg("Failed cleaning up node: %d", (int)ret);

    Ros_Debug_BroadcastMsg("Cleanup init options");
    ret = rcl_init_options_fini(&g_microRosNodeInfo.init_options);
    if (ret != RCL_RET_OK)
        Ros_Debug_BroadcastMsg("Failed cleaning up init options: %d", (int)ret);

    Ros_Debug_BroadcastMsg("Cleanup support");
    ret = rclc_support_fini(&g_microRosNodeInfo.support);
    if (ret != RCL_RET_OK)
        Ros_Debug_BroadcastMsg("Failed cleaning up support: %d", (int)ret);

    // Its target belonged to the init options finalised above; a new value comes with the next
    // connect.
    rmw_connectionoptions = NULL;
    Ros_Debug_LogMemoryChange("Ros_Communication_Cleanup", "comm_exec_fini", freeBefore);
}

//-----------------------------------------------------------------------------
// Timer callbacks
//-----------------------------------------------------------------------------

void Ros_Communication_PingAgentConnection(rcl_timer_t* timer, int64_t last_call_time)
{
    // Runs inside the motion executor, so motion services and action callbacks wait while the ping
    // is pending.
    rmw_ret_t ret = rmw_uros_ping_agent_options(AGENT_PING_TIMEOUT_MS, AGENT_PING_ATTEMPTS_MONITOR,
                                                rmw_connectionoptions);
    if (ret != RMW_RET_OK)
    {
        // Only the flag changes here. Nothing is torn down inside the callback, because the
        // executor that called it is still spinning.
        g_Ros_Communication_AgentIsConnected = FALSE;
        return;
    }
    // The flag is tested again because the LAN monitor, running in the I/O task, may have cleared
    // it while the ping was under way.
    if (g_Ros_Communication_AgentIsConnected && g_nodeConfigSettings.sync_timeclock_with_agent)
        rmw_uros_sync_session(AGENT_SYNC_TIMEOUT_MS);
}

void Ros_Communication_PublishActionFeedback(rcl_timer_t* timer, int64_t last_call_time)
{
    // Feedback is handled before the result, so within one tick the result step comes after the
    // last feedback step.
    Ros_ActionServer_FJT_ProcessFeedback();
    Ros_ActionServer_FJT_ProcessResult();
}

// Detects a pulled cable sooner than the ping can. It runs in the I/O executor, so a ping that
// blocks the motion executor does not delay it.
void Ros_Communication_MonitorUserLanState(rcl_timer_t* timer, int64_t last_call_time)
{
    int port = g_nodeConfigSettings.userlan_monitor_port;
    BOOL bLinkUp = FALSE;
    int status = Ros_UserLan_IsLinkUp((UserLanPort)(USHORT)port, &bLinkUp);
    if (status != 0)
    {
        Ros_Debug_BroadcastMsg("Error reading link state (port: %d, error: %d), shutting down monitor timer",
                               port, status);
        Ros_Debug_LogToConsole("Error reading link state (port: %d, error: %d), shutting down monitor timer",
                               port, status);
        qvSetAlarm(ALARM_CONFIGURATION_FAIL, "LAN monitor fail", SUBCODE_CONFIGURATION_USERLAN_MONITOR_FAIL);
        // A port that cannot be read would fail again on each tick, so the timer is stopped for
        // the rest of this pass. The connection flag stays as it is and the ping alone watches the
        // link; the next pass creates a new timer.
        rcl_timer_cancel(timer);
        Ros_Debug_BroadcastMsg("Cancelled UserLan state monitor timer");
        return;
    }

    // Reacts only to the change from up to down. Readings of up, down, down, up, down flag a loss
    // at the second and the fifth. As the previous state survives the pass, a link that is still
    // down when a new pass begins does not end that pass at once.
    if (bLinkWasUp && !bLinkUp)
    {
        g_Ros_Communication_AgentIsConnected = FALSE;
        Ros_Debug_LogToConsole("Link down (port: %d), flagging Agent as disconnected", port);
    }
    bLinkWasUp = bLinkUp;
}

//-----------------------------------------------------------------------------
// Executor tasks
//-----------------------------------------------------------------------------

typedef struct
{
    // The entities live on the stack of Ros_Communication_StartExecutors, and the I/O task works
    // on a pointer into them, so that function must not return or finalise them while the I/O task
    // runs.
    rcl_timer_t pingTimer;
    rcl_timer_t actionFeedbackTimer;
    rcl_timer_t userLanMonitorTimer;
    // Gets nine handles: the ping and feedback timers, the action server and six services.
    // MOTION_EXECUTOR_HANDLE_COUNT has to cover them, or adding the last ones fails.
    rclc_executor_t motionExecutor;
    // Gets seven handles: the LAN monitor timer and six services. IO_EXECUTOR_HANDLE_COUNT is its
    // limit.
    rclc_executor_t ioExecutor;
} Ros_Communication_PassEntities;

static void Ros_Communication_CreateTimers(Ros_Communication_PassEntities* e)
{
    rclc_support_t* support = &g_microRosNodeInfo.support;
    rcl_ret_t ret = rclc_timer_init_default(&e->pingTimer, support, PING_TIMER_PERIOD_NS,
                                            Ros_Communication_PingAgentConnection);
    velarixAssert_withMsg(ret == RCL_RET_OK, SUBCODE_FAIL_TIMER_INIT_PING, "Failed creating rclc timer (%d)",
                          (int)ret);

    // The setting is in milliseconds and the timer takes nanoseconds: 100 becomes 100000000.
    const int64_t feedbackPeriodNs =
        (int64_t)g_nodeConfigSettings.action_feedback_publisher_period * 1000000LL;
    ret = rclc_timer_init_default(&e->actionFeedbackTimer, support, feedbackPeriodNs,
                                  Ros_Communication_PublishActionFeedback);
    velarixAssert_withMsg(ret == RCL_RET_OK, SUBCODE_FAIL_TIMER_INIT_ACTION_FB,
                          "Failed creating rclc timer (%d)", (int)ret);

    ret = rclc_timer_init_default(&e->userLanMonitorTimer, support, USERLAN_MONITOR_PERIOD_NS,
                                  Ros_Communication_MonitorUserLanState);
    velarixAssert_withMsg(ret == RCL_RET_OK, SUBCODE_FAIL_TIMER_INIT_USERLAN_MONITOR,
                          "Failed creating rclc timer (%d)", (int)ret);
}

static void Ros_Communication_CreateExecutors(Ros_Communication_PassEntities* e)
{
    rcl_context_t* context = &g_microRosNodeInfo.support.context;

    // rclc expects a zero-initialised executor before the init call; leftover values could be
    // taken for real handles.
    e->motionExecutor = rclc_executor_get_zero_initialized_executor();
    rcl_ret_t ret =
        rclc_executor_init(&e->motionExecutor, context, MOTION_EXECUTOR_HANDLE_COUNT, &g_velarix2_Allocator);
    velarixAssert_withMsg(ret == RCL_RET_OK, SUBCODE_FAIL_MOTION_EXECUTOR_INIT,
                          "Failed creating motion control executor (%d)", (int)ret);

    e->ioExecutor = rclc_executor_get_zero_initialized_executor();
    ret = rclc_executor_init(&e->ioExecutor, context, IO_EXECUTOR_HANDLE_COUNT, &g_velarix2_Allocator);
    velarixAssert_withMsg(ret == RCL_RET_OK, SUBCODE_FAIL_IO_EXECUTOR_INIT,
                          "Failed creating I/O control executor (%d)", (int)ret);
}

static void Ros_Communication_AddTimers(Ros_Communication_PassEntities* e)
{
    rcl_ret_t ret = rclc_executor_add_timer(&e->motionExecutor, &e->pingTimer);
    velarixAssert_withMsg(ret == RCL_RET_OK, SUBCODE_FAIL_TIMER_ADD_PING, "Failed adding timer (%d)",
                          (int)ret);
    ret = rclc_executor_add_timer(&e->motionExecutor, &e->actionFeedbackTimer);
    velarixAssert_withMsg(ret == RCL_RET_OK, SUBCODE_FAIL_TIMER_ADD_ACTION_FB, "Failed adding timer (%d)",
                          (int)ret);
    // This timer is added even when monitoring is disabled; it is cancelled later instead, so the
    // set of handles does not depend on the configuration.
    ret = rclc_executor_add_timer(&e->ioExecutor, &e->userLanMonitorTimer);
    velarixAssert_withMsg(ret == RCL_RET_OK, SUBCODE_FAIL_TIMER_ADD_USERLAN_MONITOR,
                          "Failed adding timer (%d)", (int)ret);
}

static void Ros_Communication_AddActionServer(Ros_Communication_PassEntities* e)
{
    // The 1 is the number of goal requests there is room for, matching the single request buffer
    // and its size. The server is also passed as the context that both goal callbacks receive.
    rcl_ret_t ret = rclc_executor_add_action_server(
        &e->motionExecutor, &g_actionServerFollowJointTrajectory, 1, &g_actionServer_FJT_SendGoal_Request,
        g_actionServer_FJT_SendGoal_Request__sizeof, Ros_ActionServer_FJT_Goal_Received,
        Ros_ActionServer_FJT_Goal_Cancel, (void*)&g_actionServerFollowJointTrajectory);
    velarixAssert_withMsg(ret == RCL_RET_OK, SUBCODE_FAIL_ADD_ACTION_SERVER_FJT,
                          "Failed adding FJT server (%d)", (int)ret);
}

typedef struct
{
    // One row per service. The subcode is specific to the row, so a failed registration can be
    // told apart although the message text is the same for all.
    rcl_service_t* service;
    void* request;
    void* response;
    rclc_service_callback_t callback;
    int subcode;
} Ros_Communication_ServiceHandle;

static void Ros_Communication_AddServices(rclc_executor_t* executor,
                                          const Ros_Communication_ServiceHandle* handles, size_t count)
{
    for (size_t i = 0; i < count; i++)
    {
        const Ros_Communication_ServiceHandle* h = &handles[i];
        rcl_ret_t ret = rclc_executor_add_service(executor, h->service, h->request, h->response, h->callback);
        velarixAssert_withMsg(ret == RCL_RET_OK, h->subcode, "Failed adding service (%d)", (int)ret);
    }
}

static void Ros_Communication_AddMotionServices(Ros_Communication_PassEntities* e)
{
    // These services share the motion executor with the action server, so their callbacks run one
    // after another in one task and never overlap with goal handling. The queue point messages are
    // passed without an ampersand because those members already act as pointers.
    const Ros_Communication_ServiceHandle handles[] = {
        {&g_serviceStopTrajMode, &g_messages_StopTrajMode.request, &g_messages_StopTrajMode.response,
         Ros_ServiceStopTrajMode_Trigger, SUBCODE_FAIL_ADD_SERVICE_STOP_TRAJ_MODE},
        {&g_serviceResetError, &g_messages_ResetError.request, &g_messages_ResetError.response,
         Ros_ServiceResetError_Trigger, SUBCODE_FAIL_ADD_SERVICE_RESET_ERROR},
        {&g_serviceStartTrajMode, &g_messages_StartTrajMode.request, &g_messages_StartTrajMode.response,
         Ros_ServiceStartTrajMode_Trigger, SUBCODE_FAIL_ADD_SERVICE_START_TRAJ_MODE},
        {&g_serviceStartPointQueueMode, &g_messages_StartPointQueueMode.request,
         &g_messages_StartPointQueueMode.response, Ros_ServiceStartPointQueueMode_Trigger,
         SUBCODE_FAIL_ADD_SERVICE_START_POINT_QUEUE_MODE},
        {&g_serviceQueueTrajPoint, g_messages_QueueTrajPoint.request, g_messages_QueueTrajPoint.response,
         Ros_ServiceQueueTrajPoint_Trigger, SUBCODE_FAIL_ADD_SERVICE_QUEUE_TRAJ_POINT},
        {&g_serviceSelectMotionTool, &g_messages_SelectMotionTool.request,
         &g_messages_SelectMotionTool.response, Ros_ServiceSelectMotionTool_Trigger,
         SUBCODE_FAIL_ADD_SERVICE_SELECT_MOTION_TOOL},
    };
    // The count follows from the table, so a new row is registered by itself, but the handle count
    // of the executor must grow with it.
    Ros_Communication_AddServices(&e->motionExecutor, handles, sizeof(handles) / sizeof(handles[0]));
}

static void Ros_Communication_AddIoServices(Ros_Communication_PassEntities* e)
{
    // Served from the I/O task, so these callbacks can run at the same time as the motion ones.
    // Each row uses its own request and response member of the shared message structure.
    const Ros_Communication_ServiceHandle handles[] = {
        {&g_serviceReadSingleIO, &g_messages_ReadWriteIO.req_readSingleIO,
         &g_messages_ReadWriteIO.resp_readSingleIO, Ros_ServiceReadSingleIO_Trigger,
         SUBCODE_FAIL_ADD_SERVICE_READ_SINGLE_IO},
        {&g_serviceReadGroupIO, &g_messages_ReadWriteIO.req_readGroupIO,
         &g_messages_ReadWriteIO.resp_readGroupIO, Ros_ServiceReadGroupIO_Trigger,
         SUBCODE_FAIL_ADD_SERVICE_READ_GROUP_IO},
        {&g_serviceWriteSingleIO, &g_messages_ReadWriteIO.req_writeSingleIO,
         &g_messages_ReadWriteIO.resp_writeSingleIO, Ros_ServiceWriteSingleIO_Trigger,
         SUBCODE_FAIL_ADD_SERVICE_WRITE_SINGLE_IO},
        {&g_serviceWriteGroupIO, &g_messages_ReadWriteIO.req_writeGroupIO,
         &g_messages_ReadWriteIO.resp_writeGroupIO, Ros_ServiceWriteGroupIO_Trigger,
         SUBCODE_FAIL_ADD_SERVICE_WRITE_GROUP_IO},
        {&g_serviceReadMRegister, &g_messages_ReadWriteIO.req_readMRegister,
         &g_messages_ReadWriteIO.resp_readMRegister, Ros_ServiceReadMRegister_Trigger,
         SUBCODE_FAIL_ADD_SERVICE_READ_MREGISTER},
        {&g_serviceWriteMRegister, &g_messages_ReadWriteIO.req_writeMRegister,
         &g_messages_ReadWriteIO.resp_writeMRegister, Ros_ServiceWriteMRegister_Trigger,
         SUBCODE_FAIL_ADD_SERVICE_WRITE_MREGISTER},
    };
    Ros_Communication_AddServices(&e->ioExecutor, handles, sizeof(handles) / sizeof(handles[0]));
}

// Called after both executor loops have ended and before anything is released, because motion may
// still be running when the agent disappears.
static void Ros_Communication_SettleMotion(void)
{
    if (Ros_Controller_IsInMotion() == 0)
        return;

    // Both conditions are needed: motion that ROS did not start is left to finish, and so is ROS
    // motion when the setting is off.
    if (Ros_MotionControl_IsRosControllingMotion() && g_nodeConfigSettings.stop_motion_on_disconnect)
    {
        Ros_Debug_BroadcastMsg("Agent disappeared. Stopping active ROS-controlled motion.");
        Ros_MotionControl_StopMotion(TRUE);
        return;
    }

    Ros_Debug_BroadcastMsg(
        "Agent disappeared. No active ROS-controlled motion or not configured to stop it.");
    Ros_Debug_BroadcastMsg("Waiting for motion to stop before releasing memory");
    // There is no time limit, so a long job keeps the pass, and any reconnection that waits for
    // its end, on hold until the robot stands still.
    while (Ros_Controller_IsInMotion() != 0)
        Ros_Sleep(MOTION_STOP_POLL_MS);
}

// failFormat is used as a format string and must contain exactly one %d for the return code. A
// failure is logged and the clean-up goes on.
static void Ros_Communication_FiniTimer(rcl_timer_t* timer, const char* logLine, const char* failFormat)
{
    Ros_Debug_BroadcastMsg("%s", logLine);
    rcl_ret_t ret = rcl_timer_fini(timer);
    if (ret != RCL_RET_OK)
        Ros_Debug_BroadcastMsg(failFormat, (int)ret);
}

// The executors are finalised before the timers because they hold references to them. The I/O task
// must have ended by now.
static void Ros_Communication_FinalisePass(Ros_Communication_PassEntities* e)
{
    Ros_Debug_BroadcastMsg("Cleanup motion control executor");
    rclc_executor_fini(&e->motionExecutor);
    Ros_Debug_BroadcastMsg("Cleanup I/O control executor");
    rclc_executor_fini(&e->ioExecutor);

    Ros_Communication_FiniTimer(&e->userLanMonitorTimer, "Cleanup timer for UserLan link state monitor",
                                "Failed cleaning up UserLan link state monitor timer: %d");
    Ros_Communication_FiniTimer(&e->actionFeedbackTimer, "Cleanup timer for action feedback",
                                "Failed cleaning up action feedback timer: %d");
    Ros_Communication_FiniTimer(&e->pingTimer, "Cleanup timer for ping", "Failed cleaning up ping timer: %d");
}

// The flag is tested once per round, so when a callback clears it the current spin and the motion
// mode check still complete before the loop ends. Only the motion task asks for that check.
static void Ros_Communication_SpinUntilDisconnected(rclc_executor_t* executor, BOOL validateMotionMode)
{
    while (g_Ros_Communication_AgentIsConnected)
    {
        // Yields the processor to other tasks between spins, and adds up to one period to the
        // response time of each request.
        Ros_Sleep((float)g_nodeConfigSettings.executor_sleep_period);
        rclc_executor_spin_some(executor, EXECUTOR_SPIN_TIMEOUT_NS);
        if (validateMotionMode)
            Ros_MotionControl_ValidateMotionModeIsOk();
    }
}

static void Ros_Communication_IoExecutorTaskEntry(QV_TASK_ARG executor, QV_TASK_ARG sem, QV_TASK_ARG,
                                                  QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                                                  QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    // Adapts the generic ten-argument task entry to the typed function; the first two arguments
    // are the pointers packed at task creation.
    Ros_Communication_RunIoExecutor((rclc_executor_t*)executor, (SEM_ID)sem);
}

void Ros_Communication_StartExecutors(SEM_ID semCommunicationExecutorStatus)
{
    Ros_Communication_PassEntities e;
    memset(&e, 0, sizeof(e));
    e.pingTimer = rcl_get_zero_initialized_timer();
    e.actionFeedbackTimer = rcl_get_zero_initialized_timer();
    e.userLanMonitorTimer = rcl_get_zero_initialized_timer();

    // The order matters: timers and executors must exist before they are joined, and all handles
    // have to be added before the executors are prepared.
    Ros_Communication_CreateTimers(&e);
    Ros_Communication_CreateExecutors(&e);
    Ros_Communication_AddTimers(&e);
    Ros_Communication_AddActionServer(&e);
    Ros_Communication_AddMotionServices(&e);
    Ros_Communication_AddIoServices(&e);

    // Preparing sets up the wait set for the handles added so far, so that the first spin does not
    // have to.
    rclc_executor_prepare(&e.motionExecutor);
    rclc_executor_prepare(&e.ioExecutor);

    if (!g_nodeConfigSettings.userlan_monitor_enabled)
    {
        // A cancelled timer stays registered but does not fire, so the callback is never reached
        // in this pass.
        rcl_timer_cancel(&e.userLanMonitorTimer);
        Ros_Debug_BroadcastMsg("NOT starting UserLan link state monitor timer (disabled)");
    }
    else
        Ros_Debug_BroadcastMsg("Starting UserLan link state monitor (port: %d)",
                               g_nodeConfigSettings.userlan_monitor_port);

    // Created empty and given by the task as it ends, so that the join waits for a task that has not
    // started yet (the connection can drop before it runs).
    SEM_ID semIoExecutorStatus = qvSemBCreate(0, SEM_EMPTY);
    // A task that cannot be joined would have the executors finalised under it.
    velarixAssert_withMsg(semIoExecutorStatus != NULL, SUBCODE_FAIL_IO_EXECUTOR_TASK_JOIN,
                          "Cannot join I/O executor task");
    // Started only after the executor is complete and the semaphore exists, as the new task may
    // run at once and uses both.
    int tidIoExecutor = qvCreateTask(3, 0, Ros_Communication_IoExecutorTaskEntry, (QV_TASK_ARG)&e.ioExecutor,
                                     (QV_TASK_ARG)semIoExecutorStatus, 0, 0, 0, 0, 0, 0, 0, 0);
    if (tidIoExecutor == -1)
    {
        // The pass continues with motion alone. The LAN monitor timer belongs to the same
        // executor, so it does not fire either and only the ping detects a lost agent.
        Ros_Debug_BroadcastMsg("Failed creating the I/O executor task: the I/O services are not served");
        qvSetAlarm(ALARM_TASK_CREATE_FAIL, ALARM_TASK_CREATE_FAIL_TEXT, SUBCODE_TASK_CREATE_IO_EXECUTOR);
    }

    // This task serves the motion executor itself and stays here until the connection is flagged
    // as lost.
    Ros_Communication_SpinUntilDisconnected(&e.motionExecutor, TRUE);

    // The I/O loop watches the same flag, so it ends after its current round and gives the
    // semaphore. The wait is skipped when no task was created, because nobody would ever give it.
    if (tidIoExecutor != -1)
        velarixAssert_withMsg(qvSemTake(semIoExecutorStatus, WAIT_FOREVER) == OK,
                              SUBCODE_FAIL_IO_EXECUTOR_TASK_JOIN, "Cannot join I/O executor task");
    // Comes after the take because the I/O task still needs the semaphore until it has given it.
    qvSemDelete(semIoExecutorStatus);

    // Motion is settled before the memory behind the motion services and the action server is
    // released.
    Ros_Communication_SettleMotion();
    Ros_Communication_FinalisePass(&e);

    // Tells the waiting task that the executors and timers are gone, so this must stay behind the
    // finalising step. Nothing of the pass is touched afterwards, and the task then deletes
    // itself.
    qvSemGive(semCommunicationExecutorStatus);
    qvDeleteTask(0);
}

// Body of the I/O task. It does not check the motion mode, which is left to the motion task, and
// it does not finalise its executor, which belongs to the task that created it.
void Ros_Communication_RunIoExecutor(rclc_executor_t* executor, SEM_ID semIoExecutorStatus)
{
    Ros_Communication_SpinUntilDisconnected(executor, FALSE);
    Ros_Debug_BroadcastMsg("Terminating I/O Executor Task");
    // From here on the motion task may finalise the executor and delete the semaphore, so neither
    // may be used after this line.
    qvSemGive(semIoExecutorStatus);
    qvDeleteTask(0);
}
