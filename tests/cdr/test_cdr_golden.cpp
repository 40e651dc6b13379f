// Round trips of the wire types peers see, against bytes from the independent encoder golden.py.
#include "golden_vectors.h"
#include "support/prepared.hpp"

#include <action_msgs/msg/detail/goal_info__functions.h>
#include <action_msgs/msg/detail/goal_status__functions.h>
#include <action_msgs/msg/goal_status_array.h>
#include <action_msgs/srv/cancel_goal.h>
#include <control_msgs/action/follow_joint_trajectory.h>
#include <control_msgs/msg/detail/joint_component_tolerance__functions.h>
#include <control_msgs/msg/detail/joint_tolerance__functions.h>
#include <geometry_msgs/msg/detail/transform_stamped__functions.h>
#include <industrial_msgs/msg/robot_status.h>
#include <sensor_msgs/msg/joint_state.h>
#include <tf2_msgs/msg/tf_message.h>
#include <trajectory_msgs/msg/detail/joint_trajectory_point__functions.h>
#include <velarix2_interfaces/srv/queue_traj_point.h>

#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>

namespace
{

using cdr_test::Message;

// A failed ASSERT_TRUE only returns from the function it stands in, which is why the helpers and
// fillers return void. The caller carries on after such a failure, with the test already marked as
// failed.
void set(rosidl_runtime_c__String& s, const char* text)
{
    ASSERT_TRUE(rosidl_runtime_c__String__assign(&s, text));
}

// Meant for a sequence that holds no storage yet: init allocates room for exactly this many
// strings and overwrites the old pointer without freeing it. The size set here becomes the element
// count in the encoded bytes.
void set(rosidl_runtime_c__String__Sequence& seq, std::initializer_list<const char*> texts)
{
    ASSERT_TRUE(rosidl_runtime_c__String__Sequence__init(&seq, texts.size()));
    size_t i = 0;
    for (const char* t : texts)
    {
        set(seq.data[i++], t);
    }
}

void set(rosidl_runtime_c__double__Sequence& seq, std::initializer_list<double> values)
{
    ASSERT_TRUE(rosidl_runtime_c__double__Sequence__init(&seq, values.size()));
    size_t i = 0;
    for (double v : values)
    {
        seq.data[i++] = v;
    }
}

// Gives sixteen consecutive values, so a swapped or shifted byte shows. A start of 0xF0 ends at
// 0xFF, the highest start that does not wrap to zero.
void set_uuid(unique_identifier_msgs__msg__UUID& id, uint8_t first)
{
    for (int i = 0; i < 16; ++i)
    {
        id.uuid[i] = static_cast<uint8_t>(first + i);
    }
}

void set_time(builtin_interfaces__msg__Time& t, int32_t sec, uint32_t nanosec)
{
    t.sec = sec;
    t.nanosec = nanosec;
}

void set_header(std_msgs__msg__Header& h, int32_t sec, uint32_t nanosec, const char* frame)
{
    set_time(h.stamp, sec, nanosec);
    set(h.frame_id, frame);
}

// Effort is not set. Counted from the start of the body, the position count ends at byte 64 and
// its doubles follow at once, while the velocity count ends at 92 and needs four bytes of padding
// to reach 96. Both alignment cases are thus covered.
void fill_joint_state(void* m)
{
    auto& js = *static_cast<sensor_msgs__msg__JointState*>(m);
    set_header(js.header, 1700000000, 123456789, "base");
    set(js.name, {"joint_1", "joint_2", "joint_3"});
    set(js.position, {0.1, -0.2, 0.3});
    set(js.velocity, {1.5, 0.0, -1.5});
}

void fill_tf_message(void* m)
{
    auto& tf = *static_cast<tf2_msgs__msg__TFMessage*>(m);
    // Init also initialises each element, so the strings inside are ready for the assignments in
    // the loop.
    ASSERT_TRUE(geometry_msgs__msg__TransformStamped__Sequence__init(&tf.transforms, 2));
    // The names differ in length by one, which changes the padding before the doubles: the first
    // child name ends at byte 36 and the doubles start at 40, the second ends at 129 and they
    // start at 136.
    const char* children[] = {"r1/base", "r1/tool0"};
    const double xs[] = {1.0, 0.25};
    for (size_t i = 0; i < 2; ++i)
    {
        auto& t = tf.transforms.data[i];
        set_header(t.header, 42, 7, "world");
        set(t.child_frame_id, children[i]);
        t.transform.translation.x = xs[i];
        t.transform.translation.y = 2.0;
        t.transform.translation.z = 3.0;
        t.transform.rotation.x = 0.0;
        t.transform.rotation.y = 0.0;
        // Equal z and w of about 0.7071 make a unit quaternion, a quarter turn about the z axis.
        t.transform.rotation.z = 0.7071067811865476;
        t.transform.rotation.w = 0.7071067811865476;
    }
}

void fill_robot_status(void* m)
{
    auto& rs = *static_cast<industrial_msgs__msg__RobotStatus*>(m);
    // An empty frame is still encoded, as length 1 followed by the terminator.
    set_header(rs.header, 5, 6, "");
    rs.mode.val = industrial_msgs__msg__RobotMode__AUTO;
    rs.e_stopped.val = industrial_msgs__msg__TriState__FALSE;
    rs.drives_powered.val = industrial_msgs__msg__TriState__TRUE;
    // UNKNOWN is -1, so this also covers a negative single-byte value.
    rs.motion_possible.val = industrial_msgs__msg__TriState__UNKNOWN;
    rs.in_motion.val = industrial_msgs__msg__TriState__OFF;
    rs.in_error.val = industrial_msgs__msg__TriState__ON;
    ASSERT_TRUE(rosidl_runtime_c__int32__Sequence__init(&rs.error_codes, 2));
    rs.error_codes.data[0] = 8001;
    // A negative code checks that the sign survives the four-byte encoding.
    rs.error_codes.data[1] = -5;
}

// The two trajectory points differ in shape on purpose of the layout: only the second has
// accelerations and a time, so the decoder cannot assume a fixed element size. Members not set
// here keep their initial values.
void fill_send_goal_request(void* m)
{
    auto& req = *static_cast<control_msgs__action__FollowJointTrajectory_SendGoal_Request*>(m);
    set_uuid(req.goal_id, 0);
    auto& goal = req.goal;
    set_header(goal.trajectory.header, 0, 0, "base");
    set(goal.trajectory.joint_names, {"j1", "j2"});
    auto& points = goal.trajectory.points;
    ASSERT_TRUE(trajectory_msgs__msg__JointTrajectoryPoint__Sequence__init(&points, 2));
    set(points.data[0].positions, {0.0, 0.5});
    set(points.data[0].velocities, {0.0, 0.0});
    set(points.data[1].positions, {1.0, -0.5});
    set(points.data[1].velocities, {0.1, -0.1});
    set(points.data[1].accelerations, {0.0, 0.0});
    points.data[1].time_from_start.sec = 1;
    // With the second above this makes 1.5 s.
    points.data[1].time_from_start.nanosec = 500000000;

    ASSERT_TRUE(control_msgs__msg__JointTolerance__Sequence__init(&goal.path_tolerance, 1));
    set(goal.path_tolerance.data[0].name, "j1");
    goal.path_tolerance.data[0].position = 0.1;
    goal.path_tolerance.data[0].velocity = 0.2;
    goal.path_tolerance.data[0].acceleration = 0.3;
    ASSERT_TRUE(
        control_msgs__msg__JointComponentTolerance__Sequence__init(&goal.component_goal_tolerance, 1));
    auto& ct = goal.component_goal_tolerance.data[0];
    set(ct.joint_name, "j2");
    // The component is narrower than the double after it, so the encoder has to align before
    // writing the position.
    ct.component = control_msgs__msg__JointComponentTolerance__TRANSLATION;
    ct.position = 0.01;
    goal.goal_time_tolerance.nanosec = 250000000;
}

// The flag takes one byte and the stamp needs four-byte alignment, so three padding bytes lie
// between them and the body is 12 bytes long.
void fill_send_goal_response(void* m)
{
    auto& res = *static_cast<control_msgs__action__FollowJointTrajectory_SendGoal_Response*>(m);
    res.accepted = true;
    set_time(res.stamp, 100, 200);
}

void fill_get_result_request(void* m)
{
    // The identifier is a fixed-size array, so it is encoded as 16 bare bytes with no count. Here
    // they run from 0xF0 to 0xFF, all with the high bit set.
    set_uuid(static_cast<control_msgs__action__FollowJointTrajectory_GetResult_Request*>(m)->goal_id, 0xF0);
}

// The one-byte status is followed by three padding bytes, then the negative error code. The text
// has 22 characters and is encoded with length 23, which counts the terminator, so the body ends
// at byte 35.
void fill_get_result_response(void* m)
{
    auto& res = *static_cast<control_msgs__action__FollowJointTrajectory_GetResult_Response*>(m);
    res.status = action_msgs__msg__GoalStatus__STATUS_ABORTED;
    res.result.error_code = control_msgs__action__FollowJointTrajectory_Result__PATH_TOLERANCE_VIOLATED;
    set(res.result.error_string, "joint j1 left its path");
}

// Only the actual point has velocities, so the three points differ in layout, and the error point
// keeps a zero time.
void fill_feedback_message(void* m)
{
    auto& msg = *static_cast<control_msgs__action__FollowJointTrajectory_FeedbackMessage*>(m);
    set_uuid(msg.goal_id, 0x10);
    auto& fb = msg.feedback;
    set_header(fb.header, 9, 10, "base");
    set(fb.joint_names, {"j1"});
    set(fb.desired.positions, {0.5});
    fb.desired.time_from_start.nanosec = 4000000;
    set(fb.actual.positions, {0.49});
    set(fb.actual.velocities, {0.2});
    fb.actual.time_from_start.nanosec = 4000000;
    set(fb.error.positions, {0.01});
}

void fill_queue_traj_point_request(void* m)
{
    auto& req = *static_cast<velarix2_interfaces__srv__QueueTrajPoint_Request*>(m);
    set(req.joint_names, {"joint_1", "joint_2", "joint_3", "joint_4", "joint_5", "joint_6"});
    ASSERT_TRUE(rosidl_runtime_c__double__Sequence__init(&req.point.positions, 6));
    ASSERT_TRUE(rosidl_runtime_c__double__Sequence__init(&req.point.velocities, 6));
    for (int i = 0; i < 6; ++i)
    {
        // The product is part of the expected bytes: 0.1 * 3 gives 0.30000000000000004, not the
        // double nearest 0.3, so writing literals instead would change the encoding.
        req.point.positions.data[i] = 0.1 * i;
        // For i = 0 this yields negative zero, whose sign bit is set in the encoded bytes. The
        // byte comparison tells it from plain zero, although == does not.
        req.point.velocities.data[i] = -0.1 * i;
    }
    req.point.time_from_start.sec = 2;
    req.point.time_from_start.nanosec = 5;
}

// Both values come from the interface's constants, so changing either constant there also changes
// the expected bytes.
void fill_queue_traj_point_response(void* m)
{
    auto& res = *static_cast<velarix2_interfaces__srv__QueueTrajPoint_Response*>(m);
    res.result_code.value = velarix2_interfaces__msg__QueueResultEnum__BUSY;
    set(res.message, velarix2_interfaces__msg__QueueResultEnum__BUSY_STR);
}

// The return code is zero, the same as an untouched field, so the single goal entry carries the
// distinctive data.
void fill_cancel_goal_response(void* m)
{
    auto& res = *static_cast<action_msgs__srv__CancelGoal_Response*>(m);
    res.return_code = action_msgs__srv__CancelGoal_Response__ERROR_NONE;
    ASSERT_TRUE(action_msgs__msg__GoalInfo__Sequence__init(&res.goals_canceling, 1));
    set_uuid(res.goals_canceling.data[0].goal_id, 0x20);
    set_time(res.goals_canceling.data[0].stamp, 3, 4);
}

// An element ends with a one-byte status and the next one starts with bytes that need no
// alignment. The second identifier therefore starts at byte 29 and ends at 45, and three padding
// bytes come before its stamp at 48.
void fill_goal_status_array(void* m)
{
    auto& arr = *static_cast<action_msgs__msg__GoalStatusArray*>(m);
    ASSERT_TRUE(action_msgs__msg__GoalStatus__Sequence__init(&arr.status_list, 2));
    const uint8_t firsts[] = {0x30, 0x40};
    const int8_t states[] = {action_msgs__msg__GoalStatus__STATUS_EXECUTING,
                             action_msgs__msg__GoalStatus__STATUS_SUCCEEDED};
    for (size_t i = 0; i < 2; ++i)
    {
        set_uuid(arr.status_list.data[i].goal_info.goal_id, firsts[i]);
        set_time(arr.status_list.data[i].goal_info.stamp, 11, 12);
        arr.status_list.data[i].status = states[i];
    }
}

// The generated comparison of two records of the row's type.
using Equal = std::function<bool(const void*, const void*)>;

// F is a template argument, so the lambda captures nothing. The casts are unchecked: both pointers
// must refer to records of type T.
template <typename T, bool (*F)(const T*, const T*)> Equal equal()
{
    return [](const void* a, const void* b) { return F(static_cast<const T*>(a), static_cast<const T*>(b)); };
}

// One row of the test table. The type support, filler and comparison must all belong to the same
// message type; since they meet through void pointers, the compiler does not catch a mismatch.
struct Golden
{
    const char* name;
    const rosidl_message_type_support_t* ts;
    void (*fill)(void*);
    // A reference, so copies of the row made by the test framework still refer to the same vector,
    // which must outlive them.
    const std::vector<uint8_t>& bytes;
    Equal are_equal;
};

// Pastes the part onto the action's name, so SendGoal_Request selects
// FollowJointTrajectory_SendGoal_Request.
#define FJT(Part) ROSIDL_GET_MSG_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_##Part)
#define FJT_EQ(Part)                                                                                         \
    equal<control_msgs__action__FollowJointTrajectory_##Part,                                                \
          control_msgs__action__FollowJointTrajectory_##Part##__are_equal>()

// A new wire type needs a filler, its expected bytes and a row here. The names become test name
// suffixes, so they must be unique and hold only letters, digits and underscores.
const Golden kGolden[] = {
    {"JointState", ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState), fill_joint_state,
     golden::kJointState, equal<sensor_msgs__msg__JointState, sensor_msgs__msg__JointState__are_equal>()},
    {"TFMessage", ROSIDL_GET_MSG_TYPE_SUPPORT(tf2_msgs, msg, TFMessage), fill_tf_message, golden::kTfMessage,
     equal<tf2_msgs__msg__TFMessage, tf2_msgs__msg__TFMessage__are_equal>()},
    {"RobotStatus", ROSIDL_GET_MSG_TYPE_SUPPORT(industrial_msgs, msg, RobotStatus), fill_robot_status,
     golden::kRobotStatus,
     equal<industrial_msgs__msg__RobotStatus, industrial_msgs__msg__RobotStatus__are_equal>()},
    {"FjtSendGoalRequest", FJT(SendGoal_Request), fill_send_goal_request, golden::kFjtSendGoalRequest,
     FJT_EQ(SendGoal_Request)},
    {"FjtSendGoalResponse", FJT(SendGoal_Response), fill_send_goal_response, golden::kFjtSendGoalResponse,
     FJT_EQ(SendGoal_Response)},
    {"FjtGetResultRequest", FJT(GetResult_Request), fill_get_result_request, golden::kFjtGetResultRequest,
     FJT_EQ(GetResult_Request)},
    {"FjtGetResultResponse", FJT(GetResult_Response), fill_get_result_response, golden::kFjtGetResultResponse,
     FJT_EQ(GetResult_Response)},
    {"FjtFeedbackMessage", FJT(FeedbackMessage), fill_feedback_message, golden::kFjtFeedbackMessage,
     FJT_EQ(FeedbackMessage)},
    {"QueueTrajPointRequest", ROSIDL_GET_MSG_TYPE_SUPPORT(velarix2_interfaces, srv, QueueTrajPoint_Request),
     fill_queue_traj_point_request, golden::kQueueTrajPointRequest,
     equal<velarix2_interfaces__srv__QueueTrajPoint_Request,
           velarix2_interfaces__srv__QueueTrajPoint_Request__are_equal>()},
    {"QueueTrajPointResponse", ROSIDL_GET_MSG_TYPE_SUPPORT(velarix2_interfaces, srv, QueueTrajPoint_Response),
     fill_queue_traj_point_response, golden::kQueueTrajPointResponse,
     equal<velarix2_interfaces__srv__QueueTrajPoint_Response,
           velarix2_interfaces__srv__QueueTrajPoint_Response__are_equal>()},
    {"CancelGoalResponse", ROSIDL_GET_MSG_TYPE_SUPPORT(action_msgs, srv, CancelGoal_Response),
     fill_cancel_goal_response, golden::kCancelGoalResponse,
     equal<action_msgs__srv__CancelGoal_Response, action_msgs__srv__CancelGoal_Response__are_equal>()},
    {"GoalStatusArray", ROSIDL_GET_MSG_TYPE_SUPPORT(action_msgs, msg, GoalStatusArray),
     fill_goal_status_array, golden::kGoalStatusArray,
     equal<action_msgs__msg__GoalStatusArray, action_msgs__msg__GoalStatusArray__are_equal>()},
};

// GoogleTest finds this overload by argument lookup and shows the row's name in its output instead
// of a dump of the object's bytes.
void PrintTo(const Golden& g, std::ostream* os)
{
    *os << g.name;
}

class GoldenBytes : public ::testing::TestWithParam<Golden>
{
};

TEST_P(GoldenBytes, EncodeMatchesAndDecodeRestoresTheMessage)
{
    const Golden& g = GetParam();
    Message original(g.ts);
    g.fill(original.get());

    // Non-fatal checks, so a wrong size prediction and wrong bytes are both reported in one run.
    EXPECT_EQ(uros_cdr_serialized_size(original.members(), original.get()), g.bytes.size());
    EXPECT_EQ(cdr_test::encode(original.members(), original.get()), g.bytes);

    // A separate record, so the comparison at the end can only succeed through what the decoder
    // wrote.
    Message decoded(g.ts, 128, 8);
    // Decodes the expected bytes, not the encoder's output, so an error made alike in both
    // directions cannot cancel out. A refusal ends the test before a partly filled record is
    // compared.
    ASSERT_TRUE(uros_cdr_deserialize(decoded.members(), g.bytes.data(), g.bytes.size(), decoded.get()));
    EXPECT_TRUE(g.are_equal(original.get(), decoded.get()));
}

// The lambda replaces the numeric suffix of each test with the row's name, as in
// WireTypes/GoldenBytes.EncodeMatchesAndDecodeRestoresTheMessage/JointState.
INSTANTIATE_TEST_SUITE_P(WireTypes, GoldenBytes, ::testing::ValuesIn(kGolden),
                         [](const auto& info) { return std::string(info.param.name); });

// Six names of seven characters, six positions and velocities, no accelerations or effort.
TEST(QueueTrajPointRequest, SixJointPointIs200Bytes)
{
    // The name count and six names of 4 + 8 bytes reach 76, and the position count and doubles
    // reach 128. The velocity count, four bytes of padding and the doubles reach 184, two empty
    // counts reach 192, and the eight-byte duration ends at 200.
    EXPECT_EQ(golden::kQueueTrajPointRequest.size(), 200u);
}

} // namespace
