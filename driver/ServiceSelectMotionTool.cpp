// The "select_motion_tool" service: created once per connection pass, served by the motion executor.
#include "ServiceSelectMotionTool.h"

#include "CommunicationExecutor.h"
#include "ErrorHandling.h"
#include "ControllerStatusIO.h"
#include "Debug.h"
#include "MotionControl.h"

#include <rclc/rclc.h>
#include <rosidl_runtime_c/string_functions.h>
#include <string.h>

rcl_service_t g_serviceSelectMotionTool;
SelectMotionToolMessages g_messages_SelectMotionTool;

void Ros_ServiceSelectMotionTool_Initialize()
{
    Ros_MotionControl_InitService(&g_serviceSelectMotionTool,
                                  ROSIDL_GET_SRV_TYPE_SUPPORT(velarix2_interfaces, srv, SelectMotionTool),
                                  "select_motion_tool", 54, &g_messages_SelectMotionTool.response.message,
                                  "Ros_ServiceSelectMotionTool_Initialize", "svc_select_tool_init");
}

void Ros_ServiceSelectMotionTool_Cleanup()
{
    // Takes the same handle and message string that Initialize passed in, so the pair is set up
    // and released together.
    Ros_MotionControl_FiniService(&g_serviceSelectMotionTool, "Cleanup service select tool",
                                  "Failed cleaning up select tool service: %d",
                                  &g_messages_SelectMotionTool.response.message,
                                  "Ros_ServiceSelectMotionTool_Cleanup", "svc_select_tool_fini");
}

// Highest accepted tool number, inclusive: 62 passes and 63 is refused.
#define MAX_TOOL_NUMBER 62

// Checks run from the controller's mode to the group to the tool, and the first one that fails
// decides the result code; the tool is stored only when all pass.
void Ros_ServiceSelectMotionTool_Trigger(const void* request_msg, void* response_msg)
{
    static const char* const fn = "Ros_ServiceSelectMotionTool_Trigger";
    const velarix2_interfaces__srv__SelectMotionTool_Request* request =
        (const velarix2_interfaces__srv__SelectMotionTool_Request*)request_msg;
    velarix2_interfaces__srv__SelectMotionTool_Response* response =
        (velarix2_interfaces__srv__SelectMotionTool_Response*)response_msg;

    Ros_Debug_BroadcastMsg("%s: entry", fn);
    // Starts as a refusal, so the branches that reject the request need not set it; only the last
    // branch turns it to true.
    response->success = false;
    Ros_Debug_BroadcastMsg("%s: requested: grp no: %u, tool: %u", fn, request->group_number,
                           request->tool_number);

    // Outside REMOTE mode the request is refused before its group or tool is looked at, so an
    // invalid group gets the state code too.
    if (!Ros_Controller_IsRemote())
    {
        response->result_code.value =
            velarix2_interfaces__msg__SelectionResultCodes__INVALID_CONTROLLER_STATE;
        rosidl_runtime_c__String__assign(
            &response->message, velarix2_interfaces__msg__SelectionResultCodes__INVALID_CONTROLLER_STATE_STR);
    }
    else if (request->group_number >= (UINT32)g_Ros_Controller.numGroup ||
             g_Ros_Controller.ctrlGroups[request->group_number] == NULL)
    {
        // Reached for a group number past the count or for an empty slot. The count is tested
        // first because it guards the array access: with numGroup 2, group 2 stops at the bound
        // and ctrlGroups[2] is never read.
        response->result_code.value = velarix2_interfaces__msg__SelectionResultCodes__INVALID_CONTROL_GROUP;
        rosidl_runtime_c__String__assign(
            &response->message, velarix2_interfaces__msg__SelectionResultCodes__INVALID_CONTROL_GROUP_STR);
    }
    else if (request->tool_number > MAX_TOOL_NUMBER)
    {
        response->result_code.value = velarix2_interfaces__msg__SelectionResultCodes__INVALID_SELECTION_INDEX;
        rosidl_runtime_c__String__assign(
            &response->message, velarix2_interfaces__msg__SelectionResultCodes__INVALID_SELECTION_INDEX_STR);
    }
    else
    {
        // The checks above leave a non-null pointer and a number of at most 62, so the cast to
        // INT32 keeps its value. Only this group's field changes; the other groups keep their
        // tool.
        g_Ros_Controller.ctrlGroups[request->group_number]->tool = (INT32)request->tool_number;
        response->result_code.value = velarix2_interfaces__msg__SelectionResultCodes__OK;
        rosidl_runtime_c__String__assign(&response->message,
                                         velarix2_interfaces__msg__SelectionResultCodes__OK_STR);
        response->success = true;
    }
    Ros_Debug_BroadcastMsg("%s: exit: '%s' (%lu)", fn, response->message.data,
                           (unsigned long)response->result_code.value);
}
