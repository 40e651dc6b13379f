// Encoding and decoding the two largest messages of the driver: a 200-point, 6-joint
// FollowJointTrajectory goal and the joint states of eight 6-axis groups.
#include <uros_cdr/cdr.h>

#include <control_msgs/action/follow_joint_trajectory.h>
#include <sensor_msgs/msg/joint_state.h>
#include <trajectory_msgs/msg/detail/joint_trajectory_point__functions.h>

#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using Goal = control_msgs__action__FollowJointTrajectory_SendGoal_Request;
using JointState = sensor_msgs__msg__JointState;

constexpr size_t kPoints = 200;
constexpr size_t kJoints = 6;
constexpr size_t kGroups = 8;

// Also called inside the timed loops, so a failed encode or decode throws instead of being counted
// as a fast iteration.
void check(bool ok)
{
    if (!ok)
    {
        throw std::runtime_error("benchmark set-up failed");
    }
}

// Sequences of length n (as the decoder's prepared memory, their capacity is n as well).
void doubles(rosidl_runtime_c__double__Sequence& seq, size_t n, double first)
{
    check(rosidl_runtime_c__double__Sequence__init(&seq, n));
    for (size_t i = 0; i < n; ++i)
    {
        // Neighbouring values differ by 0.001, so the payload is not one repeated number.
        seq.data[i] = first + 0.001 * static_cast<double>(i);
    }
}

void names(rosidl_runtime_c__String__Sequence& seq, size_t n, const char* prefix)
{
    check(rosidl_runtime_c__String__Sequence__init(&seq, n));
    for (size_t i = 0; i < n; ++i)
    {
        // Numbers the joints from 1 within blocks of kJoints: with prefix "g", index 7 gives 7 / 6
        // + 1 = 2 and 7 % 6 + 1 = 2, hence "g2_joint_2".
        const std::string name =
            prefix + std::to_string(i / kJoints + 1) + "_joint_" + std::to_string(i % kJoints + 1);
        check(rosidl_runtime_c__String__assign(&seq.data[i], name.c_str()));
    }
}

// Owns a fully populated goal: the constructor allocates the nested strings and sequences, and the
// destructor releases them through the message's fini function.
struct GoalMessage
{
    GoalMessage()
    {
        check(Goal__init());
        auto& traj = msg.goal.trajectory;
        check(rosidl_runtime_c__String__assign(&traj.header.frame_id, "base_link"));
        names(traj.joint_names, kJoints, "r");
        check(trajectory_msgs__msg__JointTrajectoryPoint__Sequence__init(&traj.points, kPoints));
        for (size_t p = 0; p < kPoints; ++p)
        {
            auto& point = traj.points.data[p];
            // Each point starts 0.01 further on: joint index 2 of point 3 holds 0.03 + 0.002 =
            // 0.032.
            doubles(point.positions, kJoints, 0.01 * static_cast<double>(p));
            doubles(point.velocities, kJoints, 0.1);
            doubles(point.accelerations, kJoints, -0.2);
            point.time_from_start.sec = static_cast<int32_t>(p / 50);
            // Points lie 20 ms apart, 50 to a second, which keeps nanosec below one second: point
            // 123 gets 2 s and 23 * 20000000 = 460000000 ns.
            point.time_from_start.nanosec = static_cast<uint32_t>(p % 50) * 20000000u;
        }
    }
    ~GoalMessage() { control_msgs__action__FollowJointTrajectory_SendGoal_Request__fini(&msg); }
    bool Goal__init() { return control_msgs__action__FollowJointTrajectory_SendGoal_Request__init(&msg); }

    Goal msg;
};

struct JointStateMessage
{
    JointStateMessage()
    {
        check(sensor_msgs__msg__JointState__init(&msg));
        check(rosidl_runtime_c__String__assign(&msg.header.frame_id, "world"));
        // One flat list covers all groups: 8 * 6 = 48 names, from g1_joint_1 to g8_joint_6. The
        // three value arrays below have the same length, so an index means the same joint in each.
        names(msg.name, kGroups * kJoints, "g");
        doubles(msg.position, kGroups * kJoints, 0.5);
        doubles(msg.velocity, kGroups * kJoints, 0.0);
        doubles(msg.effort, kGroups * kJoints, 12.0);
    }
    ~JointStateMessage() { sensor_msgs__msg__JointState__fini(&msg); }

    JointState msg;
};

void encode(benchmark::State& state, const uros_cdr_members_t* members, const void* msg)
{
    // Allocated once, before timing starts, so the loop measures no buffer allocation.
    std::vector<uint8_t> buf(uros_cdr_serialized_size(members, msg));
    size_t written = 0;
    for (auto _ : state)
    {
        // The size is computed again in each iteration on purpose of the measurement: the reported
        // time covers sizing plus writing. The message does not change, so the result still fits
        // `buf`.
        const size_t size = uros_cdr_serialized_size(members, msg);
        check(uros_cdr_serialize(members, msg, buf.data(), size, &written));
        // Makes the buffer count as used, so the compiler cannot discard the encoding as dead
        // work.
        benchmark::DoNotOptimize(buf.data());
    }
    // Total bytes over all iterations, from which the library derives the throughput; the "bytes"
    // counter shows the size of one message.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
    state.counters["bytes"] = static_cast<double>(buf.size());
}

// Encodes `src` once outside the timed loop, then decodes those same bytes into the same `dst` in
// each iteration. `dst` must already be initialised, and its contents are overwritten.
void decode(benchmark::State& state, const uros_cdr_members_t* members, const void* src, void* dst)
{
    std::vector<uint8_t> buf(uros_cdr_serialized_size(members, src));
    size_t written = 0;
    check(uros_cdr_serialize(members, src, buf.data(), buf.size(), &written));
    for (auto _ : state)
    {
        check(uros_cdr_deserialize(members, buf.data(), buf.size(), dst));
        // Forces the writes to `dst` to be treated as visible, since nothing here reads the
        // decoded message.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
    state.counters["bytes"] = static_cast<double>(buf.size());
}

// Evaluated as an argument before encode() or decode() begins, so the type support lookup stays
// out of the timing.
const uros_cdr_members_t* goal_members()
{
    return uros_cdr_members_of(
        ROSIDL_GET_MSG_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_SendGoal_Request));
}

const uros_cdr_members_t* joint_state_members()
{
    return uros_cdr_members_of(ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState));
}

void BM_EncodeFjtGoal200x6(benchmark::State& state)
{
    GoalMessage goal;
    encode(state, goal_members(), &goal.msg);
}

void BM_DecodeFjtGoal200x6(benchmark::State& state)
{
    GoalMessage src;
    // Built like the source, so its sequences already have the lengths of the incoming message
    // before the first decode.
    GoalMessage dst;
    decode(state, goal_members(), &src.msg, &dst.msg);
}

void BM_EncodeJointState8Groups(benchmark::State& state)
{
    JointStateMessage js;
    encode(state, joint_state_members(), &js.msg);
}

void BM_DecodeJointState8Groups(benchmark::State& state)
{
    JointStateMessage src;
    // Prepared with the same 48-entry sequences as `src`, for the same reason as in the goal
    // benchmark.
    JointStateMessage dst;
    decode(state, joint_state_members(), &src.msg, &dst.msg);
}

} // namespace

BENCHMARK(BM_EncodeFjtGoal200x6);
BENCHMARK(BM_DecodeFjtGoal200x6);
BENCHMARK(BM_EncodeJointState8Groups);
BENCHMARK(BM_DecodeJointState8Groups);
// Supplies main(), which runs the benchmarks registered above and accepts the library's own
// command-line flags.
BENCHMARK_MAIN();
