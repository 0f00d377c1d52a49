// The arguments after a plain list's address: what each field gives, and
// how the reader marks a line whose arguments do not read.
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cue_fixture.h"
#include "interpose.h"
#include "plugin/cue.h"
#include "plugin/cue_args.h"
#include "plugin/plugin.h"

namespace
{

struct ArgsCase {
    const char *field;
    int what;           // CUE_LINE_FINE or the error
    const char *path;   // when fine
    const char *types;  // when fine
    const char *values; // each argument as text, space-separated
};

std::string values_of(lo_message m)
{
    std::string out;
    const char *types = lo_message_get_types(m);
    lo_arg **argv = lo_message_get_argv(m);
    for (int i = 0; types[i] != '\0'; i++) {
        if (i > 0)
            out += ' ';
        char text[64];
        // liblo's arguments lie 4-byte aligned: read as bytes, not as lo_arg.
        const char *data = (const char *)argv[i];
        int32_t integer = 0;
        float real = 0;
        switch (types[i]) {
        case 'i':
            memcpy(&integer, data, sizeof integer);
            snprintf(text, sizeof text, "%d", integer);
            out += text;
            break;
        case 'f':
            memcpy(&real, data, sizeof real);
            snprintf(text, sizeof text, "%.9g", real);
            out += text;
            break;
        case 's':
            out += std::string("<") + data + ">";
            break;
        default:
            out += types[i];
        }
    }
    return out;
}

TEST(CueArgs, FieldsReadAsTheirTypesAndMalformedOnesAreRefused)
{
    const std::vector<ArgsCase> table = {
        {"/a 1", CUE_LINE_FINE, "/a", "i", "1"},
        {"/a -0 +12 007", CUE_LINE_FINE, "/a", "iii", "0 12 7"},
        {"/a 0.75 1. .5 -2.5e-1 1E3", CUE_LINE_FINE, "/a", "fffff", "0.75 1 0.5 -0.25 1000"},
        {"/a true false", CUE_LINE_FINE, "/a", "TF", "T F"},
        {"/a True yes nan inf 0x1 1e 1e+ . - +", CUE_LINE_FINE, "/a", "ssssssssss",
         "<True> <yes> <nan> <inf> <0x1> <1e> <1e+> <.> <-> <+>"},
        {"/a \"x y\" \"\" \"\\\"\" \"\\\\\" \"\\n\"", CUE_LINE_FINE, "/a", "sssss",
         "<x y> <> <\"> <\\> <\\n>"},
        {"/a say\"hi\" 1,5", CUE_LINE_FINE, "/a", "ss", "<say\"hi\"> <1,5>"},
        {"/a  \"1\"   2  ", CUE_LINE_FINE, "/a", "si", "<1> 2"},
        {"/a ", CUE_LINE_FINE, "/a", "", ""},
        {"/a 2147483647 -2147483648", CUE_LINE_FINE, "/a", "ii", "2147483647 -2147483648"},
        {"/a 3.4e38 1e-50", CUE_LINE_FINE, "/a", "ff", "3.39999995e+38 0"},
        {"/a \tb", CUE_LINE_FINE, "/a", "s", "<\tb>"},
        {"/a \"open", CUE_LINE_ARGS_OPEN_QUOTE, "", "", ""},
        {"/a \"ends in a backslash\\\"", CUE_LINE_ARGS_OPEN_QUOTE, "", "", ""},
        {"/a \"", CUE_LINE_ARGS_OPEN_QUOTE, "", "", ""},
        {"/a \"x\"y", CUE_LINE_ARGS_AFTER_QUOTE, "", "", ""},
        {"/a 2147483648", CUE_LINE_ARGS_RANGE, "", "", ""},
        {"/a -99999999999999999999999", CUE_LINE_ARGS_RANGE, "", "", ""},
        {"/a 1e39", CUE_LINE_ARGS_RANGE, "", "", ""},
    };
    for (const ArgsCase &c : table) {
        SCOPED_TRACE(c.field);
        ASSERT_TRUE(cue_field_has_args(c.field));
        int what = -1;
        cue_message_t *m = cue_message_parse(c.field, &what);
        EXPECT_EQ(what, c.what);
        if (c.what != CUE_LINE_FINE) {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->path, c.path);
        EXPECT_STREQ(lo_message_get_types(m->message), c.types);
        EXPECT_EQ(values_of(m->message), c.values);
        cue_message_release(m);
    }
}

// An address is cut to 255 characters with or without arguments; the
// arguments after it are read whole.
TEST(CueArgs, ALongAddressIsCutAndItsArgumentsAreNot)
{
    std::string address = "/" + std::string(300, 'a');
    std::string field = address + " " + std::string(200, '1') + " 0.25";
    int what = -1;
    cue_message_t *m = cue_message_parse(field.c_str(), &what);
    EXPECT_EQ(what, CUE_LINE_ARGS_RANGE); // 200 digits are no int32

    field = address + " " + std::string(300, 'w') + " 0.25";
    m = cue_message_parse(field.c_str(), &what);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->path), address.substr(0, CUE_ADDR_SIZE - 1));
    EXPECT_STREQ(lo_message_get_types(m->message), "sf");
    EXPECT_EQ(values_of(m->message), "<" + std::string(300, 'w') + "> 0.25");
    cue_message_release(m);
}

TEST(CueArgs, OnlyAFieldStartingWithASlashAndHoldingASpaceHasArguments)
{
    for (const char *field : {"/light/go", "", " /a 1", "a 1", "/a\t1", "\"/a 1\""})
        EXPECT_FALSE(cue_field_has_args(field)) << field;
    EXPECT_FALSE(cue_field_has_args(NULL));
}

// The list's last holder may be a cue being fired after its list was
// replaced: the message outlives the cue.
TEST(CueArgs, AMessageHeldBeyondItsCueStaysUntilReleased)
{
    cue_t *cue = cue_new("", 0, "/a 1", 4);
    ASSERT_EQ(cue_attach_args(cue, "/a 1"), CUE_LINE_FINE);
    cue_message_t *held = cue_message_hold(cue->message);
    cue_free(cue);
    EXPECT_STREQ(held->path, "/a");
    EXPECT_STREQ(lo_message_get_types(held->message), "i");
    cue_message_release(held);
}

class CueArgsReader : public ::testing::Test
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
        vector_free(&cues);
    }
    static void on_cue(void *ctx, const cue_t *, int line, int what, const char *)
    {
        static_cast<std::vector<std::pair<int, int>> *>(ctx)->push_back({line, what});
    }
    ScratchDir dir;
    vector_t cues = {};
};

TEST_F(CueArgsReader, ALineWhoseArgumentsDoNotReadNeverFiresAndIsNamed)
{
    std::string list = dir.write("show.mkv.csv", "00:00:01,/fader 0.5\n"
                                                 "00:00:02,/cmd \"Go+\n"
                                                 "00:00:03,/plain\n"
                                                 "00:00:04,/cmd \"a, b\"\n"
                                                 "bad,/n 9999999999\n");
    std::vector<std::pair<int, int>> seen;
    cue_notes_t notes = {};
    notes.on_cue = on_cue;
    notes.ctx = &seen;
    ASSERT_EQ(read_cue_list(list.c_str(), &cues, &notes), 1);
    std::string out;
    for (const syslog_line_t &line : syslog_lines)
        out += line.text + "\n";
    ASSERT_EQ(cues.count, 5);
    const std::vector<std::pair<int, int>> expected = {{1, CUE_LINE_FINE},
                                                       {2, CUE_LINE_ARGS_OPEN_QUOTE},
                                                       {3, CUE_LINE_FINE},
                                                       {4, CUE_LINE_ARGS_OPEN_QUOTE},
                                                       {5, CUE_LINE_BAD_TIME}};
    EXPECT_EQ(seen, expected);
    const cue_t *fader = (const cue_t *)vector_at(&cues, 0);
    EXPECT_EQ(fader->time, 1.0);
    EXPECT_STREQ(fader->osc_addr, "/fader 0.5");
    ASSERT_NE(fader->message, nullptr);
    EXPECT_STREQ(fader->message->path, "/fader");
    EXPECT_EQ(((const cue_t *)vector_at(&cues, 2))->message, nullptr);
    for (int i : {1, 3, 4}) {
        EXPECT_EQ(((const cue_t *)vector_at(&cues, i))->time, -1) << i;
        EXPECT_EQ(((const cue_t *)vector_at(&cues, i))->message, nullptr) << i;
    }
    EXPECT_NE(out.find("Cue on line 2 never fires: a quoted argument has no closing quote"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Cue on line 4 never fires"), std::string::npos) << out;
    EXPECT_NE(out.find("Cue on line 5 never fires: a number argument is too large"),
              std::string::npos)
        << out;
}

// A REAPER marker's address is made from its id: never arguments, even
// when the id holds a space.
TEST_F(CueArgsReader, AReaperMarkerIdWithASpaceIsSentAsWritten)
{
    std::string list = dir.write("show.mkv.csv", "#,Name,Start\n"
                                                 "M 1,Intro,00:00:05:00\n");
    ASSERT_EQ(read_cue_csv(list.c_str(), &cues), 1);
    ASSERT_EQ(cues.count, 1);
    const cue_t *cue = (const cue_t *)vector_at(&cues, 0);
    EXPECT_STREQ(cue->osc_addr, "/mpv/M 1");
    EXPECT_EQ(cue->message, nullptr);
}

// Takes whatever the plug-in sends, so that nothing piles up in the system.
struct ArgsSink {
    lo_server server = lo_server_new(NULL, NULL);
    ArgsSink()
    {
        lo_server_add_method(server, NULL, NULL, on_message, this);
    }
    ~ArgsSink()
    {
        lo_server_free(server);
    }
    static int on_message(const char *, const char *, lo_arg **, int, lo_message, void *)
    {
        return 0;
    }
};

// The timer fires cues with arguments while the plug-in thread replaces the
// list over and over: a message in flight outlives the list it came from,
// and every datagram carries one of the lists' addresses whole.
TEST(CueArgsRaces, MessagesInFlightOutliveTheirReplacedList)
{
    fake_host_reset();
    interpose_reset();
    ArgsSink sink;
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    plugin_cfg.log_targets = 0;
    plugin_cfg.osc_out_port = static_cast<uint16_t>(lo_server_get_port(sink.server));
    ASSERT_EQ(osc_out_open(&state, &plugin_cfg), 0);
    vector_init(&state.cues);
    sched_init(&state);

    const int kA = 300, kB = 200;
    std::string a, b;
    for (int i = 1; i <= kA; i++)
        a += "00:01:39." + std::to_string(100 + i) + ",/a/" + std::to_string(i) + " " +
             std::to_string(i) + " 0.5 true\n";
    for (int i = 1; i <= kB; i++)
        b += "00:01:39." + std::to_string(100 + i) + ",/b/" + std::to_string(i) +
             " \"text with spaces\"\n";
    dir.write("a.mp4.csv", a);
    dir.write("b.mp4.csv", b);
    fake_host.has_position = true;
    fake_host.position = 100.0;
    fake_host.has_path = true;

    interpose.watch_sends = true;
    state.running = true;
    pthread_t timer;
    ASSERT_EQ(pthread_create(&timer, NULL, timer_thread, &state), 0);
    for (int load = 0; load < 120; load++) {
        fake_host.path = dir.file(load % 2 ? "b.mp4" : "a.mp4");
        load_cue_list(&state);
        usleep((load * 7919) % 9000);
    }
    usleep(50000);
    sched_stop(&state);
    pthread_join(timer, NULL);
    interpose.watch_sends = false;

    int from_a = 0, from_b = 0;
    for (const auto &sent : interpose_sent()) {
        const std::string &path = sent.second;
        bool a_path = path.rfind("/a/", 0) == 0 && std::stoi(path.substr(3)) <= kA;
        bool b_path = path.rfind("/b/", 0) == 0 && std::stoi(path.substr(3)) <= kB;
        EXPECT_TRUE(a_path || b_path) << path;
        from_a += a_path;
        from_b += b_path;
    }
    EXPECT_GT(from_a, 0);
    EXPECT_GT(from_b, 0);

    clear_cue_list(&state.cues);
    osc_out_close(&state);
    sched_destroy(&state);
    interpose_reset();
    fake_host_reset();
}

} // namespace
