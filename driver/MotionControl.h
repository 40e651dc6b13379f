// Motion modes and their start and stop, trajectory checking and initialisation, the per-group
// interpolation tasks with their increment queues, and the increment task that moves the robot.
#ifndef VELARIX2_MOTION_CONTROL_H
#define VELARIX2_MOTION_CONTROL_H

#include "quelvo.h"

#include <atomic>
#include <stdint.h>

#include <builtin_interfaces/msg/duration.h>
#include <rcl/service.h>
#include <control_msgs/action/follow_joint_trajectory.h>
#include <rosidl_runtime_c/string.h>
#include <trajectory_msgs/msg/joint_trajectory_point.h>
#include <velarix2_interfaces/msg/motion_ready_enum.h>
#include <velarix2_interfaces/msg/queue_result_enum.h>
#include <velarix2_interfaces/srv/queue_traj_point.h>

#define MAX_NUMBER_OF_POINTS_PER_TRAJ 200
#define Q_SIZE 200
#define Q_LOCK_TIMEOUT 5000
#define START_MAX_PULSE_DEVIATION 10
#define POS_TYPE_PULSE_INCREMENT 0x80
#define MAX_FINAL_VELOCITY 0.001

struct CtrlGroup;

typedef enum
{
    MODE_NONE = 0,
    MODE_TRAJECTORY = 1,
    MODE_POINT_QUEUE = 2,
} MotionMode;

typedef enum
{
    TRAJ_INIT_OK = 0,
    TRAJ_INIT_TOO_FEW_POINTS = 200,
    TRAJ_INIT_TOO_MANY_POINTS = 201,
    TRAJ_INIT_BUSY = 202,
    TRAJ_INIT_START_MISMATCH = 203,
    TRAJ_INIT_SPEED_TOO_HIGH = 204,
    TRAJ_INIT_UNKNOWN_JOINT = 205,
    TRAJ_INIT_JOINT_COUNT = 206,
    TRAJ_INIT_BAD_TIME = 207,
    TRAJ_INIT_NOT_TRAJ_MODE = 208,
    TRAJ_INIT_TIME_NOT_INCREASING = 209,
    TRAJ_INIT_POSITION_COUNT = 210,
    TRAJ_INIT_VELOCITY_COUNT = 211,
    TRAJ_INIT_FINAL_VELOCITY = 212,
    TRAJ_INIT_FINAL_ACCELERATION = 213,
    TRAJ_INIT_DUPLICATE_JOINT = 214,
} InitTrajectoryResult;

// One point of a group's trajectory in controller joint order and ROS units. `valid` hands the slot
// between the executor task and the group's interpolation task: set last when filling, cleared last
// when consuming (see Ros_MotionControl_IsPointValid / Ros_MotionControl_SetPointValid).
typedef struct
{
    BOOL valid;
    UINT64 time;
    double pos[8];
    double vel[8];
} TrajectoryPoint;

// The pulse increments of one interpolation step of one group.
typedef struct
{
    UINT64 time;
    UINT8 posType;
    UINT8 userFrame;
    UINT8 tool;
    INT32 pulseInc[8];
} IncrementEntry;

// A ring of increments; count, head and entries change only with lock taken.
typedef struct
{
    SEM_ID lock;
    std::atomic<INT32> count;
    INT32 head;
    IncrementEntry entries[Q_SIZE];
} IncrementQueue;

typedef QV_INC_MOVE_SEND_DATA IncMoveRequest;

// Shared by the executor task, the interpolation tasks and the increment task.
extern std::atomic<int> Ros_MotionControl_ActiveMotionMode;
extern std::atomic<BOOL> Ros_MotionControl_AllGroupsInitComplete;
extern std::atomic<BOOL> Ros_MotionControl_MustInitializePointQueue;
// Why the interpolation gave up the running trajectory (an InitTrajectoryResult code; 0 while it
// has not): set by the interpolation tasks, read by the action server, cleared by an initialisation.
extern std::atomic<int> Ros_MotionControl_TrajectoryAbortCode;

static inline BOOL Ros_MotionControl_IsPointValid(const TrajectoryPoint* point)
{
    return __atomic_load_n(&point->valid, __ATOMIC_ACQUIRE);
}
static inline void Ros_MotionControl_SetPointValid(TrajectoryPoint* point, BOOL valid)
{
    __atomic_store_n(&point->valid, valid, __ATOMIC_RELEASE);
}

// Motion modes.
extern BOOL Ros_MotionControl_StartMotionMode(int mode);
extern int Ros_Controller_DisableEcoMode();
extern BOOL Ros_MotionControl_StopMotion(BOOL bRestartJob);
extern void Ros_MotionControl_StopTrajMode();
extern void Ros_MotionControl_ValidateMotionModeIsOk();
extern BOOL Ros_MotionControl_IsMotionMode_Trajectory();
extern BOOL Ros_MotionControl_IsMotionMode_PointQueue();
extern BOOL Ros_MotionControl_IsMotionMode_RawStreaming();
extern BOOL Ros_MotionControl_IsRosControllingMotion();

// Trajectory checking and initialisation.
extern int
Ros_MotionControl_InitTrajectory(const control_msgs__action__FollowJointTrajectory_SendGoal_Request* request);
extern UINT8 Ros_MotionControl_ProcessQueuedTrajectoryPoint(
    const velarix2_interfaces__srv__QueueTrajPoint_Request* request);
extern int Ros_MotionControl_InitPointQueue(const velarix2_interfaces__srv__QueueTrajPoint_Request* request);
extern int Ros_MotionControl_Init(const rosidl_runtime_c__String__Sequence* jointNames,
                                  const trajectory_msgs__msg__JointTrajectoryPoint__Sequence* points);
extern int Ros_MotionControl_ConvertTrajectoryToJointMotionData(
    const trajectory_msgs__msg__JointTrajectoryPoint__Sequence* points, int jointIndex, int axisSlot,
    TrajectoryPoint* destination);
extern INT64 Ros_Duration_Msg_To_Millis(const builtin_interfaces__msg__Duration* duration);

// Interpolation tasks and increment queues.
extern void Ros_MotionControl_AddToIncQueueProcess(CtrlGroup* ctrlGroup);
extern BOOL Ros_MotionControl_AddPulseIncPointToQ(CtrlGroup* ctrlGroup, const IncrementEntry* entry);
extern int Ros_MotionControl_GetQueueCnt(int groupNo);
extern int Ros_MotionControl_HasDataInQueue();
extern BOOL Ros_MotionControl_ClearQ_All();
extern BOOL Ros_MotionControl_HasDataToProcess();

// Shared by the motion service modules: create or finalise a service with its response text, logging
// the heap line around it. A failed creation is fatal.
extern void Ros_MotionControl_InitService(rcl_service_t* service,
                                          const rosidl_service_type_support_t* typeSupport, const char* name,
                                          int fatalSubcode, rosidl_runtime_c__String* message,
                                          const char* function, const char* tag);
extern void Ros_MotionControl_FiniService(rcl_service_t* service, const char* cleanupText,
                                          const char* failureFormat, rosidl_runtime_c__String* message,
                                          const char* function, const char* tag);
// The answer of the start_traj_mode and start_point_queue_mode handlers.
extern void Ros_MotionControl_AnswerStartMode(int mode, const char* handlerName,
                                              velarix2_interfaces__msg__MotionReadyEnum* resultCode,
                                              rosidl_runtime_c__String* message);

// The increment task body.
extern void Ros_MotionControl_IncMoveLoopStart();

#endif
