/*
 * Quelvo runtime interface: control groups, positions, kinematics, motion and jobs.
 *
 * Every call returns 0 on success and a non-zero value on failure unless stated otherwise.
 * Calls that take a group *id* (0-7 robots, 8-15 base axes, 16-39 stations): positions, feedback,
 * encoder temperatures, tool number. Calls that take a group *number* (0-based index): kinematics
 * conversions, torque rows, parameter reads.
 */
#ifndef QUELVO_ROBOT_H
#define QUELVO_ROBOT_H

#include <stdint.h>

#if defined(__has_include)
#if __has_include("quelvo_types.h")
#include "quelvo_types.h"
#define QUELVO_ROBOT_HAVE_TYPES 1
#endif
#endif

#ifndef QUELVO_ROBOT_HAVE_TYPES
/* Stand-in for the shared records until quelvo_types.h provides them. */
typedef struct
{
    int32_t x, y, z;    /* micrometres */
    int32_t rx, ry, rz; /* 0.0001 degree, Z-Y-X Euler angles */
    int32_t ex1, ex2;
} QV_COORD;
typedef struct
{
    uint16_t errNo;
    uint16_t reserved;
} QV_STD_RSP_DATA;
#endif

#ifdef __cplusplus
extern "C"
{
#endif

/* ---- sizes ---------------------------------------------------------------------------- */
#define QV_MAX_CONTROL_GROUPS 32 /* rows of the torque/speed replies and blocks of a move request */
#define QV_MAX_AXES 8
#define QV_JOB_NAME_LEN 32 /* a job name has at most 32 characters (+ terminator) */

/* ---- group id ranges ------------------------------------------------------------------ */
#define QV_GRP_ID_R1 0
#define QV_GRP_ID_B1 8
#define QV_GRP_ID_S1 16
#define QV_GRP_ID_LAST 39

    /* ---- positions ------------------------------------------------------------------------ */
    typedef struct
    {
        int32_t groupId;
    } QV_GROUP_SEND_DATA;

    typedef struct
    {
        int32_t pos[QV_MAX_AXES]; /* pulses, controller axis order */
    } QV_PULSE_RSP_DATA;

    typedef struct
    {
        int32_t temp[QV_MAX_AXES]; /* degrees Celsius */
    } QV_ENCODER_TEMP_RSP_DATA;

    typedef struct
    {
        int32_t data[QV_MAX_CONTROL_GROUPS][QV_MAX_AXES]; /* servo speed, pulses/s, row = group number */
    } QV_VELOCITY_RSP_DATA;

    typedef struct
    {
        int32_t unit;                                     /* 1: data in millionths of the rated torque */
        int32_t data[QV_MAX_CONTROL_GROUPS][QV_MAX_AXES]; /* row = group number */
    } QV_TORQUE_RSP_DATA;

    typedef struct
    {
        int16_t reserved;
        int16_t toolNo; /* byte 2 */
    } QV_TOOL_NO_RSP_DATA;

    /* 80 bytes; the tool's pose (x, y, z, rx, ry, rz in QV_COORD units) at byte 20. */
    typedef struct
    {
        char name[16];
        int32_t reserved0;
        int32_t x, y, z, rx, ry, rz;
        int32_t weight;     /* 0.001 kg */
        int32_t cog[3];     /* centre of gravity, micrometres */
        int32_t inertia[3]; /* 0.001 kg m^2 */
        int32_t reserved1[2];
    } QV_TOOL_DATA_RSP_DATA;

    /* 752 bytes: a calibration between two groups; ids at bytes 0 and 364, the pose at byte 728. */
    typedef struct
    {
        uint32_t groupId; /* byte 0: the reference robot */
        uint8_t reserved0[360];
        uint32_t calibratedGroupId; /* byte 364: the robot whose base the pose describes */
        uint8_t reserved1[360];
        int32_t pos[6]; /* byte 728: x, y, z (micrometres), rx, ry, rz (0.0001 degree) */
    } QV_ROBOT_CALIBRATION_DATA;

    int qvCtrlGrpNo2GrpId(int grpNo); /* group id, or -1 when the group number does not exist */
    int qvCtrlGrpId2GrpNo(int grpId); /* group number, or -1 when the group id does not exist */
    int qvGetPulsePos(QV_GROUP_SEND_DATA* sendData, QV_PULSE_RSP_DATA* rspData);   /* commanded */
    int qvGetFBPulsePos(QV_GROUP_SEND_DATA* sendData, QV_PULSE_RSP_DATA* rspData); /* encoder */
    int qvGetEncoderTemp(QV_GROUP_SEND_DATA* sendData, QV_ENCODER_TEMP_RSP_DATA* rspData);
    int qvSvsGetVelTrqFb(QV_VELOCITY_RSP_DATA* velData, QV_TORQUE_RSP_DATA* trqData);
    int qvGetToolNo(int grpId, QV_TOOL_NO_RSP_DATA* rspData);
    int qvGetToolData(int16_t toolNo, QV_TOOL_DATA_RSP_DATA* rspData);
    /* 0 when calibration file fileNo (0-31) exists and was read. */
    int qvGetRobotCalibrationData(int32_t fileNo, QV_ROBOT_CALIBRATION_DATA* rspData);

    /* ---- kinematics ----------------------------------------------------------------------- */
    /* Homogeneous transform, 96 bytes: rotation columns n, o, a and position p (micrometres). */
    typedef struct
    {
        double nx, ny, nz;
        double ox, oy, oz;
        double ax, ay, az;
        double px, py, pz;
    } QV_FRAME;

    typedef struct
    {
        double x, y, z;
    } QV_XYZ;

    /* Joint angles in radians (rotary axes) or metres (linear axes), controller axis order. */
    int qvConvPulseToAngle(int grpNo, const int32_t pulse[QV_MAX_AXES], double angle[QV_MAX_AXES]);
    /* Forward kinematics of a robot group to the tool centre point of toolNo, in the robot base
     * frame. fig receives the arm configuration flags. */
    int qvConvAxesToCartPos(int grpNo, const double angle[QV_MAX_AXES], int toolNo, int32_t* fig,
                            QV_COORD* coord);
    int qvZYXeulerToFrame(const QV_COORD* coord, QV_FRAME* frame);
    int qvFrameToZYXeuler(const QV_FRAME* frame, QV_COORD* coord);
    int qvMulFrame(const QV_FRAME* a, const QV_FRAME* b, QV_FRAME* product); /* product = a * b */
    int qvInvFrame(const QV_FRAME* frame, QV_FRAME* inverse);
    /* The frame with its origin at org, its x axis towards xx and its y axis towards xy (made
     * orthogonal to x). Fails when the points are coincident or collinear. */
    int qvMakeFrame(const QV_XYZ* org, const QV_XYZ* xx, const QV_XYZ* xy, QV_FRAME* frame);

    /* ---- motion --------------------------------------------------------------------------- */
    /* One group's block of an incremental move, 44 bytes. */
    typedef struct
    {
        uint8_t axisConfig; /* bit s set for every axis slot s of the group */
        uint8_t reserved0;
        uint8_t toolNo;
        uint8_t posType; /* QV_INC_MOVE_POS_TYPE_PULSE */
        uint8_t userFrame;
        uint8_t reserved1[7];
        int32_t inc[QV_MAX_AXES]; /* pulse increments of this cycle, controller axis order */
    } QV_INC_MOVE_GROUP_DATA;

    /* Request of qvExRcsIncrementMove, 1420 bytes; block g belongs to group number g. */
    typedef struct
    {
        int32_t ctrl_grp; /* bit g set for every group number taking part */
        int32_t reserved0;
        int32_t reserved1;
        QV_INC_MOVE_GROUP_DATA grp[QV_MAX_CONTROL_GROUPS];
    } QV_INC_MOVE_SEND_DATA;

#define QV_INC_MOVE_POS_TYPE_PULSE 0x80

/* Results of qvExRcsIncrementMove. */
#define QV_INC_MOVE_OK 0
#define QV_INC_MOVE_UNREADY (-1)     /* job not on WAIT, hold, servo off, alarm/error, e-stop */
#define QV_INC_MOVE_OVER_LIMIT (-2)  /* an increment above the axis's maximum per cycle */
#define QV_INC_MOVE_BAD_REQUEST (-3) /* malformed request: group mask, axis config, pos type */
#define QV_INC_MOVE_PFL_ACTIVE (-19) /* a PFL event is active */
#define QV_INC_MOVE_ECO_MODE (-20)   /* the servos rest in eco mode */

    /* Returns once per interpolation period (clkNo 1: the interpolation clock). */
    int qvClkAnnounce(int clkNo);
    /* Applies the increments to the commanded positions within the current interpolation cycle. */
    int qvExRcsIncrementMove(const QV_INC_MOVE_SEND_DATA* request);

    typedef struct
    {
        int16_t sHold; /* 1 hold on, 0 hold off */
        int16_t reserved;
    } QV_HOLD_SEND_DATA;

    typedef struct
    {
        int16_t sServoPower; /* 1 on, 0 off */
        int16_t reserved;
    } QV_SERVO_POWER_SEND_DATA;

    int qvHold(QV_HOLD_SEND_DATA* sendData, QV_STD_RSP_DATA* rspData);
    /* Needs errNo 0 as well as a 0 result. Servo power rises after a short delay. */
    int qvSetServoPower(QV_SERVO_POWER_SEND_DATA* sendData, QV_STD_RSP_DATA* rspData);

    /* ---- jobs ----------------------------------------------------------------------------- */
    typedef struct
    {
        int16_t sTaskNo;                    /* 0: the master task */
        char cJobName[QV_JOB_NAME_LEN + 1]; /* byte 2; empty: restart the task's current job */
        char reserved[5];
    } QV_START_JOB_SEND_DATA; /* 40 bytes */

    typedef struct
    {
        int16_t sTaskNo;
        int16_t reserved;
    } QV_CUR_JOB_SEND_DATA;

    typedef struct
    {
        int16_t sTaskNo;
        int16_t reserved0;
        char cJobName[QV_JOB_NAME_LEN + 1]; /* byte 4 */
        char reserved1[3];
    } QV_CUR_JOB_RSP_DATA; /* 40 bytes */

    typedef struct
    {
        char cJobName[QV_JOB_NAME_LEN + 1];
        char reserved[3];
    } QV_DELETE_JOB_SEND_DATA;

/* Controller error numbers in QV_STD_RSP_DATA.errNo. */
#define QV_ERR_IN_OPERATION 0x2010
#define QV_ERR_HOLD_PP 0x2030
#define QV_ERR_HOLD_EXTERNAL 0x2040
#define QV_ERR_HOLD_COMMAND 0x2050
#define QV_ERR_ERROR_ALARM 0x2060
#define QV_ERR_SERVO_OFF 0x2070
#define QV_ERR_WRONG_MODE 0x2080
#define QV_ERR_FILE_BUSY 0x2090 /* result of qvSaveFile while the file system is busy */
#define QV_ERR_CANNOT_OPERATE_MASTER_JOB 0x3400
#define QV_ERR_JOB_IN_OTHER_TASK 0x3410
#define QV_ERR_JOB_NOT_FOUND 0x4040
#define QV_ERR_OVER_DATA_RANGE 0x5200

    /* Starts (or, with an empty name, restarts) a job in play/remote mode with servo power on. */
    int qvStartJob(QV_START_JOB_SEND_DATA* sendData, QV_STD_RSP_DATA* rspData);
    int qvGetCurJob(QV_CUR_JOB_SEND_DATA* sendData, QV_CUR_JOB_RSP_DATA* rspData);
    int qvDeleteJob(QV_DELETE_JOB_SEND_DATA* sendData, QV_STD_RSP_DATA* rspData);

    /* Copies a controller file (a job "NAME.JQD" or the parameter file "SC.PRM") from controller
     * memory to folder on drive (1 = "QVRAM1:0"), and back. */
    int qvSaveFile(int drive, const char* folder, const char* fileName);
    int qvLoadFile(int drive, const char* folder, const char* fileName);

#ifdef __cplusplus
}
static_assert(sizeof(QV_TOOL_DATA_RSP_DATA) == 80, "tool data reply layout");
static_assert(sizeof(QV_ROBOT_CALIBRATION_DATA) == 752, "calibration reply layout");
static_assert(sizeof(QV_FRAME) == 96, "frame layout");
static_assert(sizeof(QV_INC_MOVE_GROUP_DATA) == 44, "move block layout");
static_assert(sizeof(QV_INC_MOVE_SEND_DATA) == 1420, "move request layout");
static_assert(sizeof(QV_START_JOB_SEND_DATA) == 40, "job start request layout");
static_assert(sizeof(QV_CUR_JOB_RSP_DATA) == 40, "current job reply layout");
#endif

#endif /* QUELVO_ROBOT_H */
