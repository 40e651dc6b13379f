"""CDR codec and interface parser against hand-computed bytes."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import rosidl  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "interfaces")


def registry():
    return rosidl.TypeRegistry().load_roots([FIXTURES])


def h(text):
    return bytes.fromhex(text.replace(" ", "").replace("\n", ""))


MIXED = {
    "flag": True, "value": 1.5, "small": -2, "name": "ab", "samples": [1.0],
    "blob": [1, 2, 3], "triple": [1, 2, 3], "labels": ["x"],
    "header": {"stamp": {"sec": 1, "nanosec": 2}, "frame_id": "f"},
    "points": [{"x": 1.0, "y": 2.0}],
}
MIXED_BYTES = h("""
01 00000000000000  000000000000f83f  feff 0000  03000000 616200  00
01000000 000000000000f03f  03000000 010203 00  010000000200000003000000
01000000 02000000 7800 0000  01000000 02000000 02000000 6600 0000
01000000 0000803f 00000040""")


class CdrBytes(unittest.TestCase):
    """Each row: type, value, the bytes a micro-ROS client puts on the wire."""

    CASES = [
        ("int32", "std_msgs/msg/Int32", {"data": 7}, h("07000000")),
        ("string", "std_msgs/msg/String", {"data": "Hello"}, h("06000000 48656c6c6f00")),
        ("empty string", "std_msgs/msg/String", {"data": ""}, h("01000000 00")),
        ("nested header", "std_msgs/msg/Header",
         {"stamp": {"sec": -1, "nanosec": 5}, "frame_id": "base"},
         h("ffffffff 05000000 05000000 6261736500")),
        ("every alignment rule", "agent_test_msgs/msg/Mixed", MIXED, MIXED_BYTES),
        ("no fields: one placeholder byte", "agent_test_msgs/msg/Empty", {}, h("00")),
        ("service request", "agent_test_msgs/srv/AddTwoInts_Request", {"a": 2, "b": -3},
         h("0200000000000000 fdffffffffffffff")),
        ("empty service request", "agent_test_msgs/srv/Trigger_Request", {}, h("00")),
        ("send goal request", "agent_test_msgs/action/Count_SendGoal_Request",
         {"goal_id": {"uuid": list(range(16))}, "goal": {"order": 5}},
         h("000102030405060708090a0b0c0d0e0f 05000000")),
        ("send goal response", "agent_test_msgs/action/Count_SendGoal_Response",
         {"accepted": True, "stamp": {"sec": 3, "nanosec": 4}},
         h("01000000 03000000 04000000")),
        ("get result response", "agent_test_msgs/action/Count_GetResult_Response",
         {"status": 4, "result": {"sequence": [0, 1]}},
         h("04000000 02000000 00000000 01000000")),
        ("feedback message", "agent_test_msgs/action/Count_FeedbackMessage",
         {"goal_id": {"uuid": [0xAA] * 16}, "feedback": {"partial": [9]}},
         h("aa" * 16 + "01000000 09000000")),
        ("cancel response", "action_msgs/srv/CancelGoal_Response",
         {"return_code": 0, "goals_canceling": [
             {"goal_id": {"uuid": [1] * 16}, "stamp": {"sec": 0, "nanosec": 0}}]},
         h("00000000 01000000" + "01" * 16 + "00000000 00000000")),
    ]

    def test_encode_matches_wire_bytes(self):
        reg = registry()
        for name, key, value, wire in self.CASES:
            with self.subTest(name):
                self.assertEqual(reg.encode(key, value).hex(" "), wire.hex(" "))

    def test_decode_gives_the_value_back(self):
        reg = registry()
        for name, key, value, wire in self.CASES:
            with self.subTest(name):
                self.assertEqual(reg.decode(key, wire), value)

    def test_dds_type_names_find_the_same_types(self):
        reg = registry()
        for dds, key in [
            ("std_msgs::msg::dds_::String_", "std_msgs/msg/String"),
            ("agent_test_msgs::srv::dds_::AddTwoInts_Response_",
             "agent_test_msgs/srv/AddTwoInts_Response"),
            ("agent_test_msgs::action::dds_::Count_SendGoal_Request_",
             "agent_test_msgs/action/Count_SendGoal_Request"),
            ("action_msgs::srv::dds_::CancelGoal_Request_", "action_msgs/srv/CancelGoal_Request"),
        ]:
            with self.subTest(dds):
                self.assertIs(reg.get(dds), reg.get(key))
                self.assertEqual(reg.get(key).dds_name, dds)


class CdrDefaultsAndTolerance(unittest.TestCase):
    def test_missing_fields_take_definition_defaults(self):
        reg = registry()
        value = reg.decode("agent_test_msgs/msg/Mixed", reg.encode("agent_test_msgs/msg/Mixed", {}))
        self.assertEqual(value["name"], "default # kept")
        self.assertEqual(value["triple"], [0, 0, 0])
        self.assertEqual(value["header"], {"stamp": {"sec": 0, "nanosec": 0}, "frame_id": ""})
        point = reg.decode("agent_test_msgs/msg/Point", reg.encode("agent_test_msgs/msg/Point",
                                                                   {"x": 1}))
        self.assertEqual(point, {"x": 1.0, "y": 2.5})

    def test_non_finite_floats_may_be_given_as_strings(self):
        reg = registry()
        data = reg.encode("agent_test_msgs/msg/Point", {"x": "inf", "y": "-inf"})
        self.assertEqual(data, h("0000807f 000080ff"))

    def test_constants_are_parsed_but_not_fields(self):
        t = registry().get("agent_test_msgs/msg/Mixed")
        self.assertEqual(t.constants, {"FLAG_A": 1, "GREETING": "hi # not a comment"})
        self.assertNotIn("FLAG_A", [f.name for f in t.fields])

    def test_decode_accepts_trailing_padding_missing_placeholder_and_null_strings(self):
        reg = registry()
        self.assertEqual(reg.decode("std_msgs/msg/Int32", h("07000000 000000")), {"data": 7})
        self.assertEqual(reg.decode("agent_test_msgs/msg/Empty", b""), {})
        # a sender whose string had no storage writes length 0 and no bytes
        self.assertEqual(reg.decode("std_msgs/msg/String", h("00000000")), {"data": ""})


class CdrErrors(unittest.TestCase):
    CASES = [
        ("unknown field", "std_msgs/msg/Int32", {"datum": 1}, "unknown field"),
        ("integer out of range", "std_msgs/msg/Int32", {"data": 1 << 31}, "does not fit"),
        ("uint8 out of range", "agent_test_msgs/msg/Mixed", {"blob": [256]}, "does not fit"),
        ("float for an integer", "std_msgs/msg/Int32", {"data": 1.5}, "integer"),
        ("fixed array length", "agent_test_msgs/msg/Mixed", {"triple": [1]}, "expected 3"),
        ("bounded sequence", "agent_test_msgs/msg/Mixed", {"labels": ["a", "b", "c"]}, "bound"),
        ("bounded string", "agent_test_msgs/msg/Mixed", {"labels": ["123456789"]}, "bound"),
        ("string type", "std_msgs/msg/String", {"data": 5}, "string"),
        ("unknown type", "nope/msg/Nothing", {}, "unknown type"),
    ]

    def test_encode_refuses_values_that_do_not_fit(self):
        reg = registry()
        for name, key, value, text in self.CASES:
            with self.subTest(name):
                with self.assertRaises((rosidl.CdrError, rosidl.IdlError)) as cm:
                    reg.encode(key, value)
                self.assertIn(text, str(cm.exception))

    def test_decode_refuses_truncated_or_corrupt_bytes(self):
        reg = registry()
        for name, key, data in [
            ("truncated int", "std_msgs/msg/Int32", h("0700")),
            ("string past the end", "std_msgs/msg/String", h("10000000 4142")),
            ("string without NUL", "std_msgs/msg/String", h("02000000 4142")),
            ("huge sequence count", "agent_test_msgs/action/Count_Result", h("ffffff7f 00000000")),
            ("bounded count exceeded", "agent_test_msgs/msg/Mixed", MIXED_BYTES[:60] +
             h("03000000") + MIXED_BYTES[64:]),
        ]:
            with self.subTest(name):
                with self.assertRaises(rosidl.CdrError):
                    reg.decode(key, data)


class Parser(unittest.TestCase):
    def test_definition_errors_name_the_line(self):
        reg = rosidl.TypeRegistry()
        for name, kind, text, needle in [
            ("bad type", "msg", "int32 a\nfloat 99x", ":2:"),
            ("missing name", "msg", "int32", "expected"),
            ("wstring", "msg", "wstring w", "wstring"),
            ("srv without separator", "srv", "int32 a", "sections"),
            ("action with two parts", "action", "int32 a\n---\nint32 b", "sections"),
        ]:
            with self.subTest(name):
                with self.assertRaises(rosidl.IdlError) as cm:
                    reg.add_definition("p", kind, "T", text, "T." + kind)
                self.assertIn(needle, str(cm.exception))

    def test_a_broken_file_does_not_hide_the_others(self):
        import tempfile
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "pkg", "srv"))
            os.makedirs(os.path.join(root, "pkg", "msg"))
            with open(os.path.join(root, "pkg", "srv", "Bad.srv"), "w") as f:
                f.write("int32 a\n")
            with open(os.path.join(root, "pkg", "msg", "Good.msg"), "w") as f:
                f.write("int32 a\n")
            reg = rosidl.TypeRegistry().load_roots([root])
        self.assertEqual(reg.encode("pkg/msg/Good", {"a": 1}), h("01000000"))
        with self.assertRaises(rosidl.IdlError) as cm:
            reg.get("pkg::srv::dds_::Bad_Request_")
        self.assertIn("did not load", str(cm.exception))
        self.assertIn("Bad.srv", str(cm.exception))

    def test_relative_names_refer_to_the_own_package(self):
        t = registry().get("action_msgs/msg/GoalStatus")
        self.assertEqual(t.fields[0].type.base, "action_msgs/GoalInfo")

    def test_repository_interfaces_parse_when_present(self):
        roots = [r for r in rosidl.default_roots() if os.path.isdir(r)]
        if not roots:
            self.skipTest("no interface folders in this checkout yet")
        reg = rosidl.TypeRegistry().load_roots(roots)
        for key in reg.types:
            with self.subTest(key):
                reg.decode(key, reg.encode(key, {}))


if __name__ == "__main__":
    unittest.main()
