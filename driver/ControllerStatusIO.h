// The driver's picture of the controller: control groups, the polled status inputs, the fault
// flags, the readiness decision and the "robot_status" publication.
#ifndef VELARIX2_CONTROLLER_STATUS_IO_H
#define VELARIX2_CONTROLLER_STATUS_IO_H

#include "quelvo.h"
#include "CtrlGroup.h"

#include <atomic>
#include <industrial_msgs/msg/robot_status.h>
#include <rcl/publisher.h>

// Index into ioStatusAddr / ioStatus.
typedef enum
{
    IO_FEEDBACK_ALARM_0 = 0,
    IO_FEEDBACK_ALARM_1,
    IO_FEEDBACK_ALARM_2,
    IO_FEEDBACK_ALARM_3,
    IO_FEEDBACK_ERROR,
    IO_FEEDBACK_PLAY,
    IO_FEEDBACK_TEACH,
    IO_FEEDBACK_REMOTE,
    IO_FEEDBACK_OPERATING,
    IO_FEEDBACK_HOLD,
    IO_FEEDBACK_SERVO_ON,
    IO_FEEDBACK_ESTOP_0,
    IO_FEEDBACK_ESTOP_1,
    IO_FEEDBACK_ESTOP_2,
    IO_FEEDBACK_WAITING_ROS,
    IO_FEEDBACK_ECO_MODE,
    IO_FEEDBACK_CONTINUOUS_CYCLE,
    IO_FEEDBACK_PFL_EVENT_0,
    IO_FEEDBACK_PFL_EVENT_1,
    IO_FEEDBACK_PFL_AVOIDING,
    IO_FEEDBACK_PFL_AVOID_QUALIFIER_0,
    IO_FEEDBACK_PFL_AVOID_QUALIFIER_1,
    IO_STATUS_MAX
} ControllerStatusSignal;

// Controller output signals the driver writes.
typedef enum
{
    SIG_JOB_WAITING_ROS = 11120,
    SIG_JOB_RELEASE = 11121,
    SIG_INIT_DONE = 11122,
    SIG_DRIVER_RUNNING = 11123,
    SIG_AGENT_CONNECTED = 11124,
    SIG_DRIVER_FAILURE = 11127,
    SIG_RESERVED_FIRST = 11130,
    SIG_RESERVED_LAST = 11137,
} DriverOutputSignal;

// Shared by every task of a pass. The status values and fault flags are written by the status update
// and the increment task while the others read them, hence atomic.
typedef struct
{
    UINT16 interpolPeriod;
    INT32 numGroup;
    INT32 totalAxesCount;
    CtrlGroup* ctrlGroups[MAX_CONTROLLABLE_GROUPS];
    QV_IO_INFO ioStatusAddr[IO_STATUS_MAX];
    std::atomic<UINT16> ioStatus[IO_STATUS_MAX];
    std::atomic<BOOL> bStopMotion;
    std::atomic<BOOL> bPFLEnabled; // set by each pass's initialisation, read by the increment task
    std::atomic<BOOL> bPFLduringRosMove;
    std::atomic<BOOL> bIncMoveError;
    std::atomic<BOOL> bAlarmLatched;
    std::atomic<INT32> tidIncMoveThread;
} Controller;

extern Controller g_Ros_Controller;
extern rcl_publisher_t g_publishers_RobotStatus;
extern industrial_msgs__msg__RobotStatus* g_messages_RobotStatus;

extern BOOL Ros_Controller_Initialize();
extern void Ros_Controller_Cleanup();
extern BOOL Ros_Controller_StatusInit();
extern BOOL Ros_Controller_WaitInitReady();
extern BOOL Ros_Controller_StatusRead(UINT16 ioStatus[IO_STATUS_MAX]);
// FALSE only when the status inputs could not be read.
extern BOOL Ros_Controller_IoStatusUpdate();
// motion_possible of the robot status message as the update last filled it, read under the update's
// lock (the status task writes the message, others read it); FALSE, without waiting, when there is
// no message or an update holds it.
extern BOOL Ros_Controller_GetPublishedMotionPossible(BOOL* possible);

extern BOOL Ros_Controller_IsValidGroupNo(INT32 groupNo);
// 1 moving, 0 still, -1 a queue count could not be read (callers treat it as moving).
extern int Ros_Controller_IsInMotion();

extern BOOL Ros_Controller_IsAlarm();
extern BOOL Ros_Controller_IsError();
extern BOOL Ros_Controller_IsPlay();
extern BOOL Ros_Controller_IsTeach();
extern BOOL Ros_Controller_IsRemote();
extern BOOL Ros_Controller_IsOperating();
extern BOOL Ros_Controller_IsHold();
extern BOOL Ros_Controller_IsServoOn();
extern BOOL Ros_Controller_IsEcoMode();
extern BOOL Ros_Controller_IsEStop();
extern BOOL Ros_Controller_IsWaitingRos();
extern BOOL Ros_Controller_IsContinuousCycle();
extern BOOL Ros_Controller_IsPflActive();
extern BOOL Ros_Controller_IsQvIncMoveErrorActive();
extern BOOL Ros_Controller_IsAnyFaultActive();
extern BOOL Ros_Controller_IsMotionReady();
// A MotionReadyEnum code: READY or the first reason the controller is not ready.
extern INT32 Ros_Controller_GetNotReadySubcode();
extern BOOL Ros_Controller_MasterTaskIsJobName(const char* jobName);

extern void Ros_Controller_Reset_PflDuringRosMove();
extern void Ros_Controller_Reset_QvIncMoveError();

extern void Ros_Controller_SetIOState(UINT32 signal, UINT32 value);
extern BOOL Ros_Controller_GetIOState(UINT32 signal);
extern int Ros_Controller_GetAlarmCode();
// Active alarms followed by the error number (at most 5 entries); -1 failed read, -2 too many alarms.
extern int Ros_Controller_GetActiveAlarmCodes(UINT16 activeAlarms[5]);

extern BOOL Ros_Controller_LoadGroupCalibrationData(Controller* controller);
extern BOOL Ros_Controller_ShouldWarnNoCalibDataLoaded(Controller* controller, BOOL bCalibLoaded,
                                                       BOOL bPublishTf);

#endif
