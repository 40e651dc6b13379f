"""FollowJointTrajectory through the velarix2 program and the test agent: a goal that moves the
simulated robot and succeeds with feedback, a cancel halfway, an e-stop during a goal, goals that
cannot run, and many goals in a row without a heap leak."""

import time
import unittest

from harness import SystemTestCase, rest_to_rest

ACTION = "follow_joint_trajectory"
FEEDBACK_TOPIC = "/follow_joint_trajectory/_action/feedback"
FEEDBACK_PERIOD_MS = 20  # the configured action_feedback_publisher_period
POSITION_TOLERANCE = 0.01  # the server's default goal tolerance (rad)
GOAL_ACCEPTED, STATUS_SUCCEEDED, STATUS_CANCELED, STATUS_ABORTED = 2, 4, 5, 6


class TrajectoryTest(SystemTestCase):
    def setUp(self):
        self.system = self.start_system(settings={"action_feedback_publisher_period": FEEDBACK_PERIOD_MS})
        self.system.wait_node()
        self.agent = self.system.agent

    def start_traj_mode(self):
        response = self.agent.call("start_traj_mode", {}, timeout=20)
        self.assertEqual(response["result_code"]["value"], 1, response["message"])

    def goal_from_here(self, offset, duration_s=2.0, points=50):
        state = self.system.joint_state()
        end = [p + offset for p in state["position"]]
        return state, end, rest_to_rest(state["name"], state["position"], end, duration_s, points)

    def send(self, goal):
        answer = self.agent.send_goal(ACTION, goal, timeout=10)
        self.assertTrue(answer["accepted"], "the server accepts every goal")
        return answer["goal_id"]

    def assert_aborted_at_once(self, goal_id, code, text):
        result = self.agent.result(goal_id, timeout=10)
        self.assertEqual(result["status"], STATUS_ABORTED)
        self.assertEqual(result["result"]["error_code"], code)
        self.assertEqual(result["result"]["error_string"], text)

    def test_goal_moves_robot_with_feedback_and_succeeds(self):
        self.start_traj_mode()
        before = self.system.pulses(0)[0]
        state, end, goal = self.goal_from_here(0.25)
        self.agent.clear(FEEDBACK_TOPIC)
        goal_id = self.send(goal)

        feedback = self.agent.feedback(goal_id, timeout=5)["feedback"]
        self.assertEqual(feedback["joint_names"], state["name"])
        self.assertEqual(len(feedback["actual"]["positions"]), 6)
        self.assertEqual(len(feedback["desired"]["positions"]), 6)
        time.sleep(1.0)
        mid = self.system.pulses(0)[0]
        self.assertTrue(any(m != b for m, b in zip(mid, before)), "the robot did not move")

        result = self.agent.result(goal_id, timeout=15)
        self.assertEqual(result["status"], STATUS_SUCCEEDED, result)
        self.assertEqual(result["result"], {"error_code": 0, "error_string": "Trajectory completed successfully!"})

        final = self.system.joint_state()["position"]
        for got, want in zip(final, end):
            self.assertAlmostEqual(got, want, delta=POSITION_TOLERANCE)
        times = self.agent.sample_times(FEEDBACK_TOPIC)["times"]
        self.assertGreater(len(times), 40, "feedback throughout a 2 s goal")
        gaps = [b - a for a, b in zip(times, times[1:])]
        mean_ms = 1000 * sum(gaps) / len(gaps)
        self.assertGreater(mean_ms, FEEDBACK_PERIOD_MS * 0.8)
        self.assertLess(mean_ms, FEEDBACK_PERIOD_MS * 2.0)

    def test_cancel_halfway_stops_robot(self):
        self.start_traj_mode()
        state, end, goal = self.goal_from_here(0.5, duration_s=3.0)
        goal_id = self.send(goal)
        time.sleep(1.5)
        cancel = self.agent.cancel(goal_id, timeout=20)
        self.assertEqual(cancel["return_code"], 0)
        result = self.agent.result(goal_id, timeout=20)
        self.assertEqual(result["status"], STATUS_CANCELED)
        self.assertEqual(result["result"], {"error_code": -500300, "error_string": "Goal was cancelled by the user."})

        self.assertTrue(self.system.wait_still(timeout=5), "the robot still moves after the cancel")
        stopped = self.system.pulses(0)[0]
        time.sleep(1.0)
        self.assertEqual(self.system.pulses(0)[0], stopped, "the robot moved on after the cancel")
        position = self.system.joint_state()["position"]
        for start, got, want in zip(state["position"], position, end):
            self.assertGreater(got, start + 0.05, "stopped before it started")
            self.assertLess(got, want - 0.05, "ran to the end despite the cancel")

    def test_controller_leaving_ready_during_goal_aborts_it(self):
        # E-stop, a pendant hold and servo power off: the goal ends as aborted by a fault and the
        # robot stops short of the end, whether or not the controller latched an alarm.
        for press, release in (("estop on", "estop off"), ("hold on", "hold off"), ("servo off", None)):
            with self.subTest(fault=press):
                self.start_traj_mode()
                _, end, goal = self.goal_from_here(0.3, duration_s=2.0)
                goal_id = self.send(goal)
                time.sleep(0.7)
                self.assertEqual(self.system.command(press), "ok")
                result = self.agent.result(goal_id, timeout=10)
                self.assertEqual(result["status"], STATUS_ABORTED)
                self.assertEqual(result["result"]["error_code"], -100303)
                self.assertEqual(result["result"]["error_string"],
                                 "Goal was aborted due to an alarm or error (check RobotStatus messages).")
                self.assertTrue(self.system.wait_still(timeout=5))
                self.assertLess(self.system.joint_state()["position"][0], end[0] - 0.05, "the robot went on")
                if release:
                    self.assertEqual(self.system.command(release), "ok")
                reset = self.agent.call("reset_error", {}, timeout=20)
                self.assertEqual(reset["result_code"]["value"], 1, reset["message"])
                self.assertTrue(self.agent.call("stop_traj_mode", {}, timeout=10)["success"])

    def test_goals_that_cannot_run_are_accepted_then_aborted(self):
        # Servo power off: the not-ready reason comes before the missing trajectory mode.
        _, _, goal = self.goal_from_here(0.1)
        self.assert_aborted_at_once(self.send(goal), -100106,
                                    "Servo power is OFF. Please call start_traj_mode or start_point_queue_mode service")

        # More points than a goal may carry: reported whatever the state, never dropped.
        _, _, long_goal = self.goal_from_here(0.1, duration_s=4.0, points=201)
        self.assert_aborted_at_once(self.send(long_goal), -100201,
                                    "Trajectory contains too many points (Not enough memory).")

        # Ready for motion, but in the other motion mode.
        response = self.agent.call("start_point_queue_mode", {}, timeout=20)
        self.assertEqual(response["result_code"]["value"], 1, response["message"])
        _, _, goal = self.goal_from_here(0.1)
        self.assert_aborted_at_once(self.send(goal), -100208, "Must call start_traj_mode service.")
        self.assertTrue(self.agent.call("stop_traj_mode", {}, timeout=10)["success"])

        self.start_traj_mode()
        _, _, goal = self.goal_from_here(0.1)
        goal["trajectory"]["points"][0]["positions"][0] += 0.01  # about 650 pulses off
        self.assert_aborted_at_once(self.send(goal), -100203,
                                    "The first point must match the robot's current position.")

        # 200 points is the most a goal may carry, and it runs.
        _, _, full_goal = self.goal_from_here(0.1, duration_s=4.0, points=200)
        result = self.agent.result(self.send(full_goal), timeout=15)
        self.assertEqual(result["status"], STATUS_SUCCEEDED, result)

    def test_many_goals_leave_heap_unchanged(self):
        self.start_traj_mode()
        free = []
        for k in range(20):
            _, _, goal = self.goal_from_here(0.05 if k % 2 == 0 else -0.05, duration_s=0.4, points=12)
            result = self.agent.result(self.send(goal), timeout=10)
            self.assertEqual(result["status"], STATUS_SUCCEEDED, "goal %d: %s" % (k, result))
            free.append(self.system.heap_free())
        # The first goal may set up what the pass keeps (the feedback message). Publishing and
        # replies hold a few bytes for a moment, so a reading may be a little low; a leak would
        # leave the heap lower for good after twenty goals than after the first few.
        early = max(free[:3])
        deadline = time.monotonic() + 5
        settled = self.system.heap_free()
        while settled != early and time.monotonic() < deadline:
            time.sleep(0.2)
            settled = self.system.heap_free()
        self.assertEqual(settled, early, free)
        self.assertEqual(max(free), early, free)

if __name__ == "__main__":
    unittest.main()
