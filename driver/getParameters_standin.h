// Minimal stand-in until the parameter library lands in platform/getParameters.h: the records and
// calls the control groups use, as the parameter library defines them.
#pragma once
#include "quelvo.h"
// The per-axis records here have eight slots, so an axis index must stay within 0 to 7.
typedef struct
{
    double PtoR[8];
} PULSE_TO_RAD;
typedef struct
{
    double PtoM[8];
} PULSE_TO_METER;
typedef enum
{
    // Zero means rotation, so a record cleared with memset reads as eight rotary axes, not as
    // AXIS_INVALID.
    AXIS_ROTATION = 0,
    AXIS_LINEAR = 1,
    AXIS_INVALID = 2
} AXIS_TYPE;
typedef struct
{
    AXIS_TYPE type[8];
} AXIS_MOTION_TYPE;
typedef struct
{
    BOOL bValid;
    INT32 ulSourceAxis;
    INT32 ulCorrectionAxis;
    double fCorrectionRatio;
} FB_AXIS_CORRECTION;
typedef struct
{
    FB_AXIS_CORRECTION correction[8];
} FB_PULSE_CORRECTION_DATA;
typedef struct
{
    UINT32 maxIncrement[8];
} MAX_INCREMENT_INFO;
typedef enum
{
    // Starting at -1 makes MOTION_TYPE_X 0 and MOTION_TYPE_RZ 5. A cleared record therefore reads
    // as X on all eight axes, and unused ones must be marked explicitly.
    MOTION_TYPE_NOT_USED = -1,
    MOTION_TYPE_X,
    MOTION_TYPE_Y,
    MOTION_TYPE_Z,
    MOTION_TYPE_RX,
    MOTION_TYPE_RY,
    MOTION_TYPE_RZ
} BASE_AXIS_MOTION_TYPE;
typedef struct
{
    BASE_AXIS_MOTION_TYPE motionType[8];
    QV_COORD offsetFromBaseToRobotOrigin;
} BASE_AXIS_INFO;
typedef enum
{
    ECO_UNIT_MINUTES = 0,
    ECO_UNIT_SECONDS = 1
} ECO_MODE_UNITS;
typedef struct
{
    BOOL enabled;
    // The timeout has no unit of its own: 10 is 600 seconds with ECO_UNIT_MINUTES and 10 seconds
    // with ECO_UNIT_SECONDS.
    ECO_MODE_UNITS timeUnit;
    UINT32 timeout;
} ECO_MODE_INFO;
typedef struct
{
    BOOL bFeedbackSpeedEnabled;
    ULONG cioAddressForAxis[8][2];
} JOINT_FEEDBACK_SPEED_ADDRESSES;
int GP_getNumberOfGroups();
int GP_getNumberOfAxes(int);
// From here on the result comes back through the pointer and the STATUS return tells whether the
// call worked, so check it before using the record.
STATUS GP_getPulseToRad(int, PULSE_TO_RAD*);
STATUS GP_getPulseToMeter(int, PULSE_TO_METER*);
STATUS GP_getAxisMotionType(int, AXIS_MOTION_TYPE*);
STATUS GP_getFBPulseCorrection(int, FB_PULSE_CORRECTION_DATA*);
STATUS GP_getInterpolationPeriod(UINT16*);
STATUS GP_getMaxIncPerIpCycle(int, int, MAX_INCREMENT_INFO*);
STATUS GP_isBaxisSlave(int, BOOL*);
STATUS GP_getBaseAxisInfo(int, BASE_AXIS_INFO*);
STATUS GP_isPflEnabled(BOOL*);
STATUS GP_getEcoModesettings(ECO_MODE_INFO*);
STATUS GP_getFeedbackSpeedMRegisterAddresses(int, BOOL, BOOL, JOINT_FEEDBACK_SPEED_ADDRESSES*);
