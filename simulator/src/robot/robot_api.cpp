// The controller calls of groups, positions, kinematics, motion and jobs, over the process's cell.
#include <cmath>
#include <cstring>
#include <utility>

#include "robot/robot_cell.hpp"
#include "robot/robot_runtime.hpp"
#include "sim/runtime_hooks.hpp"

using sim::robot::GroupModel;
using sim::robot::RobotCell;

namespace
{

using Lock = std::lock_guard<std::mutex>;

// Runs `body` on the process's cell under the cell lock; -1 when no cell is loaded.
template <typename Body> int onCell(Body&& body)
{
    // The lock covers both the lookup of the cell and the whole body, so a body sees one
    // consistent state. The mutex is not recursive: a body must not call onCell or another call
    // that takes the same lock.
    Lock lock(sim::robot::cellMutex());
    RobotCell* c = sim::robot::currentCell();
    return c ? body(*c) : -1;
}

// Clears the whole field first, so nothing from an earlier answer stays behind a shorter name. At
// most size - 1 characters are copied, which keeps the terminating zero; size must be at least 1.
void copyName(char* out, size_t size, const std::string& name)
{
    std::memset(out, 0, size);
    std::strncpy(out, name.c_str(), size - 1);
}

// Reads no further than the limit, so a name field filled to its end without a terminating zero is
// still handled.
std::string boundedName(const char* text, size_t limit)
{
    return std::string(text, strnlen(text, limit));
}

// Shared by the commanded and the feedback call. Both look the group up by its id, and an unknown
// id gives -1 with the response left untouched.
int readPulses(QV_GROUP_SEND_DATA* send, QV_PULSE_RSP_DATA* rsp, bool feedback)
{
    if (!send || !rsp)
        return -1;
    return onCell(
        [&](RobotCell& c)
        {
            GroupModel* g = c.groupById(send->groupId);
            if (!g)
                return -1;
            if (!feedback)
            {
                std::memcpy(rsp->pos, g->cmd.data(), sizeof rsp->pos);
                return 0;
            }
            // Coupled axes: the encoder of a correction axis also sees its source axis turning.
            sim::Pulses raw = g->fb;
            // Works on a copy, so the group's own feedback stays free of the coupling. Corrections
            // apply in their configured order, and a later one sees what an earlier one added to
            // its source axis.
            for (const auto& k : g->cfg.corrections)
            {
                // Axis numbers count from 1 here. Entries outside 1 to 8 would index past the
                // array and a zero ratio would divide by zero, so both are skipped.
                if (k.sourceAxis < 1 || k.sourceAxis > 8 || k.correctionAxis < 1 || k.correctionAxis > 8 ||
                    k.ratio == 0)
                    continue;
                // With a ratio of 500 and a source axis at 20000 pulses, 20000 * (1000 / 500) =
                // 40000 pulses are added to the correction axis. Fractions are cut towards zero.
                raw[static_cast<size_t>(k.correctionAxis - 1)] += static_cast<int32_t>(
                    std::trunc(raw[static_cast<size_t>(k.sourceAxis - 1)] * (1000.0 / k.ratio)));
            }
            std::memcpy(rsp->pos, raw.data(), sizeof rsp->pos);
            return 0;
        });
}

// The frame of most controller calls: a failure the tests injected, then missing arguments, then
// `body` on the cell under its lock.
template <typename Body> int cellCall(const char* name, bool argumentsGiven, Body&& body)
{
    // Comes before the argument check and the lock, so an injected failure is returned whatever
    // the arguments are and even when no cell is loaded.
    if (auto failure = sim::injectedFailure(name))
        return *failure;
    if (!argumentsGiven)
        return -1;
    return onCell(std::forward<Body>(body));
}

} // namespace

extern "C"
{

    // Group numbers are positions in the configuration counted from 0, while ids are the
    // configured values. This call and its reverse consult no injected failure, and both give -1
    // for an unknown group.
    int qvCtrlGrpNo2GrpId(int grpNo)
    {
        return onCell(
            [&](RobotCell& c)
            {
                GroupModel* g = c.groupByNo(grpNo);
                return g ? g->id : -1;
            });
    }

    int qvCtrlGrpId2GrpNo(int grpId)
    {
        return onCell(
            [&](RobotCell& c)
            {
                GroupModel* g = c.groupById(grpId);
                return g ? g->no : -1;
            });
    }

    int qvGetPulsePos(QV_GROUP_SEND_DATA* sendData, QV_PULSE_RSP_DATA* rspData)
    {
        if (auto failure = sim::injectedFailure("qvGetPulsePos"))
            return *failure;
        // readPulses checks the arguments and takes the cell lock itself, so this call does not go
        // through cellCall, which would take the lock a second time.
        return readPulses(sendData, rspData, false);
    }

    int qvGetFBPulsePos(QV_GROUP_SEND_DATA* sendData, QV_PULSE_RSP_DATA* rspData)
    {
        if (auto failure = sim::injectedFailure("qvGetFBPulsePos"))
            return *failure;
        return readPulses(sendData, rspData, true);
    }

    int qvGetEncoderTemp(QV_GROUP_SEND_DATA* sendData, QV_ENCODER_TEMP_RSP_DATA* rspData)
    {
        return cellCall("qvGetEncoderTemp", sendData && rspData,
                        [&](RobotCell& c)
                        {
                            GroupModel* g = c.groupById(sendData->groupId);
                            if (!g)
                                return -1;
                            // Fixed values that differ by axis, so a mixed-up order shows in the
                            // result: slot 0 reads 30 and slot 3 reads 33. Absent axes read 0.
                            for (size_t s = 0; s < 8; ++s)
                                rspData->temp[s] = g->axes[s].present ? 30 + static_cast<int32_t>(s) : 0;
                            return 0;
                        });
    }

    int qvSvsGetVelTrqFb(QV_VELOCITY_RSP_DATA* velData, QV_TORQUE_RSP_DATA* trqData)
    {
        return cellCall("qvSvsGetVelTrqFb", velData && trqData,
                        [&](RobotCell& c)
                        {
                            // Cleared before the loop because only rows of existing groups are
                            // filled; the other rows have to read as zero.
                            std::memset(velData, 0, sizeof *velData);
                            std::memset(trqData->data, 0, sizeof trqData->data);
                            // Rows follow the group number, not the id. The loop stays below
                            // groupCount, so groupByNo cannot return null here.
                            for (int n = 0; n < c.groupCount(); ++n)
                            {
                                const GroupModel* g = c.groupByNo(n);
                                for (size_t s = 0; s < 8; ++s)
                                {
                                    velData->data[n][s] = g->speed[s];
                                    // A torque that follows the speed: a tenth of the speed in radians
                                    // (metres) per second.
                                    const double perUnit = g->axes[s].pulsesPerUnit;
                                    // At 50000 pulses per second and 100000 pulses per radian the
                                    // speed is 0.5, and 0.5 * 1e5 gives 50000. An axis without a
                                    // pulse scale reports 0 instead of dividing by zero.
                                    trqData->data[n][s] =
                                        perUnit > 0
                                            ? static_cast<int32_t>(std::trunc(g->speed[s] / perUnit * 1e5))
                                            : 0;
                                }
                            }
                            return 0;
                        });
    }

    int qvGetToolNo(int grpId, QV_TOOL_NO_RSP_DATA* rspData)
    {
        return cellCall("qvGetToolNo", rspData,
                        [&](RobotCell& c)
                        {
                            GroupModel* g = c.groupById(grpId);
                            // Only robot groups carry a tool; for a group of another kind the call
                            // fails just as for an unknown id.
                            if (!g || g->cfg.kind != sim::cell::GroupKind::Robot)
                                return -1;
                            rspData->toolNo = static_cast<int16_t>(g->tool);
                            return 0;
                        });
    }

    int qvGetToolData(int16_t toolNo, QV_TOOL_DATA_RSP_DATA* rspData)
    {
        return cellCall("qvGetToolData", rspData,
                        [&](RobotCell& c)
                        {
                            // Fails only for numbers outside the controller's tool range. A tool
                            // in range that the configuration lacks succeeds with a zero pose and,
                            // since no entry matches below, an empty name.
                            auto pose = c.toolPose(toolNo);
                            if (!pose)
                                return -1;
                            std::memset(rspData, 0, sizeof *rspData);
                            for (const auto& t : c.config().tools)
                                if (t.number == toolNo)
                                    copyName(rspData->name, sizeof rspData->name, t.name);
                            rspData->x = pose->x, rspData->y = pose->y, rspData->z = pose->z;
                            rspData->rx = pose->rx, rspData->ry = pose->ry, rspData->rz = pose->rz;
                            return 0;
                        });
    }

    int qvGetRobotCalibrationData(int32_t fileNo, QV_ROBOT_CALIBRATION_DATA* rspData)
    {
        return cellCall("qvGetRobotCalibrationData", rspData,
                        [&](RobotCell& c)
                        {
                            // Looked up by calibration file number. The reference group and the
                            // calibrated robot group are both reported as ids, not as group
                            // numbers.
                            const sim::cell::Calibration* cal = c.calibration(fileNo);
                            if (!cal)
                                return -1;
                            std::memset(rspData, 0, sizeof *rspData);
                            rspData->groupId = static_cast<uint32_t>(cal->referenceGroupId);
                            rspData->calibratedGroupId = static_cast<uint32_t>(cal->robotGroupId);
                            const sim::cell::Pose& p = cal->pose;
                            // Gathers the pose in the order the response expects, three positions
                            // and then three angles, so that it can be copied as one block.
                            const int32_t pos[6] = {p.x, p.y, p.z, p.rx, p.ry, p.rz};
                            std::memcpy(rspData->pos, pos, sizeof pos);
                            return 0;
                        });
    }

    // ---- kinematics ----------------------------------------------------------------------------------

    int qvConvPulseToAngle(int grpNo, const int32_t pulse[QV_MAX_AXES], double angle[QV_MAX_AXES])
    {
        return cellCall("qvConvPulseToAngle", pulse && angle,
                        [&](RobotCell& c)
                        {
                            GroupModel* g = c.groupByNo(grpNo);
                            if (!g)
                                return -1;
                            // Slots keep their places, so angle[s] belongs to pulse[s]. Results
                            // are radians for rotary axes and metres for linear ones; absent axes
                            // and axes without a scale give 0.
                            for (size_t s = 0; s < 8; ++s)
                            {
                                const double f = g->axes[s].pulsesPerUnit;
                                angle[s] = (g->axes[s].present && f != 0) ? pulse[s] / f : 0.0;
                            }
                            return 0;
                        });
    }

    int qvConvAxesToCartPos(int grpNo, const double angle[QV_MAX_AXES], int toolNo, int32_t* fig,
                            QV_COORD* coord)
    {
        // The figure pointer is optional and therefore not part of the argument check.
        return cellCall(
            "qvConvAxesToCartPos", angle && coord,
            [&](RobotCell& c)
            {
                GroupModel* g = c.groupByNo(grpNo);
                auto tool = c.toolPose(toolNo);
                // Needs a robot group with link data and a valid tool number; without links the
                // chain would give the identity instead of a flange pose.
                if (!g || g->cfg.kind != sim::cell::GroupKind::Robot || g->cfg.dh.empty() || !tool)
                    return -1;
                // The angles arrive by controller slot, but the links expect them in the order of
                // the arm, so they are rearranged first.
                const auto flange = sim::robot::forwardKinematics(g->cfg.dh, c.kinematicOrder(*g, angle));
                // The tool pose is put into the coordinate form so that fromCoord can build its
                // transform. It multiplies the flange on the right because it is given relative to
                // the flange.
                QV_COORD t{tool->x, tool->y, tool->z, tool->rx, tool->ry, tool->rz, 0, 0};
                *coord = sim::robot::toCoord(flange * sim::robot::fromCoord(t));
                if (fig)
                    *fig = 0;
                return 0;
            });
    }

    int qvZYXeulerToFrame(const QV_COORD* coord, QV_FRAME* frame)
    {
        // Frame conversions are plain arithmetic on the arguments, so this call and the four below
        // it take no lock and work without a loaded cell.
        if (!coord || !frame)
            return -1;
        *frame = sim::robot::toFrame(sim::robot::fromCoord(*coord));
        return 0;
    }

    int qvFrameToZYXeuler(const QV_FRAME* frame, QV_COORD* coord)
    {
        if (!frame || !coord)
            return -1;
        *coord = sim::robot::toCoord(sim::robot::fromFrame(*frame));
        return 0;
    }

    int qvMulFrame(const QV_FRAME* a, const QV_FRAME* b, QV_FRAME* product)
    {
        // The product is computed completely before it is stored, so it may share its storage with
        // either operand.
        if (!a || !b || !product)
            return -1;
        *product = sim::robot::toFrame(sim::robot::fromFrame(*a) * sim::robot::fromFrame(*b));
        return 0;
    }

    int qvInvFrame(const QV_FRAME* frame, QV_FRAME* inverse)
    {
        if (!frame || !inverse)
            return -1;
        *inverse = sim::robot::toFrame(sim::robot::fromFrame(*frame).inverse());
        return 0;
    }

    int qvMakeFrame(const QV_XYZ* org, const QV_XYZ* xx, const QV_XYZ* xy, QV_FRAME* frame)
    {
        if (!org || !xx || !xy || !frame)
            return -1;
        sim::robot::Transform t;
        // Points that coincide or lie on one line give -1, and the caller's frame keeps its old
        // content.
        if (!sim::robot::makeFrame(*org, *xx, *xy, t))
            return -1;
        *frame = sim::robot::toFrame(t);
        return 0;
    }

    // ---- motion --------------------------------------------------------------------------------------

    int qvClkAnnounce(int clkNo)
    {
        if (auto failure = sim::injectedFailure("qvClkAnnounce"))
            return *failure;
        // Blocks without holding the cell lock, so other calls can use the cell while this one
        // waits.
        sim::robot::waitForNextPeriod();
        return 0;
    }

    int qvExRcsIncrementMove(const QV_INC_MOVE_SEND_DATA* request)
    {
        if (auto failure = sim::injectedFailure("qvExRcsIncrementMove"))
            return *failure;
        if (!request)
            return QV_INC_MOVE_BAD_REQUEST;
        // Alarm and error state are read before the cell is locked and passed in as values, which
        // keeps these queries out of the locked section. The servo and job start calls do the
        // same.
        const bool alarm = sim::hasAlarm(), error = sim::hasError();
        Lock lock(sim::robot::cellMutex());
        RobotCell* c = sim::robot::currentCell();
        // Takes the lock directly instead of using onCell, because a missing cell has to answer
        // with a move code and not with -1.
        return c ? c->incrementMove(*request, alarm, error) : QV_INC_MOVE_UNREADY;
    }

    int qvHold(QV_HOLD_SEND_DATA* sendData, QV_STD_RSP_DATA* rspData)
    {
        if (auto failure = sim::injectedFailure("qvHold"))
            return *failure;
        if (!sendData || !rspData)
            return -1;
        rspData->errNo = 0;
        return onCell(
            [&](RobotCell& c)
            {
                // The second argument selects the hold by command. The external hold is a separate
                // flag that this call neither sets nor releases.
                c.setHold(sendData->sHold != 0, false);
                return 0;
            });
    }

    int qvSetServoPower(QV_SERVO_POWER_SEND_DATA* sendData, QV_STD_RSP_DATA* rspData)
    {
        if (auto failure = sim::injectedFailure("qvSetServoPower"))
            return *failure;
        if (!sendData || !rspData)
            return -1;
        const bool alarm = sim::hasAlarm(), error = sim::hasError();
        return onCell(
            [&](RobotCell& c)
            {
                // The reason goes into errNo while the return value only tells success from
                // failure. Success means that the request was accepted; the power itself comes on
                // in a later period.
                rspData->errNo = c.setServoPower(sendData->sServoPower != 0, alarm, error);
                return rspData->errNo == 0 ? 0 : -1;
            });
    }

    // ---- jobs ----------------------------------------------------------------------------------------

    int qvStartJob(QV_START_JOB_SEND_DATA* sendData, QV_STD_RSP_DATA* rspData)
    {
        if (auto failure = sim::injectedFailure("qvStartJob"))
            return *failure;
        if (!sendData || !rspData)
            return -1;
        const bool alarm = sim::hasAlarm(), error = sim::hasError();
        return onCell(
            [&](RobotCell& c)
            {
                // An empty name starts the currently selected job. The refusal reason is returned
                // in errNo, as for servo power.
                rspData->errNo = c.startJob(
                    sendData->sTaskNo, boundedName(sendData->cJobName, QV_JOB_NAME_LEN + 1), alarm, error);
                return rspData->errNo == 0 ? 0 : -1;
            });
    }

    int qvGetCurJob(QV_CUR_JOB_SEND_DATA* sendData, QV_CUR_JOB_RSP_DATA* rspData)
    {
        // Only task 0 exists here. The pointer tests stand first in the condition, so the task
        // number is read only from a valid request.
        return cellCall("qvGetCurJob", sendData && rspData && sendData->sTaskNo == 0,
                        [&](RobotCell& c)
                        {
                            rspData->sTaskNo = 0;
                            copyName(rspData->cJobName, sizeof rspData->cJobName, c.currentJob());
                            return 0;
                        });
    }

    int qvDeleteJob(QV_DELETE_JOB_SEND_DATA* sendData, QV_STD_RSP_DATA* rspData)
    {
        return cellCall("qvDeleteJob", sendData && rspData,
                        [&](RobotCell& c)
                        {
                            // The running job cannot be deleted; errNo then holds the reason and
                            // the call returns -1.
                            rspData->errNo =
                                c.deleteJob(boundedName(sendData->cJobName, QV_JOB_NAME_LEN + 1));
                            return rspData->errNo == 0 ? 0 : -1;
                        });
    }

} // extern "C"
