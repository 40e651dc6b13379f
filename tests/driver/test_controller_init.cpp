// The controller record built and torn down for a pass, against the simulated controller and the
// Python test agent: groups, default joint names, calibration warning, the robot-status and
// joint-state publishers, the increment task, the outputs, and the heap afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "CommunicationExecutor.h"
#include "PositionMonitor.h"
#include "runtime_agent.hpp"
#include "runtime_fixture.hpp"
#include "state_fixture.hpp"

namespace
{
// The driver calls that build the node and the record run inside simulated controller tasks, and
// connect() and initialize() wait for those tasks. The order is fixed: connect() first, then
// initialize(), then the test's own cleanup of the record, while TearDown() takes down the node.
class ControllerPass : public state_test::CellTest
{
protected:
    // The cell, then the agent connection and the node, as a pass has them before the controller
    // initialisation.
    void connect(const sim::cell::CellConfig& cell)
    {
        // An ASSERT in a helper leaves just this helper, so the tests wrap connect() in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(agent_.running());
        startCell(cell);
        // The agent address and port go into the node settings before the task below connects. The
        // port differs between runs, so it is read from the agent process.
        snprintf(g_nodeConfigSettings.agent_ip_address, sizeof(g_nodeConfigSettings.agent_ip_address),
                 "127.0.0.1");
        snprintf(g_nodeConfigSettings.agent_port_number, sizeof(g_nodeConfigSettings.agent_port_number), "%d",
                 agent_.udpPort());
        runtime_test::TaskOutcome outcome = runtime_test::runInControllerTask(
            []
            {
                Ros_Communication_ConnectToAgent();
                Ros_Communication_Initialize();
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(outcome.finished) << "no node";
        // Set last, so TearDown() does not clean up a node whose creation did not finish.
        connected_ = true;
    }

    // Returns FALSE also when the task dies or runs out of time. The expectation on `finished`
    // tells that apart from an initialisation that really reported failure, which matters to tests
    // that expect FALSE.
    BOOL initialize()
    {
        BOOL ok = FALSE;
        runtime_test::TaskOutcome outcome = runtime_test::runInControllerTask(
            [&ok] { ok = Ros_Controller_Initialize(); }, std::chrono::seconds(20));
        EXPECT_TRUE(outcome.finished) << (outcome.fatal ? outcome.fatal->text : std::string("time-out"));
        return ok;
    }

    void TearDown() override
    {
        // The node goes down before the cell of the base fixture, the reverse of connect().
        if (connected_)
            Ros_Communication_Cleanup();
        state_test::CellTest::TearDown();
    }

    runtime_test::TestAgentProcess agent_;
    bool connected_ = false;
};

TEST_F(ControllerPass, BuildsPublishesAndTearsDownCleanly)
{
    ASSERT_NO_FATAL_FAILURE(connect(sim::cell::defaultCell()));
    ASSERT_TRUE(Ros_Controller_StatusInit());
    // The baseline is read after the connection and the status init, so it covers what
    // initialize() and the later steps take. The check at the end asks for equality, so a block
    // freed too often or too early shows up as well as a leak.
    uint32_t freeBefore = sim::heapFreeBytes();

    ASSERT_TRUE(initialize());
    EXPECT_EQ(sim::getSignal(SIG_INIT_DONE), 1);
    EXPECT_EQ(sim::getSignal(SIG_DRIVER_FAILURE), 0);
    EXPECT_EQ(g_Ros_Controller.interpolPeriod, 4);
    ASSERT_EQ(g_Ros_Controller.numGroup, 1);
    EXPECT_EQ(g_Ros_Controller.totalAxesCount, 6);
    EXPECT_NE(g_Ros_Controller.tidIncMoveThread.load(), -1);
    CtrlGroup* robot = g_Ros_Controller.ctrlGroups[0];
    ASSERT_NE(robot, nullptr);
    // No configured names: every group gets "group_<g>/joint_<a>", counted from 1.
    EXPECT_STREQ(g_nodeConfigSettings.joint_names[0][0], "group_1/joint_1");
    // Indexes count from 0 and names from 1: slot 5 is joint_6, and slot 6 of a six-axis robot
    // stays an empty string.
    EXPECT_STREQ(robot->jointNames[5], "group_1/joint_6");
    EXPECT_STREQ(robot->jointNames[6], "");
    EXPECT_FALSE(state_test::hadAlarm(8013, 16)); // a single robot needs no calibration

    ASSERT_TRUE(Ros_Controller_IoStatusUpdate());
    std::string status = agent_.command(R"({"cmd": "take", "topic": "robot_status", "timeout": 5})");
    EXPECT_NE(status.find("\"ok\": true"), std::string::npos) << status;

    // The monitor's publishers must exist before the location update can send joint states and
    // transforms, so both steps share one task in this order.
    runtime_test::TaskOutcome monitor = runtime_test::runInControllerTask(
        []
        {
            Ros_PositionMonitor_Initialize();
            Ros_PositionMonitor_UpdateLocation();
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(monitor.finished);
    std::string joints =
        agent_.command(R"({"cmd": "take", "topic": "ctrl_groups/r1/joint_states", "timeout": 5})");
    EXPECT_NE(joints.find("\"group_1/joint_6\""), std::string::npos) << joints;
    std::string tf = agent_.command(R"({"cmd": "take", "topic": "tf", "timeout": 5})");
    EXPECT_NE(tf.find("\"r1/tcp_0\""), std::string::npos) << tf;

    // The cleanup resets the id to -1, so it is copied first to look the task up afterwards.
    int incMoveTask = g_Ros_Controller.tidIncMoveThread;
    Ros_PositionMonitor_Cleanup();
    Ros_Controller_Cleanup();
    EXPECT_EQ(g_Ros_Controller.tidIncMoveThread.load(), -1);
    EXPECT_TRUE(sim::task(incMoveTask)->deleted);
    for (CtrlGroup* group : g_Ros_Controller.ctrlGroups)
        EXPECT_EQ(group, nullptr);
    EXPECT_EQ(sim::heapFreeBytes(), freeBefore) << "the pass left blocks on the heap";
}

TEST_F(ControllerPass, MissingCalibrationWarnsForTwoRobots)
{
    sim::cell::CellConfig cell = sim::cell::readCellFile(state_test::multiGroupCellFile());
    cell.calibrations.clear();
    ASSERT_NO_FATAL_FAILURE(connect(cell));
    ASSERT_TRUE(initialize());
    EXPECT_TRUE(state_test::hadAlarm(8013, 16));
    // The sum over the groups of the cell, not the axes of the first robot.
    EXPECT_EQ(g_Ros_Controller.totalAxesCount, 15);
    EXPECT_STREQ(g_nodeConfigSettings.joint_names[3][1], "group_4/joint_2");
    // The robot on the base axis knows its track.
    EXPECT_EQ(g_Ros_Controller.ctrlGroups[0]->baseTrackGroupNo, 2);
    Ros_Controller_Cleanup();
}

TEST_F(ControllerPass, CalibrationWarningCanBeSwitchedOff)
{
    sim::cell::CellConfig cell = sim::cell::readCellFile(state_test::multiGroupCellFile());
    cell.calibrations.clear();
    ASSERT_NO_FATAL_FAILURE(connect(cell));
    // Set before initialize(), the step that raises or withholds the warning.
    g_nodeConfigSettings.ignore_missing_calib_data = TRUE;
    ASSERT_TRUE(initialize());
    EXPECT_FALSE(state_test::hadAlarm(8013, 16));
    Ros_Controller_Cleanup();
}

TEST_F(ControllerPass, FailedInterpolationTaskFailsTheInitialisation)
{
    ASSERT_NO_FATAL_FAILURE(connect(sim::cell::defaultCell()));
    // Starts as TRUE, so a FALSE afterwards can come from the initialisation alone.
    BOOL ok = TRUE;
    runtime_test::TaskOutcome outcome = runtime_test::runInControllerTask(
        [&ok]
        {
            // Armed inside the task, directly before the call under test, so a task created by the
            // helper itself cannot use up the failure.
            sim::failCall("qvCreateTask", 1);
            ok = Ros_Controller_Initialize();
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(outcome.finished);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(state_test::hadAlarm(8010, 3));
    EXPECT_EQ(sim::getSignal(SIG_DRIVER_FAILURE), 1);
    EXPECT_EQ(sim::getSignal(SIG_INIT_DONE), 0);
    EXPECT_EQ(g_Ros_Controller.ctrlGroups[0], nullptr);
    // The cleanup must also cope with a record that the failed initialisation has already emptied.
    Ros_Controller_Cleanup();
}

TEST_F(ControllerPass, ZeroInterpolationPeriodFailsTheInitialisation)
{
    sim::cell::CellConfig cell = sim::cell::defaultCell();
    cell.parameters.push_back(sim::cell::ParameterOverride{9, 0, 261, 0}); // S1D 261: period factor 0
    ASSERT_NO_FATAL_FAILURE(connect(cell));
    // initialize() also expects its task to finish, so a zero period has to end in a returned
    // FALSE, not in a fatal error or a hang.
    EXPECT_FALSE(initialize());
    EXPECT_EQ(g_Ros_Controller.interpolPeriod, 0);
    EXPECT_EQ(sim::getSignal(SIG_DRIVER_FAILURE), 1);
    EXPECT_EQ(sim::getSignal(SIG_INIT_DONE), 0);
    Ros_Controller_Cleanup();
}
} // namespace
