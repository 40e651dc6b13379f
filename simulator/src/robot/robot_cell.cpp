/*
 * Simulates a robot controller's motion and job execution in discrete interpolation periods.
 * Callers hold the cell lock; each step() settles servo power and eco mode, pauses a job that may
 * not run, moves the feedback towards the command and then interprets job lines. incrementMove()
 * only adds to the commanded pulses, and only while the job sits on an unmet WAIT, so job and
 * motion requests meet through the run state. Output writes are handed back to the caller, who
 * applies them after unlocking and then calls publishJobState(), which makes the new waiting state
 * and line visible in status().
 */
#include "robot/robot_cell.hpp"

#include "tasks/realtime.hpp"

#include <cmath>
#include <cstdlib>

namespace sim::robot
{
namespace
{

constexpr double kPi = 3.141592653589793;

// Status inputs of the robot state.
enum : uint32_t
{
    kInContinuousCycle = 50052,
    kInTeach = 50053,
    kInPlay = 50054,
    kInOperating = 50070,
    kInHold = 50071,
    kInServoOn = 50073,
    kInEco = 50727,
    kInRemote = 80011,
    kInEStop1 = 80025,
    kInEStop2 = 80026,
    kInEStop3 = 80027,
    kInPflEvent1 = 81702,
    kInPflEvent2 = 81703,
    kInPflAvoid = 15120,
    kInPflQualifier1 = 15124,
    kInPflQualifier2 = 15125,
};

// Symmetric clamp; limit must not be negative. With limit 50, 80 becomes 50 and -80 becomes -50.
int32_t clampTo(int32_t v, int32_t limit)
{
    if (v > limit)
        return limit;
    if (v < -limit)
        return -limit;
    return v;
}

} // namespace

// Derives scale and speed limit from gear and encoder data. A zero resolution or gear numerator
// gives a scale of 0, which readers must test before dividing by it.
AxisModel axisModel(const cell::Axis& a, int periodMs)
{
    AxisModel m;
    m.present = a.present;
    const double gn = a.gearNumerator, gd = a.gearDenominator, er = a.encoderResolution;
    // An axis counts as linear when its gear denominator is 0 or equals the numerator; otherwise
    // it is rotary. A resolution of 65536 with gear 1:100 then gives 65536 * 100 / 2pi, about
    // 1043038 pulses per radian.
    m.linear = a.gearDenominator == 0 || a.gearDenominator == a.gearNumerator;
    if (m.linear)
        m.pulsesPerUnit = (gn != 0 && er != 0) ? std::fabs(er * 1000000.0 / gn) : 0.0;
    else
        m.pulsesPerUnit = (er != 0 && gn != 0) ? std::fabs(er * gd / (2.0 * kPi * gn)) : 0.0;
    const int32_t product = static_cast<int32_t>(static_cast<int64_t>(a.maxSpeed) * periodMs);
    // Pulses per second become whole pulses per period, rounded towards zero: 12345 at 4 ms is
    // 49.38, so 49. An absent axis gets 0, so no non-zero increment passes its limit.
    m.maxInc = a.present ? static_cast<int32_t>(std::trunc(static_cast<double>(product) * 0.001)) : 0;
    return m;
}

RobotCell::RobotCell(const cell::CellConfig& cell) : cell_(cell)
{
    for (size_t n = 0; n < cell_.groups.size(); ++n)
    {
        GroupModel g;
        g.cfg = cell_.groups[n];
        g.no = static_cast<int>(n);
        g.id = g.cfg.id;
        g.tool = g.cfg.tool;
        for (size_t s = 0; s < g.cfg.axes.size(); ++s)
        {
            g.axes[s] = axisModel(g.cfg.axes[s], interpolationPeriodMs());
            if (g.axes[s].present)
                g.axisMask = static_cast<uint8_t>(g.axisMask | (1u << s));
        }
        // Feedback starts equal to the command, so the robot stands still at its home position
        // until a move is accepted.
        g.cmd = g.cfg.homePulses;
        g.fb = g.cmd;
        groups_.push_back(g);
    }
    play_ = cell_.robot.playMode;
    remote_ = cell_.robot.remoteMode;
    continuous_ = cell_.robot.continuousCycle;
    // The master job is only selected here; it need not be installed yet, since startJob() looks
    // it up.
    currentJob_ = cell_.robot.masterJob;
}

// Rounds up so that a delay is never shorter than asked: 10 ms at a 4 ms period is 3 cycles. Zero
// or negative times give 0, so callers that need a real delay raise the result to at least 1.
uint64_t RobotCell::cyclesFor(double ms) const
{
    if (ms <= 0)
        return 0;
    return static_cast<uint64_t>(std::ceil(ms / interpolationPeriodMs()));
}

// The pointer refers into groups_, which is filled only by the constructor, so it holds for the
// cell's lifetime.
GroupModel* RobotCell::groupByNo(int no)
{
    return (no >= 0 && no < groupCount()) ? &groups_[static_cast<size_t>(no)] : nullptr;
}

GroupModel* RobotCell::groupById(int id)
{
    for (auto& g : groups_)
        if (g.id == id)
            return &g;
    return nullptr;
}

// The circuits are normally closed: one open circuit is enough for an emergency stop.
bool RobotCell::estop() const
{
    return !(estopClosed_[0] && estopClosed_[1] && estopClosed_[2]);
}

// An avoidance signal counts only together with its qualifier, and nothing counts when PFL is
// disabled in the configuration.
bool RobotCell::pflActive() const
{
    return cell_.robot.pflEnabled && (pflEvent1_ || pflEvent2_ || (pflAvoid_ && pflQualifier_));
}

// Uses the live flag, which motion requests are checked against; status() reports the published
// one instead.
bool RobotCell::jobWaiting() const
{
    return run_ == Run::Running && waiting_;
}

// An empty result means the address is not one of this cell's status inputs, which differs from an
// input that reads 0.
std::optional<uint16_t> RobotCell::statusInput(uint32_t address) const
{
    switch (address)
    {
    case kInContinuousCycle:
        return continuous_;
    case kInTeach:
        return !play_;
    case kInPlay:
        return play_;
    case kInOperating:
        return operating();
    case kInHold:
        return hold();
    case kInServoOn:
        return servoOn_;
    case kInEco:
        return eco_;
    case kInRemote:
        return remote_;
    case kInEStop1:
        return estopClosed_[0];
    case kInEStop2:
        return estopClosed_[1];
    case kInEStop3:
        return estopClosed_[2];
    case kInPflEvent1:
        return pflEvent1_;
    case kInPflEvent2:
        return pflEvent2_;
    case kInPflAvoid:
        return pflAvoid_;
    case kInPflQualifier1:
        return pflQualifier_;
    case kInPflQualifier2:
        return uint16_t{0};
    default:
        return std::nullopt;
    }
}

RobotStatus RobotCell::status() const
{
    RobotStatus s;
    s.play = play_;
    s.teach = !play_;
    s.remote = remote_;
    s.continuousCycle = continuous_;
    s.servoOn = servoOn_;
    s.servoRising = servoRiseAt_.has_value();
    s.hold = hold();
    s.estop = estop();
    s.eco = eco_;
    s.pflActive = pflActive();
    s.operating = operating();
    // Published values keep an observer from seeing the job wait before the outputs it wrote on
    // the way there have been applied.
    s.jobWaiting = run_ == Run::Running && publishedWaiting_;
    s.currentJob = currentJob_;
    s.jobLine = static_cast<int>(publishedLine_);
    s.jobCycles = jobCycles_;
    return s;
}

// ---- one period ----------------------------------------------------------------------------------

void RobotCell::step(bool alarm, bool error, SignalWrites& writes)
{
    ++cycle_;
    // Power is dropped before a pending rise is examined, so an alarm or e-stop cancels the rise
    // and a new servo request is needed afterwards.
    if (alarm || estop())
    {
        servoOn_ = false;
        servoRiseAt_.reset();
        eco_ = false;
    }
    if (servoRiseAt_ && cycle_ >= *servoRiseAt_ && !alarm && !estop())
    {
        servoOn_ = true;
        servoRiseAt_.reset();
    }
    if (ecoWakeAt_ && cycle_ >= *ecoWakeAt_)
    {
        eco_ = false;
        ecoWakeAt_.reset();
        idleCycles_ = 0;
    }
    // Pausing comes before runJob(), so no further job line runs in a period that begins with one
    // of these conditions. An error pauses the job but leaves servo power on.
    if (run_ == Run::Running && (alarm || error || !servoOn_ || eco_ || hold() || !play_))
        pauseJob();
    for (auto& g : groups_)
        updateFeedback(g);
    // Needs the moved flags that updateFeedback() has just set. Eco mode entered here pauses a
    // running job only in the next period, as the check above has already passed.
    updateEco();
    runJob(writes);
}

// Closes a fraction of the remaining distance each period. With a lag of 4 and 10 pulses to go,
// the steps are 2, 2, 1, 1, 1, 1, 1, 1.
void RobotCell::updateFeedback(GroupModel& g)
{
    const int lag = std::max(1, cell_.robot.feedbackLagCycles);
    const int period = interpolationPeriodMs();
    g.moved = false;
    for (size_t s = 0; s < 8; ++s)
    {
        // Widened to 64 bits because the difference of two 32-bit positions may not fit in 32
        // bits.
        const int64_t diff = static_cast<int64_t>(g.cmd[s]) - g.fb[s];
        int64_t step = diff / lag;
        if (step == 0 && diff != 0)
            step = diff > 0 ? 1 : -1; // the last pulses: settle exactly
        g.fb[s] = static_cast<int32_t>(g.fb[s] + step);
        // Pulses per period to pulses per second: a step of 2 at 4 ms is 500.
        g.speed[s] = static_cast<int32_t>(step * 1000 / period);
        if (step != 0)
            g.moved = true;
    }
}

// Counts periods without motion and enters eco mode at the limit. servoOn_ stays true in eco mode,
// so code that needs live servos must test both flags.
void RobotCell::updateEco()
{
    if (!cell_.robot.ecoEnabled || !servoOn_ || eco_ || ecoWakeAt_)
    {
        idleCycles_ = 0;
        return;
    }
    bool moving = false;
    for (const auto& g : groups_)
        moving = moving || g.moved;
    idleCycles_ = moving ? 0 : idleCycles_ + 1;
    // Unit 1 means seconds, other values minutes. A time-out of 10 in seconds at 4 ms gives 2500
    // periods.
    const double unitMs = cell_.robot.ecoTimeUnit == 1 ? 1000.0 : 60000.0;
    const uint64_t limit = std::max<uint64_t>(1, cyclesFor(cell_.robot.ecoTimeout * unitMs));
    if (idleCycles_ >= limit)
        eco_ = true;
}

// Absent axes, axes without a scale and unknown groups report 0.
std::array<int32_t, 8> RobotCell::speedFeedbackValues(int groupNo) const
{
    std::array<int32_t, 8> out{};
    if (groupNo < 0 || groupNo >= groupCount())
        return out;
    const GroupModel& g = groups_[static_cast<size_t>(groupNo)];
    for (size_t s = 0; s < 8; ++s)
    {
        const AxisModel& a = g.axes[s];
        if (!a.present || a.pulsesPerUnit == 0)
            continue;
        const double units = g.speed[s] / a.pulsesPerUnit;
        // Metres per second become micrometres per second, radians per second 0.0001 degree per
        // second. At 100000 pulses per radian, 500 pulses per second is 0.005 rad/s, reported as
        // 2865.
        const double value = a.linear ? units * 1e6 : units * 180.0 / kPi * 10000.0;
        out[s] = static_cast<int32_t>(std::lround(value));
    }
    return out;
}

// ---- jobs ----------------------------------------------------------------------------------------

void RobotCell::pauseJob()
{
    if (run_ == Run::Running)
        run_ = Run::Paused;
    waiting_ = false;
    publishedWaiting_ = false;
}

// Runs lines until one blocks, the job stops or the budget is spent; in the last case the next
// period continues at pc_.
void RobotCell::runJob(SignalWrites& writes)
{
    waiting_ = false;
    if (run_ != Run::Running)
        return;
    auto it = jobs_.find(currentJob_);
    if (it == jobs_.end())
    {
        run_ = Run::Stopped;
        return;
    }
    const auto& code = it->second.instructions;
    std::map<uint32_t, uint16_t> written; // writes of this period, seen by later reads
    // Prefers this period's own writes, since the signal image does not hold them until the caller
    // applies them. A DOUT followed by a WAIT on the same output therefore passes at once.
    auto output = [&](int n) -> uint16_t
    {
        const uint32_t address = outputSignalAddress(n);
        auto w = written.find(address);
        return w != written.end() ? w->second : sim::getSignal(address);
    };
    // A job without a blocking line must not hold the cell: a bounded number of lines per period.
    for (int budget = 64; budget > 0; --budget)
    {
        // Both END and running off the last line arrive here. The wrap uses up budget too, so even
        // an empty job in continuous mode leaves the loop.
        if (pc_ >= code.size())
        {
            ++jobCycles_;
            pc_ = 0;
            if (!continuous_)
            {
                run_ = Run::Stopped;
                return;
            }
            continue;
        }
        const Instruction& ins = code[pc_];
        switch (ins.op)
        {
        case Instruction::Op::Nop:
            ++pc_;
            break;
        case Instruction::Op::Dout:
            written[outputSignalAddress(ins.signal)] = ins.on ? 1 : 0;
            writes.emplace_back(outputSignalAddress(ins.signal), ins.on ? 1 : 0);
            ++pc_;
            break;
        case Instruction::Op::Timer:
            // The deadline is set on first arrival only; later periods merely compare. A 10 ms
            // timer reached in cycle 100 at 4 ms passes in cycle 103. Cycles also count during a
            // pause, so a resumed timer may already have expired.
            if (!inTimer_)
            {
                inTimer_ = true;
                timerUntil_ = cycle_ + cyclesFor(ins.seconds * 1000.0);
            }
            if (cycle_ < timerUntil_)
                return;
            inTimer_ = false;
            ++pc_;
            break;
        case Instruction::Op::WaitOutput:
            // pc_ stays on this line, so the condition is tested again each period, and waiting_
            // is what lets incrementMove() accept moves.
            if ((output(ins.signal) != 0) != ins.on)
            {
                waiting_ = true;
                return;
            }
            ++pc_;
            break;
        case Instruction::Op::End:
            pc_ = code.size();
            break;
        case Instruction::Op::Unknown:
            // Only the lines the driver generates are executable here; anything else stops the job.
            run_ = Run::Stopped;
            return;
        }
    }
}

std::string RobotCell::installJob(const std::string& text, bool replace)
{
    Job j;
    std::string error;
    if (!parseJobFile(text, j, error))
        return error;
    if (!replace && jobs_.count(j.name))
        return "job " + j.name + " already exists";
    // A paused job counts as in use as well: its pc_ would otherwise point into different
    // instructions on resume.
    if (j.name == currentJob_ && run_ != Run::Stopped)
        return "job " + j.name + " is in use";
    jobs_[j.name] = std::move(j);
    return "";
}

// The pointer stays valid until the job is deleted; replacing the job changes the object it points
// to.
const Job* RobotCell::job(const std::string& name) const
{
    auto it = jobs_.find(name);
    return it == jobs_.end() ? nullptr : &it->second;
}

std::vector<std::string> RobotCell::jobNames() const
{
    std::vector<std::string> names;
    for (const auto& [name, job] : jobs_)
        names.push_back(name);
    return names;
}

// The order of the checks decides which error a caller sees when several apply. An empty name
// means the selected job.
uint16_t RobotCell::startJob(int taskNo, const std::string& name, bool alarm, bool error)
{
    if (taskNo != 0)
        return QV_ERR_OVER_DATA_RANGE;
    if (alarm || error)
        return QV_ERR_ERROR_ALARM;
    if (estop() || !servoOn_ || eco_)
        return QV_ERR_SERVO_OFF;
    if (holdExternal_)
        return QV_ERR_HOLD_EXTERNAL;
    if (holdCommand_)
        return QV_ERR_HOLD_COMMAND;
    if (!play_ || !remote_)
        return QV_ERR_WRONG_MODE;
    if (run_ == Run::Running)
        return QV_ERR_IN_OPERATION;
    const std::string target = name.empty() ? currentJob_ : name;
    if (target.empty() || !jobs_.count(target))
        return QV_ERR_JOB_NOT_FOUND;
    // The selected job resumes where it was held; another job starts from its first line.
    if (target != currentJob_ || run_ == Run::Stopped)
    {
        pc_ = 0;
        inTimer_ = false;
        if (target != currentJob_)
            jobCycles_ = 0;
    }
    currentJob_ = target;
    run_ = Run::Running;
    idleCycles_ = 0;
    return 0;
}

// A paused job may be deleted. Its name stays selected, so starting it reports a missing job until
// it is installed again.
uint16_t RobotCell::deleteJob(const std::string& name)
{
    if (!jobs_.count(name))
        return QV_ERR_JOB_NOT_FOUND;
    if (name == currentJob_ && run_ == Run::Running)
        return QV_ERR_IN_OPERATION;
    jobs_.erase(name);
    if (name == currentJob_)
    {
        run_ = Run::Stopped;
        pc_ = 0;
    }
    return 0;
}

// ---- servo, hold, modes --------------------------------------------------------------------------

uint16_t RobotCell::setServoPower(bool on, bool alarm, bool error)
{
    const uint64_t rise = std::max<uint64_t>(1, cyclesFor(cell_.robot.servoRiseMs));
    if (!on)
    {
        servoOn_ = false;
        servoRiseAt_.reset();
        eco_ = false;
        ecoWakeAt_.reset();
        pauseJob();
        return 0;
    }
    if (alarm || error || estop())
        return QV_ERR_ERROR_ALARM;
    // In eco mode servoOn_ is already set, so the request schedules a wake-up instead. Repeated
    // requests do not postpone it.
    if (eco_)
    {
        if (!ecoWakeAt_)
            ecoWakeAt_ = cycle_ + rise;
        return 0;
    }
    if (!servoOn_ && !servoRiseAt_)
        servoRiseAt_ = cycle_ + rise;
    return 0;
}

// Skips the rise time, but cannot power the servos while an e-stop circuit is open.
void RobotCell::forceServo(bool on)
{
    servoRiseAt_.reset();
    servoOn_ = on && !estop();
    eco_ = false;
    ecoWakeAt_.reset();
    if (!servoOn_)
        pauseJob();
}

// The two hold sources are independent, and both must be released. Releasing them does not resume
// the job; that takes startJob().
void RobotCell::setHold(bool on, bool external)
{
    (external ? holdExternal_ : holdCommand_) = on;
    if (on)
        pauseJob();
}

// Circuits are numbered 1 to 3 and other numbers are ignored. Opening one cuts power immediately;
// closing it does not bring power back.
void RobotCell::setEStopCircuit(int circuit, bool closed)
{
    if (circuit < 1 || circuit > 3)
        return;
    estopClosed_[static_cast<size_t>(circuit - 1)] = closed;
    if (!closed)
    {
        servoOn_ = false;
        servoRiseAt_.reset();
        eco_ = false;
        pauseJob();
    }
}

void RobotCell::setPlayMode(bool play)
{
    play_ = play;
    if (!play)
        pauseJob();
}

// Events latch until Clear, which does not resume a paused job. With PFL disabled the flags still
// show in statusInput(), but nothing is paused.
void RobotCell::triggerPfl(PflEvent event)
{
    switch (event)
    {
    case PflEvent::Collision:
        pflEvent1_ = true;
        break;
    case PflEvent::SecondCollision:
        pflEvent2_ = true;
        break;
    case PflEvent::Avoidance:
        pflAvoid_ = pflQualifier_ = true;
        break;
    case PflEvent::Clear:
        pflEvent1_ = pflEvent2_ = pflAvoid_ = pflQualifier_ = false;
        return;
    }
    if (pflActive())
        pauseJob();
}

void RobotCell::enterEco()
{
    if (servoOn_)
        eco_ = true;
}

// ---- motion --------------------------------------------------------------------------------------

int RobotCell::incrementMove(const QV_INC_MOVE_SEND_DATA& req, bool alarm, bool error)
{
    // One bit per group: two groups give mask 3, so a request with bit 2 set is malformed.
    const int32_t allGroups = static_cast<int32_t>((1u << groups_.size()) - 1);
    if (req.ctrl_grp == 0 || (req.ctrl_grp & ~allGroups) != 0)
        return QV_INC_MOVE_BAD_REQUEST;
    for (const auto& g : groups_)
    {
        if (!(req.ctrl_grp & (1 << g.no)))
            continue;
        const QV_INC_MOVE_GROUP_DATA& b = req.grp[g.no];
        if (b.posType != QV_INC_MOVE_POS_TYPE_PULSE || (b.axisConfig & ~g.axisMask) != 0)
            return QV_INC_MOVE_BAD_REQUEST;
        for (size_t s = 0; s < 8; ++s)
            if (b.inc[s] != 0 && !(g.axisMask & (1u << s)))
                return QV_INC_MOVE_BAD_REQUEST;
    }
    // Placed after the format checks, so malformed requests do not use up the requested refusals.
    if (refuseMoves_ > 0)
    {
        --refuseMoves_;
        return refuseCode_;
    }
    if (eco_)
    {
        // A move request wakes the servos; until they are back, the request is refused.
        if (!ecoWakeAt_)
            ecoWakeAt_ = cycle_ + std::max<uint64_t>(1, cyclesFor(cell_.robot.servoRiseMs));
        return QV_INC_MOVE_ECO_MODE;
    }
    // Tested before the general readiness check, which would otherwise hide the cause, because a
    // PFL event also pauses the job.
    if (pflActive())
        return QV_INC_MOVE_PFL_ACTIVE;
    if (alarm || error || estop() || !servoOn_ || hold() || !jobWaiting())
        return QV_INC_MOVE_UNREADY;
    for (const auto& g : groups_)
    {
        if (!(req.ctrl_grp & (1 << g.no)))
            continue;
        for (size_t s = 0; s < 8; ++s)
            if (std::abs(static_cast<int64_t>(req.grp[g.no].inc[s])) > g.axes[s].maxInc)
                return QV_INC_MOVE_OVER_LIMIT;
    }
    ++acceptedMoves_;
    idleCycles_ = 0;
    // A dropped move is counted and reported as accepted, yet the command does not change.
    if (dropMoves_ > 0)
    {
        --dropMoves_;
        return QV_INC_MOVE_OK;
    }
    for (auto& g : groups_)
    {
        if (!(req.ctrl_grp & (1 << g.no)))
            continue;
        for (size_t s = 0; s < 8; ++s)
        {
            // A clamp of 0 means none. With a clamp of 50, an increment of 80 moves the command by
            // 50 and still returns OK.
            const int32_t inc =
                clampMoves_ > 0 ? clampTo(req.grp[g.no].inc[s], clampMoves_) : req.grp[g.no].inc[s];
            g.cmd[s] += inc;
        }
    }
    return QV_INC_MOVE_OK;
}

// ---- tools, calibration, kinematics --------------------------------------------------------------

std::optional<cell::Pose> RobotCell::toolPose(int toolNo) const
{
    if (toolNo < 0 || toolNo > cell::kHighestToolNumber)
        return std::nullopt;
    for (const auto& t : cell_.tools)
        if (t.number == toolNo)
            return t.pose;
    return cell::Pose{}; // every tool exists on a controller; an undefined one is the flange
}

const cell::Calibration* RobotCell::calibration(int fileNo) const
{
    for (const auto& c : cell_.calibrations)
        if (c.file == fileNo)
            return &c;
    return nullptr;
}

std::vector<double> RobotCell::kinematicOrder(const GroupModel& g, const double angle[8]) const
{
    std::vector<size_t> slots;
    int count = 0;
    for (size_t s = 0; s < 8; ++s)
        count += g.axes[s].present ? 1 : 0;
    // On a seven-axis arm, slot 6 holds the joint that comes third in the chain, so slots 0 to 6
    // are read as 0, 1, 6, 2, 3, 4, 5. Other arms use their present slots in ascending order.
    if (count == 7)
    {
        slots = {0, 1, 6, 2, 3, 4, 5};
    }
    else
    {
        for (size_t s = 0; s < 8; ++s)
            if (g.axes[s].present)
                slots.push_back(s);
    }
    std::vector<double> q;
    for (size_t s : slots)
        q.push_back(angle[s]);
    return q;
}

// ---- the process's cell --------------------------------------------------------------------------

std::mutex& cellMutex()
{
    // The clock, the tasks and ordinary threads (tests, tools) all take it.
    static std::mutex& m = *[]
    {
        // Never deleted, so threads still running at process exit can lock it. Priority
        // inheritance is set up before the first caller receives the mutex.
        auto* created = new std::mutex;
        sim::detail::inheritPriority(*created);
        return created;
    }();
    return m;
}

std::condition_variable& cycleCondition()
{
    static std::condition_variable cv;
    return cv;
}

} // namespace sim::robot
