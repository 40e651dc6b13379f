#include "main.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "ActionServer_FJT.h"
#include "CommunicationExecutor.h"
#include "ConfigFile.h"
#include "ControllerStatusIO.h"
#include "Debug.h"
#include "ErrorHandling.h"
#include "MemoryAllocation.h"
#include "PlatformLib.h"
#include "PositionMonitor.h"
#include "Ros_qvGetRobotCalibrationData.h"
#include "ScrivaCheckerAndGenerator.h"
#include "ServiceQueueTrajPoint.h"
#include "ServiceReadWriteIO.h"
#include "ServiceResetError.h"
#include "ServiceSelectMotionTool.h"
#include "ServiceStartPointQueueMode.h"
#include "ServiceStartTrajMode.h"
#include "ServiceStopTrajMode.h"

static const float TEARDOWN_MOTION_POLL_MS = 1000.0f;
static const float TEARDOWN_SETTLE_MS = 2500.0f;

// qvGetRtc gives the milliseconds per tick. With 4 ms ticks, 50 ms is 12.5 ticks, so the task
// waits 12 of them, or 48 ms.
void Ros_Sleep(float milliseconds)
{
    // Truncated to whole ticks: a sleep shorter than one tick does not wait at all.
    qvTaskDelay((int)(milliseconds / (float)qvGetRtc()));
}

INT64 Ros_Main_SteadyClockNanos(void)
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
    {
        Ros_Debug_BroadcastMsg("ERROR: The steady clock cannot be read (clock_gettime errno %d); durations "
                               "measured on it are wrong",
                               errno);
        return 0;
    }
    return (INT64)now.tv_sec * 1000000000LL + (INT64)now.tv_nsec;
}

int Ros_ReportVersionInfoToController(void)
{
    QV_APPLICATION_INFO_SEND_DATA appInfoSendData;
    QV_STD_RSP_DATA appInfoRspData;
    memset(&appInfoSendData, 0, sizeof(appInfoSendData));
    memset(&appInfoRspData, 0, sizeof(appInfoRspData));

    snprintf(appInfoSendData.name, sizeof(appInfoSendData.name), "%s (%s)", APPLICATION_NAME,
             ROS_DISTRO_NAME);
    snprintf(appInfoSendData.version, sizeof(appInfoSendData.version), "%s", APPLICATION_VERSION);
    snprintf(appInfoSendData.comment, sizeof(appInfoSendData.comment), "%s", APPLICATION_COMMENT);
    return qvApplicationInfoNotify(&appInfoSendData, &appInfoRspData);
}

// Returns what is left of the monitoring period after the work since lastTick. With a period of
// 100 ms, 4 ms ticks and 5 ticks elapsed, 100 - 20 = 80 ms remain. Once the period is used up the
// result is 1, never zero or negative.
float Ros_Main_MonitorSleepMs(int periodMs, UINT32 lastTick, UINT32 nowTick, double msPerTick)
{
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFFE to 3 gives 5.
    UINT32 elapsedTicks = nowTick - lastTick;
    float elapsedMs = (float)elapsedTicks * (float)msPerTick;
    if ((float)periodMs > elapsedMs)
        return (float)periodMs - elapsedMs;
    return 1.0f;
}

static void Ros_Main_Boot(void)
{
    // -1 is what qvCreateTask returns on failure, so it cannot be mistaken for the id of a running
    // task.
    g_Ros_Controller.tidIncMoveThread = -1;

    // Comes before any output signal is written, so that a second instance does not disturb the
    // signals of the first.
    velarixAssert_withMsg(!Ros_IsOtherInstanceRunning(), SUBCODE_MULTIPLE_INSTANCES,
                          "Velarix2 - Multiple Instances");

    Ros_Debug_BroadcastMsg("---");
    Ros_Debug_BroadcastMsg("Velarix2 %s - boot", APPLICATION_VERSION);
    Ros_Debug_BroadcastMsg("QX libmicroros version: '%s'", MICRO_ROS_LIB_BUILD);
    Ros_Debug_BroadcastMsg("PlatformLib version: %u.%u.%u", PLATFORMLIB_VERSION_MAJOR,
                           PLATFORMLIB_VERSION_MINOR, PLATFORMLIB_VERSION_PATCH);
    Ros_Debug_LogToConsole("%s - boot", APPLICATION_VERSION);

    Ros_ConfigFile_Parse();
    Ros_ReportVersionInfoToController();

    Ros_Controller_SetIOState(SIG_JOB_WAITING_ROS, FALSE);
    Ros_Controller_SetIOState(SIG_JOB_RELEASE, FALSE);
    Ros_Controller_SetIOState(SIG_INIT_DONE, FALSE);
    // Of the signals set here only this one is raised; the rest start low so that nothing left
    // from an earlier run shows.
    Ros_Controller_SetIOState(SIG_DRIVER_RUNNING, TRUE);
    Ros_Controller_SetIOState(SIG_AGENT_CONNECTED, FALSE);
    Ros_Controller_SetIOState(SIG_DRIVER_FAILURE, FALSE);
    for (UINT32 address = SIG_RESERVED_FIRST; address <= SIG_RESERVED_LAST; address++)
        Ros_Controller_SetIOState(address, FALSE);
}

// Needs what Ros_Communication_Initialize sets up, and must finish before the executor task
// starts. A service added here also needs its clean-up in Ros_Main_CleanupPass.
static void Ros_Main_InitializeServices(void)
{
    Ros_ServiceQueueTrajPoint_Initialize();
    Ros_ServiceReadWriteIO_Initialize();
    Ros_ServiceResetError_Initialize();
    Ros_ServiceStartTrajMode_Initialize();
    Ros_ServiceStartPointQueueMode_Initialize();
    Ros_ServiceStopTrajMode_Initialize();
    Ros_ServiceSelectMotionTool_Initialize();
}

// Adapts the ten-argument task signature: the first argument carries the join semaphore, the other
// nine are unused.
static void Ros_Main_ExecutorTaskEntry(QV_TASK_ARG sem, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                                       QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    Ros_Communication_StartExecutors((SEM_ID)sem);
}

// If taskCreated is FALSE nobody will ever give the semaphore, so the teardown must skip the wait
// but still delete it.
typedef struct
{
    SEM_ID semaphore;
    BOOL taskCreated;
} Ros_Main_ExecutorTaskJoin;

// The order follows the dependencies: the allocator is ready before the agent link, the link
// before the action server and services, and the executor task comes last because its callbacks
// may use everything made before it.
static Ros_Main_ExecutorTaskJoin Ros_Main_BuildPass(void)
{
    Ros_Controller_StatusInit();
    Ros_Allocation_Initialize(&g_velarix2_Allocator);
    Ros_qvGetRobotCalibrationData_Initialize();

    Ros_Communication_ConnectToAgent();
    Ros_Controller_SetIOState(SIG_AGENT_CONNECTED, TRUE);
    Ros_Communication_Initialize();

    velarixAssert(Ros_Controller_Initialize(), SUBCODE_FAIL_CONTROLLER_INIT);
    Ros_ScrivaChecker_ValidateJob();
    Ros_PositionMonitor_Initialize();
    Ros_ActionServer_FJT_Initialize();
    Ros_Main_InitializeServices();

    // Created empty and given by the task as it ends: a join can then never pass a task that has not
    // started yet.
    Ros_Main_ExecutorTaskJoin join;
    join.semaphore = qvSemBCreate(0, SEM_EMPTY);
    // A task that cannot be joined would have the teardown free the node and support under it.
    velarixAssert_withMsg(join.semaphore != NULL, SUBCODE_FAIL_EXECUTOR_TASK_JOIN,
                          "Cannot join executor task");
    int tid = qvCreateTask(DRIVER_TASK_PRIORITY, DRIVER_TASK_STACK_DEFAULT, Ros_Main_ExecutorTaskEntry,
                           (QV_TASK_ARG)join.semaphore, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    join.taskCreated = tid != -1;
    // Without the task the pass still continues: an alarm is raised and the monitoring loop runs
    // until the connected flag drops.
    if (!join.taskCreated)
        qvSetAlarm(ALARM_TASK_CREATE_FAIL, ALARM_TASK_CREATE_FAIL_TEXT, SUBCODE_TASK_CREATE_EXECUTOR);

    int memoryAvailable = (int)qvNumBytesFree();
    int memoryInUse = NOMINAL_HEAP_SIZE - memoryAvailable;
    Ros_Debug_BroadcastMsg("Initialization complete. Memory available: (%d) bytes. Memory in use: (%d) bytes",
                           memoryAvailable, memoryInUse);
    return join;
}

// Keeps the main task here for as long as the agent is connected. lastTick starts at 0, so the
// first round normally finds the period used up and asks for a sleep of only 1 ms.
static void Ros_Main_MonitorStatus(void)
{
    UINT32 lastTick = 0;
    while (g_Ros_Communication_AgentIsConnected)
    {
        UINT32 nowTick = (UINT32)tickGet();
        Ros_Sleep(Ros_Main_MonitorSleepMs(g_nodeConfigSettings.controller_status_monitor_period, lastTick,
                                          nowTick, qvGetRtc()));
        // Taken after the sleep, so the next round subtracts only the time the updates took and
        // rounds start about one period apart.
        lastTick = (UINT32)tickGet();

        if (!Ros_Controller_IoStatusUpdate())
        {
            Ros_Debug_BroadcastMsg("main: IoStatusUpdate failed, forcing disconnect/shutdown");
            g_Ros_Communication_AgentIsConnected = FALSE;
            velarixAssert(FALSE, SUBCODE_FAIL_IO_STATUS_UPDATE);
        }
        Ros_PositionMonitor_UpdateLocation();
    }
}

// Undoes the pass in reverse order of creation, except that the two start-mode services keep their
// order. Services and action server go before Ros_Communication_Cleanup, since they are built on
// what it releases.
static void Ros_Main_CleanupPass(void)
{
    Ros_ServiceSelectMotionTool_Cleanup();
    Ros_ServiceStopTrajMode_Cleanup();
    Ros_ServiceStartTrajMode_Cleanup();
    Ros_ServiceStartPointQueueMode_Cleanup();
    Ros_ServiceResetError_Cleanup();
    Ros_ServiceReadWriteIO_Cleanup();
    Ros_ServiceQueueTrajPoint_Cleanup();
    Ros_ActionServer_FJT_Cleanup();
    Ros_PositionMonitor_Cleanup();
    Ros_Controller_Cleanup();
    Ros_Communication_Cleanup();
    Ros_qvGetRobotCalibrationData_Cleanup();
}

static void Ros_Main_TeardownPass(Ros_Main_ExecutorTaskJoin join)
{
    Ros_Controller_SetIOState(SIG_AGENT_CONNECTED, FALSE);

    Ros_Debug_BroadcastMsg("Micro-ROS PC Agent disconnected");
    if (!g_nodeConfigSettings.log_to_stdout)
        Ros_Debug_LogToConsole("Micro-ROS PC Agent disconnected");

    Ros_Debug_BroadcastMsg("Waiting for motion to stop before releasing memory");
    // Sleeps before the first test, so about one second passes in any case, and waits without a
    // limit while the robot moves.
    do
    {
        Ros_Sleep(TEARDOWN_MOTION_POLL_MS);
    } while (Ros_Controller_IsInMotion() != 0);

    // The clean-ups free what the executor task uses: a join that cannot wait stops here instead.
    if (join.taskCreated)
        velarixAssert_withMsg(qvSemTake(join.semaphore, WAIT_FOREVER) == OK, SUBCODE_FAIL_EXECUTOR_TASK_JOIN,
                              "Cannot join executor task");
    qvSemDelete(join.semaphore);

    Ros_Main_CleanupPass();

    Ros_Controller_SetIOState(SIG_INIT_DONE, FALSE);
    Ros_Sleep(TEARDOWN_SETTLE_MS);
    Ros_Debug_BroadcastMsg("Shutdown complete. Available memory: (%d) bytes", (int)qvNumBytesFree());
}

// Never returns. Boot runs once; the join record passes from build to teardown, so each pass waits
// on its own executor task.
void RosInitTask(QV_TASK_ARG arg1, QV_TASK_ARG arg2, QV_TASK_ARG arg3, QV_TASK_ARG arg4, QV_TASK_ARG arg5,
                 QV_TASK_ARG arg6, QV_TASK_ARG arg7, QV_TASK_ARG arg8, QV_TASK_ARG arg9, QV_TASK_ARG arg10)
{
    Ros_Main_Boot();
    for (;;)
    {
        Ros_Main_ExecutorTaskJoin join = Ros_Main_BuildPass();
        Ros_Main_MonitorStatus();
        Ros_Main_TeardownPass(join);
    }
}

static void Ros_Main_InitTaskEntry(QV_TASK_ARG arg1, QV_TASK_ARG arg2, QV_TASK_ARG arg3, QV_TASK_ARG arg4,
                                   QV_TASK_ARG arg5, QV_TASK_ARG arg6, QV_TASK_ARG arg7, QV_TASK_ARG arg8,
                                   QV_TASK_ARG arg9, QV_TASK_ARG arg10)
{
    RosInitTask(arg1, arg2, arg3, arg4, arg5, arg6, arg7, arg8, arg9, arg10);
}

// extern "C" keeps the entry's name unmangled so that it can be found from outside C++. The root
// only starts the long-lived task and then leaves through _qvExitUsrRoot, also when the task could
// not be created.
extern "C" int qvUsrRoot(QV_TASK_ARG arg1, QV_TASK_ARG arg2, QV_TASK_ARG arg3, QV_TASK_ARG arg4,
                         QV_TASK_ARG arg5, QV_TASK_ARG arg6, QV_TASK_ARG arg7, QV_TASK_ARG arg8,
                         QV_TASK_ARG arg9, QV_TASK_ARG arg10)
{
    int tid = qvCreateTask(DRIVER_TASK_PRIORITY, DRIVER_TASK_STACK_DEFAULT, Ros_Main_InitTaskEntry, arg1,
                           arg2, arg3, arg4, arg5, arg6, arg7, arg8, arg9, arg10);
    if (tid == -1)
        qvSetAlarm(ALARM_TASK_CREATE_FAIL, ALARM_TASK_CREATE_FAIL_TEXT, SUBCODE_TASK_CREATE_STARTUP);
    return _qvExitUsrRoot();
}
