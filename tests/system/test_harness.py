"""The system-test harness itself: a missing program fails the suite unless skipping is asked for."""

import os
import tempfile
import unittest
from unittest import mock

import harness


class ProgramPathTest(unittest.TestCase):
    def setUp(self):
        self.empty_tree = tempfile.mkdtemp(prefix="velarix2-notree-")
        self.addCleanup(os.rmdir, self.empty_tree)

    def outcome(self, environment):
        """What program_path() does in a tree without a program: "skip", "fail: <text>" or the path."""
        with mock.patch.dict(os.environ, environment, clear=True), \
                mock.patch.object(harness, "SOURCE_DIR", self.empty_tree):
            try:
                return harness.program_path()
            except unittest.SkipTest:
                return "skip"
            except AssertionError as error:
                return "fail: %s" % error

    def test_missing_program_fails(self):
        for environment in ({}, {harness.OPTIONAL_ENV: "0"}, {harness.OPTIONAL_ENV: "yes"}):
            with self.subTest(environment=environment):
                outcome = self.outcome(environment)
                self.assertTrue(outcome.startswith("fail: "), outcome)
                self.assertIn(harness.OPTIONAL_ENV, outcome)

    def test_missing_program_skips_only_when_allowed(self):
        self.assertEqual(self.outcome({harness.OPTIONAL_ENV: "1"}), "skip")

    def test_given_program_is_used(self):
        self.assertEqual(self.outcome({"VELARIX2_BIN": "/opt/v/velarix2"}), "/opt/v/velarix2")


if __name__ == "__main__":
    unittest.main()
