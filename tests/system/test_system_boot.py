"""Boot through the velarix2 program and the test agent: the node with its default name in a
configured namespace, every topic at the monitor period, and the multi-group cell with its topics
and a goal that moves all of its groups."""

import time
import unittest

from harness import SystemTestCase, rest_to_rest

STATUS_PERIOD_MS = 20


def mean_period_ms(times):
    gaps = [b - a for a, b in zip(times, times[1:])]
    return 1000.0 * sum(gaps) / len(gaps)


class DefaultCellBoot(SystemTestCase):
    def test_node_name_namespace_and_entities(self):
        system = self.start_system(settings={"node_namespace": "/cell7"})
        system.wait_node()
        entities = system.agent.entities()
        # The default name comes from the last three bytes of LAN1's MAC address (02:00:00:00:00:01).
        self.assertEqual([(p["name"], p["namespace"]) for p in entities["participants"]],
                         [("torvane_00_00_01", "/cell7")])
        topics = sorted(p["topic"] for p in entities["publications"])
        self.assertEqual(topics, sorted([
            "/cell7/robot_status", "/cell7/joint_states", "/cell7/ctrl_groups/r1/joint_states", "/cell7/tf",
            "/cell7/follow_joint_trajectory/_action/feedback", "/cell7/follow_joint_trajectory/_action/status"]))
        services = {s["service"] for s in entities["services"]}
        expected = {"/cell7/" + name for name in (
            "start_traj_mode", "start_point_queue_mode", "stop_traj_mode", "queue_traj_point",
            "select_motion_tool", "reset_error", "read_single_io", "read_group_io", "write_single_io",
            "write_group_io", "read_mregister", "write_mregister",
            "follow_joint_trajectory/_action/send_goal", "follow_joint_trajectory/_action/cancel_goal",
            "follow_joint_trajectory/_action/get_result")}
        self.assertEqual(services, expected)
        self.assertEqual(system.command("signal 11124"), "1", "agent connected output")
        self.assertEqual(system.command("signal 11122"), "1", "initialisation done output")

    def test_every_topic_at_the_monitor_period(self):
        system = self.start_system(settings={"controller_status_monitor_period": STATUS_PERIOD_MS})
        system.wait_node()
        topics = ("robot_status", "joint_states", "ctrl_groups/r1/joint_states", "tf")
        for topic in topics:
            system.agent.take(topic, timeout=5)
            system.agent.clear(topic)
        time.sleep(3.0)
        for topic in topics:
            with self.subTest(topic=topic):
                times = system.agent.sample_times(topic)["times"]
                self.assertGreater(len(times), 50)
                period = mean_period_ms(times)
                self.assertGreater(period, STATUS_PERIOD_MS * 0.9)
                self.assertLess(period, STATUS_PERIOD_MS * 2.0)
        status = system.agent.take("robot_status", timeout=5, fresh=True)["message"]
        self.assertEqual((status["e_stopped"]["val"], status["in_error"]["val"], status["in_motion"]["val"]),
                         (0, 0, 0))


class MultiGroupBoot(SystemTestCase):
    GROUP_TOPICS = {"r1": 6, "r2": 6, "b1": 1, "s1": 2}

    def test_topics_and_a_goal_over_every_group(self):
        # Fifteen joints make "joint_states" larger than one best-effort datagram can carry.
        system = self.start_system(cell="multi_group.yaml", settings={"joint_states": "default"})
        system.wait_node()
        agent = system.agent
        topics = {p["topic"] for p in agent.entities()["publications"]}
        for group in self.GROUP_TOPICS:
            self.assertIn("/ctrl_groups/%s/joint_states" % group, topics)
        tf = agent.take("tf", timeout=5, fresh=True)["message"]
        self.assertEqual(len(tf["transforms"]), 8, "four transforms for each of the two robots")

        state = system.joint_state()
        self.assertEqual(len(state["name"]), 15)
        # Every joint moves a little; the base axis is linear (metres), its limits start at 0.
        end = [p + 0.05 for p in state["position"]]
        response = agent.call("start_traj_mode", {}, timeout=20)
        self.assertEqual(response["result_code"]["value"], 1, response["message"])
        goal = rest_to_rest(state["name"], state["position"], end, 1.5, 40)
        goal_id = agent.send_goal("follow_joint_trajectory", goal, timeout=10)["goal_id"]
        feedback = agent.feedback(goal_id, timeout=5)["feedback"]
        self.assertEqual(len(feedback["actual"]["positions"]), 15)
        result = agent.result(goal_id, timeout=20)
        self.assertEqual(result["status"], 4, result)

        for group, count in self.GROUP_TOPICS.items():
            message = system.joint_state("ctrl_groups/%s/joint_states" % group)
            with self.subTest(group=group):
                self.assertEqual(len(message["position"]), count)
                for k, got in enumerate(message["position"]):
                    name = message["name"][k]
                    self.assertAlmostEqual(got, end[state["name"].index(name)], delta=0.01, msg=name)


if __name__ == "__main__":
    unittest.main()
