"""The velarix2 program against the test agent: joint states of all groups and of each group, the
transforms of each robot, and the six I/O services."""

import math
import os
import re
import tempfile
import unittest

from test_state_status import REPO, STATUS_PERIOD_MS, StateSystemTest


def seven_axis_cell():
    """The default cell with a seventh axis (slot 6) on the robot."""
    with open(os.path.join(REPO, "cells", "default.yaml")) as f:
        text = f.read()
    axis = "      - {gear: [1, 60], encoder: 4096, max_speed: 204800, limits: [-240000, 240000]}\n"
    link = "      - {theta: 0, d: 100, a: 0, alpha: 0}\n"
    text = re.sub(r"(    axes:\n(?:      - .*\n)+)", lambda m: m.group(1) + axis, text, count=1)
    text = re.sub(r"(    dh:\n(?:      - .*\n)+)", lambda m: m.group(1) + link, text, count=1)
    text = text.replace("home: [0, 0, 0, 0, 0, 0]", "home: [0, 0, 0, 0, 0, 0, 0]")
    fd, path = tempfile.mkstemp(prefix="velarix2-cell7-", suffix=".yaml")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    return path


def frame_pairs(tf_message):
    return [(t["header"]["frame_id"], t["child_frame_id"]) for t in tf_message["transforms"]]


class SingleRobot(StateSystemTest):
    CONFIG = "tf_frame_prefix: cell/\n"

    def test_joint_states_of_all_groups_and_the_group(self):
        names = ["group_1/joint_%d" % (i + 1) for i in range(6)]
        all_groups = self.agent.take("joint_states", timeout=5, fresh=True)["message"]
        group = self.agent.take("ctrl_groups/r1/joint_states", timeout=5, fresh=True)["message"]
        self.assertEqual(all_groups["name"], names)
        self.assertEqual(group["name"], names)
        for msg in (all_groups, group):
            self.assertEqual(len(msg["position"]), 6)
            self.assertEqual(len(msg["velocity"]), 6)
            self.assertEqual(len(msg["effort"]), 6)
        # The robot stands still: both carry the same positions.
        for a, b in zip(all_groups["position"], group["position"]):
            self.assertAlmostEqual(a, b, places=9)

    def test_joint_states_follow_the_controller_period(self):
        period = self.mean_period_ms("joint_states")
        self.assertGreater(period, STATUS_PERIOD_MS * 0.8)
        self.assertLess(period, STATUS_PERIOD_MS * 2.0)

    def test_tf_tree(self):
        tf = self.agent.take("tf", timeout=5, fresh=True)["message"]
        self.assertEqual(frame_pairs(tf), [
            ("cell/world", "cell/r1/base"),
            ("cell/r1/base", "cell/r1/flange"),
            ("cell/r1/flange", "cell/r1/tool0"),
            ("cell/r1/flange", "cell/r1/tcp_0"),
        ])
        world_to_base = tf["transforms"][0]["transform"]
        self.assertEqual(world_to_base["translation"], {"x": 0.0, "y": 0.0, "z": 0.0})
        self.assertAlmostEqual(abs(world_to_base["rotation"]["w"]), 1.0, places=9)
        # Tool 0 has no offset: tcp and tool0 coincide.
        tool0 = tf["transforms"][2]["transform"]
        tcp = tf["transforms"][3]["transform"]
        for axis in "xyz":
            self.assertAlmostEqual(tool0["translation"][axis], tcp["translation"][axis], places=9)
        q = tool0["rotation"]
        self.assertAlmostEqual(math.sqrt(q["x"] ** 2 + q["y"] ** 2 + q["z"] ** 2 + q["w"] ** 2), 1.0, places=9)

    def test_io_services(self):
        def call(service, request):
            return self.agent.call(service, request, timeout=5)

        r = call("write_single_io", {"address": 10010, "value": 1})
        self.assertEqual((r["result_code"], r["success"], r["message"]), (0, True, "Success"))
        r = call("read_single_io", {"address": 10010})
        self.assertEqual((r["result_code"], r["success"], r["value"]), (0, True, 1))

        r = call("write_group_io", {"address": 1001, "value": 5})
        self.assertTrue(r["success"])
        r = call("read_group_io", {"address": 1001})
        self.assertEqual((r["result_code"], r["value"]), (0, 5))

        r = call("write_mregister", {"address": 559, "value": 65535})
        self.assertTrue(r["success"])
        r = call("read_mregister", {"address": 559})
        self.assertEqual((r["result_code"], r["value"]), (0, 65535))

        r = call("write_single_io", {"address": 10, "value": 2})
        self.assertEqual((r["result_code"], r["success"]), (1002, False))
        self.assertEqual(r["message"], "Address cannot be written to (out of writable range)")
        r = call("write_single_io", {"address": 10010, "value": -1})
        self.assertEqual((r["result_code"], r["success"]), (1003, False))
        r = call("read_single_io", {"address": 19})
        self.assertEqual((r["result_code"], r["success"], r["value"]), (1001, False, 0))
        r = call("read_mregister", {"address": 1000})
        self.assertEqual(r["result_code"], 1001)
        r = call("write_mregister", {"address": 560, "value": 1})
        self.assertEqual(r["result_code"], 1002)


class MultiGroup(StateSystemTest):
    CELL = "multi_group.yaml"
    # Fifteen joints do not fit one best-effort datagram; the reliable profile fragments them.
    CONFIG = "namespace_tf: false\njoint_states: default\n"

    def test_joint_states_group_by_group(self):
        all_groups = self.agent.take("joint_states", timeout=5, fresh=True)["message"]
        expected = []
        for g, n in ((1, 6), (2, 6), (3, 1), (4, 2)):
            expected += ["group_%d/joint_%d" % (g, j + 1) for j in range(n)]
        self.assertEqual(all_groups["name"], expected)
        for topic, count in (("ctrl_groups/r1/joint_states", 6), ("ctrl_groups/r2/joint_states", 6),
                             ("ctrl_groups/b1/joint_states", 1), ("ctrl_groups/s1/joint_states", 2)):
            msg = self.agent.take(topic, timeout=5, fresh=True)["message"]
            self.assertEqual(len(msg["name"]), count, topic)
            self.assertEqual(len(msg["position"]), count, topic)

    def test_absolute_tf_with_both_robots(self):
        tf = self.agent.take("/tf", timeout=5, fresh=True)["message"]
        self.assertEqual([child for _, child in frame_pairs(tf)], [
            "r1/base", "r1/flange", "r1/tool0", "r1/tcp_0", "r2/base", "r2/flange", "r2/tool0", "r2/tcp_1"])
        # R2's calibration puts its base 2 m along x of the world.
        self.assertAlmostEqual(tf["transforms"][4]["transform"]["translation"]["x"], 2.0, places=6)
        topics = [p["topic"] for p in self.agent.entities()["publications"]]
        self.assertIn("/tf", topics)


class SevenAxisRobot(StateSystemTest):
    CONFIG = "joint_names: [[s, l, e, u, r, b, t]]\n"

    @classmethod
    def setUpClass(cls):
        cls.CELL = seven_axis_cell()

    @classmethod
    def tearDownClass(cls):
        os.remove(cls.CELL)

    def test_names_in_ros_joint_order(self):
        # The configured names follow the controller's slots; ROS lists the seventh slot third.
        expected = ["s", "l", "t", "e", "u", "r", "b"]
        for topic in ("joint_states", "ctrl_groups/r1/joint_states"):
            msg = self.agent.take(topic, timeout=5, fresh=True)["message"]
            self.assertEqual(msg["name"], expected, topic)
            self.assertEqual(len(msg["position"]), 7, topic)


if __name__ == "__main__":
    unittest.main()
