// Publishes where the cell is: joint states of all groups and of each group, and each robot's
// transforms (world -> base -> flange -> tool0 / tcp).
#ifndef VELARIX2_POSITION_MONITOR_H
#define VELARIX2_POSITION_MONITOR_H

#include "quelvo.h"
#include "CtrlGroup.h"

#include <builtin_interfaces/msg/time.h>
#include <geometry_msgs/msg/transform_stamped.h>
#include <rcl/publisher.h>
#include <rmw/types.h>
#include <sensor_msgs/msg/joint_state.h>
#include <stdint.h>
#include <tf2_msgs/msg/tf_message.h>

#define TRANSFORMS_PER_ROBOT 4

typedef struct
{
    rcl_publisher_t jointStateAllGroups;
    rcl_publisher_t transform;
} PositionMonitorPublishers;

typedef struct
{
    sensor_msgs__msg__JointState* jointStateAllGroups;
    tf2_msgs__msg__TFMessage* transform;
} PositionMonitorMessages;

extern PositionMonitorPublishers g_publishers_PositionMonitor;
extern PositionMonitorMessages g_messages_PositionMonitor;

extern void Ros_PositionMonitor_Initialize();
extern void Ros_PositionMonitor_Initialize_GlobalJointStatePublisher(const rmw_qos_profile_t* qos);
extern void Ros_PositionMonitor_Initialize_PerGroupJointStatePublisher(const rmw_qos_profile_t* qos,
                                                                       CtrlGroup* ctrlGroup, int groupNo);
extern void Ros_PositionMonitor_Initialize_TfPublisher(const rmw_qos_profile_t* qos, int numRobots);
extern void Ros_PositionMonitor_Cleanup();
extern void Ros_PositionMonitor_UpdateLocation();
extern void Ros_PositionMonitor_CalculateTransforms(int groupNo, const INT32 feedbackPulsePos[MAX_PULSE_AXES],
                                                    const INT32 baseTrackPulsePos[MAX_PULSE_AXES],
                                                    int64_t nanos);

// The update refills the messages in the start-up task; a reader in another task (the action
// server's feedback) holds this lock while it copies from g_messages_PositionMonitor.
extern void Ros_PositionMonitor_LockMessages();
extern void Ros_PositionMonitor_UnlockMessages();

extern void Ros_Nanos_To_Time_Msg(int64_t nanos, builtin_interfaces__msg__Time* stamp);

#endif
