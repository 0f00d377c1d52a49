"""vantrel-cues shows each cue's arguments with their types, in its text and
in its JSON (read back by Python's own parser), and flags a line whose
arguments do not read. Run as: test_vantrel_cues_args.py CHECKER FIXTURES."""
import json
import os
import subprocess
import sys
import unittest

CHECKER = ""
FIXTURES = ""


def run(*args):
    done = subprocess.run([CHECKER, *args], capture_output=True, text=True, timeout=30)
    return done.returncode, done.stdout, done.stderr


class CueArguments(unittest.TestCase):
    def setUp(self):
        self.path = os.path.join(FIXTURES, "cue_arguments.csv")

    def test_text(self):
        rc, out, err = run(self.path)
        self.assertEqual((rc, err), (1, ""))
        self.assertEqual(out, (
            f"{self.path}: plain cue list\n"
            "  id               time  address\n"
            "  1         0:00:01.000  /ch/01/mix/fader f:0.75\n"
            "  2         0:00:02.000  /gma3/cmd s:\"Go+ Sequence 1\"\n"
            "  3         0:00:03.000  /composition/layers/1/clips/2/connect i:1\n"
            "  4         0:00:04.000  /flags T:true F:false\n"
            "  5         0:00:05.000  /light/go\n"
            "  7         0:00:07.000  /n i:1000 f:1000 f:0.1 s:\"say \\\"hi\\\"\"\n"
            f"{self.path}:6: unreadable arguments \"/gma3/cmd \"Go+\": a quoted argument has "
            "no closing quote (\"); a comma ends the address field, even inside quotes\n"
            "6 cues fire, 1 line flagged\n"))

    def test_json(self):
        rc, out, _ = run("--json", self.path)
        self.assertEqual(rc, 1)
        (plain,) = json.loads(out)["lists"]
        self.assertEqual(
            [(c["line"], c["address"], [(a["type"], a["value"]) for a in c["arguments"]])
             for c in plain["cues"]],
            [(1, "/ch/01/mix/fader", [("f", 0.75)]),
             (2, "/gma3/cmd", [("s", "Go+ Sequence 1")]),
             (3, "/composition/layers/1/clips/2/connect", [("i", 1)]),
             (4, "/flags", [("T", True), ("F", False)]),
             (5, "/light/go", []),
             (7, "/n", [("i", 1000), ("f", 1000), ("f", 0.1), ("s", "say \"hi\"")])])
        # The float as sent: the nearest 32-bit float, shown by its shortest text.
        self.assertIsInstance(plain["cues"][0]["arguments"][0]["value"], float)
        self.assertEqual([(f["line"], f["kind"], f["text"]) for f in plain["flags"]],
                         [(6, "unreadable arguments", "/gma3/cmd \"Go+")])


if __name__ == "__main__":
    CHECKER, FIXTURES = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
