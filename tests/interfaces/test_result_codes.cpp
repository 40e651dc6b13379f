// The result codes and their texts, as the driver's clients know them.
#include <velarix2_interfaces/msg/io_result_codes.h>
#include <velarix2_interfaces/msg/motion_ready_enum.h>
#include <velarix2_interfaces/msg/queue_result_enum.h>
#include <velarix2_interfaces/msg/selection_result_codes.h>

#include <gtest/gtest.h>

namespace
{

// Checks the constants that the interface package generates for four result-code messages against
// values and texts written out by hand. The CODE macro turns one table line into a Code that holds
// both sides, the generated pair and the expected pair. A single test then walks the table and
// compares them row by row. Clients depend on both the number and the wording, so a change to
// either in the message definitions has to be matched here.
struct Code
{
    const char* name;
    // Held as long long so that constants of different integer types fit one table and are
    // compared with the expected value in the same type.
    long long generated_value;
    const char* generated_text;
    long long value;
    const char* text;
};

// Builds the label and both generated identifiers from the same two tokens by stringizing and
// pasting. For QueueResultEnum and BUSY the label is "QueueResultEnum.BUSY", the value comes from
// velarix2_interfaces__msg__QueueResultEnum__BUSY and the text from the same identifier with _STR
// added. A constant that is renamed or removed therefore stops the build instead of failing at run
// time.
#define CODE(Msg, Name, value, text)                                                                         \
    {                                                                                                        \
#Msg "." #Name, velarix2_interfaces__msg__##Msg##__##Name,                                           \
            velarix2_interfaces__msg__##Msg##__##Name##_STR, value, text                                     \
    }

// A code is checked once it has a row here, so a constant newly added to a message goes unnoticed
// until it is listed. The numbers are not contiguous: 111 follows 109 in MotionReadyEnum.
const Code kCodes[] = {
    CODE(MotionReadyEnum, READY, 1, "Ready"),
    CODE(MotionReadyEnum, NOT_READY_UNSPECIFIED, 100, "Unspecified"),
    CODE(MotionReadyEnum, NOT_READY_ALARM, 101, "The controller has an active Alarm"),
    CODE(MotionReadyEnum, NOT_READY_ERROR, 102, "The controller has an active Error"),
    CODE(MotionReadyEnum, NOT_READY_ESTOP, 103, "The controller is in E-Stop"),
    CODE(MotionReadyEnum, NOT_READY_NOT_PLAY, 104, "The teach pendant must not be in TEACH mode"),
    CODE(MotionReadyEnum, NOT_READY_NOT_REMOTE, 105, "The teach pendant must be in REMOTE mode"),
    CODE(MotionReadyEnum, NOT_READY_SERVO_OFF, 106,
         "Servo power is OFF. Please call start_traj_mode or start_point_queue_mode service"),
    CODE(MotionReadyEnum, NOT_READY_HOLD, 107, "The controller is in HOLD"),
    CODE(MotionReadyEnum, NOT_READY_JOB_NOT_STARTED, 108,
         "The INIT_ROS job has not started. Please call start_traj_mode or start_point_queue_mode service"),
    CODE(MotionReadyEnum, NOT_READY_NOT_ON_WAIT_CMD, 109,
         "Scriva job is not on a WAIT command. Check the format of INIT_ROS"),
    CODE(MotionReadyEnum, NOT_READY_PFL_ACTIVE, 111,
         "A PFL event has occurred. Please return the robot to a safe state"),
    CODE(MotionReadyEnum, NOT_READY_INC_MOVE_ERROR, 112,
         "The controller is in an error state. Please call reset_error to attempt to clear the error"),
    CODE(MotionReadyEnum, NOT_READY_OTHER_PROGRAM_RUNNING, 113, "Controller is running another job"),
    CODE(MotionReadyEnum, NOT_READY_OTHER_TRAJ_MODE_ACTIVE, 114,
         "Another trajectory mode is already active. Please call stop_traj_mode service"),
    CODE(MotionReadyEnum, NOT_READY_NOT_CONT_CYCLE_MODE, 115,
         "Continuous cycle mode not set. Please set the cycle mode to continuous"),

    CODE(QueueResultEnum, SUCCESS, 1, ""),
    CODE(QueueResultEnum, WRONG_MODE, 2, "Must call queue_traj_point service"),
    CODE(QueueResultEnum, INIT_FAILURE, 3, "Failed to initialize the streaming trajectory"),
    CODE(QueueResultEnum, BUSY, 4,
         "Busy processing the previous trajectory point. Please resend the next point shortly"),
    CODE(QueueResultEnum, INVALID_JOINT_LIST, 5, "Point must contain data for all joints"),
    CODE(QueueResultEnum, UNABLE_TO_PROCESS_POINT, 6,
         "Error while processing the trajectory point. Check debug log for more details"),

    CODE(SelectionResultCodes, OK, 0, ""),
    CODE(SelectionResultCodes, INVALID_CONTROLLER_STATE, 400, "Pendant is not in REMOTE mode"),
    CODE(SelectionResultCodes, INVALID_CONTROL_GROUP, 401, "Invalid control group"),
    CODE(SelectionResultCodes, INVALID_SELECTION_INDEX, 402, "Invalid tool selection"),

    CODE(IoResultCodes, OK, 0, "Success"),
    CODE(IoResultCodes, READ_ADDRESS_INVALID, 1001, "Address cannot be read from (out of readable range)"),
    CODE(IoResultCodes, WRITE_ADDRESS_INVALID, 1002, "Address cannot be written to (out of writable range)"),
    CODE(IoResultCodes, WRITE_VALUE_INVALID, 1003, "Illegal value for the type of IO element addressed"),
    CODE(IoResultCodes, READ_API_ERROR, 1004,
         "The Quelvo function qvReadIO returned -1. No further information is available"),
    CODE(IoResultCodes, WRITE_API_ERROR, 1005,
         "The Quelvo function qvWriteIO returned -1. No further information is available"),
    // Free to choose apart from 0 and 1001 to 1005.
    CODE(IoResultCodes, UNKNOWN_API_ERROR, 1006,
         "Unknown error accessing I/O. No further information is available"),
};

TEST(ResultCodes, ValuesAndTextsAsDefined)
{
    // The rows share one test without a trace, so the label streamed into both checks is what
    // identifies the failing code.
    for (const Code& code : kCodes)
    {
        // EXPECT is used instead of ASSERT so that one run reports every row that differs, and a
        // wrong number does not hide a wrong text.
        EXPECT_EQ(code.generated_value, code.value) << code.name;
        EXPECT_STREQ(code.generated_text, code.text) << code.name;
    }
}

} // namespace
