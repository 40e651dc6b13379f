"""Many connection passes through the velarix2 program and the test agent: each pass serves a goal
and a few services, ends with a LAN link drop and frees everything it took, so the memory line at
the end of every pass is the same.

VELARIX2_SYSTEM_PASSES sets the number of passes (default 20)."""

import os
import unittest

from harness import MEMORY_LINE, SystemTestCase, memory_values, rest_to_rest

PASSES = int(os.environ.get("VELARIX2_SYSTEM_PASSES", "20"))


class PassesTest(SystemTestCase):
    def use_the_pass(self, k):
        agent = self.system.agent
        self.assertEqual(agent.call("start_traj_mode", {}, timeout=20)["result_code"]["value"], 1)
        state = self.system.joint_state()
        offset = 0.02 if k % 2 == 0 else -0.02
        goal = rest_to_rest(state["name"], state["position"], [p + offset for p in state["position"]], 0.3, 8)
        result = agent.result(agent.send_goal("follow_joint_trajectory", goal, timeout=10)["goal_id"], timeout=10)
        self.assertEqual(result["status"], 4, "pass %d: %s" % (k, result))
        self.assertTrue(agent.call("stop_traj_mode", {}, timeout=10)["success"])
        self.assertTrue(agent.call("read_single_io", {"address": 10010}, timeout=10)["success"])

    def test_memory_line_identical_after_every_pass(self):
        self.system = self.start_system()
        session = self.system.wait_node()
        for k in range(PASSES):
            with self.subTest(pass_number=k + 1):
                self.use_the_pass(k)
                start = self.system.program.line_count()
                self.assertEqual(self.system.command("link 1 down"), "ok")
                self.assertIsNotNone(self.system.wait_line("Micro-ROS PC Agent disconnected", 10, start=start))
                self.assertEqual(self.system.command("link 1 up"), "ok")
                self.assertIsNotNone(self.system.wait_line(MEMORY_LINE, 15, start=start, regex=True))
                session = self.system.wait_node(after=session["number"], start=start, timeout=40)
        values = memory_values(self.system.program)
        self.assertEqual(len(values), PASSES)
        self.assertEqual(values, [values[0]] * PASSES, "free heap after each pass")


if __name__ == "__main__":
    unittest.main()
