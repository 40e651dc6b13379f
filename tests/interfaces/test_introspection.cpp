// The member tables a peer's bytes are read with, against the definitions as ROS 2 Humble has them.
// The walk starts at the types on the wire and follows every nested type; every type it reaches
// must be in the table below, field for field, and every table entry must be reached.
#include <action_msgs/msg/goal_status_array.h>
#include <action_msgs/srv/cancel_goal.h>
#include <control_msgs/action/follow_joint_trajectory.h>
#include <industrial_msgs/msg/robot_status.h>
#include <sensor_msgs/msg/joint_state.h>
#include <std_srvs/srv/trigger.h>
#include <tf2_msgs/msg/tf_message.h>
#include <velarix2_interfaces/msg/io_result_codes.h>
#include <velarix2_interfaces/msg/motion_ready_enum.h>
#include <velarix2_interfaces/msg/queue_result_enum.h>
#include <velarix2_interfaces/msg/selection_result_codes.h>
#include <velarix2_interfaces/srv/queue_traj_point.h>
#include <velarix2_interfaces/srv/read_group_io.h>
#include <velarix2_interfaces/srv/read_m_register.h>
#include <velarix2_interfaces/srv/read_single_io.h>
#include <velarix2_interfaces/srv/reset_error.h>
#include <velarix2_interfaces/srv/select_motion_tool.h>
#include <velarix2_interfaces/srv/start_point_queue_mode.h>
#include <velarix2_interfaces/srv/start_traj_mode.h>
#include <velarix2_interfaces/srv/write_group_io.h>
#include <velarix2_interfaces/srv/write_m_register.h>
#include <velarix2_interfaces/srv/write_single_io.h>

#include <rosidl_typesupport_introspection_c/field_types.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>
#include <rosidl_typesupport_introspection_c/service_introspection.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

using Members = rosidl_typesupport_introspection_c__MessageMembers;
using Member = rosidl_typesupport_introspection_c__MessageMember;
using Fields = std::vector<std::pair<std::string, std::string>>; // name, type as written in a .msg

// Types are named pkg/kind/Type; field types as in a definition, nested types by their full name.
const std::map<std::string, Fields> kExpected = {
    {"builtin_interfaces/msg/Time", {{"sec", "int32"}, {"nanosec", "uint32"}}},
    {"builtin_interfaces/msg/Duration", {{"sec", "int32"}, {"nanosec", "uint32"}}},
    {"unique_identifier_msgs/msg/UUID", {{"uuid", "uint8[16]"}}},
    {"std_msgs/msg/Header", {{"stamp", "builtin_interfaces/msg/Time"}, {"frame_id", "string"}}},
    {"geometry_msgs/msg/Vector3", {{"x", "float64"}, {"y", "float64"}, {"z", "float64"}}},
    {"geometry_msgs/msg/Quaternion",
     {{"x", "float64"}, {"y", "float64"}, {"z", "float64"}, {"w", "float64"}}},
    {"geometry_msgs/msg/Transform",
     {{"translation", "geometry_msgs/msg/Vector3"}, {"rotation", "geometry_msgs/msg/Quaternion"}}},
    {"geometry_msgs/msg/TransformStamped",
     {{"header", "std_msgs/msg/Header"},
      {"child_frame_id", "string"},
      {"transform", "geometry_msgs/msg/Transform"}}},
    {"geometry_msgs/msg/Twist",
     {{"linear", "geometry_msgs/msg/Vector3"}, {"angular", "geometry_msgs/msg/Vector3"}}},
    {"sensor_msgs/msg/JointState",
     {{"header", "std_msgs/msg/Header"},
      {"name", "string[]"},
      {"position", "float64[]"},
      {"velocity", "float64[]"},
      {"effort", "float64[]"}}},
    {"tf2_msgs/msg/TFMessage", {{"transforms", "geometry_msgs/msg/TransformStamped[]"}}},
    {"industrial_msgs/msg/RobotMode", {{"val", "int8"}}},
    {"industrial_msgs/msg/TriState", {{"val", "int8"}}},
    {"industrial_msgs/msg/RobotStatus",
     {{"header", "std_msgs/msg/Header"},
      {"mode", "industrial_msgs/msg/RobotMode"},
      {"e_stopped", "industrial_msgs/msg/TriState"},
      {"drives_powered", "industrial_msgs/msg/TriState"},
      {"motion_possible", "industrial_msgs/msg/TriState"},
      {"in_motion", "industrial_msgs/msg/TriState"},
      {"in_error", "industrial_msgs/msg/TriState"},
      {"error_codes", "int32[]"}}},
    {"trajectory_msgs/msg/JointTrajectoryPoint",
     {{"positions", "float64[]"},
      {"velocities", "float64[]"},
      {"accelerations", "float64[]"},
      {"effort", "float64[]"},
      {"time_from_start", "builtin_interfaces/msg/Duration"}}},
    {"trajectory_msgs/msg/JointTrajectory",
     {{"header", "std_msgs/msg/Header"},
      {"joint_names", "string[]"},
      {"points", "trajectory_msgs/msg/JointTrajectoryPoint[]"}}},
    {"trajectory_msgs/msg/MultiDOFJointTrajectoryPoint",
     {{"transforms", "geometry_msgs/msg/Transform[]"},
      {"velocities", "geometry_msgs/msg/Twist[]"},
      {"accelerations", "geometry_msgs/msg/Twist[]"},
      {"time_from_start", "builtin_interfaces/msg/Duration"}}},
    {"trajectory_msgs/msg/MultiDOFJointTrajectory",
     {{"header", "std_msgs/msg/Header"},
      {"joint_names", "string[]"},
      {"points", "trajectory_msgs/msg/MultiDOFJointTrajectoryPoint[]"}}},
    {"control_msgs/msg/JointTolerance",
     {{"name", "string"}, {"position", "float64"}, {"velocity", "float64"}, {"acceleration", "float64"}}},
    {"control_msgs/msg/JointComponentTolerance",
     {{"joint_name", "string"},
      {"component", "uint16"},
      {"position", "float64"},
      {"velocity", "float64"},
      {"acceleration", "float64"}}},
    {"control_msgs/action/FollowJointTrajectory_Goal",
     {{"trajectory", "trajectory_msgs/msg/JointTrajectory"},
      {"multi_dof_trajectory", "trajectory_msgs/msg/MultiDOFJointTrajectory"},
      {"path_tolerance", "control_msgs/msg/JointTolerance[]"},
      {"component_path_tolerance", "control_msgs/msg/JointComponentTolerance[]"},
      {"goal_tolerance", "control_msgs/msg/JointTolerance[]"},
      {"component_goal_tolerance", "control_msgs/msg/JointComponentTolerance[]"},
      {"goal_time_tolerance", "builtin_interfaces/msg/Duration"}}},
    {"control_msgs/action/FollowJointTrajectory_Result",
     {{"error_code", "int32"}, {"error_string", "string"}}},
    {"control_msgs/action/FollowJointTrajectory_Feedback",
     {{"header", "std_msgs/msg/Header"},
      {"joint_names", "string[]"},
      {"desired", "trajectory_msgs/msg/JointTrajectoryPoint"},
      {"actual", "trajectory_msgs/msg/JointTrajectoryPoint"},
      {"error", "trajectory_msgs/msg/JointTrajectoryPoint"},
      {"multi_dof_joint_names", "string[]"},
      {"multi_dof_desired", "trajectory_msgs/msg/MultiDOFJointTrajectoryPoint"},
      {"multi_dof_actual", "trajectory_msgs/msg/MultiDOFJointTrajectoryPoint"},
      {"multi_dof_error", "trajectory_msgs/msg/MultiDOFJointTrajectoryPoint"}}},
    {"control_msgs/action/FollowJointTrajectory_SendGoal_Request",
     {{"goal_id", "unique_identifier_msgs/msg/UUID"},
      {"goal", "control_msgs/action/FollowJointTrajectory_Goal"}}},
    {"control_msgs/action/FollowJointTrajectory_SendGoal_Response",
     {{"accepted", "bool"}, {"stamp", "builtin_interfaces/msg/Time"}}},
    {"control_msgs/action/FollowJointTrajectory_GetResult_Request",
     {{"goal_id", "unique_identifier_msgs/msg/UUID"}}},
    {"control_msgs/action/FollowJointTrajectory_GetResult_Response",
     {{"status", "int8"}, {"result", "control_msgs/action/FollowJointTrajectory_Result"}}},
    {"control_msgs/action/FollowJointTrajectory_FeedbackMessage",
     {{"goal_id", "unique_identifier_msgs/msg/UUID"},
      {"feedback", "control_msgs/action/FollowJointTrajectory_Feedback"}}},
    {"action_msgs/msg/GoalInfo",
     {{"goal_id", "unique_identifier_msgs/msg/UUID"}, {"stamp", "builtin_interfaces/msg/Time"}}},
    {"action_msgs/msg/GoalStatus", {{"goal_info", "action_msgs/msg/GoalInfo"}, {"status", "int8"}}},
    {"action_msgs/msg/GoalStatusArray", {{"status_list", "action_msgs/msg/GoalStatus[]"}}},
    {"action_msgs/srv/CancelGoal_Request", {{"goal_info", "action_msgs/msg/GoalInfo"}}},
    {"action_msgs/srv/CancelGoal_Response",
     {{"return_code", "int8"}, {"goals_canceling", "action_msgs/msg/GoalInfo[]"}}},
    {"std_srvs/srv/Trigger_Request", {{"structure_needs_at_least_one_member", "uint8"}}},
    {"std_srvs/srv/Trigger_Response", {{"success", "bool"}, {"message", "string"}}},

    {"velarix2_interfaces/msg/MotionReadyEnum", {{"value", "uint16"}}},
    {"velarix2_interfaces/msg/QueueResultEnum", {{"value", "uint8"}}},
    {"velarix2_interfaces/msg/SelectionResultCodes", {{"value", "uint32"}}},
    {"velarix2_interfaces/msg/IoResultCodes", {{"value", "uint32"}}},
    {"velarix2_interfaces/srv/StartTrajMode_Request", {{"structure_needs_at_least_one_member", "uint8"}}},
    {"velarix2_interfaces/srv/StartTrajMode_Response",
     {{"result_code", "velarix2_interfaces/msg/MotionReadyEnum"}, {"message", "string"}}},
    {"velarix2_interfaces/srv/StartPointQueueMode_Request",
     {{"structure_needs_at_least_one_member", "uint8"}}},
    {"velarix2_interfaces/srv/StartPointQueueMode_Response",
     {{"result_code", "velarix2_interfaces/msg/MotionReadyEnum"}, {"message", "string"}}},
    {"velarix2_interfaces/srv/ResetError_Request", {{"structure_needs_at_least_one_member", "uint8"}}},
    {"velarix2_interfaces/srv/ResetError_Response",
     {{"result_code", "velarix2_interfaces/msg/MotionReadyEnum"}, {"message", "string"}}},
    {"velarix2_interfaces/srv/QueueTrajPoint_Request",
     {{"joint_names", "string[]"}, {"point", "trajectory_msgs/msg/JointTrajectoryPoint"}}},
    {"velarix2_interfaces/srv/QueueTrajPoint_Response",
     {{"result_code", "velarix2_interfaces/msg/QueueResultEnum"}, {"message", "string"}}},
    {"velarix2_interfaces/srv/SelectMotionTool_Request",
     {{"group_number", "uint32"}, {"tool_number", "uint32"}}},
    {"velarix2_interfaces/srv/SelectMotionTool_Response",
     {{"result_code", "velarix2_interfaces/msg/SelectionResultCodes"},
      {"message", "string"},
      {"success", "bool"}}},
    {"velarix2_interfaces/srv/ReadSingleIO_Request", {{"address", "uint32"}}},
    {"velarix2_interfaces/srv/ReadSingleIO_Response",
     {{"result_code", "uint32"}, {"message", "string"}, {"success", "bool"}, {"value", "int32"}}},
    {"velarix2_interfaces/srv/ReadGroupIO_Request", {{"address", "uint32"}}},
    {"velarix2_interfaces/srv/ReadGroupIO_Response",
     {{"result_code", "uint32"}, {"message", "string"}, {"success", "bool"}, {"value", "uint8"}}},
    {"velarix2_interfaces/srv/ReadMRegister_Request", {{"address", "uint32"}}},
    {"velarix2_interfaces/srv/ReadMRegister_Response",
     {{"result_code", "uint32"}, {"message", "string"}, {"success", "bool"}, {"value", "uint16"}}},
    {"velarix2_interfaces/srv/WriteSingleIO_Request", {{"address", "uint32"}, {"value", "int32"}}},
    {"velarix2_interfaces/srv/WriteSingleIO_Response",
     {{"result_code", "uint32"}, {"message", "string"}, {"success", "bool"}}},
    {"velarix2_interfaces/srv/WriteGroupIO_Request", {{"address", "uint32"}, {"value", "uint8"}}},
    {"velarix2_interfaces/srv/WriteGroupIO_Response",
     {{"result_code", "uint32"}, {"message", "string"}, {"success", "bool"}}},
    {"velarix2_interfaces/srv/WriteMRegister_Request", {{"address", "uint32"}, {"value", "uint16"}}},
    {"velarix2_interfaces/srv/WriteMRegister_Response",
     {{"result_code", "uint32"}, {"message", "string"}, {"success", "bool"}}},
};

// Gets the member table behind a message type support handle. The data pointer is untyped and its
// layout depends on which type support made the handle, so the identifier is checked before the
// cast. The check is an EXPECT because the ASSERT macros contain a plain return and cannot be used
// in a function that returns a value.
const Members* members_of(const rosidl_message_type_support_t* ts)
{
    EXPECT_STREQ(ts->typesupport_identifier, "rosidl_typesupport_introspection_c");
    return static_cast<const Members*>(ts->data);
}

// "velarix2_interfaces__srv" + "ReadSingleIO_Request" -> "velarix2_interfaces/srv/ReadSingleIO_Request"
std::string full_name(const Members* m)
{
    std::string ns = m->message_namespace_;
    // Splits at the first double underscore; the single ones inside a package name do not match.
    // For "velarix2_interfaces__srv" sep is 19, so the package is the first 19 characters and the
    // kind starts at 21. The namespace must contain this separator.
    const size_t sep = ns.find("__");
    return ns.substr(0, sep) + "/" + ns.substr(sep + 2) + "/" + m->message_name_;
}

// Turns a field's type id into the word a definition uses, leaving arrays to type_of. Types of
// equal size keep different names, so a byte where the table says uint8 is reported as a
// difference even though both take one byte.
std::string base_type(const Member& f)
{
    switch (f.type_id_)
    {
    case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT:
        return "float32";
    case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE:
        return "float64";
    case rosidl_typesupport_introspection_c__ROS_TYPE_CHAR:
        return "char";
    case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN:
        return "bool";
    case rosidl_typesupport_introspection_c__ROS_TYPE_OCTET:
        return "byte";
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8:
        return "uint8";
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT8:
        return "int8";
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16:
        return "uint16";
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT16:
        return "int16";
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32:
        return "uint32";
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT32:
        return "int32";
    case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64:
        return "uint64";
    case rosidl_typesupport_introspection_c__ROS_TYPE_INT64:
        return "int64";
    case rosidl_typesupport_introspection_c__ROS_TYPE_STRING:
        // A bound of 0 means an unbounded string; a bound of 10 would give "string<=10".
        return f.string_upper_bound_ ? "string<=" + std::to_string(f.string_upper_bound_) : "string";
    case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE:
        // members_ is a type support handle, and the nested table is its data. It must not be null
        // here, which Walk::visit makes sure of before it asks for the type.
        return full_name(static_cast<const Members*>(f.members_->data));
    default:
        // Returned as text instead of failing here: it equals no type in the table, so the
        // comparison in visit fails and prints the id next to the field's name.
        return "unexpected type id " + std::to_string(f.type_id_);
    }
}

// Adds the array suffix to the base type, so that the whole type can be compared as one string.
std::string type_of(const Member& f)
{
    std::string type = base_type(f);
    if (!f.is_array_)
    {
        return type;
    }
    // Must be tested before the fixed size, since a bounded sequence carries its limit in
    // array_size_ as well. With uint8 and 16 this gives "uint8[<=16]", where the line below would
    // give "uint8[16]".
    if (f.is_upper_bound_)
    {
        return type + "[<=" + std::to_string(f.array_size_) + "]";
    }
    // A size of 0 marks a sequence without a limit: the UUID field becomes "uint8[16]", the joint
    // positions become "float64[]".
    return f.array_size_ ? type + "[" + std::to_string(f.array_size_) + "]" : type + "[]";
}

// Walks the type tables depth first and compares each one with kExpected. The set of names seen is
// kept across all calls on one object, so several starting points can share nested types, and at
// the end it tells which table entries were never met.
class Walk
{
public:
    void visit(const Members* m)
    {
        const std::string name = full_name(m);
        // insert reports false in second when the name is already there. Marking the type before
        // its fields are followed means that a shared one, such as builtin_interfaces/msg/Time, is
        // compared once however many messages contain it, and its failures are reported once.
        if (!reached_.insert(name).second)
        {
            return;
        }
        Fields fields;
        for (uint32_t i = 0; i < m->member_count_; ++i)
        {
            const Member& f = m->members_[i];
            // Must come before type_of, which follows members_ for a nested message. The failure
            // returns from this visit only, so a caller further up goes on with its remaining
            // fields.
            ASSERT_TRUE(f.type_id_ != rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE || f.members_)
                << name << "." << f.name_ << " has no linked table";
            fields.emplace_back(f.name_, type_of(f));
            // The expected table has no place for default values, so a field that carries one is
            // reported here.
            EXPECT_EQ(f.default_value_, nullptr) << name << "." << f.name_;
        }
        const auto expected = kExpected.find(name);
        if (expected == kExpected.end())
        {
            // A type without an entry is not followed further. Nested types that are reachable
            // only through it will then also be listed as never reached at the end of the test.
            ADD_FAILURE() << "reached " << name << ", which the table does not know";
            return;
        }
        // Compares number, order, names and types at once. Order matters because ROS 2 messages
        // are serialized field after field without names: with sec and nanosec swapped, a peer's
        // values would land in the wrong fields.
        EXPECT_EQ(fields, expected->second) << name;
        // A second pass, so that a type's own differences are reported before those of the types
        // inside it. The first pass has already made sure that each nested message has a linked
        // table.
        for (uint32_t i = 0; i < m->member_count_; ++i)
        {
            const Member& f = m->members_[i];
            // Arrays of messages are followed the same way, since the table describes the element
            // type: the "points" field of JointTrajectory leads to JointTrajectoryPoint.
            if (f.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE)
            {
                visit(static_cast<const Members*>(f.members_->data));
            }
        }
    }

    // Checks a service's own description, then hands its request and response to the message
    // overload. The name is expected without package or kind, such as "Trigger".
    void visit(const rosidl_service_type_support_t* ts, const char* name)
    {
        EXPECT_STREQ(ts->typesupport_identifier, "rosidl_typesupport_introspection_c") << name;
        const auto* s = static_cast<const rosidl_typesupport_introspection_c__ServiceMembers*>(ts->data);
        EXPECT_EQ(std::string(s->service_name_), name);
        // Fatal, because the lines below read through both pointers.
        ASSERT_NE(s->request_members_, nullptr) << name;
        ASSERT_NE(s->response_members_, nullptr) << name;
        // The two halves must carry the service's name with the fixed suffix, so "Trigger" needs
        // "Trigger_Request" and "Trigger_Response". This catches a service linked to the tables of
        // another one, or with its halves exchanged.
        EXPECT_EQ(std::string(s->request_members_->message_name_), std::string(name) + "_Request");
        EXPECT_EQ(std::string(s->response_members_->message_name_), std::string(name) + "_Response");
        visit(s->request_members_);
        visit(s->response_members_);
    }

    const std::set<std::string>& reached() const { return reached_; }

private:
    std::set<std::string> reached_;
};

// Has to be a macro, as the rosidl macro inside pastes package and type into the name of a
// function.
#define MSG(pkg, Type) members_of(ROSIDL_GET_MSG_TYPE_SUPPORT(pkg, msg, Type))
// Expands to a call on a variable named walk, so it can be used only where one is in scope. #Type
// turns the argument into text, so V2_SRV(ResetError) passes "ResetError" and the expected name
// cannot drift from the type being looked up.
#define V2_SRV(Type) walk.visit(ROSIDL_GET_SRV_TYPE_SUPPORT(velarix2_interfaces, srv, Type), #Type)

// Checks in both directions: each type met on the walk must match its entry, and each entry must
// have been met. A new message therefore needs both a table entry and a path from one of the
// starting points below.
TEST(Introspection, WireTypesMatchTheDefinitions)
{
    // One object for the whole test, since the final loop needs the names gathered by all the
    // visits.
    Walk walk;
    walk.visit(MSG(sensor_msgs, JointState));
    walk.visit(MSG(tf2_msgs, TFMessage));
    walk.visit(MSG(industrial_msgs, RobotStatus));
    walk.visit(MSG(action_msgs, GoalStatusArray));
    walk.visit(ROSIDL_GET_SRV_TYPE_SUPPORT(action_msgs, srv, CancelGoal), "CancelGoal");
    walk.visit(ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger), "Trigger");

    // An action's type support bundles three services and two messages, and each of them is
    // checked through its own handle below.
    const rosidl_action_type_support_t* fjt =
        ROSIDL_GET_ACTION_TYPE_SUPPORT(control_msgs, FollowJointTrajectory);
    // The send-goal and get-result services belong to this action and carry its name as a prefix,
    // unlike the cancel service below.
    walk.visit(fjt->goal_service_type_support, "FollowJointTrajectory_SendGoal");
    walk.visit(fjt->result_service_type_support, "FollowJointTrajectory_GetResult");
    // Cancelling uses the general action_msgs service, already walked above. The service-level
    // checks run again on this handle, while the request and response tables return early as
    // already seen.
    walk.visit(fjt->cancel_service_type_support, "CancelGoal");
    walk.visit(members_of(fjt->feedback_message_type_support));
    // Names the type explicitly, because the walk accepts whatever type the table knows and would
    // not notice a handle pointing to a different known message.
    EXPECT_EQ(full_name(members_of(fjt->feedback_message_type_support)),
              "control_msgs/action/FollowJointTrajectory_FeedbackMessage");
    // Only the name is compared, as GoalStatusArray itself was walked above.
    EXPECT_EQ(full_name(members_of(fjt->status_message_type_support)), "action_msgs/msg/GoalStatusArray");
    // The feedback type was already reached as a field of the FeedbackMessage wrapper, so its
    // fields are not compared again; this call adds the check that its own getter works and gives
    // an introspection handle. MSG does not fit here because the type sits under action, not msg.
    walk.visit(members_of(ROSIDL_GET_MSG_TYPE_SUPPORT(control_msgs, action, FollowJointTrajectory_Feedback)));

    // The first three of these result types are also nested in service responses below, so
    // visiting them here only moves their comparison forward.
    walk.visit(MSG(velarix2_interfaces, MotionReadyEnum));
    walk.visit(MSG(velarix2_interfaces, QueueResultEnum));
    walk.visit(MSG(velarix2_interfaces, SelectionResultCodes));
    // Needs its own visit: the IO services declare result_code as a plain uint32, so no response
    // leads to this type and the final loop would report it as never reached.
    walk.visit(MSG(velarix2_interfaces, IoResultCodes));
    // The order of these calls does not affect the outcome, since a type is compared on first
    // contact whichever service leads to it.
    V2_SRV(StartTrajMode);
    V2_SRV(StartPointQueueMode);
    V2_SRV(ResetError);
    V2_SRV(QueueTrajPoint);
    V2_SRV(SelectMotionTool);
    V2_SRV(ReadSingleIO);
    V2_SRV(ReadGroupIO);
    V2_SRV(ReadMRegister);
    V2_SRV(WriteSingleIO);
    V2_SRV(WriteGroupIO);
    V2_SRV(WriteMRegister);

    // The reverse direction: an entry whose type was renamed or is no longer used by anything on
    // the walk would otherwise stay in the table without ever being compared.
    for (const auto& entry : kExpected)
    {
        EXPECT_TRUE(walk.reached().count(entry.first)) << entry.first << " was never reached";
    }
}

// The getters the driver passes when it creates services and messages are the C type support's.
TEST(Introspection, RequestAndResponseGettersMatchTheService)
{
    // Takes the tables from the service handle, to be set against those that the getters of the
    // single messages return.
    const auto* service = static_cast<const rosidl_typesupport_introspection_c__ServiceMembers*>(
        ROSIDL_GET_SRV_TYPE_SUPPORT(velarix2_interfaces, srv, QueueTrajPoint)->data);
    // Compares addresses, not contents: both ways must lead to the very same table, so a request
    // created through its own getter has the layout that the service is read with.
    EXPECT_EQ(service->request_members_,
              ROSIDL_GET_MSG_TYPE_SUPPORT(velarix2_interfaces, srv, QueueTrajPoint_Request)->data);
    EXPECT_EQ(service->response_members_,
              ROSIDL_GET_MSG_TYPE_SUPPORT(velarix2_interfaces, srv, QueueTrajPoint_Response)->data);
    // This is the raw form with the double underscore, which full_name splits for messages; the
    // service walk above compares only the bare service name.
    EXPECT_STREQ(service->service_namespace_, "velarix2_interfaces__srv");
}

} // namespace
