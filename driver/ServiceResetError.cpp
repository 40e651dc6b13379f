// The "reset_error" service: created once per connection pass, served by the motion executor.
#include "ServiceResetError.h"

#include "CommunicationExecutor.h"
#include "ErrorHandling.h"
#include "ControllerStatusIO.h"
#include "Debug.h"
#include "MotionControl.h"
#include "main.h"

#include <rclc/rclc.h>
#include <rosidl_runtime_c/string_functions.h>
#include <string.h>

// Rebuilt on every connection pass: Initialize fills it and Cleanup releases it before the next
// pass begins.
rcl_service_t g_serviceResetError;
ResetErrorMessages g_messages_ResetError;

void Ros_ServiceResetError_Initialize()
{
    Ros_MotionControl_InitService(&g_serviceResetError,
                                  ROSIDL_GET_SRV_TYPE_SUPPORT(velarix2_interfaces, srv, ResetError),
                                  "reset_error", 49, &g_messages_ResetError.response.message,
                                  "Ros_ServiceResetError_Initialize", "svc_reset_error_init");
}

void Ros_ServiceResetError_Cleanup()
{
    Ros_MotionControl_FiniService(
        &g_serviceResetError, "Cleanup service reset", "Failed cleaning up reset service: %d",
        &g_messages_ResetError.response.message, "Ros_ServiceResetError_Cleanup", "svc_reset_error_fini");
}

// The wait below makes at most 5000 / 50 = 100 polls before the alarm counts as still active.
#define ALARM_CLEAR_WAIT_MS 5000
#define ALARM_CLEAR_POLL_MS 50

namespace
{

// Resets the controller's error and alarms; READY, or the code of what is still active.
UINT16 Ros_ServiceResetError_ResetController(const char** text)
{
    // Errors come before alarms: if the error cannot be cancelled the method returns at once and
    // no alarm reset is attempted.
    if (Ros_Controller_IsError())
    {
        QV_STD_RSP_DATA reply;
        memset(&reply, 0, sizeof(reply));
        if (qvCancelError(&reply) != 0)
        {
            *text = "Robot has an active ERROR";
            return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_ERROR;
        }
    }
    // An alarm may take time to clear after its reset was accepted, so a zero return from
    // qvResetAlarm only starts the wait below.
    if (Ros_Controller_IsAlarm())
    {
        QV_STD_RSP_DATA reply;
        memset(&reply, 0, sizeof(reply));
        if (qvResetAlarm(&reply) != 0)
        {
            *text = "Robot has an active ALARM";
            return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_ALARM;
        }
        for (int waited = 0; waited < ALARM_CLEAR_WAIT_MS; waited += ALARM_CLEAR_POLL_MS)
        {
            // The status is refreshed before each test, so that the loop does not judge the alarm
            // by what was read before the reset.
            Ros_Controller_IoStatusUpdate();
            if (!Ros_Controller_IsAlarm())
                break;
            Ros_Sleep(ALARM_CLEAR_POLL_MS);
        }
        // Reached both after the early break and after the last poll, so this test tells a cleared
        // alarm from a timeout.
        if (Ros_Controller_IsAlarm())
        {
            *text = "Robot has an active ALARM";
            return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_ALARM;
        }
    }
    *text = "success";
    return velarix2_interfaces__msg__MotionReadyEnum__READY;
}

} // namespace

// Every path sets a result code and a text, so the caller gets an answer in each case. Outside
// REMOTE mode no reset is attempted at all.
void Ros_ServiceResetError_Trigger(const void* request_msg, void* response_msg)
{
    (void)request_msg;
    velarix2_interfaces__srv__ResetError_Response* response =
        (velarix2_interfaces__srv__ResetError_Response*)response_msg;

    Ros_Debug_BroadcastMsg("reset: attempting to reset controller");
    const char* text;
    if (!Ros_Controller_IsRemote())
    {
        response->result_code.value = velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_REMOTE;
        text = "Pendant is not in REMOTE mode";
    }
    else
    {
        // Both of these are reset before the controller itself, whatever the outcome of the
        // controller reset turns out to be.
        Ros_Controller_Reset_PflDuringRosMove();
        Ros_Controller_Reset_QvIncMoveError();
        response->result_code.value = Ros_ServiceResetError_ResetController(&text);
    }
    rosidl_runtime_c__String__assign(&response->message, text);
    Ros_Debug_BroadcastMsg("reset: %s", response->message.data);
}
