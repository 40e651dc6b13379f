/*
 * Reads controller parameters and turns them into axis counts, pulse conversion factors, limits,
 * periods and option flags. Nearly all reads go through GP_readParameters, which fetches a run of
 * consecutive numbers in one call; functions that take a zero-based ctrlGrp add 1 to address the
 * controller's parameters. Gear and encoder data is kept in shared per-group tables, which
 * gp_gearData fills on first use for the conversion, axis type and velocity functions. Outputs
 * count only when the STATUS result is 0.
 */
#include "getParameters.h"

#include <math.h>
#include <string.h>

#include "SetupValidation.h"

// Marks a group's rows in the three tables below as valid. It starts FALSE, as static storage is
// zeroed, and is set only after both reads have succeeded.
BOOL GP_bGearDataReady[GP_MAX_GROUPS_IN_CACHE];
INT32 GP_gearNumerator[GP_MAX_GROUPS_IN_CACHE][GP_MAX_AXES];
INT32 GP_gearDenominator[GP_MAX_GROUPS_IN_CACHE][GP_MAX_AXES];
INT32 GP_encoderResolution[GP_MAX_GROUPS_IN_CACHE][GP_MAX_AXES];

static const double GP_PI = 3.141592653589793;
static const int GP_MAX_READ = 24; // the longest single read of the library

// Parameter numbers.
static const UINT32 PRM_S3D_GROUP_MASK = 0;
static const UINT32 PRM_S3D_ZDW = 3;
static const UINT32 PRM_S3D_SHARED_BASE = 4;
static const UINT32 PRM_S3D_PFL = 353;
static const UINT32 PRM_FD_PFL = 327;
static const UINT32 PRM_S1D_IP_PERIOD = 261;
static const UINT32 PRM_S1D_TASK_QTY = 305;
static const UINT32 PRM_RCXG_MODEL = 0;
static const UINT32 PRM_RCXG_FB_CORRECTION = 84;
static const UINT32 PRM_RCXG_GOVERNOR = 147;
static const UINT32 PRM_RCXG_MAX_PULSE = 1030;
static const UINT32 PRM_RCXG_MIN_PULSE = 1040;
static const UINT32 PRM_RCXG_MAX_SPEED = 1070;
static const UINT32 PRM_RCXG_GEAR = 1090;
static const UINT32 PRM_ROXG_BASE_OFFSET = 0;
static const UINT32 PRM_MFXG_ZDW = 138;
static const UINT32 PRM_ENCODER = 30;
static const UINT32 PRM_ECO_ENABLED = 752;
static const UINT32 PRM_ECO_UNIT = 1405;
static const UINT32 PRM_ECO_TIMEOUT = 818;

static const INT32 MODEL_B_AXIS_SLAVE = 82;
static const INT32 MODEL_ZDW_ARM = 164;

// Guards the index into the tables above. Functions that need gear data fail for a group outside
// the cache, while plain parameter reads reject only negative groups.
static BOOL gp_isCacheSlot(int ctrlGrp)
{
    return ctrlGrp >= 0 && ctrlGrp < GP_MAX_GROUPS_IN_CACHE;
}

// Requests the numbers firstNo to firstNo + count - 1, so values must have room for count entries.
// A count outside 1 to 24 fails before the controller is asked, which keeps the loop inside
// requests.
STATUS GP_readParameters(UINT32 kind, UINT32 groupNo, UINT32 firstNo, int count, INT32* values)
{
    QV_GET_SYS_PRM_SEND_DATA requests[GP_MAX_READ];
    if (count <= 0 || count > GP_MAX_READ || values == NULL)
        return 1;
    for (int i = 0; i < count; i++)
    {
        requests[i].PrmKind = kind;
        requests[i].PrmGrpNo = groupNo;
        requests[i].PrmNo = firstNo + (UINT32)i;
    }
    return qvGetSystemPrm(requests, values, count) == 0 ? 0 : 1;
}

static STATUS gp_readOne(UINT32 kind, UINT32 groupNo, UINT32 number, INT32* value)
{
    return GP_readParameters(kind, groupNo, number, 1, value);
}

// Counts the set bits of a mask: 0x0B gives 3. It works on the unsigned bit pattern, so a negative
// value is counted over all 32 bits.
int GP_dec2bin(INT32 value)
{
    int bits = 0;
    for (int i = 0; i < 32; i++)
    {
        if (((UINT32)value >> i) & 1u)
            bits++;
    }
    return bits;
}

int GP_getNumberOfGroups(void)
{
    INT32 mask = 0;
    // A failed read gives -1, which keeps it apart from an empty mask with the count 0.
    if (gp_readOne(GP_PRM_KIND_S3D, 0, PRM_S3D_GROUP_MASK, &mask) != 0)
        return -1;
    return GP_dec2bin(mask);
}

int GP_getNumberOfAxes(int ctrlGrp)
{
    INT32 mask = 0;
    // The group is selected by the parameter number ctrlGrp + 1 here, while the group field of the
    // request stays 0.
    if (ctrlGrp < 0 || gp_readOne(GP_PRM_KIND_S3D, 0, (UINT32)ctrlGrp + 1, &mask) != 0)
        return -1;
    return GP_dec2bin(mask);
}

STATUS GP_getGbNumeratorAndDenominator(int ctrlGrp, INT32 numerators[GP_MAX_AXES],
                                       INT32 denominators[GP_MAX_AXES])
{
    // One read of 1090 to 1109 covers both tables: entries 0 to 7 are the numerators, entries 10
    // to 17 the denominators from 1100 on.
    INT32 values[20];
    if (ctrlGrp < 0 ||
        GP_readParameters(GP_PRM_KIND_RCXG, (UINT32)ctrlGrp + 1, PRM_RCXG_GEAR, 20, values) != 0)
        return 1;
    // 1098, 1099, 1108 and 1109 come with the read and are not used.
    memcpy(numerators, &values[0], sizeof(INT32) * GP_MAX_AXES);
    memcpy(denominators, &values[10], sizeof(INT32) * GP_MAX_AXES);
    return 0;
}

STATUS GP_getEncoderResolution(int ctrlGrp, INT32 resolutions[GP_MAX_AXES])
{
    if (ctrlGrp < 0)
        return 1;
    return GP_readParameters(GP_PRM_KIND_ENCODER, (UINT32)ctrlGrp + 1, PRM_ENCODER, GP_MAX_AXES, resolutions);
}

// Writes straight into the shared tables and sets the flag last. If the encoder read fails on a
// group not yet filled, the flag stays FALSE and the next gp_gearData reads everything again.
STATUS GP_populateGearEncoderData(int ctrlGrp)
{
    if (!gp_isCacheSlot(ctrlGrp))
        return 1;
    if (GP_getGbNumeratorAndDenominator(ctrlGrp, GP_gearNumerator[ctrlGrp], GP_gearDenominator[ctrlGrp]) != 0)
        return 1;
    if (GP_getEncoderResolution(ctrlGrp, GP_encoderResolution[ctrlGrp]) != 0)
        return 1;
    GP_bGearDataReady[ctrlGrp] = TRUE;
    return 0;
}

// Copies of the group's cached gear and encoder data, filling the cache first when needed.
static STATUS gp_gearData(int ctrlGrp, INT32 gn[GP_MAX_AXES], INT32 gd[GP_MAX_AXES], INT32 er[GP_MAX_AXES])
{
    if (!gp_isCacheSlot(ctrlGrp))
        return 1;
    if (!GP_bGearDataReady[ctrlGrp] && GP_populateGearEncoderData(ctrlGrp) != 0)
        return 1;
    memcpy(gn, GP_gearNumerator[ctrlGrp], sizeof(INT32) * GP_MAX_AXES);
    memcpy(gd, GP_gearDenominator[ctrlGrp], sizeof(INT32) * GP_MAX_AXES);
    memcpy(er, GP_encoderResolution[ctrlGrp], sizeof(INT32) * GP_MAX_AXES);
    return 0;
}

// Equal numerator and denominator, or a zero denominator, mark a linear axis. An axis whose gear
// data is all zero therefore counts as linear too.
static BOOL gp_isLinear(INT32 gn, INT32 gd)
{
    return gn == gd || gd == 0;
}

// The factor is pulses per radian, so an angle is pulses divided by PtoR. 0.0 marks an axis
// without a rotary factor and must be ruled out before dividing.
STATUS GP_getPulseToRad(int ctrlGrp, PULSE_TO_RAD* pulseToRad)
{
    INT32 gn[GP_MAX_AXES], gd[GP_MAX_AXES], er[GP_MAX_AXES];
    if (pulseToRad == NULL || gp_gearData(ctrlGrp, gn, gd, er) != 0)
        return 1;
    for (int i = 0; i < GP_MAX_AXES; i++)
    {
        // A zero numerator has no rotary factor (never an infinite one).
        if (gd[i] != 0 && er[i] != 0 && gd[i] != gn[i] && gn[i] != 0)
        {
            // Joint turns per pulse, times 2 pi, then inverted. With gn 1, gd 100 and er 65536, z
            // is about 9.587e-7 and the factor about 1043038.
            double r = (double)gn[i] / (double)gd[i];
            double x = r / (double)er[i];
            double y = x + x;
            double z = y * GP_PI;
            pulseToRad->PtoR[i] = fabs(1.0 / z);
        }
        else
        {
            pulseToRad->PtoR[i] = 0.0;
        }
    }
    return 0;
}

STATUS GP_getPulseToMeter(int ctrlGrp, PULSE_TO_METER* pulseToMeter)
{
    INT32 gn[GP_MAX_AXES], gd[GP_MAX_AXES], er[GP_MAX_AXES];
    if (pulseToMeter == NULL || gp_gearData(ctrlGrp, gn, gd, er) != 0)
        return 1;
    for (int i = 0; i < GP_MAX_AXES; i++)
    {
        // Here the numerator alone gives the travel per encoder turn, in millionths of a metre: gn
        // 20000 and er 65536 mean 0.02 m and a factor of 3276800 pulses per metre.
        if (gp_isLinear(gn[i], gd[i]) && gn[i] != 0 && er[i] != 0)
            pulseToMeter->PtoM[i] = fabs(1.0 / (((double)gn[i] / 1000000.0) / (double)er[i]));
        else
            pulseToMeter->PtoM[i] = 0.0;
    }
    return 0;
}

STATUS GP_getAxisMotionType(int ctrlGrp, AXIS_MOTION_TYPE* axisType)
{
    INT32 gn[GP_MAX_AXES], gd[GP_MAX_AXES], er[GP_MAX_AXES];
    if (axisType == NULL || gp_gearData(ctrlGrp, gn, gd, er) != 0)
        return 1;
    for (int i = 0; i < GP_MAX_AXES; i++)
        axisType->type[i] = gp_isLinear(gn[i], gd[i]) ? AXIS_LINEAR : AXIS_ROTATION;
    return 0;
}

STATUS GP_getFBPulseCorrection(int ctrlGrp, FB_PULSE_CORRECTION_DATA* correctionData)
{
    INT32 values[24];
    if (correctionData == NULL || ctrlGrp < 0 ||
        GP_readParameters(GP_PRM_KIND_RCXG, (UINT32)ctrlGrp + 1, PRM_RCXG_FB_CORRECTION, 24, values) != 0)
        return 1;
    // The 24 values are three runs of eight: 84 to 91, 92 to 99 and 100 to 107.
    const INT32* source = &values[0];
    const INT32* correction = &values[8];
    const INT32* ratio = &values[16];
    for (int i = 0; i < GP_MAX_AXES; i++)
    {
        FB_AXIS_CORRECTION* entry = &correctionData->correction[i];
        // The feedback correction indexes axes by these numbers: only 1-8 name an axis, and a zero
        // ratio parameter would make the correction infinite.
        BOOL axesValid =
            source[i] >= 1 && source[i] <= GP_MAX_AXES && correction[i] >= 1 && correction[i] <= GP_MAX_AXES;
        entry->bValid = (axesValid && ratio[i] != 0) ? TRUE : FALSE;
        // Converted to zero-based even for an invalid entry, where the result is no usable index,
        // so bValid must be tested first.
        entry->ulSourceAxis = source[i] - 1;
        entry->ulCorrectionAxis = correction[i] - 1;
        // The parameter holds the inverse ratio in thousandths: 500 gives 2.0.
        entry->fCorrectionRatio = ratio[i] != 0 ? 1000.0 / (double)ratio[i] : 0.0;
    }
    return 0;
}

STATUS GP_getInterpolationPeriod(UINT16* periodInMilliseconds)
{
    // The period is the product of parameters 261 and 262, cut to 16 bits: 4 and 2 give 8.
    INT32 values[2];
    GP_Controller_CheckSetup();
    if (periodInMilliseconds == NULL ||
        GP_readParameters(GP_PRM_KIND_S1D, 0, PRM_S1D_IP_PERIOD, 2, values) != 0)
        return 1;
    *periodInMilliseconds = (UINT16)((UINT32)values[0] * (UINT32)values[1]);
    return 0;
}

// Gives each axis's largest step in one cycle: speed times period, times 0.001, cut toward zero. A
// speed of 100100 at 4 ms gives 400400, then 400.4, then 400.
STATUS GP_getMaxIncPerIpCycle(int ctrlGrp, int interpolationPeriodMs, MAX_INCREMENT_INFO* maxInc)
{
    INT32 maxSpeed[GP_MAX_AXES];
    if (maxInc == NULL || ctrlGrp < 0 ||
        GP_readParameters(GP_PRM_KIND_RCXG, (UINT32)ctrlGrp + 1, PRM_RCXG_MAX_SPEED, GP_MAX_AXES, maxSpeed) !=
            0)
        return 1;
    for (int i = 0; i < GP_MAX_AXES; i++)
    {
        // A signed 32-bit product, as the controller forms it (wrapping, not undefined).
        INT32 product = (INT32)((UINT32)maxSpeed[i] * (UINT32)interpolationPeriodMs);
        double increment = trunc((double)product * 0.001);
        // Goes through INT64 because converting a negative double straight to an unsigned type is
        // undefined; this way it wraps.
        maxInc->maxIncrement[i] = (UINT32)(INT64)increment;
    }
    return 0;
}

STATUS GP_isBaxisSlave(int ctrlGrp, BOOL* bBaxisSlave)
{
    INT32 model = 0;
    if (bBaxisSlave == NULL || ctrlGrp < 0 ||
        gp_readOne(GP_PRM_KIND_RCXG, (UINT32)ctrlGrp + 1, PRM_RCXG_MODEL, &model) != 0)
        return 1;
    *bBaxisSlave = (model == MODEL_B_AXIS_SLAVE) ? TRUE : FALSE;
    return 0;
}

// Sets only the axes that the model code uses, from index 0 on: code 75 gives Y, then Z. For an
// unlisted code the caller's preset MOTION_TYPE_NOT_USED remains everywhere.
static void gp_setBaseMotionTypes(INT32 model, BASE_AXIS_MOTION_TYPE motion[GP_MAX_AXES])
{
    switch (model)
    {
    case 70:
        motion[0] = MOTION_TYPE_X;
        break;
    case 71:
        motion[0] = MOTION_TYPE_Y;
        break;
    case 72:
        motion[0] = MOTION_TYPE_Z;
        break;
    case 73:
        motion[0] = MOTION_TYPE_X, motion[1] = MOTION_TYPE_Y;
        break;
    case 74:
        motion[0] = MOTION_TYPE_X, motion[1] = MOTION_TYPE_Z;
        break;
    case 75:
        motion[0] = MOTION_TYPE_Y, motion[1] = MOTION_TYPE_Z;
        break;
    case 76:
        motion[0] = MOTION_TYPE_X, motion[1] = MOTION_TYPE_Y, motion[2] = MOTION_TYPE_Z;
        break;
    case 77:
        motion[0] = MOTION_TYPE_RZ;
        break;
    default:
        break;
    }
}

STATUS GP_getBaseAxisInfo(int ctrlGrp, BASE_AXIS_INFO* baseAxisInfo)
{
    INT32 model = 0;
    INT32 offset[6];
    if (baseAxisInfo == NULL)
        return 1;
    // Cleared before the reads, so a failed read leaves zero offsets and unused axes instead of
    // old contents.
    memset(baseAxisInfo, 0, sizeof(*baseAxisInfo));
    for (int i = 0; i < GP_MAX_AXES; i++)
        baseAxisInfo->motionType[i] = MOTION_TYPE_NOT_USED;
    if (ctrlGrp < 0 || gp_readOne(GP_PRM_KIND_RCXG, (UINT32)ctrlGrp + 1, PRM_RCXG_MODEL, &model) != 0)
        return 1;
    if (GP_readParameters(GP_PRM_KIND_ROXG, (UINT32)ctrlGrp + 1, PRM_ROXG_BASE_OFFSET, 6, offset) != 0)
        return 1;
    gp_setBaseMotionTypes(model, baseAxisInfo->motionType);
    // The offsets are passed on in the controller's own units, without scaling.
    baseAxisInfo->offsetFromBaseToRobotOrigin.x = offset[0];
    baseAxisInfo->offsetFromBaseToRobotOrigin.y = offset[1];
    baseAxisInfo->offsetFromBaseToRobotOrigin.z = offset[2];
    baseAxisInfo->offsetFromBaseToRobotOrigin.rx = offset[3];
    baseAxisInfo->offsetFromBaseToRobotOrigin.ry = offset[4];
    baseAxisInfo->offsetFromBaseToRobotOrigin.rz = offset[5];
    return 0;
}

STATUS GP_isPflEnabled(BOOL* bPflEnabled)
{
    INT32 function = 0, setting = 0;
    if (bPflEnabled == NULL)
        return 1;
    *bPflEnabled = FALSE;
    // FALSE is already stored if either read fails. Enabled needs both parameters above zero.
    if (gp_readOne(GP_PRM_KIND_FD, 1, PRM_FD_PFL, &function) != 0)
        return 1;
    if (gp_readOne(GP_PRM_KIND_S3D, 1, PRM_S3D_PFL, &setting) != 0)
        return 1;
    *bPflEnabled = (function > 0 && setting > 0) ? TRUE : FALSE;
    return 0;
}

STATUS GP_getEcoModesettings(ECO_MODE_INFO* ecoModeInfo)
{
    // The numbers are not consecutive and span two kinds, so GP_readParameters cannot fetch them.
    // The positional initialisers rely on the field order kind, group, number.
    QV_GET_SYS_PRM_SEND_DATA requests[3] = {{GP_PRM_KIND_ECO_1, 0, PRM_ECO_ENABLED},
                                            {GP_PRM_KIND_ECO_1, 0, PRM_ECO_UNIT},
                                            {GP_PRM_KIND_ECO_3, 0, PRM_ECO_TIMEOUT}};
    INT32 values[3] = {0, 0, 0};
    if (ecoModeInfo == NULL)
        return 1;
    memset(ecoModeInfo, 0, sizeof(*ecoModeInfo));
    if (qvGetSystemPrm(requests, values, 3) != 0)
        return 1;
    ecoModeInfo->enabled = values[0] != 0 ? TRUE : FALSE;
    ecoModeInfo->timeUnit = (ECO_MODE_UNITS)values[1];
    ecoModeInfo->timeout = (UINT32)values[2];
    return 0;
}

STATUS GP_getQtyOfAllowedTasks(TASK_QTY_INFO* taskQuantities)
{
    INT32 values[3];
    if (taskQuantities == NULL || GP_readParameters(GP_PRM_KIND_S1D, 0, PRM_S1D_TASK_QTY, 3, values) != 0)
        return 1;
    taskQuantities->qtyOfOutFiles = (UINT32)values[0];
    taskQuantities->qtyOfHighPriorityTasks = (UINT32)values[1];
    taskQuantities->qtyOfNormalPriorityTasks = (UINT32)values[2];
    return 0;
}

// The parameter is in hundredths: 1500 gives 15.0. Failure is reported in the value itself, as
// -1.0, so callers must test for it before use.
double GP_getGovForIncMotion(int ctrlGrp)
{
    INT32 governor = 0;
    if (ctrlGrp < 0 || gp_readOne(GP_PRM_KIND_RCXG, (UINT32)ctrlGrp + 1, PRM_RCXG_GOVERNOR, &governor) != 0)
        return -1.0;
    return (double)governor / 100.0;
}

STATUS GP_getJointPulseLimits(int ctrlGrp, JOINT_PULSE_LIMITS* jointPulseLimits)
{
    if (jointPulseLimits == NULL || ctrlGrp < 0)
        return 1;
    // Read straight into the caller's record, so maxLimit is already overwritten if the second
    // read fails.
    if (GP_readParameters(GP_PRM_KIND_RCXG, (UINT32)ctrlGrp + 1, PRM_RCXG_MAX_PULSE, GP_MAX_AXES,
                          jointPulseLimits->maxLimit) != 0)
        return 1;
    if (GP_readParameters(GP_PRM_KIND_RCXG, (UINT32)ctrlGrp + 1, PRM_RCXG_MIN_PULSE, GP_MAX_AXES,
                          jointPulseLimits->minLimit) != 0)
        return 1;
    return 0;
}

STATUS GP_getJointVelocityLimits(int ctrlGrp, JOINT_ANGULAR_VELOCITY_LIMITS* jointVelocityLimits)
{
    INT32 maxSpeed[GP_MAX_AXES];
    INT32 gn[GP_MAX_AXES], gd[GP_MAX_AXES], er[GP_MAX_AXES];
    if (jointVelocityLimits == NULL || ctrlGrp < 0 ||
        GP_readParameters(GP_PRM_KIND_RCXG, (UINT32)ctrlGrp + 1, PRM_RCXG_MAX_SPEED, GP_MAX_AXES, maxSpeed) !=
            0)
        return 1;
    if (gp_gearData(ctrlGrp, gn, gd, er) != 0)
        return 1;
    for (int i = 0; i < GP_MAX_AXES; i++)
    {
        // Both are divisors below, and an integer division by zero would trap.
        if (er[i] == 0 || gd[i] == 0)
        {
            jointVelocityLimits->maxLimit[i] = 0.0;
            continue;
        }
        // In 64 bits: INT32_MIN divided by -1 has no 32-bit result and traps.
        double resolution = (double)(((INT64)gn[i] / er[i]) / gd[i]) * 360.0;
        jointVelocityLimits->maxLimit[i] = (double)maxSpeed[i] * resolution;
    }
    return 0;
}

STATUS GP_getJointAngularVelocityLimits(int ctrlGrp, JOINT_ANGULAR_VELOCITY_LIMITS* angularVelocityLimits)
{
    INT32 maxSpeed[GP_MAX_AXES];
    PULSE_TO_RAD pulseToRad;
    if (angularVelocityLimits == NULL || ctrlGrp < 0)
        return 1;
    // Tested only after the memset, so the caller's record is cleared even when this read fails.
    STATUS read =
        GP_readParameters(GP_PRM_KIND_RCXG, (UINT32)ctrlGrp + 1, PRM_RCXG_MAX_SPEED, GP_MAX_AXES, maxSpeed);
    memset(angularVelocityLimits, 0, sizeof(*angularVelocityLimits));
    if (read != 0)
        return 1;
    if (GP_getPulseToRad(ctrlGrp, &pulseToRad) != 0)
        return 1;
    for (int i = 0; i < GP_MAX_AXES; i++)
    {
        // Pulses per second over pulses per radian give radians per second: 2086076 over 1043038
        // is 2. Linear axes have the factor 0.0 and keep the limit 0.0.
        if (pulseToRad.PtoR[i] != 0.0)
            angularVelocityLimits->maxLimit[i] = (double)maxSpeed[i] / fabs(pulseToRad.PtoR[i]);
    }
    return 0;
}

// TRUE needs model code 164 in controller groups 1 and 2 and all three flags equal to exactly 1.
// The first failed read ends the chain and leaves the caller's value untouched.
STATUS GP_isZdwRobot(BOOL* bIsZdw)
{
    INT32 model1 = 0, model2 = 0, zdw = 0, arm3 = 0, arm4 = 0;
    if (bIsZdw == NULL)
        return 1;
    if (gp_readOne(GP_PRM_KIND_RCXG, 1, PRM_RCXG_MODEL, &model1) != 0 ||
        gp_readOne(GP_PRM_KIND_RCXG, 2, PRM_RCXG_MODEL, &model2) != 0 ||
        gp_readOne(GP_PRM_KIND_S3D, 0, PRM_S3D_ZDW, &zdw) != 0 ||
        gp_readOne(GP_PRM_KIND_MFXG, 3, PRM_MFXG_ZDW, &arm3) != 0 ||
        gp_readOne(GP_PRM_KIND_MFXG, 4, PRM_MFXG_ZDW, &arm4) != 0)
        return 1;
    *bIsZdw = (model1 == MODEL_ZDW_ARM && model2 == MODEL_ZDW_ARM && zdw == 1 && arm3 == 1 && arm4 == 1)
                  ? TRUE
                  : FALSE;
    return 0;
}

// Tests the same three flags as GP_isZdwRobot plus S3D parameter 4, but no model codes, so the two
// answers can differ.
STATUS GP_isSharedBaseAxis(BOOL* bIsSharedBaseAxis)
{
    INT32 zdw = 0, shared = 0, arm3 = 0, arm4 = 0;
    if (bIsSharedBaseAxis == NULL)
        return 1;
    if (gp_readOne(GP_PRM_KIND_S3D, 0, PRM_S3D_ZDW, &zdw) != 0 ||
        gp_readOne(GP_PRM_KIND_S3D, 0, PRM_S3D_SHARED_BASE, &shared) != 0 ||
        gp_readOne(GP_PRM_KIND_MFXG, 3, PRM_MFXG_ZDW, &arm3) != 0 ||
        gp_readOne(GP_PRM_KIND_MFXG, 4, PRM_MFXG_ZDW, &arm4) != 0)
        return 1;
    *bIsSharedBaseAxis = (zdw == 1 && shared == 1 && arm3 == 1 && arm4 == 1) ? TRUE : FALSE;
    return 0;
}
