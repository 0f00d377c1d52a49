// The two cue-list readers and the ordering of cues.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "cue_fixture.h"
#include "plugin/cue.h"
#include "plugin/plugin.h"

namespace
{

const char *const INVALID = "Invalid timecode format\n";

struct expected_cue_t {
    std::string id;
    std::string name;
    double time;
    std::string osc_addr;
};

std::string fixture(const char *name)
{
    return std::string(VANTREL_FIXTURES) + "/" + name;
}

// How many times stderr got the timecode message.
int invalid_count(const std::string &err)
{
    int n = 0;
    for (size_t at = err.find(INVALID); at != std::string::npos; at = err.find(INVALID, at + 1))
        n++;
    return n;
}

class CueReaderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_host_reset();
        plugin_cfg.log_targets = 1;
        vector_init(&cues);
        ASSERT_TRUE(dir.ok());
    }
    void TearDown() override
    {
        clear_cue_list(&cues);
        fake_host_reset();
    }

    // read_cue_csv with stderr captured into err.
    int read(const std::string &path)
    {
        testing::internal::CaptureStderr();
        int rc = read_cue_csv(path.c_str(), &cues);
        err = testing::internal::GetCapturedStderr();
        return rc;
    }

    void expect_cues(const std::vector<expected_cue_t> &expected)
    {
        ASSERT_EQ(cues.count, (int32_t)expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            SCOPED_TRACE("cue " + std::to_string(i));
            const cue_t *c = cue_at(&cues, (int)i);
            ASSERT_NE(c, nullptr);
            EXPECT_STREQ(c->id, expected[i].id.c_str());
            EXPECT_STREQ(c->name, expected[i].name.c_str());
            EXPECT_DOUBLE_EQ(c->time, expected[i].time);
            EXPECT_STREQ(c->osc_addr, expected[i].osc_addr.c_str());
        }
    }

    std::vector<std::string> ids()
    {
        std::vector<std::string> out;
        for (int i = 0; i < cues.count; i++)
            out.push_back(cue_at(&cues, i)->id);
        return out;
    }

    vector_t cues = {}; // vector_init wants a zero-filled record
    ScratchDir dir;
    std::string err;
};

} // namespace

TEST_F(CueReaderTest, PlainWorkedExample)
{
    ASSERT_EQ(read(fixture("plain_example.csv")), 1);
    expect_cues({
        {"1", "", -1, "address"},
        {"2", "", 5.0, "/light/go"},
        {"3", "", -1, ""},
        {"4", "", 90.5, "/sound/play"},
        {"5", "", 120.0, "/video/stop"},
    });
    // Only the header line is an unreadable timecode; the empty line is silent.
    EXPECT_EQ(err, INVALID);
    EXPECT_EQ(logged_containing("Attempting to read Reaper"), 0);

    vector_sort(&cues, compare_cues);
    std::vector<std::string> sorted = ids();
    ASSERT_EQ(sorted.size(), 5u);
    EXPECT_TRUE((sorted[0] == "1" && sorted[1] == "3") || (sorted[0] == "3" && sorted[1] == "1"));
    EXPECT_EQ(std::vector<std::string>(sorted.begin() + 2, sorted.end()),
              (std::vector<std::string>{"2", "4", "5"}));
}

TEST_F(CueReaderTest, ReaperWorkedExample)
{
    ASSERT_EQ(read(fixture("reaper_example.csv")), 1);
    expect_cues({
        {"M1", "Intro", 5.5, "/mpv/M1"},
        {"M2", "Break", 60.0, "/mpv/M2"},
        {"Marker1", "Outro", 123.25, "/mpv/Marker1"},
    });
    EXPECT_EQ(err, "");
    vector_sort(&cues, compare_cues);
    EXPECT_EQ(ids(), (std::vector<std::string>{"M1", "M2", "Marker1"}));
}

TEST_F(CueReaderTest, ReaperListLogsBothAttempts)
{
    plugin_cfg.log_targets = 2;
    std::string path = fixture("reaper_example.csv");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = read_cue_csv(path.c_str(), &cues);
    testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 1);
    size_t plain = out.find("Attempting to read timecode CSV: " + path + "\n");
    size_t reaper = out.find("Attempting to read Reaper timecode CSV: " + path + "\n");
    ASSERT_NE(plain, std::string::npos) << out;
    ASSERT_NE(reaper, std::string::npos) << out;
    EXPECT_LT(plain, reaper);
}

TEST_F(CueReaderTest, PlainLineForms)
{
    std::string path = dir.write("forms.csv", "00:00:03\n"             // no comma
                                              ",/light/go\n"           // leading comma
                                              ",,00:00:04,,/x\n"       // leading commas skipped
                                              "00:00:05, /spaced \n"   // spaces stay
                                              "#00:00:06,/hash\n"      // not a comment here
                                              ",,,\n"                  // no field at all
                                              "00:00:07,\"/q,uote\"\n" // no quoting
    );
    ASSERT_EQ(read(path), 1);
    expect_cues({
        {"1", "", 3, ""},
        {"2", "", -1, ""},
        {"3", "", 4, "/x"},
        {"4", "", 5, " /spaced "},
        {"5", "", -1, "/hash"},
        {"6", "", -1, ""},
        {"7", "", 7, "\"/q"},
    });
    // "/light/go" and "#00:00:06" are read as timecodes; ",,," has none to read.
    EXPECT_EQ(invalid_count(err), 2);
}

TEST_F(CueReaderTest, ReaperLineForms)
{
    std::string path = dir.write("forms.csv", "#header\n"
                                              "A,Two fields\n"
                                              "B,Empty time,\n"
                                              "\n"
                                              "C,A name far longer than the field,00:00:01:00\n"
                                              "D,,00:00:02:00\n"
                                              "E,\"q,00:00:03:00\n"
                                              "#a comment between\n"
                                              ",,00:00:04:00\n");
    ASSERT_EQ(read(path), 1);
    expect_cues({
        {"A", "Two fields", -1, "/mpv/A"},
        {"B", "Empty time", -1, "/mpv/B"},
        {"M3", "", -1, "/mpv/M3"},
        {"C", "A name far longer than ", 1, "/mpv/C"},
        {"D", "", 2, "/mpv/D"},
        {"E", "q,00:00:03:00", -1, "/mpv/E"}, // the quote is never closed
        {"M7", "", 4, "/mpv/M7"},
    });
    // Only the empty third field complains; missing fields are silent.
    EXPECT_EQ(invalid_count(err), 1);
}

// Marker lists in the shapes REAPER writes: every header variant, each time
// format, quoted names. The seconds-based forms read; measures.beats and
// samples stay unreadable, and one log line for each says what to choose.
TEST_F(CueReaderTest, ReaperExportShapes)
{
    struct shape_t {
        const char *what;
        std::string text;
        std::vector<expected_cue_t> expected;
        int unreadable; // "Invalid timecode format" lines
    };
    const shape_t shapes[] = {
        {"minutes:seconds, the short header",
         "#,Name,Start\nM1,Intro,0:08.461\nM2,Verse,1:15.000\nM3,Late,75:00.250\n",
         {{"M1", "Intro", 8.461, "/mpv/M1"},
          {"M2", "Verse", 75, "/mpv/M2"},
          {"M3", "Late", 4500.25, "/mpv/M3"}},
         0},
        {"hours past the first, with End and Length",
         "#,Name,Start,End,Length\r\nR1,Act two,1:02:03.500,1:10:00.000,7:56.500\r\n"
         "M2,,0:00:00.000,,\r\n",
         {{"R1", "Act two", 3723.5, "/mpv/R1"}, {"M2", "", 0, "/mpv/M2"}},
         0},
        {"seconds, with Color",
         "#,Name,Start,End,Length,Color\nM1,Go,38.131,,,FF0000\nM2,Zero,0.000,,,\n",
         {{"M1", "Go", 38.131, "/mpv/M1"}, {"M2", "Zero", 0, "/mpv/M2"}},
         0},
        {"frames at 24 fps, with Lane",
         "#,Name,Start,End,Length,Lane\nM1,Intro,00:00:05:12,,,1\nM2,Two,00:00:00:48,,,2\n",
         {{"M1", "Intro", 5.5, "/mpv/M1"}, {"M2", "Two", 2, "/mpv/M2"}},
         0},
        {"a marker before the project start",
         "#,Name,Start\nM1,Pre-roll,-0:01.500\n",
         {{"M1", "Pre-roll", -1.5, "/mpv/M1"}},
         0},
        {"quoted names",
         "#,Name,Start\nM31,\"Verse, take 2\",0:00:05:12\n"
         "M32,\"Say \"\"go\"\"\",0:06.000\n\"M,33\",\"\",0:07.000\n",
         {{"M31", "Verse, take 2", 5.5, "/mpv/M31"},
          {"M32", "Say \"go\"", 6, "/mpv/M32"},
          {"M,33", "", 7, "/mpv/M,33"}},
         0},
        {"measures.beats, REAPER's default",
         "#,Name,Start,End,Length\nM1,Intro,1.1.00,,\nM2,Verse,22.3.00,,\n",
         {{"M1", "Intro", -1, "/mpv/M1"}, {"M2", "Verse", -1, "/mpv/M2"}},
         2},
        {"samples", "#,Name,Start\nM1,Intro,264600\n", {{"M1", "Intro", -1, "/mpv/M1"}}, 1},
        {"an unterminated quote",
         "#,Name,Start\nM1,\"Verse, take 2,0:05.000\nM2,After,0:06.000\n",
         {{"M1", "Verse, take 2,0:05.000", -1, "/mpv/M1"}, {"M2", "After", 6, "/mpv/M2"}},
         0},
    };
    for (const shape_t &shape : shapes) {
        SCOPED_TRACE(shape.what);
        clear_cue_list(&cues);
        ASSERT_EQ(read(dir.write("markers.csv", shape.text)), 1);
        expect_cues(shape.expected);
        EXPECT_EQ(invalid_count(err), shape.unreadable);
    }

    // One line for each kind, naming the first line and what to choose; the
    // whole advice fits in a log line.
    clear_cue_list(&cues);
    syslog_lines.clear();
    read(dir.write("mixed.csv", "#,Name,Start\nM1,A,1.1.00\nM2,B,2.1.00\nM3,C,44100\n"
                                "M4,\"D,0:01.000\n"));
    EXPECT_TRUE(logged("2 markers never fire, first on line 2: the start time is in REAPER's "
                       "Measures.Beats format, which needs the tempo: set REAPER's time format "
                       "to Minutes:Seconds, Seconds or Hours:Minutes:Seconds:Frames and export "
                       "again"));
    EXPECT_TRUE(logged("1 marker never fires, first on line 4: the start time is a whole "
                       "number, REAPER's Samples format, which needs the sample rate: set "
                       "REAPER's time format to Minutes:Seconds, Seconds or "
                       "Hours:Minutes:Seconds:Frames and export again"));
    EXPECT_TRUE(logged("1 marker never fires, first on line 5: a quoted field has no closing "
                       "quote (\"), so the start time cannot be found"));
    // A list that reads as before says nothing more.
    syslog_lines.clear();
    clear_cue_list(&cues);
    read(fixture("reaper_example.csv"));
    EXPECT_EQ(logged_containing("never fire"), 0);
}

// With a notes record, a checking tool hears of every cue with its line in
// the file and what was wrong, and nothing goes to stderr.
TEST_F(CueReaderTest, NotesTellEachLineAndStayQuietOnStderr)
{
    struct heard_t {
        std::string id;
        int line;
        int what;
        std::string time;
    };
    std::vector<heard_t> heard;
    cue_notes_t notes = {};
    notes.ctx = &heard;
    notes.on_cue = [](void *ctx, const cue_t *cue, int line, int what, const char *time) {
        static_cast<std::vector<heard_t> *>(ctx)->push_back(
            {cue->id, line, what, time != NULL ? time : "(none)"});
    };
    auto read_noted = [&](const std::string &path) {
        heard.clear();
        clear_cue_list(&cues);
        testing::internal::CaptureStderr();
        int rc = read_cue_list(path.c_str(), &cues, &notes);
        err = testing::internal::GetCapturedStderr();
        return rc;
    };

    ASSERT_EQ(read_noted(fixture("plain_example.csv")), 1);
    EXPECT_EQ(notes.format, CUE_FORMAT_PLAIN);
    EXPECT_EQ(err, "");
    ASSERT_EQ(heard.size(), 5u);
    const int plain_what[] = {CUE_LINE_BAD_TIME, CUE_LINE_FINE, CUE_LINE_NO_TIME, CUE_LINE_FINE,
                              CUE_LINE_FINE};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(heard[i].line, i + 1);
        EXPECT_EQ(heard[i].what, plain_what[i]) << "line " << i + 1;
    }

    ASSERT_EQ(read_noted(dir.write("m.csv", "#,Name,Start\n# note\nM1,A,1.1.00\nM2,B\n"
                                            "M3,C,9\nM4,\"D\nM5,E,x\nM6,F,0:01.000\n")),
              1);
    EXPECT_EQ(notes.format, CUE_FORMAT_REAPER);
    EXPECT_EQ(err, "");
    std::vector<std::tuple<int, int, std::string>> got;
    for (const heard_t &h : heard)
        got.push_back({h.line, h.what, h.time});
    EXPECT_EQ(
        got, (std::vector<std::tuple<int, int, std::string>>{{3, CUE_LINE_MEASURES_BEATS, "1.1.00"},
                                                             {4, CUE_LINE_NO_TIME, "(none)"},
                                                             {5, CUE_LINE_SAMPLES, "9"},
                                                             {6, CUE_LINE_OPEN_QUOTE, "(none)"},
                                                             {7, CUE_LINE_BAD_TIME, "x"},
                                                             {8, CUE_LINE_FINE, "0:01.000"}}));

    // Why a list was not read reaches the record as well as the log.
    EXPECT_EQ(read_noted(dir.file("missing.csv")), -1);
    EXPECT_STREQ(notes.error, "Error opening CSV file: No such file or directory");
    EXPECT_EQ(read_noted(dir.write("blank.csv", std::string(1000001, '\n'))), -1);
    EXPECT_STREQ(notes.error, "Cue list refused: more than 1000000 cues, no cue loaded");
    EXPECT_EQ(cues.count, 0);
    EXPECT_TRUE(heard.empty());
}

// A line is one line whatever its length: it keeps its first 1023 bytes,
// and the rest is dropped with it, never read as a cue of its own.
TEST_F(CueReaderTest, LongLinesStayOneLine)
{
    auto padded = [](std::string head, size_t length, char pad) {
        head.resize(length, pad);
        return head;
    };
    const std::string a254(254, 'a');
    const std::string a255(255, 'a');
    struct long_case_t {
        const char *what;
        std::string text;
        std::vector<expected_cue_t> expected;
    };
    const long_case_t cases[] = {
        {"1022 bytes and the line feed",
         padded("00:00:07,", 1022, 'a') + "\n00:00:09,/next\n",
         {{"1", "", 7, a255}, {"2", "", 9, "/next"}}},
        {"1023 bytes and the line feed",
         padded("00:00:07,", 1023, 'a') + "\n00:00:09,/next\n",
         {{"1", "", 7, a255}, {"2", "", 9, "/next"}}},
        {"a cue after 1023 bytes is not smuggled in",
         padded("00:00:02,/", 1023, 'a') + "00:00:03,/smuggled\n00:00:09,/next\n",
         {{"1", "", 2, "/" + a254}, {"2", "", 9, "/next"}}},
        {"many times the buffer, without a final line feed",
         padded("00:00:07,", 5000, 'b') + "\n" + padded("00:00:08,", 3000, 'c'),
         {{"1", "", 7, std::string(255, 'b')}, {"2", "", 8, std::string(255, 'c')}}},
        {"a long line of commas and a cue",
         std::string(4000, ',') + "00:00:04,/x\n00:00:05,/y\n",
         {{"1", "", -1, ""}, {"2", "", 5, "/y"}}},
        {"Reaper: a long record",
         padded("#\n,Long,00:00:01:00,", 1025, 'x') + "tail,T,00:00:03:00\n,N,00:00:02:00\n",
         {{"M1", "Long", 1, "/mpv/M1"}, {"M2", "N", 2, "/mpv/M2"}}},
        {"Reaper: a long comment hides no marker",
         padded("#", 1023, ' ') + "M9,Smuggled,00:00:01:00\n,N,00:00:02:00\n",
         {{"M1", "N", 2, "/mpv/M1"}}},
    };
    for (const long_case_t &c : cases) {
        SCOPED_TRACE(c.what);
        clear_cue_list(&cues);
        ASSERT_EQ(read(dir.write("long.csv", c.text)), 1);
        expect_cues(c.expected);
    }
}

TEST_F(CueReaderTest, LineEnds)
{
    auto snapshot = [this]() {
        std::vector<expected_cue_t> out;
        for (int i = 0; i < cues.count; i++) {
            const cue_t *c = cue_at(&cues, i);
            out.push_back({c->id, c->name, c->time, c->osc_addr});
        }
        return out;
    };
    const char *lists[] = {
        "time,address\n00:00:05,/light/go\n\n0:1:30.5,,/sound/play\n00:02:00,/video/stop,extra\n",
        "#,Name\nM1,Intro,00:00:05:12,,\n\n,Break,00:01:00:00\n",
    };
    for (const char *lf : lists) {
        SCOPED_TRACE(lf);
        std::string crlf;
        for (const char *p = lf; *p; p++) {
            if (*p == '\n')
                crlf += '\r';
            crlf += *p;
        }
        clear_cue_list(&cues);
        ASSERT_EQ(read(dir.write("lf.csv", lf)), 1);
        std::vector<expected_cue_t> with_lf = snapshot();
        clear_cue_list(&cues);
        ASSERT_EQ(read(dir.write("crlf.csv", crlf)), 1);
        std::vector<expected_cue_t> with_crlf = snapshot();
        ASSERT_EQ(with_lf.size(), with_crlf.size());
        ASSERT_GE(with_lf.size(), 3u);
        for (size_t i = 0; i < with_lf.size(); i++) {
            EXPECT_EQ(with_lf[i].id, with_crlf[i].id);
            EXPECT_EQ(with_lf[i].name, with_crlf[i].name);
            EXPECT_EQ(with_lf[i].time, with_crlf[i].time);
            EXPECT_EQ(with_lf[i].osc_addr, with_crlf[i].osc_addr);
        }
    }

    // CR alone does not end a read, so the file is one line cut at its first CR.
    clear_cue_list(&cues);
    ASSERT_EQ(read(dir.write("cr.csv", "00:00:01,/a\r00:00:02,/b\r00:00:03,/c\r")), 1);
    expect_cues({{"1", "", 1, "/a"}});
}

TEST_F(CueReaderTest, ByteOrderMarkMakesAPlainListWithUnreadableFirstLine)
{
    ASSERT_EQ(read(dir.write("bom.csv", "\xEF\xBB\xBF"
                                        "00:00:05,/light/go\n00:00:06,/b\n")),
              1);
    expect_cues({{"1", "", -1, "/light/go"}, {"2", "", 6, "/b"}});
    EXPECT_EQ(err, INVALID);

    // Even before a "#": the first byte is the mark's, not a Reaper list's.
    clear_cue_list(&cues);
    ASSERT_EQ(read(dir.write("bom2.csv", "\xEF\xBB\xBF#,Name,Start\n")), 1);
    expect_cues({{"1", "", -1, "Name"}});
    EXPECT_EQ(logged_containing("Attempting to read Reaper"), 0);
}

TEST_F(CueReaderTest, FilesWithoutCues)
{
    ASSERT_EQ(read(dir.write("empty.csv", "")), 1);
    EXPECT_EQ(cues.count, 0);
    EXPECT_EQ(err, "");

    ASSERT_EQ(read(dir.write("comments.csv", "#,Name,Start\n#one\n#two,,00:00:01:00\n")), 1);
    EXPECT_EQ(cues.count, 0);
    EXPECT_EQ(err, "");
}

// A list over either bound is refused whole: one error line, no cue, and the
// vector as it was. Lines that make no cue (Reaper comments) do not count.
TEST_F(CueReaderTest, ListsOverTheBoundsAreRefusedWhole)
{
    const std::string too_many = "Cue list refused: more than 1000000 cues, no cue loaded";
    const std::string too_big = "Cue list refused: larger than 134217728 bytes, no cue loaded";
    std::string blank_lines(1000001, '\n');
    std::string big = dir.file("big.csv");
    {
        // Sparse: one byte over the bound costs no disk and is never read.
        dir.write("big.csv", "00:00:01,/a\n");
        ASSERT_EQ(truncate(big.c_str(), (off_t)CUE_LIST_MAX_BYTES + 1), 0);
    }
    struct bound_case_t {
        const char *what;
        int (*reader)(const char *, vector_t *);
        std::string path;
        std::string error;
    };
    const bound_case_t cases[] = {
        {"plain, blank lines", read_cue_csv, dir.write("blank.csv", blank_lines), too_many},
        {"Reaper, blank records", read_cue_csv, dir.write("reaper.csv", "#\n" + blank_lines),
         too_many},
        {"Reaper reader itself", read_reaper_csv, dir.file("reaper.csv"), too_many},
        {"over the byte bound", read_cue_csv, big, too_big},
        {"over the byte bound, Reaper reader", read_reaper_csv, big, too_big},
    };
    cue_t *kept = static_cast<cue_t *>(calloc(1, sizeof(cue_t)));
    vector_add(&cues, kept);
    for (const bound_case_t &c : cases) {
        SCOPED_TRACE(c.what);
        syslog_lines.clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.reader(c.path.c_str(), &cues), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(logged(c.error));
        EXPECT_EQ(logged_containing("refused"), 1);
        ASSERT_EQ(cues.count, 1);
        EXPECT_EQ(cue_at(&cues, 0), kept);
    }

    // Comments make no cue, so a long history of them is no reason to refuse.
    clear_cue_list(&cues);
    std::string comments;
    for (int i = 0; i < 1000001; i++)
        comments += "#\n";
    ASSERT_EQ(read(dir.write("comments.csv", comments + "A,x,00:00:01:00\n")), 1);
    expect_cues({{"A", "x", 1, "/mpv/A"}});
}

// A file that is missing, a folder or a FIFO fails to open; the FIFO must not
// block the player's thread while it waits for a writer.
TEST_F(CueReaderTest, OpenFailuresLeaveTheVectorAlone)
{
    ASSERT_EQ(mkdir(dir.file("folder.csv").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.csv").c_str(), 0600), 0);
    struct open_case_t {
        const char *what;
        int (*reader)(const char *, vector_t *);
        std::string path;
        const char *reason;
    };
    const open_case_t cases[] = {
        {"missing", read_cue_csv, dir.file("missing.csv"), "No such file or directory"},
        {"missing, Reaper reader", read_reaper_csv, dir.file("missing.csv"),
         "No such file or directory"},
        {"folder", read_cue_csv, dir.file("folder.csv"), "Is a directory"},
        {"fifo", read_cue_csv, dir.file("fifo.csv"), strerror(EINVAL)},
    };
    cue_t *kept = static_cast<cue_t *>(calloc(1, sizeof(cue_t)));
    vector_add(&cues, kept);
    for (const open_case_t &c : cases) {
        SCOPED_TRACE(c.what);
        syslog_lines.clear();
        auto pending = std::async(std::launch::async,
                                  [&c, this]() { return c.reader(c.path.c_str(), &cues); });
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the reader blocked";
            // Give a blocked FIFO open its writer, and then its end of file.
            int fd = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
        }
        EXPECT_EQ(pending.get(), -1);
        EXPECT_TRUE(logged(std::string("Error opening CSV file: ") + c.reason));
        ASSERT_EQ(cues.count, 1);
        EXPECT_EQ(cue_at(&cues, 0), kept);
    }
}

// Whatever the bytes, reading ends with 1 and well-formed records.
TEST_F(CueReaderTest, RandomBytesNeverBreakTheReader)
{
    std::mt19937 rng(20241220);
    const std::string special("\0\r\n,#", 5);
    const std::string timeish = "0123456789:.-+ eEinfaINF/";
    auto pick = [&rng](size_t n) { return (size_t)(rng() % n); };

    // The lines the reader sees: each ends after a line feed, whatever its length.
    auto pieces = [](const std::string &bytes) {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < bytes.size()) {
            size_t lf = bytes.find('\n', at);
            size_t len = lf == std::string::npos ? bytes.size() - at : lf - at + 1;
            out.push_back(bytes.substr(at, len));
            at += len;
        }
        return out;
    };

    const std::string path = dir.file("random.csv");
    // Unreadable timecodes are many here; keep them out of the test output,
    // and end the capture however the loop is left.
    struct quiet_stderr_t {
        quiet_stderr_t()
        {
            testing::internal::CaptureStderr();
        }
        ~quiet_stderr_t()
        {
            testing::internal::GetCapturedStderr();
        }
    } quiet;
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        size_t length = pick(10) == 0 ? 1000 + pick(3000) : pick(300);
        std::string bytes;
        while (bytes.size() < length) {
            size_t kind = pick(20);
            if (kind == 0) {
                bytes.append(1000 + pick(1200), (char)('a' + pick(26))); // an over-long run
            } else if (kind < 4) {
                bytes += special[pick(special.size())];
            } else if (kind < 12) {
                bytes += timeish[pick(timeish.size())];
            } else {
                bytes += (char)pick(256);
            }
        }
        if (pick(4) == 0 && !bytes.empty())
            bytes[0] = '#';
        dir.write("random.csv", bytes);
        bool reaper = !bytes.empty() && bytes[0] == '#';

        clear_cue_list(&cues);
        syslog_lines.clear();
        ASSERT_EQ(read_cue_csv(path.c_str(), &cues), 1);

        int expected = 0;
        for (const std::string &piece : pieces(bytes))
            if (!reaper || piece[0] != '#')
                expected++;
        ASSERT_EQ(cues.count, expected);
        for (int i = 0; i < cues.count; i++) {
            const cue_t *c = cue_at(&cues, i);
            ASSERT_NE(c, nullptr);
            ASSERT_NE(memchr(c->id, '\0', sizeof c->id), nullptr);
            ASSERT_LT(strlen(c->name), (size_t)CUE_NAME_SIZE);
            ASSERT_LT(strlen(c->osc_addr), (size_t)CUE_ADDR_SIZE);
            ASSERT_FALSE(std::isnan(c->time)) << "cue " << i;
            if (reaper) {
                ASSERT_NE(c->id[0], '\0');
                ASSERT_EQ(std::string(c->osc_addr), std::string("/mpv/") + c->id);
            } else {
                ASSERT_EQ(c->name[0], '\0');
                ASSERT_EQ(std::string(c->id), std::to_string(i + 1));
            }
        }
    }
}

TEST(CompareCues, SortsInfinitiesAndUnreadableTimes)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Each pair with the sign a qsort comparator must give, written out.
    const struct {
        double a, b;
        int sign;
    } pairs[] = {
        {0, 1, -1},       {1, 0, 1},         {2.5, 2.5, 0},     {-1, 0, -1},
        {0, -1, 1},       {-1, -1, 0},       {-1800, -1, -1},   {3, inf, -1},
        {inf, 3, 1},      {inf, inf, 0},     {-inf, -1800, -1}, {-inf, -inf, 0},
        {1e300, inf, -1}, {0.04, 0.041, -1}, {90.5, 5.0, 1},    {-0.0, 0.0, 0},
    };
    for (const auto &p : pairs) {
        cue_t a = {}, b = {};
        a.time = p.a;
        b.time = p.b;
        cue_t *pa = &a, *pb = &b;
        int got = compare_cues(&pa, &pb);
        EXPECT_EQ((got > 0) - (got < 0), p.sign) << p.a << " vs " << p.b;
    }

    const double times[] = {3, inf, -1, -inf, 0, -1, 2.5, inf, 1e300, -1800, 0};
    const double sorted[] = {-inf, -1800, -1, -1, 0, 0, 2.5, 3, 1e300, inf, inf};
    const size_t n = sizeof times / sizeof times[0];
    std::vector<cue_t> records(n);
    std::vector<cue_t *> list;
    for (size_t i = 0; i < n; i++) {
        records[i].time = times[i];
        list.push_back(&records[i]);
    }
    qsort(list.data(), n, sizeof(cue_t *), compare_cues);
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(list[i]->time, sorted[i]) << "at " << i;
}

// The list's order is the stable order by time: cues of equal time keep their
// file order, -0 and 0 are one time, and infinities sort at the ends.
TEST(SortCueList, StableByTimeAgainstAReference)
{
    const double inf = std::numeric_limits<double>::infinity();
    std::mt19937 rng(1222);
    const double specials[] = {-1, -0.0, 0, inf, -inf, 1e300, -1800, 5e-324, 3723.5};
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        size_t n = round < 20 ? (size_t)round : 1 + rng() % 5000;
        std::vector<cue_t> records(n);
        vector_t v = {};
        vector_init(&v);
        for (size_t i = 0; i < n; i++) {
            switch (rng() % 4) {
            case 0:
                records[i].time = specials[rng() % (sizeof specials / sizeof specials[0])];
                break;
            case 1:
                records[i].time = (double)(rng() % 20); // many ties
                break;
            default:
                records[i].time = (double)(rng() % 10800000) / 1000.0;
            }
            if (round % 10 == 9 && i > 0) // some lists already in order
                records[i].time = records[i - 1].time + (rng() % 2);
            vector_add(&v, &records[i]);
        }
        std::vector<cue_t *> expected;
        for (cue_t &r : records)
            expected.push_back(&r);
        std::stable_sort(expected.begin(), expected.end(),
                         [](const cue_t *a, const cue_t *b) { return a->time < b->time; });
        sort_cue_list(&v);
        ASSERT_EQ(v.count, (int32_t)n);
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(v.data[i], expected[i]) << "at " << i << ", time " << expected[i]->time;
        vector_free(&v);
    }
}
