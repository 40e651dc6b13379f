// Controller parameter library: the robot cell's figures from the controller's system parameters.
// Status functions return 0 on success and 1 on a failed parameter read; counting functions the
// count or -1. The group argument is always the 0-based group number.
#pragma once

#include "quelvo.h"

#define GP_MAX_AXES 8
#define GP_MAX_GROUPS_IN_CACHE 10

typedef struct
{
    double PtoR[GP_MAX_AXES]; // pulses per radian; 0 for an axis without a rotary factor
} PULSE_TO_RAD;

typedef struct
{
    double PtoM[GP_MAX_AXES]; // pulses per metre; 0 for an axis without a linear factor
} PULSE_TO_METER;

typedef enum
{
    AXIS_ROTATION = 0,
    AXIS_LINEAR = 1,
    AXIS_INVALID = 2
} AXIS_TYPE;

typedef struct
{
    AXIS_TYPE type[GP_MAX_AXES];
} AXIS_MOTION_TYPE;

typedef struct
{
    BOOL bValid;
    INT32 ulSourceAxis;     // 0-based axis index
    INT32 ulCorrectionAxis; // 0-based axis index
    double fCorrectionRatio;
} FB_AXIS_CORRECTION;

typedef struct
{
    FB_AXIS_CORRECTION correction[GP_MAX_AXES];
} FB_PULSE_CORRECTION_DATA;

typedef struct
{
    UINT32 qtyOfOutFiles;
    UINT32 qtyOfHighPriorityTasks;
    UINT32 qtyOfNormalPriorityTasks;
} TASK_QTY_INFO;

typedef struct
{
    UINT32 maxIncrement[GP_MAX_AXES]; // pulses per interpolation cycle
} MAX_INCREMENT_INFO;

typedef struct
{
    INT32 maxLimit[GP_MAX_AXES]; // pulses
    INT32 minLimit[GP_MAX_AXES]; // pulses
} JOINT_PULSE_LIMITS;

typedef struct
{
    double maxLimit[GP_MAX_AXES];
} JOINT_ANGULAR_VELOCITY_LIMITS;

typedef enum
{
    MOTION_TYPE_NOT_USED = -1,
    MOTION_TYPE_X = 0,
    MOTION_TYPE_Y = 1,
    MOTION_TYPE_Z = 2,
    MOTION_TYPE_RX = 3,
    MOTION_TYPE_RY = 4,
    MOTION_TYPE_RZ = 5
} BASE_AXIS_MOTION_TYPE;

typedef struct
{
    BASE_AXIS_MOTION_TYPE motionType[GP_MAX_AXES];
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
    ECO_MODE_UNITS timeUnit;
    UINT32 timeout;
} ECO_MODE_INFO;

// Parameter families (PrmKind).
#define GP_PRM_KIND_S1CXG 0
#define GP_PRM_KIND_ECO_1 1
#define GP_PRM_KIND_ECO_3 3
#define GP_PRM_KIND_FD 7
#define GP_PRM_KIND_S1D 9
#define GP_PRM_KIND_S3D 11
#define GP_PRM_KIND_ENCODER 14
#define GP_PRM_KIND_RCXG 17
#define GP_PRM_KIND_ROXG 18
#define GP_PRM_KIND_MFXG 21

// The gear and encoder cache: filled once per group by the first function that needs it, kept for
// the whole run.
extern BOOL GP_bGearDataReady[GP_MAX_GROUPS_IN_CACHE];
extern INT32 GP_gearNumerator[GP_MAX_GROUPS_IN_CACHE][GP_MAX_AXES];
extern INT32 GP_gearDenominator[GP_MAX_GROUPS_IN_CACHE][GP_MAX_AXES];
extern INT32 GP_encoderResolution[GP_MAX_GROUPS_IN_CACHE][GP_MAX_AXES];

int GP_dec2bin(INT32 value);
int GP_getNumberOfGroups(void);
int GP_getNumberOfAxes(int ctrlGrp);
STATUS GP_populateGearEncoderData(int ctrlGrp);
STATUS GP_getGbNumeratorAndDenominator(int ctrlGrp, INT32 numerators[GP_MAX_AXES],
                                       INT32 denominators[GP_MAX_AXES]);
STATUS GP_getEncoderResolution(int ctrlGrp, INT32 resolutions[GP_MAX_AXES]);
STATUS GP_getPulseToRad(int ctrlGrp, PULSE_TO_RAD* pulseToRad);
STATUS GP_getPulseToMeter(int ctrlGrp, PULSE_TO_METER* pulseToMeter);
STATUS GP_getAxisMotionType(int ctrlGrp, AXIS_MOTION_TYPE* axisType);
STATUS GP_getFBPulseCorrection(int ctrlGrp, FB_PULSE_CORRECTION_DATA* correctionData);
STATUS GP_getInterpolationPeriod(UINT16* periodInMilliseconds);
STATUS GP_getMaxIncPerIpCycle(int ctrlGrp, int interpolationPeriodMs, MAX_INCREMENT_INFO* maxInc);
STATUS GP_isBaxisSlave(int ctrlGrp, BOOL* bBaxisSlave);
STATUS GP_getBaseAxisInfo(int ctrlGrp, BASE_AXIS_INFO* baseAxisInfo);
STATUS GP_isPflEnabled(BOOL* bPflEnabled);
STATUS GP_getEcoModesettings(ECO_MODE_INFO* ecoModeInfo);
STATUS GP_getQtyOfAllowedTasks(TASK_QTY_INFO* taskQuantities);
double GP_getGovForIncMotion(int ctrlGrp);
STATUS GP_getJointPulseLimits(int ctrlGrp, JOINT_PULSE_LIMITS* jointPulseLimits);
STATUS GP_getJointVelocityLimits(int ctrlGrp, JOINT_ANGULAR_VELOCITY_LIMITS* jointVelocityLimits);
STATUS GP_getJointAngularVelocityLimits(int ctrlGrp, JOINT_ANGULAR_VELOCITY_LIMITS* angularVelocityLimits);
STATUS GP_isZdwRobot(BOOL* bIsZdw);
STATUS GP_isSharedBaseAxis(BOOL* bIsSharedBaseAxis);

// One read of `count` consecutive parameters of a family; 0 on success, 1 on failure.
STATUS GP_readParameters(UINT32 kind, UINT32 groupNo, UINT32 firstNo, int count, INT32* values);

#include "SpeedFeedback.h"
