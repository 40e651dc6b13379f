// Joint states and the transforms of each robot: world -> base -> flange -> tool0 / tcp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PositionMonitor.h"
#include "RosQuelvoConversionUtils.h"
#include "state_fixture.hpp"

#include <geometry_msgs/msg/transform_stamped.h>
#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>

// What goes out on the transform topic: each published message's child frames and rotations.
struct PublishedTransform
{
    std::string child;
    double x, y, z, w;
};
// Guards g_publishedTf, which the publish wrapper appends to and takePublishedTf empties, so a
// publish from a driver task and a read from the test thread cannot touch the vector at once.
static std::mutex g_publishedLock;
static std::vector<std::vector<PublishedTransform>> g_publishedTf;

// These two names follow the linker's --wrap convention: with that option set for rcl_publish,
// calls to it land in the __wrap_ function and __real_ reaches the library. Both need C linkage,
// because the linker matches the plain symbol names.
extern "C" rcl_ret_t __real_rcl_publish(const rcl_publisher_t* publisher, const void* ros_message,
                                        rmw_publisher_allocation_t* allocation);
extern "C" rcl_ret_t __wrap_rcl_publish(const rcl_publisher_t* publisher, const void* ros_message,
                                        rmw_publisher_allocation_t* allocation)
{
    // The transform publisher is recognised by its address; messages of other publishers are
    // passed on without being recorded.
    if (publisher == &g_publishers_PositionMonitor.transform)
    {
        const tf2_msgs__msg__TFMessage* msg = (const tf2_msgs__msg__TFMessage*)ros_message;
        std::vector<PublishedTransform> entries;
        for (size_t i = 0; i < msg->transforms.size; i++)
        {
            const geometry_msgs__msg__TransformStamped& t = msg->transforms.data[i];
            // A null frame name is stored as an empty string, since building a std::string from a
            // null pointer is undefined. The values are copied, so a record stays valid after the
            // message is rewritten or destroyed.
            entries.push_back({t.child_frame_id.data ? t.child_frame_id.data : "", t.transform.rotation.x,
                               t.transform.rotation.y, t.transform.rotation.z, t.transform.rotation.w});
        }
        std::lock_guard<std::mutex> guard(g_publishedLock);
        g_publishedTf.push_back(entries);
    }
    // The real publish still happens and its return code goes back unchanged, so the caller
    // behaves as it would without the wrapper. The record is made first and therefore exists even
    // if this call fails.
    return __real_rcl_publish(publisher, ros_message, allocation);
}

namespace
{
// Swapping with an empty vector returns what was recorded and clears the list in one locked step.
// A call before an update discards older messages, and a call after it then returns just what was
// sent in between.
std::vector<std::vector<PublishedTransform>> takePublishedTf()
{
    std::lock_guard<std::mutex> guard(g_publishedLock);
    std::vector<std::vector<PublishedTransform>> out;
    out.swap(g_publishedTf);
    return out;
}

struct Quat
{
    // Scalar last, as in the ROS message, so {0, 0, 0, 1} is no rotation and {0, 0, 1, 0} is a
    // half turn about z.
    double x, y, z, w;
};
struct Vec
{
    double x, y, z;
};

// Hamilton product. The order matters: with rotate() below, mul(a, b) turns a vector by b first
// and then by a, so a chain is written from the outer frame to the inner one.
Quat mul(const Quat& a, const Quat& b)
{
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// Computes q * v * conjugate(q) with v as a quaternion of zero scalar part. The conjugate equals
// the inverse for a unit quaternion only; another length would also scale the result. For example,
// q = {0, 0, 1, 0} takes {1, 0, 0} to {-1, 0, 0}.
Vec rotate(const Quat& q, const Vec& v)
{
    Quat p{v.x, v.y, v.z, 0};
    Quat c{-q.x, -q.y, -q.z, q.w};
    Quat r = mul(mul(q, p), c);
    return {r.x, r.y, r.z};
}

Quat rotationOf(const geometry_msgs__msg__Transform& t)
{
    return {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w};
}

// The same rotation, whatever the quaternion's sign.
void expectSameRotation(const Quat& a, const Quat& b, double tolerance = 1e-6)
{
    // For unit quaternions the dot product is the cosine of half the angle between the two
    // rotations, and q and -q give 1 and -1 for the same one. The default tolerance of 1e-6 thus
    // accepts about 0.0028 rad of difference. A zero quaternion gives 0 and fails.
    double dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    EXPECT_NEAR(std::fabs(dot), 1.0, tolerance);
}

// Calls the transform calculation directly on a message owned by the fixture. Each robot has four
// consecutive entries: world to base, base to flange, flange to tool0, flange to tcp. The second
// robot therefore starts at entry 4.
class Transforms : public state_test::CellTest
{
protected:
    void createTfMessage(int robots)
    {
        tf_ = tf2_msgs__msg__TFMessage__create();
        ASSERT_NE(tf_, nullptr);
        ASSERT_TRUE(geometry_msgs__msg__TransformStamped__Sequence__init(&tf_->transforms, 4 * robots));
        g_messages_PositionMonitor.transform = tf_;
    }
    void TearDown() override
    {
        // The driver's global pointer is cleared before the message is destroyed, so it does not
        // point at freed memory while the cell is taken down.
        g_messages_PositionMonitor.transform = nullptr;
        tf2_msgs__msg__TFMessage__destroy(tf_);
        state_test::CellTest::TearDown();
    }
    const geometry_msgs__msg__TransformStamped& entry(int i) const { return tf_->transforms.data[i]; }

    tf2_msgs__msg__TFMessage* tf_ = nullptr;
};

const INT32 ZEROS[8] = {0, 0, 0, 0, 0, 0, 0, 0};
// Six non-zero pulse counts of mixed sign, so that no joint of the arm rests at its zero and drops
// out of the comparison.
const INT32 POSE[8] = {20000, -15000, 30000, 10000, -25000, 40000, 0, 0};

TEST_F(Transforms, ChainIdentitiesAndForwardKinematics)
{
    startCell(sim::cell::defaultCell());
    ASSERT_NO_FATAL_FAILURE(createGroups());
    createTfMessage(1);
    CtrlGroup* robot = g_Ros_Controller.ctrlGroups[0];
    // The checks further down that tcp and tool0 coincide hold only for a tool without an offset,
    // so the selected tool is confirmed first.
    ASSERT_EQ(robot->tool.load(), 0);

    // Nanoseconds: 1500000007 splits into 1 s and 500000007 ns. The trailing 7 would be lost if
    // the stamp were rounded to microseconds on the way.
    const int64_t t = 1500000007LL;
    Ros_PositionMonitor_CalculateTransforms(0, POSE, ZEROS, t);

    for (int i = 0; i < 4; i++)
    {
        EXPECT_EQ(entry(i).header.stamp.sec, 1);
        EXPECT_EQ(entry(i).header.stamp.nanosec, 500000007u);
    }
    // No calibration and no base track: the robot base is the world origin.
    const geometry_msgs__msg__Transform& worldToBase = entry(0).transform;
    EXPECT_EQ(worldToBase.translation.x, 0.0);
    EXPECT_EQ(worldToBase.translation.y, 0.0);
    EXPECT_EQ(worldToBase.translation.z, 0.0);
    expectSameRotation(rotationOf(worldToBase), {0, 0, 0, 1});

    // Flange to tool0 is the fixed half turn about (x + z): x along the flange's normal.
    const geometry_msgs__msg__Transform& flangeToTool0 = entry(2).transform;
    EXPECT_NEAR(flangeToTool0.translation.x, 0.0, 1e-9);
    expectSameRotation(rotationOf(flangeToTool0), {std::sqrt(0.5), 0, std::sqrt(0.5), 0});

    // Tool 0 has no offset: the tool centre point is tool0.
    const geometry_msgs__msg__Transform& flangeToTcp = entry(3).transform;
    EXPECT_NEAR(flangeToTcp.translation.x, 0.0, 1e-9);
    EXPECT_NEAR(flangeToTcp.translation.z, 0.0, 1e-9);
    expectSameRotation(rotationOf(flangeToTcp), rotationOf(flangeToTool0));

    // base -> flange -> tcp equals the controller's forward kinematics of the tool centre point.
    double angles[8] = {};
    QV_COORD fk{};
    INT32 fig = 0;
    // The reference value: pulses to joint angles, angles to a Cartesian pose, then the same
    // message type as the published transforms, so that both sides are compared in the same units.
    ASSERT_EQ(qvConvPulseToAngle(0, POSE, angles), 0);
    ASSERT_EQ(qvConvAxesToCartPos(0, angles, 0, &fig, &fk), 0);
    geometry_msgs__msg__Transform fkTransform{};
    Ros_QvCoord_To_GeomMsgsTransform(&fk, &fkTransform);

    const geometry_msgs__msg__Transform& baseToFlange = entry(1).transform;
    Quat q1 = rotationOf(baseToFlange);
    // The tcp offset is expressed in the flange frame, so it has to be turned by the
    // base-to-flange rotation before it can be added to the base-to-flange translation.
    Vec tcp = rotate(q1, {flangeToTcp.translation.x, flangeToTcp.translation.y, flangeToTcp.translation.z});
    EXPECT_NEAR(baseToFlange.translation.x + tcp.x, fkTransform.translation.x, 1e-5);
    EXPECT_NEAR(baseToFlange.translation.y + tcp.y, fkTransform.translation.y, 1e-5);
    EXPECT_NEAR(baseToFlange.translation.z + tcp.z, fkTransform.translation.z, 1e-5);
    // The rotations chain in the same order as the frames: base to flange on the left, flange to
    // tcp on the right.
    expectSameRotation(mul(q1, rotationOf(flangeToTcp)), rotationOf(fkTransform), 1e-5);
}

TEST_F(Transforms, ToolOffsetMovesTheTcpNotTool0)
{
    startCell(sim::cell::defaultCell());
    ASSERT_NO_FATAL_FAILURE(createGroups());
    createTfMessage(1);
    CtrlGroup* robot = g_Ros_Controller.ctrlGroups[0];
    robot->tool = 1; // the gripper, 150 mm along the flange's z axis

    Ros_PositionMonitor_CalculateTransforms(0, POSE, ZEROS, 1);
    const geometry_msgs__msg__Transform& flangeToTool0 = entry(2).transform;
    const geometry_msgs__msg__Transform& flangeToTcp = entry(3).transform;
    // The published flange frame has its x axis along the flange normal: the tool sits 0.15 m along x.
    EXPECT_NEAR(flangeToTcp.translation.x, 0.15, 1e-9);
    EXPECT_NEAR(flangeToTcp.translation.y, 0.0, 1e-9);
    EXPECT_NEAR(flangeToTcp.translation.z, 0.0, 1e-9);
    // tool0 is the controller's flange frame, where the same point lies 0.15 m along z.
    Quat inverse{-flangeToTool0.rotation.x, -flangeToTool0.rotation.y, -flangeToTool0.rotation.z,
                 flangeToTool0.rotation.w};
    // The conjugate undoes the flange-to-tool0 turn and so expresses the offset in tool0. That
    // half turn about (x + z) swaps x and z and negates y, which takes (0.15, 0, 0) to (0, 0,
    // 0.15).
    Vec inTool0 =
        rotate(inverse, {flangeToTcp.translation.x, flangeToTcp.translation.y, flangeToTcp.translation.z});
    EXPECT_NEAR(inTool0.x, 0.0, 1e-9);
    EXPECT_NEAR(inTool0.y, 0.0, 1e-9);
    EXPECT_NEAR(inTool0.z, 0.15, 1e-9);
    // The tool carries no rotation: tcp and tool0 are turned alike.
    expectSameRotation(rotationOf(flangeToTcp), rotationOf(flangeToTool0));
}

TEST_F(Transforms, BaseTrackAndCalibrationPlaceTheBase)
{
    startCell(sim::cell::readCellFile(
        (std::filesystem::path(__FILE__).parent_path() / "../../cells/multi_group.yaml").string()));
    ASSERT_NO_FATAL_FAILURE(createGroups());
    createTfMessage(2);
    // The calibration has to be loaded before the transforms are calculated, as the expected place
    // of R2 further down comes from it.
    ASSERT_TRUE(Ros_Controller_LoadGroupCalibrationData(&g_Ros_Controller));

    // R1 rides B1 (a linear X track, robot origin 300 mm above it); 102400 pulses are 0.5 m.
    INT32 track[8] = {102400, 0, 0, 0, 0, 0, 0, 0};
    // The arm's own pulses stay zero: the world-to-base entry checked here depends on the track,
    // whose pulses are the third argument.
    Ros_PositionMonitor_CalculateTransforms(0, ZEROS, track, 5);
    EXPECT_NEAR(entry(0).transform.translation.x, 0.5, 1e-6);
    EXPECT_NEAR(entry(0).transform.translation.y, 0.0, 1e-9);
    EXPECT_NEAR(entry(0).transform.translation.z, 0.3, 1e-9);

    // R2 stands 2 m along x, turned half about z, by its calibration file.
    Ros_PositionMonitor_CalculateTransforms(1, ZEROS, ZEROS, 5);
    EXPECT_NEAR(entry(4).transform.translation.x, 2.0, 1e-9);
    expectSameRotation(rotationOf(entry(4).transform), {0, 0, 1, 0});
    EXPECT_EQ(entry(4).header.stamp.nanosec, 5u);

    // The station has no transforms.
    Ros_PositionMonitor_CalculateTransforms(3, ZEROS, ZEROS, 6);
    // The calls before used stamp 5 and this one used 6, so a 6 in any of the eight entries of the
    // two robots would show that the station had written there.
    for (int i = 0; i < 8; i++)
        EXPECT_NE(entry(i).header.stamp.nanosec, 6u) << i;
}

TEST_F(Transforms, FailedKinematicsKeepThePreviousTransforms)
{
    startCell(sim::cell::defaultCell());
    ASSERT_NO_FATAL_FAILURE(createGroups());
    createTfMessage(1);
    Ros_PositionMonitor_CalculateTransforms(0, POSE, ZEROS, 10);
    double before = entry(1).transform.translation.x;
    // Makes the next forward kinematics call fail, after one good calculation has filled the
    // entries with stamp 10.
    sim::failCall("qvConvAxesToCartPos", 1);
    Ros_PositionMonitor_CalculateTransforms(0, ZEROS, ZEROS, 20);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(entry(i).header.stamp.nanosec, 10u) << i;
    // Compared exactly, because the old value must be left as it is. The failed call was given
    // another pose and stamp 20, so an update of just some entries would show in this value or in
    // a stamp.
    EXPECT_EQ(entry(1).transform.translation.x, before);
}

TEST_F(Transforms, RobotAfterAStationWritesItsOwnEntries)
{
    sim::cell::CellConfig cell = sim::cell::defaultCell();
    sim::cell::Group station;
    station.name = "S1";
    station.kind = sim::cell::GroupKind::Station;
    station.id = 16;
    station.axes.push_back(state_test::rotaryAxis());
    // With the station in front, the robot is group 1 but still the first robot. Its entries must
    // be 0 to 3; an offset taken from the group number would give 4 to 7, past the end of the
    // four-entry message.
    cell.groups.insert(cell.groups.begin(), station);
    startCell(cell);
    ASSERT_NO_FATAL_FAILURE(createGroups());
    ASSERT_TRUE(Ros_CtrlGroup_IsStation(g_Ros_Controller.ctrlGroups[0]));
    createTfMessage(1); // one robot: four entries only

    Ros_PositionMonitor_CalculateTransforms(1, POSE, ZEROS, 30);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(entry(i).header.stamp.nanosec, 30u) << i;
}

// Has the ten-argument shape qvCreateTask expects of a task entry. The arguments are ignored and
// group 0 is fixed, as the test using it alters that group.
void RunCalculateTransforms(QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                            QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    Ros_PositionMonitor_CalculateTransforms(0, ZEROS, ZEROS, 1);
}

TEST_F(Transforms, UnmappedTrackMotionTypeStopsTheDriver)
{
    startCell(sim::cell::readCellFile(
        (std::filesystem::path(__FILE__).parent_path() / "../../cells/multi_group.yaml").string()));
    ASSERT_NO_FATAL_FAILURE(createGroups());
    createTfMessage(2);
    // Set after createGroups, which builds the group this changes, and before the task starts, so
    // that the task meets the invalid type on its first calculation.
    g_Ros_Controller.ctrlGroups[0]->baseTrackInfo.motionType[0] = MOTION_TYPE_NOT_USED;

    // The fatal check halts its task for good, so it runs in a task of its own.
    int tid = qvCreateTask(3, 0, RunCalculateTransforms, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_NE(tid, -1);
    bool raised = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls the alarm history rather than sleeping for a fixed time: the test goes on soon after
    // the alarm appears, and a missing alarm ends the wait after 5 s.
    while (!raised && std::chrono::steady_clock::now() < deadline)
    {
        for (const sim::AlarmRecord& a : sim::alarmHistory())
            if (a.number == 8011 && a.subcode == 63)
            {
                raised = true;
                EXPECT_EQ(a.text, "Inv. motion type: -1 (axis: 0)");
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(raised);
    // The halted task does not return by itself, so it is deleted here. Waiting for its end keeps
    // the fixture from destroying the messages while that task still exists.
    qvDeleteTask(tid);
    EXPECT_TRUE(sim::waitForTaskEnd(tid, std::chrono::seconds(10)));
}

class JointStates : public state_test::CellTest
{
protected:
    // Sizes position, velocity and effort to n joints and leaves the names empty. The caller hands
    // the message to a driver pointer, through which TearDown later destroys it.
    sensor_msgs__msg__JointState* makeMsg(size_t n)
    {
        sensor_msgs__msg__JointState* msg = sensor_msgs__msg__JointState__create();
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so
        // cannot be used in a function that returns one.
        EXPECT_TRUE(rosidl_runtime_c__double__Sequence__init(&msg->position, n));
        EXPECT_TRUE(rosidl_runtime_c__double__Sequence__init(&msg->velocity, n));
        EXPECT_TRUE(rosidl_runtime_c__double__Sequence__init(&msg->effort, n));
        return msg;
    }
    void TearDown() override
    {
        // The per-group messages are reached through the groups, so this runs before the base
        // class takes the cell down. A group that was not created, after a set-up that stopped
        // early, is skipped.
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
            if (g_Ros_Controller.ctrlGroups[g] != nullptr)
            {
                sensor_msgs__msg__JointState__destroy(g_Ros_Controller.ctrlGroups[g]->jointStateMsg);
                g_Ros_Controller.ctrlGroups[g]->jointStateMsg = nullptr;
            }
        sensor_msgs__msg__JointState__destroy(g_messages_PositionMonitor.jointStateAllGroups);
        g_messages_PositionMonitor.jointStateAllGroups = nullptr;
        state_test::CellTest::TearDown();
    }
};

// The all-groups message holds each group's joints in ROS order, group after group.
TEST_F(JointStates, AllGroupsFollowEachOtherInRosOrder)
{
    sim::cell::CellConfig cell = sim::cell::readCellFile(
        (std::filesystem::path(__FILE__).parent_path() / "../../cells/multi_group.yaml").string());
    startCell(cell);
    ASSERT_NO_FATAL_FAILURE(createGroups());
    // This test creates no transform message, so the transform part of the update is switched off.
    g_nodeConfigSettings.publish_tf = FALSE;
    g_messages_PositionMonitor.jointStateAllGroups = makeMsg(g_Ros_Controller.totalAxesCount);
    for (int g = 0; g < g_Ros_Controller.numGroup; g++)
        g_Ros_Controller.ctrlGroups[g]->jointStateMsg = makeMsg(g_Ros_Controller.ctrlGroups[g]->numAxes);

    sim::setPulses(0, {1000, 2000, 3000, 4000, 5000, 6000, 0, 0});
    sim::setPulses(3, {7000, 8000, 0, 0, 0, 0, 0, 0});
    // The pulses just set are compared with the reported positions to 1e-9, so the feedback must
    // have come to rest before the update reads it.
    ASSERT_TRUE(sim::waitFeedbackSettled(0));
    ASSERT_TRUE(sim::waitFeedbackSettled(3));
    Ros_PositionMonitor_UpdateLocation();

    sensor_msgs__msg__JointState* all = g_messages_PositionMonitor.jointStateAllGroups;
    ASSERT_EQ(all->position.size, (size_t)g_Ros_Controller.totalAxesCount);
    // Two robots of 6 axes, a track of 1 and a station of 2 make 15 joints. The station's joints
    // therefore start at index 6 + 6 + 1 = 13, which is what the checks on 13 and 14 rely on.
    ASSERT_EQ(g_Ros_Controller.totalAxesCount, 6 + 6 + 1 + 2);
    CtrlGroup* r1 = g_Ros_Controller.ctrlGroups[0];
    CtrlGroup* s1 = g_Ros_Controller.ctrlGroups[3];
    EXPECT_NEAR(all->position.data[0], 1000 / r1->pulseToRad.PtoR[0], 1e-9);
    EXPECT_NEAR(all->position.data[5], 6000 / r1->pulseToRad.PtoR[5], 1e-9);
    EXPECT_NEAR(all->position.data[13], 7000 / s1->pulseToRad.PtoR[0], 1e-9);
    EXPECT_NEAR(all->position.data[14], 8000 / s1->pulseToRad.PtoR[1], 1e-9);
    EXPECT_EQ(s1->jointStateMsg->position.size, 2u);
    EXPECT_DOUBLE_EQ(s1->jointStateMsg->position.data[1], all->position.data[14]);
    // The station's own message and the combined one must carry the same time, so that a reader
    // can match them as one sample.
    EXPECT_EQ(all->header.stamp.sec, s1->jointStateMsg->header.stamp.sec);
    EXPECT_EQ(all->header.stamp.nanosec, s1->jointStateMsg->header.stamp.nanosec);
}

TEST(Stamps, NanosecondsSplitIntoSecondsAndRemainder)
{
    builtin_interfaces__msg__Time t{};
    // The value is far above 2^53, where neighbouring doubles are 256 ns apart, so the last digits
    // survive only if the split is done in integers. The seconds part still fits a signed 32-bit
    // field.
    Ros_Nanos_To_Time_Msg(1700000000123456789LL, &t);
    EXPECT_EQ(t.sec, (int32_t)1700000000);
    EXPECT_EQ(t.nanosec, 123456789u);
}

// The two-robot cell with every message of the update in place and TF on.
class Update : public JointStates
{
protected:
    void SetUp() override { useCell(sim::cell::readCellFile(state_test::multiGroupCellFile()), TRUE); }
    // The transform message holds four entries per robot, as the driver sizes it (none without one).
    void useCell(const sim::cell::CellConfig& cell, BOOL publishTf)
    {
        // The order matters: the cell must run before its groups can be created, and the messages
        // below are sized from the groups' axis counts and kinds.
        startCell(cell);
        ASSERT_NO_FATAL_FAILURE(createGroups());
        g_nodeConfigSettings.publish_tf = publishTf;
        g_messages_PositionMonitor.jointStateAllGroups = makeMsg(g_Ros_Controller.totalAxesCount);
        int robots = 0;
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
        {
            g_Ros_Controller.ctrlGroups[g]->jointStateMsg = makeMsg(g_Ros_Controller.ctrlGroups[g]->numAxes);
            robots += Ros_CtrlGroup_IsRobot(g_Ros_Controller.ctrlGroups[g]) ? 1 : 0;
        }
        tf_ = tf2_msgs__msg__TFMessage__create();
        ASSERT_NE(tf_, nullptr);
        ASSERT_TRUE(geometry_msgs__msg__TransformStamped__Sequence__init(&tf_->transforms, 4 * robots));
        // Names each entry after its robot and its place within that robot's four, so a published
        // list shows which entries were sent. Entry 5, for example, becomes r2/1.
        for (int i = 0; i < 4 * robots; i++)
            rosidl_runtime_c__String__assign(
                &tf_->transforms.data[i].child_frame_id,
                ("r" + std::to_string(i / 4 + 1) + "/" + std::to_string(i % 4)).c_str());
        g_messages_PositionMonitor.transform = tf_;
        // The record is global and outlives a test, so anything left from an earlier one is thrown
        // away here.
        takePublishedTf();
    }
    void TearDown() override
    {
        g_messages_PositionMonitor.transform = nullptr;
        tf2_msgs__msg__TFMessage__destroy(tf_);
        // TearDown can run twice in one test: the station-only row calls it by hand and the
        // framework calls it again at the end. Without the reset, a set-up that failed in between
        // would leave a freed pointer to be destroyed a second time.
        tf_ = nullptr;
        JointStates::TearDown();
    }
    tf2_msgs__msg__TFMessage* tf_ = nullptr;
};

// Robots whose kinematics fail in an update are left out of what it publishes, so no zero quaternion
// and no transform of an earlier update goes out as this update's. With TF off nothing goes out, not
// even the empty message of a cell without a robot.
TEST_F(Update, TransformsNotComputedInThisUpdateAreNotPublished)
{
    sim::cell::Group station;
    station.name = "S1";
    station.kind = sim::cell::GroupKind::Station;
    station.id = 16;
    station.axes.push_back(state_test::rotaryAxis());
    sim::cell::CellConfig stationOnly = sim::cell::defaultCell();
    stationOnly.groups = {station};
    // The rows run in order on the same cell until the station-only one. That order counts: when
    // both robots fail in the second row, robot 2 still holds the transforms of the first row's
    // update, and these must not be sent again.
    const struct
    {
        const char* name;
        int failures;                       // of the forward kinematics, robot 1 first
        std::vector<std::string> published; // child frames, one list per published message
        bool stationOnly = false;           // from this row on: a cell without a robot, TF off
    } rows[] = {
        {"robot 1 fails in the first update", 1, {"r2/0", "r2/1", "r2/2", "r2/3"}},
        {"both fail", 2, {}},
        {"none fails", 0, {"r1/0", "r1/1", "r1/2", "r1/3", "r2/0", "r2/1", "r2/2", "r2/3"}},
        {"a station-only cell with TF off", 0, {}, true},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.name);
        if (r.stationOnly)
        {
            // The two-robot cell is still up from SetUp, so it is taken down before useCell starts
            // another one and replaces the message pointers.
            TearDown();
            ASSERT_NO_FATAL_FAILURE(useCell(stationOnly, FALSE));
        }
        takePublishedTf();
        if (r.failures > 0)
            sim::failCall("qvConvAxesToCartPos", r.failures);
        Ros_PositionMonitor_UpdateLocation();
        // Removes a failure the update did not use up, so that it cannot hit a call in the next
        // row.
        sim::clearCallFailures();
        std::vector<std::vector<PublishedTransform>> sent = takePublishedTf();
        if (r.published.empty())
        {
            // No message at all is expected, not one with an empty list, so the record itself must
            // be empty.
            EXPECT_TRUE(sent.empty()) << "a message without a computed transform was sent";
            continue;
        }
        // Both robots share one message per update, whether one or two of them were computed.
        ASSERT_EQ(sent.size(), 1u);
        std::vector<std::string> children;
        for (const PublishedTransform& t : sent[0])
        {
            children.push_back(t.child);
            // The squared length of a unit quaternion is 1. An entry left at zero would give 0 and
            // fail here, even though its frame name is right.
            EXPECT_NEAR(t.x * t.x + t.y * t.y + t.z * t.z + t.w * t.w, 1.0, 1e-9) << t.child;
        }
        EXPECT_EQ(children, r.published);
    }
}

void RunUpdateLocation(QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                       QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    Ros_PositionMonitor_UpdateLocation();
}

// The invalid-motion-type check halts the start-up task for good: the action server's next read of
// the messages must not wait for a lock that halted task still holds.
TEST_F(Update, AHaltInTheUpdateLeavesTheMessagesToTheirReaders)
{
    // The same invalid type as in the direct test above, but reached here through the whole
    // update, which works on the messages the reader below locks.
    g_Ros_Controller.ctrlGroups[0]->baseTrackInfo.motionType[0] = MOTION_TYPE_NOT_USED;
    int tid = qvCreateTask(3, 0, RunUpdateLocation, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_NE(tid, -1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!state_test::hadAlarm(8011, 63) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The alarm shows that the task has reached the fatal check. Trying the lock earlier could
    // succeed just because the update had not got that far.
    ASSERT_TRUE(state_test::hadAlarm(8011, 63));

    // Shared ownership, because the reader may be detached and still be blocked when this test
    // returns. A flag on the test's stack would then be gone when the reader writes it.
    std::shared_ptr<std::atomic<bool>> read = std::make_shared<std::atomic<bool>>(false);
    // The lock is taken in a thread of its own: if it were never released, this thread would block
    // while the test itself could still time out and report it.
    std::thread reader(
        [read]
        {
            Ros_PositionMonitor_LockMessages();
            Ros_PositionMonitor_UnlockMessages();
            *read = true;
        });
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!*read && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(read->load()) << "the messages stayed locked by the halted task";
    // A std::thread must be joined or detached before it is destroyed, or the program terminates.
    // Joining is possible only once the flag is set; a reader still blocked would hang the test,
    // so it is detached.
    if (*read)
        reader.join();
    else
        reader.detach();
    // Deleted only after the reader has been checked, so that the lock is tried while the halted
    // task still exists.
    qvDeleteTask(tid);
    EXPECT_TRUE(sim::waitForTaskEnd(tid, std::chrono::seconds(10)));
}
} // namespace
