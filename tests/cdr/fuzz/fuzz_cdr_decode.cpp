// libFuzzer target: the first byte picks a wire type, the rest is decoded into prepared memory.
// Whatever decodes must encode again to the size the codec predicts.
#include "support/prepared.hpp"

#include <action_msgs/msg/goal_status_array.h>
#include <action_msgs/srv/cancel_goal.h>
#include <control_msgs/action/follow_joint_trajectory.h>
#include <industrial_msgs/msg/robot_status.h>
#include <sensor_msgs/msg/joint_state.h>
#include <tf2_msgs/msg/tf_message.h>
#include <velarix2_interfaces/srv/queue_traj_point.h>
#include <velarix2_interfaces/srv/select_motion_tool.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace
{

std::vector<std::unique_ptr<cdr_test::Message>> make_targets()
{
    const rosidl_message_type_support_t* types[] = {
        ROSIDL_GET_MSG_TYPE_SUPPORT(velarix2_interfaces, srv, QueueTrajPoint_Request),
        ROSIDL_GET_MSG_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_SendGoal_Request),
        ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, JointState),
        ROSIDL_GET_MSG_TYPE_SUPPORT(tf2_msgs, msg, TFMessage),
        ROSIDL_GET_MSG_TYPE_SUPPORT(industrial_msgs, msg, RobotStatus),
        ROSIDL_GET_MSG_TYPE_SUPPORT(action_msgs, msg, GoalStatusArray),
        ROSIDL_GET_MSG_TYPE_SUPPORT(action_msgs, srv, CancelGoal_Request),
        ROSIDL_GET_MSG_TYPE_SUPPORT(velarix2_interfaces, srv, SelectMotionTool_Request),
    };
    std::vector<std::unique_ptr<cdr_test::Message>> out;
    for (const auto* ts : types)
    {
        // Small capacities, so that the does-not-fit paths are reached often.
        out.push_back(std::make_unique<cdr_test::Message>(ts, 8, 4));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<std::unique_ptr<cdr_test::Message>> targets = make_targets();
    if (size == 0)
    {
        return 0;
    }
    cdr_test::Message& msg = *targets[data[0] % targets.size()];
    // A copy of exactly the input, so that any read past it is a read past the allocation.
    std::vector<uint8_t> input(data + 1, data + size);
    if (!uros_cdr_deserialize(msg.members(), input.data(), input.size(), msg.get()))
    {
        return 0;
    }
    const size_t expected = uros_cdr_serialized_size(msg.members(), msg.get());
    std::vector<uint8_t> out(expected);
    size_t written = 0;
    if (!uros_cdr_serialize(msg.members(), msg.get(), out.data(), out.size(), &written) ||
        written != expected)
    {
        std::abort();
    }
    return 0;
}
