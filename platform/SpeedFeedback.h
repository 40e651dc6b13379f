// Speed-feedback registers of the parameter library: which M registers hold each axis's servo
// speed, and switching the function on by rewriting and reloading the parameter file SC.PRM.
#pragma once

#include "quelvo.h"

typedef struct
{
    BOOL bFeedbackSpeedEnabled;
    ULONG cioAddressForAxis[8][2]; // per axis: I/O numbers of its two M registers (low word first)
} JOINT_FEEDBACK_SPEED_ADDRESSES;

#define GP_SPEED_FEEDBACK_ON 2              // value of the activation parameter when the function is on
#define GP_SPEED_FEEDBACK_BUFFER_SIZE 50000 // bytes of the parameter file handled in memory
#define GP_REBOOT_ALARM 8001
#define GP_REBOOT_ALARM_SUBCODE 10

// Activation failure codes (printed on the console).
#define GP_SPEED_FB_FAIL_RENAME 1
#define GP_SPEED_FB_FAIL_OPEN 2
#define GP_SPEED_FB_FAIL_CREATE 3
#define GP_SPEED_FB_FAIL_BUFFER 4
#define GP_SPEED_FB_FAIL_MARKER 5
#define GP_SPEED_FB_FAIL_WRITE 6
#define GP_SPEED_FB_FAIL_LOAD 7

// 0 success (the addresses are filled also when the function is off but was switched on now for
// the next boot), 1 failure. With bForceRebootAfterActivation, once any group was switched on in
// this boot, raises the reboot request and never returns.
STATUS GP_getFeedbackSpeedMRegisterAddresses(int ctrlGrp, BOOL bActivateIfNotEnabled,
                                             BOOL bForceRebootAfterActivation,
                                             JOINT_FEEDBACK_SPEED_ADDRESSES* registerAddresses);
// TRUE when the rewritten parameter file was loaded.
BOOL GP_activateSpeedFeedbackParameters(int ctrlGrp);
// Maps a parameter number of the older controller generation to the newer numbering.
int GP_translateS1cxgParameterFromKq2ToWv1(int parameterNo);
// TRUE once a group's speed feedback was switched on in this boot (the reboot is still due).
extern BOOL GP_bSpeedFeedbackActivatedThisBoot;
