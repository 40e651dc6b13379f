// The "queue_traj_point" service: created once per connection pass, served by the motion executor.
#include "ServiceQueueTrajPoint.h"

#include "CommunicationExecutor.h"
#include "Debug.h"
#include "ErrorHandling.h"
#include "MotionControl.h"

#include <rclc/rclc.h>
#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>

#define SUBCODE_FAIL_INIT_SERVICE_QUEUE_TRAJ_POINT 23

rcl_service_t g_serviceQueueTrajPoint;
// Owned by this module: allocated in Initialize, released and set back to NULL in Cleanup.
QueueTrajPointMessages g_messages_QueueTrajPoint;

namespace
{

// Gives every sequence of the request its room now, so no call ever allocates.
void Ros_ServiceQueueTrajPoint_PrepareRequest(velarix2_interfaces__srv__QueueTrajPoint_Request* request)
{
    // Makes 64 name strings, the same number of entries as each numeric sequence below, so names
    // and values have room for equally many joints.
    rosidl_runtime_c__String__Sequence__init(&request->joint_names, QUEUE_TRAJ_POINT_MAX_JOINTS);
    // The text is assigned for its length only: 33 characters make each string allocate that much
    // room plus the terminator.
    for (size_t i = 0; i < request->joint_names.size; i++)
        rosidl_runtime_c__String__assign(&request->joint_names.data[i], QUEUE_TRAJ_POINT_NAME_ROOM);
    rosidl_runtime_c__float64__Sequence__init(&request->point.positions, QUEUE_TRAJ_POINT_MAX_JOINTS);
    rosidl_runtime_c__float64__Sequence__init(&request->point.velocities, QUEUE_TRAJ_POINT_MAX_JOINTS);
    rosidl_runtime_c__float64__Sequence__init(&request->point.accelerations, QUEUE_TRAJ_POINT_MAX_JOINTS);
    rosidl_runtime_c__float64__Sequence__init(&request->point.effort, QUEUE_TRAJ_POINT_MAX_JOINTS);
}

// Turns a result of the motion control into reply text. WRONG_MODE has no case because the trigger
// answers it before motion control is asked, and other codes without a case share the general
// text.
const char* Ros_ServiceQueueTrajPoint_ResultText(UINT8 code)
{
    switch (code)
    {
    case velarix2_interfaces__msg__QueueResultEnum__SUCCESS:
        return velarix2_interfaces__msg__QueueResultEnum__SUCCESS_STR;
    case velarix2_interfaces__msg__QueueResultEnum__INIT_FAILURE:
        return velarix2_interfaces__msg__QueueResultEnum__INIT_FAILURE_STR;
    case velarix2_interfaces__msg__QueueResultEnum__BUSY:
        return velarix2_interfaces__msg__QueueResultEnum__BUSY_STR;
    case velarix2_interfaces__msg__QueueResultEnum__INVALID_JOINT_LIST:
        return velarix2_interfaces__msg__QueueResultEnum__INVALID_JOINT_LIST_STR;
    default:
        return "Error occurred while adding the trajectory point to the queue.";
    }
}

} // namespace

// Needs the node in g_microRosNodeInfo to exist already, since the service is registered on it.
void Ros_ServiceQueueTrajPoint_Initialize()
{
    // Taken before the first allocation, so the logged change covers the service as well as both
    // messages.
    long long freeBefore = (long long)qvNumBytesFree();
    // rcl requires a zero-initialised handle before init, and on a later connection pass this also
    // clears what the previous one left.
    g_serviceQueueTrajPoint = rcl_get_zero_initialized_service();
    rcl_ret_t ret = rclc_service_init_default(
        &g_serviceQueueTrajPoint, &g_microRosNodeInfo.node,
        ROSIDL_GET_SRV_TYPE_SUPPORT(velarix2_interfaces, srv, QueueTrajPoint), "queue_traj_point");
    velarixAssert(ret == RCL_RET_OK, SUBCODE_FAIL_INIT_SERVICE_QUEUE_TRAJ_POINT);

    g_messages_QueueTrajPoint.request = velarix2_interfaces__srv__QueueTrajPoint_Request__create();
    g_messages_QueueTrajPoint.response = velarix2_interfaces__srv__QueueTrajPoint_Response__create();
    // The create function returns NULL when memory runs out, and preparing the request would then
    // write through a null pointer.
    if (g_messages_QueueTrajPoint.request)
        Ros_ServiceQueueTrajPoint_PrepareRequest(g_messages_QueueTrajPoint.request);
    Ros_Debug_LogMemoryChange("Ros_ServiceQueueTrajPoint_Initialize", "svc_queue_point_init", freeBefore);
}

// Undoes Initialize and has to run while the node still exists, because rcl needs it to finalise
// the service.
void Ros_ServiceQueueTrajPoint_Cleanup()
{
    long long freeBefore = (long long)qvNumBytesFree();
    Ros_Debug_BroadcastMsg("Cleanup service queue point");
    rcl_ret_t ret = rcl_service_fini(&g_serviceQueueTrajPoint, &g_microRosNodeInfo.node);
    // A failure is only logged, so the messages below are released in either case.
    if (ret != RCL_RET_OK)
        Ros_Debug_BroadcastMsg("Failed cleaning up queue_traj_point service: %d", (int)ret);
    // Destroying the request also frees the sequences and name strings that were prepared inside
    // it.
    velarix2_interfaces__srv__QueueTrajPoint_Request__destroy(g_messages_QueueTrajPoint.request);
    velarix2_interfaces__srv__QueueTrajPoint_Response__destroy(g_messages_QueueTrajPoint.response);
    // Keeps the globals from pointing at freed memory between two connection passes.
    g_messages_QueueTrajPoint.request = NULL;
    g_messages_QueueTrajPoint.response = NULL;
    Ros_Debug_LogMemoryChange("Ros_ServiceQueueTrajPoint_Cleanup", "svc_queue_point_fini", freeBefore);
}

// Takes untyped pointers, as rclc service callbacks do. The casts are correct only if the executor
// registers this function with the QueueTrajPoint message pair.
void Ros_ServiceQueueTrajPoint_Trigger(const void* request_msg, void* response_msg)
{
    const velarix2_interfaces__srv__QueueTrajPoint_Request* request =
        (const velarix2_interfaces__srv__QueueTrajPoint_Request*)request_msg;
    velarix2_interfaces__srv__QueueTrajPoint_Response* response =
        (velarix2_interfaces__srv__QueueTrajPoint_Response*)response_msg;

    Ros_Debug_BroadcastMsg("Streaming point received");
    // The mode is tested first, so a point sent in another mode gets its answer here and does not
    // reach the motion control.
    if (!Ros_MotionControl_IsMotionMode_PointQueue())
    {
        response->result_code.value = velarix2_interfaces__msg__QueueResultEnum__WRONG_MODE;
        rosidl_runtime_c__String__assign(&response->message,
                                         velarix2_interfaces__msg__QueueResultEnum__WRONG_MODE_STR);
        Ros_Debug_BroadcastMsg("Point rejected due to wrong trajectory-mode");
    }
    else
    {
        // The code is kept in a local because it goes into the reply as a number and also selects
        // the text.
        UINT8 code = Ros_MotionControl_ProcessQueuedTrajectoryPoint(request);
        response->result_code.value = code;
        rosidl_runtime_c__String__assign(&response->message, Ros_ServiceQueueTrajPoint_ResultText(code));
    }
    // Logged last, when both branches have filled in code and message.
    Ros_Debug_BroadcastMsg("Reply (%d): %s", response->result_code.value, response->message.data);
}
