"""The motion services through the velarix2 program and the test agent: the point-queue road,
stop_traj_mode, reset_error after an e-stop and an alarm, select_motion_tool on "tf", and an
answer from every service the node offers."""

import math
import time
import unittest

from harness import SystemTestCase, duration

SUCCESS, WRONG_MODE, BUSY = 1, 2, 4
BUSY_TEXT = "Busy processing the previous trajectory point. Please resend the next point shortly"
READY = 1
POSITION_TOLERANCE = 0.01  # rad


def queued_point(names, positions, velocities, seconds):
    return {"joint_names": list(names),
            "point": {"positions": list(positions), "velocities": list(velocities),
                      "time_from_start": duration(seconds)}}


class MotionServicesTest(SystemTestCase):
    def setUp(self):
        self.system = self.start_system()
        self.system.wait_node()
        self.agent = self.system.agent

    def call(self, service, request=None, timeout=20):
        return self.agent.call(service, request or {}, timeout=timeout)

    def queue(self, request):
        response = self.call("queue_traj_point", request, timeout=10)
        return response["result_code"]["value"], response["message"]

    def test_point_queue_road(self):
        self.assertEqual(self.call("start_point_queue_mode")["result_code"]["value"], READY)
        state = self.system.joint_state()
        names, start = state["name"], state["position"]
        # A rest-to-rest move of 0.4 rad on every joint, streamed as 5 points 1 s apart: each segment
        # makes more increments than a queue holds, so its end point stays taken for a while.
        count, span, total = 5, 0.4, 4.0
        points = []
        for k in range(count):
            u = k / (count - 1)
            s, ds = 3 * u * u - 2 * u ** 3, (6 * u - 6 * u * u) / total
            points.append(queued_point(names, [p + span * s for p in start], [span * ds] * 6, u * total))

        self.assertEqual(self.queue(points[0]), (SUCCESS, ""), "the first point starts the queue")
        self.assertEqual(self.queue(points[1]), (SUCCESS, ""), "the second point is taken at once")
        # The segment to the second point has not been interpolated yet.
        self.assertEqual(self.queue(points[2]), (BUSY, BUSY_TEXT))

        busy = 1
        moved_at = None
        for k in range(2, count):
            deadline = time.monotonic() + 5
            while True:
                code, message = self.queue(points[k])
                if code != BUSY:
                    break
                busy += 1
                self.assertLess(time.monotonic(), deadline, "point %d stays busy" % k)
                time.sleep(0.02)
            self.assertEqual((code, message), (SUCCESS, ""), "point %d" % k)
            if moved_at is None and self.system.joint_state()["position"][0] > start[0] + 0.01:
                moved_at = k
        self.assertIsNotNone(moved_at, "the robot did not move while points were streamed")
        self.assertGreater(busy, 5, "points sent too early must be answered busy")

        self.assertTrue(self.system.wait_still(timeout=10))
        final = self.system.joint_state()["position"]
        for got, want in zip(final, points[-1]["point"]["positions"]):
            self.assertAlmostEqual(got, want, delta=POSITION_TOLERANCE)

        stop = self.call("stop_traj_mode")
        self.assertEqual(stop, {"success": True, "message": ""})
        self.assertEqual(self.queue(points[-1]), (WRONG_MODE, "Must call queue_traj_point service"))
        self.assertEqual(self.system.command("signal 11121"), "1", "the job is released")

    def test_reset_error_after_estop_and_alarm(self):
        self.assertEqual(self.call("start_traj_mode")["result_code"]["value"], READY)
        self.system.command("estop on")
        time.sleep(0.5)
        self.system.command("estop off")
        # E-stop takes servo power away; after the reset the mode can be started again.
        reset = self.call("reset_error")
        self.assertEqual((reset["result_code"]["value"], reset["message"]), (READY, "success"))
        self.assertTrue(self.call("stop_traj_mode")["success"])
        self.assertEqual(self.call("start_traj_mode")["result_code"]["value"], READY)

        self.assertEqual(self.system.command("alarm 4321 2 injected by the test"), "ok")
        # The status monitor sees the alarm; starting a mode answers its not-ready code.
        deadline = time.monotonic() + 5
        while self.system.command("alarms") == "none" and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)
        self.assertTrue(self.call("stop_traj_mode")["success"])
        start = self.call("start_traj_mode")
        self.assertEqual(start["result_code"]["value"], 101, start["message"])
        reset = self.call("reset_error")
        self.assertEqual((reset["result_code"]["value"], reset["message"]), (READY, "success"))
        self.assertEqual(self.system.command("alarms"), "none")
        self.assertEqual(self.call("start_traj_mode")["result_code"]["value"], READY)

        self.system.command("remote off")
        time.sleep(0.2)
        reset = self.call("reset_error")
        self.assertEqual((reset["result_code"]["value"], reset["message"]), (105, "Pendant is not in REMOTE mode"))

    def tcp_transform(self):
        tf = self.agent.take("tf", timeout=5, fresh=True)["message"]
        tcps = [t for t in tf["transforms"] if "tcp_" in t["child_frame_id"]]
        self.assertEqual(len(tcps), 1, tf["transforms"])
        return tcps[0]

    def test_select_motion_tool_changes_tool_frame(self):
        def offset(transform):
            t = transform["transform"]["translation"]
            return math.sqrt(t["x"] ** 2 + t["y"] ** 2 + t["z"] ** 2)

        before = self.tcp_transform()
        # The frame keeps the name of the tool the pass began with; its pose follows the selection.
        self.assertEqual((before["header"]["frame_id"], before["child_frame_id"]), ("r1/flange", "r1/tcp_0"))
        self.assertAlmostEqual(offset(before), 0.0, places=6)

        answer = self.call("select_motion_tool", {"group_number": 0, "tool_number": 1})
        self.assertEqual(answer, {"result_code": {"value": 0}, "message": "", "success": True})
        deadline = time.monotonic() + 5
        after = self.tcp_transform()
        while offset(after) < 1e-6 and time.monotonic() < deadline:
            after = self.tcp_transform()
        # Tool 1 of the default cell sits 150 mm along the flange's z axis.
        self.assertAlmostEqual(offset(after), 0.150, places=6)

        for request, code in (({"group_number": 1, "tool_number": 1}, 401),
                              ({"group_number": 0, "tool_number": 63}, 402)):
            answer = self.call("select_motion_tool", request)
            self.assertEqual((answer["result_code"]["value"], answer["success"]), (code, False), request)

    def test_every_service_answers(self):
        calls = [
            ("start_traj_mode", {}, lambda r: r["result_code"]["value"] == READY),
            ("stop_traj_mode", {}, lambda r: r["success"]),
            ("start_point_queue_mode", {}, lambda r: r["result_code"]["value"] == READY),
            ("queue_traj_point", {"joint_names": ["nobody"]}, lambda r: r["result_code"]["value"] == 3),
            ("stop_traj_mode", {}, lambda r: r["success"]),
            ("queue_traj_point", {}, lambda r: r["result_code"]["value"] == WRONG_MODE),
            ("select_motion_tool", {"group_number": 0, "tool_number": 2}, lambda r: r["success"]),
            ("reset_error", {}, lambda r: r["result_code"]["value"] == READY),
            ("write_single_io", {"address": 10010, "value": 1}, lambda r: r["success"]),
            ("read_single_io", {"address": 10010}, lambda r: r["value"] == 1),
            ("write_group_io", {"address": 1001, "value": 7}, lambda r: r["success"]),
            ("read_group_io", {"address": 1001}, lambda r: r["value"] == 7),
            ("write_mregister", {"address": 10, "value": 1234}, lambda r: r["success"]),
            ("read_mregister", {"address": 10}, lambda r: r["value"] == 1234),
        ]
        for service, request, check in calls:
            with self.subTest(service=service, request=request):
                response = self.call(service, request)
                self.assertTrue(check(response), response)


if __name__ == "__main__":
    unittest.main()
