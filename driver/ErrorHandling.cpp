/*
 * Stops the calling task when a startup or runtime condition fails, and turns numeric codes into
 * text for people to read. A failed check sets two status signals, raises a controller alarm and
 * then repeats its log line without end, so control does not come back to the caller. The MAC
 * address helper is built on that stop, so its callers need no error path. The two lookup
 * functions stand apart from this: they keep no state and return constant strings.
 */
#include "ErrorHandling.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <velarix2_interfaces/msg/motion_ready_enum.h>

#include "ControllerStatusIO.h"
#include "Debug.h"
#include "PlatformLib.h"
#include "main.h"

static const char* const ASSERT_DEFAULT_MESSAGE = "Velarix2: Fatal Error";
static const float ASSERT_REPEAT_PERIOD_MS = 5000.0f;
// The controller shows at most 31 characters of an alarm text.
static const size_t ALARM_MESSAGE_BUFFER = 32;

// Passes the default text as an argument to "%s" rather than as the format, so a percent sign
// added to it later would print as is.
void velarixAssert(BOOL mustBeTrue, int subCodeIfFalse)
{
    velarixAssert_withMsg(mustBeTrue, subCodeIfFalse, "%s", ASSERT_DEFAULT_MESSAGE);
}

// Returns only if mustBeTrue is nonzero. The arguments after the format are evaluated by the
// caller even when the check passes, so they must be valid in both cases.
void velarixAssert_withMsg(BOOL mustBeTrue, int subCodeIfFalse, const char* msgFmtIfFalse, ...)
{
    if (mustBeTrue)
        return;

    char message[ALARM_MESSAGE_BUFFER];
    memset(message, 0, sizeof(message));
    va_list args;
    va_start(args, msgFmtIfFalse);
    // Text longer than 31 characters is cut here, and the log line below prints the same shortened
    // text.
    vsnprintf(message, sizeof(message), msgFmtIfFalse, args);
    va_end(args);

    // Signals and alarm have to come before the loop, since nothing after it runs.
    Ros_Controller_SetIOState(SIG_DRIVER_FAILURE, TRUE);
    Ros_Controller_SetIOState(SIG_INIT_DONE, FALSE);
    // The alarm carries only the low eight bits of the subcode: 300 would show as 44, while the
    // log line prints the full 300.
    qvSetAlarm(ALARM_ASSERTION_FAIL, message, (UCHAR)(subCodeIfFalse & 0xFF));

    // Repeating the line lets a listener that connects late still see the reason. Each pass also
    // gives Ros_Debug_BroadcastMsg another try at opening its socket if that failed before.
    for (;;)
    {
        Ros_Debug_BroadcastMsg("velarixAssert: %s (subcode: %d)", message, subCodeIfFalse);
        Ros_Sleep(ASSERT_REPEAT_PERIOD_MS);
    }
}

// When this returns, the address lookup has reported success (status 0); any other status ends in
// the endless loop of the assert.
void Ros_ErrorHandling_GetLan1MacOrStop(const char* caller, int subCodeIfFailed, UINT8 macId[6])
{
    int status = Ros_GetMacAddress(USER_LAN1, macId);
    if (status == 0)
        return;
    // Logged first because the assert does not return, and its alarm text has no room for the
    // caller and status code.
    Ros_Debug_BroadcastMsg("%s: Ros_GetMacAddress: iface: %d; error: %d", caller, USER_LAN1, status);
    velarixAssert_withMsg(FALSE, subCodeIfFailed, "Must enable ETHERNET function");
}

// The result is a string literal, so callers must not free or change it. Unlisted codes, 0
// included, give the default text, never NULL.
const char* Ros_ErrorHandling_ErrNo_ToString(int errNo)
{
    switch (errNo)
    {
    case 0x2010:
        return "Robot is in operation";
    case 0x2030:
        return "In HOLD status (PP)";
    case 0x2040:
        return "In HOLD status (External)";
    case 0x2050:
        return "In HOLD status (Command)";
    case 0x2060:
        return "In ERROR/ALARM status";
    case 0x2070:
        return "In SERVO OFF status";
    case 0x2080:
        return "Wrong operation mode";
    case 0x3040:
        return "The home position is not registered";
    case 0x3050:
        return "Out of range (ABSO data)";
    case 0x3400:
        return "Cannot operate MASTER JOB";
    case 0x3410:
        return "The JOB name is already registered in another task";
    case 0x4040:
        return "Specified JOB not found";
    case 0x5200:
        return "Over data range";
    default:
        return "Unspecified reason";
    }
}

// READY has its own text too, so a caller can pass a code without testing it first. A code added
// to the message definition reads as unspecified until it gets a case here.
const char* Ros_ErrorHandling_MotionNotReadyCode_ToString(uint32_t code)
{
    switch (code)
    {
    case velarix2_interfaces__msg__MotionReadyEnum__READY:
        return velarix2_interfaces__msg__MotionReadyEnum__READY_STR;
    case velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_ALARM:
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_ALARM_STR;
    case velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_ERROR:
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_ERROR_STR;
    case velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_ESTOP:
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_ESTOP_STR;
    case velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_PLAY:
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_PLAY_STR;
    case velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_REMOTE:
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_REMOTE_STR;
    case velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_SERVO_OFF:
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_SERVO_OFF_STR;
    case velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_HOLD:
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_HOLD_STR;
    case velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_JOB_NOT_STARTED:
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_JOB_NOT_STARTED_STR;
    case velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_ON_WAIT_CMD:
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_ON_WAIT_CMD_STR;
    case velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_PFL_ACTIVE:
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_PFL_ACTIVE_STR;
    case velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_INC_MOVE_ERROR:
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_INC_MOVE_ERROR_STR;
    case velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_OTHER_PROGRAM_RUNNING:
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_OTHER_PROGRAM_RUNNING_STR;
    case velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_OTHER_TRAJ_MODE_ACTIVE:
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_OTHER_TRAJ_MODE_ACTIVE_STR;
    case velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_CONT_CYCLE_MODE:
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_NOT_CONT_CYCLE_MODE_STR;
    default:
        return velarix2_interfaces__msg__MotionReadyEnum__NOT_READY_UNSPECIFIED_STR;
    }
}
