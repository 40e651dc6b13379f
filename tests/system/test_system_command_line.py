"""The velarix2 command line: help, unknown options, missing values and unusable paths, each
answered at once with its exit code and one line saying what is wrong; and the line each start
writes naming the configuration file the driver reads."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import CELLS_DIR, Program, program_path


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="velarix2-cli-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.file = os.path.join(self.folder, "a-file")
        with open(self.file, "w") as f:
            f.write("not a folder\n")
        self.bad_cell = os.path.join(self.folder, "bad.yaml")
        with open(os.path.join(CELLS_DIR, "default.yaml")) as f:
            text = f.read()
        self.assertIn("heap_bytes: 4194304\n", text)
        with open(self.bad_cell, "w") as f:
            f.write(text.replace("heap_bytes: 4194304\n", "heap_bytes: -5\n"))
        self.heap_line = text[:text.index("heap_bytes:")].count("\n") + 1

    def run_program(self, *args):
        state = os.path.join(self.folder, "state")
        if "--state" not in args:
            args = ("--state", state) + args
        return subprocess.run([program_path()] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=30)

    def test_cases(self):
        cases = [
            # (arguments, exit code, the one line on stderr, or None: stdout holds the usage)
            (("--help",), 0, None),
            (("-h",), 0, None),
            (("--frobnicate",), 2, "velarix2: unknown option '--frobnicate' (velarix2 --help lists the options)"),
            (("--frobnicate", "x"), 2, "velarix2: unknown option '--frobnicate' (velarix2 --help lists the options)"),
            (("--cell",), 2, "velarix2: --cell needs a value (velarix2 --help lists the options)"),
            (("--control", "70000"), 2, "velarix2: invalid control port '70000' (velarix2 --help lists the options)"),
            (("--control", ""), 2, "velarix2: invalid control port '' (velarix2 --help lists the options)"),
            (("--state", "{file}"), 1, "velarix2: --state {file}: not a folder"),
            (("--cell", "{folder}"), 1, "velarix2: {folder}: a folder, not a cell file"),
            (("--cell", "{folder}/none.yaml"), 1, "velarix2: {folder}/none.yaml: cannot open the cell file"),
            (("--cell", "{bad}"), 1, "velarix2: {bad}:{line}: heap_bytes: must be 65536 to 1073741824, got -5"),
        ]
        names = {"file": self.file, "folder": self.folder, "bad": self.bad_cell, "line": self.heap_line}
        for args, code, line in cases:
            args = tuple(a.format(**names) for a in args)
            with self.subTest(args=args):
                done = self.run_program(*args)
                self.assertEqual(done.returncode, code, done.stderr)
                if line is None:
                    self.assertTrue(done.stdout.startswith("usage: velarix2 "), done.stdout)
                    self.assertIn("--state DIR", done.stdout)
                    self.assertEqual(done.stderr, "")
                else:
                    self.assertEqual(done.stderr.splitlines(), [line.format(**names)])
                    self.assertEqual(done.stdout, "")

    def test_each_start_names_the_configuration_file_the_driver_reads(self):
        # The first start of a state folder seeds the file from the template, a later one finds it
        # there; a user must learn from either which file to edit. The configuration of the second
        # halts the driver before it reaches for an agent.
        halting = 'ros_domain_id: 999\nagent_ip_address: 127.0.0.1\nagent_port_number: "8888"\n'
        for name, config, seeded in (("first start", None, 1), ("later start", halting, 0)):
            with self.subTest(name):
                program = Program(config)
                try:
                    path = os.path.join(program.state_dir, "sram", "velarix2_config.yaml")
                    lines = program.error_lines()
                    expected = "velarix2: the driver reads its configuration at boot from %s" % path
                    self.assertEqual(lines.count(expected), 1, lines)
                    self.assertEqual(len([l for l in lines if l.startswith("velarix2: SRAM drive seeded with ")]),
                                     seeded, lines)
                finally:
                    program.stop()


if __name__ == "__main__":
    unittest.main()
