// Message memory sizes and layout, checked against sizes worked out from the generated records.
#include <gtest/gtest.h>

#include <vector>

#include <control_msgs/action/follow_joint_trajectory.h>
#include <sensor_msgs/msg/joint_state.h>

#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>

#include "heap.hpp"
#include "micro_ros_utilities/string_utilities.h"
#include "micro_ros_utilities/type_utilities.h"

namespace
{

using Goal = control_msgs__action__FollowJointTrajectory_SendGoal_Request;
using Point = trajectory_msgs__msg__JointTrajectoryPoint;
using Tolerance = control_msgs__msg__JointTolerance;
using ComponentTolerance = control_msgs__msg__JointComponentTolerance;
// Counts the string record alone (pointer, size, capacity); the characters sit in a block of their
// own and are added separately in the sums below.
constexpr size_t kString = sizeof(rosidl_runtime_c__String);

// Adds 7 and clears the low three bits, giving the next multiple of 8: 7 becomes 8, 20 becomes 24,
// while 0 and 32 stay as they are.
size_t round8(size_t n)
{
    return (n + 7) & ~size_t(7);
}

const rosidl_message_type_support_t* jointStateType()
{
    return ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState);
}
const rosidl_message_type_support_t* goalType()
{
    return ROSIDL_GET_MSG_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_SendGoal_Request);
}

// The goal memory configuration of the driver's action server.
const micro_ros_utilities_memory_rule_t kGoalRules[] = {
    {"goal.trajectory.joint_names", 64},
    {"goal.trajectory.joint_names.data", 32},
    {"goal.trajectory.points", 200},
    {"goal.trajectory.points.positions", 64},
    {"goal.trajectory.points.velocities", 64},
    {"goal.trajectory.points.accelerations", 64},
    {"goal.trajectory.points.effort", 64},
    {"goal.multi_dof_trajectory.joint_names", 0},
    {"goal.multi_dof_trajectory.joint_names.data", 0},
    {"goal.multi_dof_trajectory.points", 0},
    {"goal.multi_dof_trajectory.points.transforms", 0},
    {"goal.multi_dof_trajectory.points.velocities", 0},
    {"goal.multi_dof_trajectory.points.accelerations", 0},
    {"goal.path_tolerance", 200},
    {"goal.goal_tolerance", 64},
};

// The three numbers are the default capacities of strings, message sequences and basic sequences,
// used where no rule names a field. The result points to kGoalRules and the caller's allocator and
// owns neither, so the allocator must outlive it.
micro_ros_utilities_memory_conf_t goalConf(const rcutils_allocator_t* allocator)
{
    return micro_ros_utilities_memory_conf_t{
        32, 64, 64, kGoalRules, sizeof kGoalRules / sizeof kGoalRules[0], allocator};
}

// The sums cover only what the message points to, not the message struct itself. With 24-byte
// string records and 8-byte doubles the defaults give 20 + 120 + 100 + 120 = 360 bytes
// dynamically.
TEST(MessageMemory, JointStateSizesFollowDefaultsAndRules)
{
    // Defaults: strings of 20, sequences of 5 (a string sequence counts as a basic one).
    const size_t default_dynamic = 20 + 5 * kString + 5 * 20 + 3 * 5 * sizeof(double);
    // In static memory every string block is padded to 8 bytes, so each 20 becomes 24 and the
    // total 24 + 120 + 120 + 120 = 384. Records and doubles are multiples of 8 already.
    const size_t default_static = round8(20) + 5 * kString + 5 * round8(20) + 3 * 5 * sizeof(double);
    EXPECT_EQ(default_dynamic, micro_ros_utilities_get_dynamic_size(jointStateType(),
                                                                    micro_ros_utilities_memory_conf_default));
    EXPECT_EQ(default_static,
              micro_ros_utilities_get_static_size(jointStateType(), micro_ros_utilities_memory_conf_default));

    // A rule must match the whole field path: "nam" is only a prefix of "name" and must have no
    // effect, or its 99 would show in both sums. "name.data" sets the capacity of each string in
    // the sequence, "name" the number of strings.
    const micro_ros_utilities_memory_rule_t rules[] = {
        {"name", 3}, {"name.data", 10}, {"header.frame_id", 7}, {"position", 0}, {"nam", 99}};
    micro_ros_utilities_memory_conf_t conf{0, 0, 6, rules, 5, nullptr}; // zero capacities take the defaults
    // With 24-byte records this is 7 + 72 + 30 + 0 + 96 = 205 bytes, and 8 + 72 + 48 + 0 + 96 =
    // 224 once padded. The zero rule removes position, so only velocity and effort take the 6
    // doubles.
    const size_t dynamic = 7 + 3 * kString + 3 * 10 + 0 + 2 * 6 * sizeof(double);
    const size_t fixed = round8(7) + 3 * kString + 3 * round8(10) + 0 + 2 * 6 * sizeof(double);
    EXPECT_EQ(dynamic, micro_ros_utilities_get_dynamic_size(jointStateType(), conf));
    EXPECT_EQ(fixed, micro_ros_utilities_get_static_size(jointStateType(), conf));
}

TEST(MessageMemory, DynamicMemoryHasItsCapacitiesAndDestroyReturnsEveryByte)
{
    uros_test::ControllerHeap heap;
    const micro_ros_utilities_memory_rule_t rules[] = {{"name", 3}, {"name.data", 10}};
    micro_ros_utilities_memory_conf_t conf{16, 4, 6, rules, 2, &heap.allocator()};
    const uint32_t before = heap.freeBytes();
    // Left uninitialised on purpose of the checks: the capacities, sizes and zeros read below can
    // only come from the create call.
    sensor_msgs__msg__JointState message;
    ASSERT_TRUE(micro_ros_utilities_create_message_memory(jointStateType(), &message, conf));
    EXPECT_LT(heap.freeBytes(), before);
    // No rule names frame_id, so it takes the string default of 16. Creation gives room, not
    // content: capacity is set while size stays 0.
    EXPECT_EQ(16u, message.header.frame_id.capacity);
    EXPECT_EQ(0u, message.header.frame_id.size);
    ASSERT_EQ(3u, message.name.capacity);
    EXPECT_EQ(0u, message.name.size);
    // The last string and its last byte are read, so a rule applied only to the first element
    // would be noticed.
    EXPECT_EQ(10u, message.name.data[2].capacity);
    EXPECT_EQ('\0', message.name.data[2].data[9]) << "created memory is zero-filled";
    EXPECT_EQ(6u, message.effort.capacity);
    EXPECT_EQ(0.0, message.effort.data[5]);

    // Destroying takes the same type and configuration as creating, because the allocator that
    // must get the blocks back is found in the configuration.
    ASSERT_TRUE(micro_ros_utilities_destroy_message_memory(jointStateType(), &message, conf));
    EXPECT_EQ(before, heap.freeBytes());
    // The pointers and capacities are cleared as well as freed, so the message keeps no reference
    // to returned memory.
    EXPECT_EQ(nullptr, message.name.data);
    EXPECT_EQ(0u, message.name.capacity);
    EXPECT_EQ(nullptr, message.header.frame_id.data);
}

TEST(MessageMemory, FailedCreationGivesBackWhatItTook)
{
    // A heap that is nearly full: the creation fails part-way and keeps nothing.
    uros_test::ControllerHeap heap(64 * 1024);
    // The doubles of the trajectory points alone need 200 * 4 * 64 * 8 = 409600 bytes, far above
    // the 65536 of this heap, so creation cannot succeed. The 15 is the length of kGoalRules and
    // has to follow the table.
    micro_ros_utilities_memory_conf_t conf{32, 64, 64, kGoalRules, 15, &heap.allocator()};
    const uint32_t before = heap.freeBytes();
    Goal goal;
    EXPECT_FALSE(micro_ros_utilities_create_message_memory(goalType(), &goal, conf));
    EXPECT_EQ(before, heap.freeBytes());
}

TEST(MessageMemory, FollowJointTrajectoryGoalStaticMemory)
{
    // No allocator is needed: the size functions only count, and static creation carves everything
    // out of the caller's buffer.
    const micro_ros_utilities_memory_conf_t conf = goalConf(nullptr);
    // Worked out field by field from the capacity rules (all blocks are multiples of 8 already).
    const size_t header_frame = 32;
    const size_t joint_names = 64 * kString + 64 * 32;
    // Each point has four double sequences of 64 (positions, velocities, accelerations, effort),
    // hence the factor 4; the point record holds only their pointers, sizes and capacities.
    const size_t points = 200 * sizeof(Point) + 200 * 4 * 64 * sizeof(double);
    const size_t multi_dof = 32; // its header's frame_id; names and points hold nothing
    const size_t path_tolerance = 200 * sizeof(Tolerance) + 200 * 32;
    const size_t goal_tolerance = 64 * sizeof(Tolerance) + 64 * 32;
    // No rule names the two component tolerance sequences, so both fall back to the defaults: 64
    // records, each with a 32-character name.
    const size_t component_tolerances = 2 * (64 * sizeof(ComponentTolerance) + 64 * 32);
    const size_t expected = header_frame + joint_names + points + multi_dof + path_tolerance +
                            goal_tolerance + component_tolerances;
    // Static and dynamic sizes agree only because the string capacity of 32 needs no padding; a
    // rule with a capacity such as 10 would separate them.
    EXPECT_EQ(expected, micro_ros_utilities_get_static_size(goalType(), conf));
    EXPECT_EQ(expected, micro_ros_utilities_get_dynamic_size(goalType(), conf));

    // The non-zero fill makes two things visible: that used memory is really zeroed, and that the
    // first byte behind it is left alone.
    std::vector<uint8_t> buffer(2000000, 0xAB);
    Goal goal;
    EXPECT_FALSE(micro_ros_utilities_create_static_message_memory(goalType(), &goal, conf, buffer.data(),
                                                                  expected - 1))
        << "a buffer one byte short is refused";
    ASSERT_TRUE(micro_ros_utilities_create_static_message_memory(goalType(), &goal, conf, buffer.data(),
                                                                 buffer.size()));
    const uint8_t* begin = buffer.data();
    const uint8_t* end = begin + expected;
    // The range is half-open, so the checks below pass the address of a last element or character,
    // never one past it.
    auto inside = [&](const void* p) { return p >= begin && p < end; };
    const trajectory_msgs__msg__JointTrajectory& trajectory = goal.goal.trajectory;
    ASSERT_EQ(200u, trajectory.points.capacity);
    EXPECT_TRUE(inside(trajectory.points.data));
    EXPECT_EQ(64u, trajectory.points.data[199].positions.capacity);
    EXPECT_EQ(64u, trajectory.points.data[199].effort.capacity);
    // The last double of the last point is the far end of the nested arrays; a wrong stride or
    // count would push it out of the range.
    EXPECT_TRUE(inside(&trajectory.points.data[199].effort.data[63]));
    EXPECT_EQ(0.0, trajectory.points.data[199].effort.data[63]) << "static memory is zeroed";
    ASSERT_EQ(64u, trajectory.joint_names.capacity);
    EXPECT_EQ(32u, trajectory.joint_names.data[63].capacity);
    EXPECT_TRUE(inside(trajectory.joint_names.data[63].data + 31));
    EXPECT_EQ(0u, goal.goal.multi_dof_trajectory.points.capacity);
    EXPECT_EQ(0u, goal.goal.multi_dof_trajectory.joint_names.capacity);
    EXPECT_EQ(200u, goal.goal.path_tolerance.capacity);
    EXPECT_EQ(64u, goal.goal.goal_tolerance.capacity);
    // The rule on goal_tolerance sets only the number of records; the name inside each takes the
    // string default of 32.
    EXPECT_EQ(32u, goal.goal.goal_tolerance.data[0].name.capacity);
    EXPECT_EQ(0xAB, buffer[expected]) << "nothing written past the computed size";
}

TEST(StringUtilities, InitAndDestroy)
{
    uros_test::ControllerHeap heap;
    const uint32_t before = heap.freeBytes();
    rosidl_runtime_c__String s = micro_ros_string_utilities_init("Trajectory completed successfully!");
    EXPECT_STREQ("Trajectory completed successfully!", micro_ros_string_utilities_get_c_str(s));
    // The size leaves out the terminating zero: 33 characters of words and spaces plus the
    // exclamation mark.
    EXPECT_EQ(34u, s.size);
    micro_ros_string_utilities_destroy(&s);
    EXPECT_EQ(nullptr, s.data);
    EXPECT_EQ(before, heap.freeBytes());
    micro_ros_string_utilities_destroy(&s); // a second time does nothing
}

// A plain int suffices because the counted calls are made on the test's own thread. Only requests
// for memory are counted, not releases.
int g_allocations = 0;
void* countingAllocate(size_t size, void*)
{
    ++g_allocations;
    return malloc(size);
}
void countingDeallocate(void* p, void*)
{
    free(p);
}
// Growing a block counts like a new one, so a string assignment that reallocates is seen by the
// test.
void* countingReallocate(void* p, size_t size, void*)
{
    ++g_allocations;
    return realloc(p, size);
}
void* countingZeroAllocate(size_t n, size_t size, void*)
{
    ++g_allocations;
    return calloc(n, size);
}

TEST(DefaultAllocator, TheInstalledAllocatorServesTheRuntimeLibraryAndGeneratedCode)
{
    rcutils_allocator_t previous = rcutils_get_default_allocator();
    // The missing member is reallocate; an allocator without it must be refused, as must a null
    // pointer, before anything is installed.
    rcutils_allocator_t incomplete{countingAllocate, countingDeallocate, nullptr, countingZeroAllocate,
                                   nullptr};
    EXPECT_FALSE(rcutils_set_default_allocator(&incomplete));
    EXPECT_FALSE(rcutils_set_default_allocator(nullptr));
    rcutils_allocator_t counting{countingAllocate, countingDeallocate, countingReallocate,
                                 countingZeroAllocate, nullptr};
    ASSERT_TRUE(rcutils_set_default_allocator(&counting));
    EXPECT_EQ(counting.allocate, rcutils_get_default_allocator().allocate);

    g_allocations = 0;
    rosidl_runtime_c__String text;
    ASSERT_TRUE(rosidl_runtime_c__String__init(&text)); // in the shared runtime library
    ASSERT_TRUE(rosidl_runtime_c__String__assign(&text, "robot_status"));
    // Initialising the empty string takes one block and assigning the text resizes it, which makes
    // the two.
    EXPECT_GE(g_allocations, 2) << "librosidl_runtime_c allocates through the installed allocator";
    rosidl_runtime_c__String__fini(&text);

    g_allocations = 0;
    sensor_msgs__msg__JointState* message = sensor_msgs__msg__JointState__create(); // generated code
    ASSERT_NE(nullptr, message);
    ASSERT_TRUE(rosidl_runtime_c__double__Sequence__init(&message->position, 6));
    // The message itself, its empty frame_id and the six doubles each take a block, which makes
    // the three.
    EXPECT_GE(g_allocations, 3) << "generated functions allocate through the installed allocator";
    sensor_msgs__msg__JointState__destroy(message);

    // Restored only after text and message are released, so their blocks go back through the
    // functions that supplied them, and later tests get the earlier allocator.
    ASSERT_TRUE(rcutils_set_default_allocator(&previous));
}

} // namespace
