"""vantrel-cues on the worked examples, a REAPER default export and every
flagged kind: its text, its JSON read back by Python's own parser, and its
exit status. Run as: test_vantrel_cues.py CHECKER FIXTURES."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECKER = ""
FIXTURES = ""

ADVICE = ("set REAPER's time format to Minutes:Seconds, Seconds or "
          "Hours:Minutes:Seconds:Frames and export again")


def run(*args):
    done = subprocess.run([CHECKER, *args], capture_output=True, text=True, timeout=30)
    return done.returncode, done.stdout, done.stderr


def fixture(name):
    return os.path.join(FIXTURES, name)


def run_json(*args):
    rc, out, err = run("--json", *args)
    return rc, json.loads(out), err


class WorkedExamples(unittest.TestCase):
    def test_plain_example_text(self):
        path = fixture("plain_example.csv")
        rc, out, err = run(path)
        self.assertEqual(rc, 1)
        self.assertEqual(err, "")
        self.assertEqual(out, (
            f"{path}: plain cue list\n"
            "  id               time  address\n"
            "  2         0:00:05.000  /light/go\n"
            "  4         0:01:30.500  /sound/play\n"
            "  5         0:02:00.000  /video/stop\n"
            f"{path}:1: unreadable time \"time\": the time is not hh:mm:ss "
            "(for example 00:01:30.5)\n"
            f"{path}:3: unreadable time: no time (the line is empty or holds only commas)\n"
            "3 cues fire, 2 lines flagged\n"))

    def test_reaper_example_text(self):
        path = fixture("reaper_example.csv")
        rc, out, err = run(path)
        self.assertEqual(rc, 0)
        self.assertEqual(out, (
            f"{path}: Reaper marker list\n"
            "  id               time  address        name\n"
            "  M1        0:00:05.500  /mpv/M1        Intro\n"
            "  M2        0:01:00.000  /mpv/M2        Break\n"
            "  Marker1   0:02:03.250  /mpv/Marker1   Outro\n"
            "3 cues fire, 0 lines flagged\n"))

    def test_examples_as_json(self):
        rc, doc, _ = run_json(fixture("plain_example.csv"), fixture("reaper_example.csv"))
        self.assertEqual(rc, 1)
        self.assertEqual(doc["flagged"], 2)
        plain, reaper = doc["lists"]
        self.assertEqual(plain["format"], "plain")
        self.assertIsNone(plain["media"])
        self.assertIsNone(plain["error"])
        self.assertEqual([(c["line"], c["id"], c["time"], c["clock"], c["address"], c["name"])
                          for c in plain["cues"]],
                         [(2, "2", 5.0, "0:00:05.000", "/light/go", ""),
                          (4, "4", 90.5, "0:01:30.500", "/sound/play", ""),
                          (5, "5", 120.0, "0:02:00.000", "/video/stop", "")])
        self.assertEqual([(f["line"], f["kind"], f["text"]) for f in plain["flags"]],
                         [(1, "unreadable time", "time"), (3, "unreadable time", "")])
        self.assertEqual(reaper["format"], "reaper")
        self.assertEqual([(c["line"], c["id"], c["time"], c["address"], c["name"])
                          for c in reaper["cues"]],
                         [(2, "M1", 5.5, "/mpv/M1", "Intro"),
                          (3, "M2", 60.0, "/mpv/M2", "Break"),
                          (4, "Marker1", 123.25, "/mpv/Marker1", "Outro")])
        self.assertEqual(reaper["flags"], [])


class ReaperExports(unittest.TestCase):
    def test_default_export_in_measures_beats_fires_nothing_and_says_why(self):
        path = fixture("reaper_default_export.csv")
        rc, out, _ = run(path)
        self.assertEqual(rc, 1)
        self.assertIn("0 cues fire, 4 lines flagged", out)
        rc, doc, _ = run_json(path)
        (listing,) = doc["lists"]
        self.assertEqual(listing["cues"], [])
        self.assertEqual([(f["line"], f["text"]) for f in listing["flags"]],
                         [(2, "1.1.00"), (3, "9.1.00"), (4, "17.1.00"), (5, "33.3.50")])
        for f in listing["flags"]:
            self.assertEqual(f["kind"], "unreadable time")
            self.assertIn("Measures.Beats", f["reason"])
            self.assertTrue(f["reason"].endswith(ADVICE), f["reason"])

    def test_the_same_markers_in_seconds_based_formats(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "markers.csv")
            with open(path, "w", newline="") as f:
                f.write("#,Name,Start,End,Length,Color\r\n"
                        "M1,Intro,0:00.000,,,\r\n"
                        "M2,\"Verse, take 2\",0:08.461,,,FF0000\r\n"
                        "R1,Chorus,1:02:03.500,1:10:00.000,7:56.500,\r\n"
                        "M3,\"Say \"\"go\"\"\",38.131,,,\r\n"
                        "M4,Bars,264600,,,\r\n")
            rc, doc, _ = run_json(path)
            self.assertEqual(rc, 1)
            (listing,) = doc["lists"]
            # A marker at the very start fires as the file starts.
            self.assertEqual([(c["id"], c["clock"], c["name"]) for c in listing["cues"]],
                             [("M1", "0:00:00.000", "Intro"),
                              ("M2", "0:00:08.461", "Verse, take 2"),
                              ("M3", "0:00:38.131", "Say \"go\""),
                              ("R1", "1:02:03.500", "Chorus")])
            (samples,) = listing["flags"]
            self.assertEqual((samples["line"], samples["text"]), (6, "264600"))
            self.assertIn("Samples", samples["reason"])
            self.assertTrue(samples["reason"].endswith(ADVICE))


class Flags(unittest.TestCase):
    def test_each_kind_with_its_line(self):
        path = fixture("flagged_kinds.csv")
        rc, doc, _ = run_json(path)
        self.assertEqual(rc, 1)
        (listing,) = doc["lists"]
        self.assertEqual([(f["line"], f["kind"], f["text"]) for f in listing["flags"]],
                         [(1, "unreadable time", "time"),
                          (3, "empty address", ""),
                          (4, "negative time", "-1:30:00"),
                          (5, "never fires", "00:00:inf"),
                          (6, "unreadable time", "")])
        # A cue at 0 fires as the file starts.
        self.assertEqual([(c["line"], c["address"]) for c in listing["cues"]],
                         [(8, "/at/zero"), (2, "/fine/one"), (3, ""), (7, "/fine/two")])
        rc, out, _ = run(path)
        self.assertIn(f"{path}:4: negative time \"-1:30:00\": the time -0:30:00.000 lies "
                      "before the start of the media, so the cue never fires\n", out)
        self.assertIn(f"{path}:3: empty address: ", out)
        self.assertIn(f"{path}:5: never fires \"00:00:inf\": the time is infinite", out)

    def test_reaper_kinds(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "markers.csv")
            with open(path, "w") as f:
                f.write("#,Name,Start\nM1,\"Open,0:01.000\nM2,Two\nM3,Three,soon\n"
                        "M4,Early,-0:02.000\nM5,Fine,0:03.000\n")
            rc, doc, _ = run_json(path)
            self.assertEqual(rc, 1)
            (listing,) = doc["lists"]
            kinds = [(f["line"], f["kind"]) for f in listing["flags"]]
            self.assertEqual(kinds, [(2, "unreadable time"), (3, "unreadable time"),
                                     (4, "unreadable time"), (5, "negative time")])
            reasons = [f["reason"] for f in listing["flags"]]
            self.assertIn("closing quote", reasons[0])
            self.assertIn("no start time", reasons[1])
            self.assertIn("not hh:mm:ss:ff", reasons[2])
            self.assertEqual([c["id"] for c in listing["cues"]], ["M5"])

    def test_text_that_is_not_utf8_survives_json(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bytes.csv")
            with open(path, "wb") as f:
                f.write(b"00:00:01,/caf\xc3\xa9\n00:00:02,/\xe9\x01\"\\\n")
            rc, doc, _ = run_json(path)
            self.assertEqual(rc, 0)
            self.assertEqual([c["address"] for c in doc["lists"][0]["cues"]],
                             ["/caf\u00e9", "/\u00e9\u0001\"\\"])
            # The text report shows control bytes escaped, never raw.
            done = subprocess.run([CHECKER, path], capture_output=True, timeout=30)
            self.assertIn(b"/\xe9\\x01\"\\\n", done.stdout)
            self.assertNotIn(b"\x01", done.stdout)


class CommandLine(unittest.TestCase):
    def test_media_file_names_the_list_beside_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            media = os.path.join(tmp, "show.mp4")
            open(media, "wb").close()
            shutil.copy(fixture("reaper_example.csv"), media + ".csv")
            rc, doc, _ = run_json(media)
            self.assertEqual(rc, 0)
            (listing,) = doc["lists"]
            self.assertEqual((listing["list"], listing["media"]), (media + ".csv", media))
            self.assertEqual(len(listing["cues"]), 3)

            other = os.path.join(tmp, "other.mp4")
            rc, out, _ = run(other)
            self.assertEqual(rc, 2)
            self.assertEqual(out, f"{other}: no cue list read beside it: {other}.csv: not read: "
                             "Error opening CSV file: No such file or directory\n")
            rc, doc, _ = run_json(other)
            self.assertEqual(rc, 2)
            self.assertEqual(doc["lists"][0]["error"],
                             "Error opening CSV file: No such file or directory")
            self.assertIsNone(doc["lists"][0]["format"])

    def test_refused_list(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "blank.csv")
            with open(path, "w") as f:
                f.write("\n" * 1000001)
            rc, out, _ = run(path)
            self.assertEqual(rc, 2)
            self.assertIn("Cue list refused: more than 1000000 cues, no cue loaded", out)

    def test_quiet_prints_nothing_and_keeps_the_status(self):
        for path, status in ((fixture("reaper_example.csv"), 0),
                             (fixture("plain_example.csv"), 1),
                             (fixture("missing.csv"), 2)):
            with self.subTest(path=path):
                rc, out, err = run("--quiet", path)
                self.assertEqual((rc, out, err), (status, "", ""))

    def test_worst_status_of_several_lists(self):
        rc, _, _ = run("-q", fixture("plain_example.csv"), fixture("missing.csv"),
                       fixture("reaper_example.csv"))
        self.assertEqual(rc, 2)

    def test_help_stands_on_its_own(self):
        rc, out, _ = run("--help")
        self.assertEqual(rc, 0)
        for needle in ("Usage: vantrel-cues", "--json", "--quiet", "Exit status",
                       "h:mm:ss.mmm", "Measures.Beats", ".csv appended", "24 fps"):
            self.assertIn(needle, out)

    def test_usage_errors(self):
        for args in (("--bogus", fixture("plain_example.csv")), (),
                     ("--json", "--quiet", fixture("plain_example.csv"))):
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual(rc, 2)
                self.assertEqual(out, "")
                self.assertIn("vantrel-cues --help", err)


if __name__ == "__main__":
    CHECKER, FIXTURES = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
