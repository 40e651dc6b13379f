"""The connection cycle around motion, through the velarix2 program and the test agent: the agent
lost during a goal (motion stopped or left alone as configured) and the reconnection after it, a
LAN link drop during a goal, an alarm during a pass and between passes, a failed status read that
halts the driver, and a malformed configuration file."""

import os
import time
import unittest

from harness import LogListener, Program, SystemTestCase, config_text, rest_to_rest

ACTION = "follow_joint_trajectory"
DISCONNECT_TIMEOUT_S = 25  # ping every 5 s, then attempts of 1 s each
STATUS_SUCCEEDED, STATUS_ABORTED = 4, 6


class CycleTest(SystemTestCase):
    def boot(self, **kwargs):
        self.system = self.start_system(**kwargs)
        self.session = self.system.wait_node()
        self.agent = self.system.agent
        return self.system

    def start_goal(self, offset, duration_s):
        response = self.agent.call("start_traj_mode", {}, timeout=20)
        self.assertEqual(response["result_code"]["value"], 1, response["message"])
        state = self.system.joint_state()
        end = [p + offset for p in state["position"]]
        goal = rest_to_rest(state["name"], state["position"], end, duration_s, 60)
        answer = self.agent.send_goal(ACTION, goal, timeout=10)
        self.assertTrue(answer["accepted"])
        return answer["goal_id"], state["position"], end

    def run_short_goal(self):
        goal_id, _, end = self.start_goal(0.05, 0.5)
        result = self.agent.result(goal_id, timeout=15)
        self.assertEqual(result["status"], STATUS_SUCCEEDED, result)

    def reconnect(self, start):
        """Waits for the next pass to be built; returns its session."""
        session = self.system.wait_node(after=self.session["number"], start=start, timeout=60)
        self.assertGreater(session["number"], self.session["number"])
        self.session = session
        return session

    def moved(self, since):
        return self.system.pulses(0)[0] != since

    def test_lost_agent_stops_ros_motion_then_the_road_works_again(self):
        self.boot()
        # Long enough that the ping timer notices the loss well before the end.
        goal_id, start, end = self.start_goal(0.8, 20.0)
        time.sleep(1.0)
        self.agent.disappear()
        index = self.system.wait_line("Agent disappeared. Stopping active ROS-controlled motion.",
                                      DISCONNECT_TIMEOUT_S)
        self.assertIsNotNone(index, "the driver did not stop motion when the agent was lost")
        self.assertTrue(self.system.wait_still(timeout=5))
        stopped = self.system.pulses(0)[0]
        time.sleep(1.5)
        self.assertEqual(self.system.pulses(0)[0], stopped, "the robot moved on without the agent")

        self.agent.reappear()
        self.reconnect(index)
        position = self.system.joint_state()["position"]
        self.assertGreater(position[0], start[0] + 0.01)
        self.assertLess(position[0], end[0] - 0.1, "the goal ran to its end")
        # The new pass knows no goal; a new one runs from where the robot stopped.
        self.run_short_goal()

    def test_lost_agent_leaves_motion_alone_when_so_configured(self):
        self.boot(settings={"stop_motion_on_disconnect": False})
        goal_id, start, end = self.start_goal(0.6, 14.0)
        time.sleep(1.0)
        self.agent.disappear()
        index = self.system.wait_line(
            "Agent disappeared. No active ROS-controlled motion or not configured to stop it.",
            DISCONNECT_TIMEOUT_S)
        self.assertIsNotNone(index)
        at_loss = self.system.pulses(0)[0]
        time.sleep(0.5)
        self.assertTrue(self.moved(at_loss), "the robot stopped although configured not to")
        self.assertTrue(self.system.wait_still(timeout=20))
        self.assertIsNotNone(self.system.wait_line("Micro-ROS PC Agent disconnected", 10))

        self.agent.reappear()
        self.reconnect(index)
        position = self.system.joint_state()["position"]
        for got, want in zip(position, end):
            self.assertAlmostEqual(got, want, delta=0.01)
        self.run_short_goal()

    def test_link_drop_during_goal_stops_robot_and_reconnects(self):
        self.boot()
        goal_id, start, end = self.start_goal(0.5, 6.0)
        time.sleep(1.0)
        self.assertEqual(self.system.command("link 1 down"), "ok")
        index = self.system.wait_line("Link down (port: 1), flagging Agent as disconnected", 5)
        self.assertIsNotNone(index)
        self.assertTrue(self.system.wait_still(timeout=5))
        self.assertIsNotNone(self.system.wait_line("Micro-ROS PC Agent disconnected", 10, start=index))
        self.assertEqual(self.system.command("link 1 up"), "ok")
        self.reconnect(index)
        self.assertLess(self.system.joint_state()["position"][0], end[0] - 0.1)
        self.run_short_goal()

    def test_alarm_during_pass_aborts_goal_and_pass_goes_on(self):
        self.boot()
        goal_id, start, end = self.start_goal(0.5, 4.0)
        time.sleep(1.0)
        self.assertEqual(self.system.command("alarm 4100 1 raised by test"), "ok")
        result = self.agent.result(goal_id, timeout=10)
        self.assertEqual((result["status"], result["result"]["error_code"]), (STATUS_ABORTED, -100303))
        self.assertTrue(self.system.wait_still(timeout=5))

        status = self.agent.take("robot_status", timeout=5, fresh=True)["message"]
        self.assertEqual(status["in_error"]["val"], 1)
        self.assertEqual(status["motion_possible"]["val"], 0)
        self.assertIn(4100, status["error_codes"])

        reset = self.agent.call("reset_error", {}, timeout=20)
        self.assertEqual((reset["result_code"]["value"], reset["message"]), (1, "success"))
        status = self.agent.take("robot_status", timeout=5, fresh=True)["message"]
        self.assertEqual(status["in_error"]["val"], 0)
        self.assertEqual([s["number"] for s in self.agent.status()["sessions"]], [self.session["number"]],
                         "an alarm is no reason to reconnect")
        self.run_short_goal()

    def test_next_pass_waits_for_alarm_to_clear(self):
        self.boot()
        self.assertEqual(self.system.command("link 1 down"), "ok")
        index = self.system.wait_line("Micro-ROS PC Agent disconnected", 10)
        self.assertIsNotNone(index)
        self.assertEqual(self.system.command("alarm 4200 0 pending"), "ok")
        self.assertEqual(self.system.command("link 1 up"), "ok")
        self.assertIsNotNone(self.system.wait_line("Shutdown complete", 10, start=index))
        with self.assertRaises(Exception):
            self.agent.wait_client(timeout=8, after=self.session["number"])
        self.assertEqual(self.system.command("reset-alarms"), "ok")
        self.reconnect(index)

    def test_failed_status_read_halts_driver(self):
        self.boot()
        self.assertEqual(self.system.command("fail qvReadIO always"), "ok")
        index = self.system.wait_line("main: IoStatusUpdate failed, forcing disconnect/shutdown", 10)
        self.assertIsNotNone(index)
        deadline = time.monotonic() + 10
        while "8011 13" not in self.system.command("alarms") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn("8011 13", self.system.command("alarms"))
        self.assertIsNotNone(self.system.wait_line("Terminating I/O Executor Task", 15, start=index))
        signals = {a: self.system.command("signal %d" % a) for a in (11127, 11122, 11124)}
        self.assertEqual(signals, {11127: "1", 11122: "0", 11124: "1"})

        # Halted for good: no teardown, no new pass even once the reads work again.
        self.system.command("clear-failures")
        time.sleep(6)
        self.assertEqual(self.system.program.find_lines("Shutdown complete", start=index), [])
        self.assertEqual([s["number"] for s in self.agent.status()["sessions"]], [self.session["number"]])
        self.assertTrue(self.system.program.alive())

    def test_malformed_configuration_waits_for_a_good_file(self):
        listener = LogListener()
        self.addCleanup(listener.close)
        agent = self.start_system_agent()
        program = Program(config_text(agent.port, extra="remap_rules: [unclosed\n"))
        self.addCleanup(program.stop)
        self.assertIsNotNone(listener.wait_line("Failed to parse", 10))
        with self.assertRaises(Exception):
            agent.wait_client(timeout=4)
        # A file loaded onto the drive meanwhile is read by the next attempt.
        path = os.path.join(program.state_dir, "sram", "velarix2_config.yaml")
        with open(path + ".new", "w") as f:
            f.write(config_text(agent.port, {"node_name": "after_fix"}))
        os.replace(path + ".new", path)
        agent.wait_client(timeout=30)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            names = [p["name"] for p in agent.entities()["participants"]]
            if names:
                break
            time.sleep(0.2)
        self.assertEqual(names, ["after_fix"])

    def start_system_agent(self):
        from harness import TestAgent
        agent = TestAgent(port=0).start()
        self.addCleanup(agent.stop)
        return agent


if __name__ == "__main__":
    unittest.main()
