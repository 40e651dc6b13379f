// Fixtures of the motion tests: a simulated cell with its groups created as the controller
// initialisation creates them, configured joint names, and builders for goals and queued points.
#pragma once

#include "state_fixture.hpp"

#include "ActionServer_FJT.h"
#include "MotionControl.h"

#include <control_msgs/action/follow_joint_trajectory.h>
#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>
#include <trajectory_msgs/msg/joint_trajectory_point.h>
#include <velarix2_interfaces/srv/queue_traj_point.h>

#include <string>
#include <vector>

namespace motion_test
{

// One trajectory point: positions and velocities per named joint, time from the start in ms.
struct Point
{
    std::vector<double> pos;
    std::vector<double> vel;
    int64_t ms = 0;
};

inline void fillPoint(trajectory_msgs__msg__JointTrajectoryPoint* dst, const Point& p)
{
    rosidl_runtime_c__float64__Sequence__init(&dst->positions, p.pos.size());
    rosidl_runtime_c__float64__Sequence__init(&dst->velocities, p.vel.size());
    for (size_t i = 0; i < p.pos.size(); i++)
        dst->positions.data[i] = p.pos[i];
    for (size_t i = 0; i < p.vel.size(); i++)
        dst->velocities.data[i] = p.vel[i];
    dst->time_from_start.sec = (int32_t)(p.ms / 1000);
    dst->time_from_start.nanosec = (uint32_t)((p.ms % 1000) * 1000000);
}

inline void fillNames(rosidl_runtime_c__String__Sequence* dst, const std::vector<std::string>& names)
{
    rosidl_runtime_c__String__Sequence__init(dst, names.size());
    for (size_t i = 0; i < names.size(); i++)
        rosidl_runtime_c__String__assign(&dst->data[i], names[i].c_str());
}

// The controller's status inputs, as the status initialisation addresses them, and a robot status
// message for the status update to fill (no publisher: nothing is sent).
inline void useStatusInputs()
{
    static const UINT32 address[IO_STATUS_MAX] = {50010, 50011, 50012, 50013, 50014, 50054, 50053, 80011,
                                                  50070, 50071, 50073, 80025, 80026, 80027, 11120, 50727,
                                                  50052, 81702, 81703, 15120, 15124, 15125};
    for (int i = 0; i < IO_STATUS_MAX; i++)
        g_Ros_Controller.ioStatusAddr[i].ulAddr = address[i];
    g_messages_RobotStatus = industrial_msgs__msg__RobotStatus__create();
    rosidl_runtime_c__int32__Sequence__init(&g_messages_RobotStatus->error_codes, 5);
    g_publishers_RobotStatus = rcl_get_zero_initialized_publisher();
}

inline void dropRobotStatus()
{
    industrial_msgs__msg__RobotStatus__destroy(g_messages_RobotStatus);
    g_messages_RobotStatus = nullptr;
}

// A FollowJointTrajectory goal request owned by the test.
class Goal
{
public:
    Goal(const std::vector<std::string>& names, const std::vector<Point>& points)
    {
        request_ = control_msgs__action__FollowJointTrajectory_SendGoal_Request__create();
        fillNames(&request_->goal.trajectory.joint_names, names);
        trajectory_msgs__msg__JointTrajectoryPoint__Sequence__init(&request_->goal.trajectory.points, points.size());
        for (size_t i = 0; i < points.size(); i++)
            fillPoint(&request_->goal.trajectory.points.data[i], points[i]);
    }
    ~Goal() { control_msgs__action__FollowJointTrajectory_SendGoal_Request__destroy(request_); }
    Goal(const Goal&) = delete;
    Goal& operator=(const Goal&) = delete;
    control_msgs__action__FollowJointTrajectory_SendGoal_Request* get() { return request_; }

private:
    control_msgs__action__FollowJointTrajectory_SendGoal_Request* request_;
};

// A QueueTrajPoint request owned by the test.
class QueuedPoint
{
public:
    QueuedPoint(const std::vector<std::string>& names, const Point& point)
    {
        request_ = velarix2_interfaces__srv__QueueTrajPoint_Request__create();
        fillNames(&request_->joint_names, names);
        fillPoint(&request_->point, point);
    }
    ~QueuedPoint() { velarix2_interfaces__srv__QueueTrajPoint_Request__destroy(request_); }
    QueuedPoint(const QueuedPoint&) = delete;
    QueuedPoint& operator=(const QueuedPoint&) = delete;
    velarix2_interfaces__srv__QueueTrajPoint_Request* get() { return request_; }

private:
    velarix2_interfaces__srv__QueueTrajPoint_Request* request_;
};

inline void incMoveTaskEntry(QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                             QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
{
    Ros_MotionControl_IncMoveLoopStart();
}

// The increment task as controller initialisation starts it (priority 1); its id, or -1.
inline int startIncMoveTask()
{
    return qvCreateTask(1, 0, incMoveTaskEntry, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

// Ends a task the test started, if it did, and waits until it is gone.
inline void endTestTask(int tid)
{
    if (tid <= 0)
        return;
    qvDeleteTask(tid);
    sim::waitForTaskEnd(tid, std::chrono::seconds(2));
}

// A started cell whose groups exist, with joint names "g<group>_j<k>" in controller order.
class MotionTest : public state_test::CellTest
{
protected:
    void startMotionCell(const sim::cell::CellConfig& cell = sim::cell::defaultCell())
    {
        startCell(cell);
        ASSERT_NO_FATAL_FAILURE(createGroups());
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
        {
            CtrlGroup* group = g_Ros_Controller.ctrlGroups[g];
            for (int k = 0; k < group->numAxes; k++)
                snprintf(g_nodeConfigSettings.joint_names[g][k], MAX_JOINT_NAME_LENGTH, "g%d_j%d", g, k);
            Ros_CtrlGroup_UpdateJointNamesInTorvOrder(group);
        }
        Ros_MotionControl_ActiveMotionMode = MODE_NONE;
        Ros_MotionControl_AllGroupsInitComplete = FALSE;
        Ros_MotionControl_MustInitializePointQueue = TRUE;
    }

    // Stops the groups' interpolation tasks, so a test can look at the buffers undisturbed.
    void stopInterpolationTasks()
    {
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
        {
            CtrlGroup* group = g_Ros_Controller.ctrlGroups[g];
            if (group->tidAddToIncQueue <= 0)
                continue;
            int tid = group->tidAddToIncQueue;
            qvDeleteTask(tid);
            ASSERT_TRUE(sim::waitForTaskEnd(tid, std::chrono::seconds(2))) << "interpolation task of group " << g;
        }
    }

    void TearDown() override
    {
        Ros_MotionControl_ActiveMotionMode = MODE_NONE;
        Ros_MotionControl_AllGroupsInitComplete = FALSE;
        state_test::CellTest::TearDown();
    }

    // Every joint name of the cell in group, then ROS order.
    std::vector<std::string> allNames() const
    {
        std::vector<std::string> names;
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
            for (int k = 0; k < g_Ros_Controller.ctrlGroups[g]->numAxes; k++)
                names.push_back("g" + std::to_string(g) + "_j" + std::to_string(k));
        return names;
    }

    // The commanded position of every joint in ROS units, in the order of allNames().
    std::vector<double> currentPositions() const
    {
        std::vector<double> out;
        for (int g = 0; g < g_Ros_Controller.numGroup; g++)
        {
            CtrlGroup* group = g_Ros_Controller.ctrlGroups[g];
            INT32 pulses[MAX_PULSE_AXES] = {0};
            Ros_CtrlGroup_GetPulsePosCmd(group, pulses);
            double ros[MAX_PULSE_AXES] = {0};
            Ros_CtrlGroup_ConvertToRosPos(group, pulses, ros);
            for (int k = 0; k < group->numAxes; k++)
                out.push_back(ros[k]);
        }
        return out;
    }

    // A point at the current position plus `offset` on every joint.
    Point pointAt(int64_t ms, double offset = 0.0, double velocity = 0.0) const
    {
        Point p;
        p.pos = currentPositions();
        for (double& v : p.pos)
            v += offset;
        p.vel.assign(p.pos.size(), velocity);
        p.ms = ms;
        return p;
    }
};

} // namespace motion_test
