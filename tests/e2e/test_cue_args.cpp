// Cue arguments in the real player: each plain-list address field gives
// exactly the datagram below on the wire (a raw UDP socket), and liblo's
// oscdump, which shares no code with the plug-in's encoding, reads it back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace
{

// An OSC string: the text, then 1 to 4 NULs to a multiple of 4 bytes.
std::string osc_string(const std::string &text)
{
    std::string out = text;
    out.append(4 - text.size() % 4, '\0');
    return out;
}

std::string int32(int32_t value)
{
    uint32_t be = htonl((uint32_t)value);
    return std::string((const char *)&be, 4);
}

std::string float32(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return int32((int32_t)bits);
}

std::string hex(const std::string &bytes)
{
    std::ostringstream out;
    for (unsigned char c : bytes) {
        char two[4];
        snprintf(two, sizeof two, "%02x ", c);
        out << two;
    }
    return out.str();
}

struct ArgCase {
    const char *field;    // the address field of the plain list
    std::string datagram; // "" when the cue must not fire
    const char *dumped;   // oscdump's line after its time tag ("": not asked)
};

// The cases fire 0.3 s apart in this order.
std::vector<ArgCase> cases()
{
    return {
        {"/light/go", osc_string("/light/go") + osc_string(","), "/light/go "},
        {"/ch/01/mix/fader 0.75",
         osc_string("/ch/01/mix/fader") + osc_string(",f") + float32(0.75f),
         "/ch/01/mix/fader f 0.750000"},
        {"/composition/layers/1/clips/2/connect 1",
         osc_string("/composition/layers/1/clips/2/connect") + osc_string(",i") + int32(1),
         "/composition/layers/1/clips/2/connect i 1"},
        {"/gma3/cmd \"Go+ Sequence 1\"",
         osc_string("/gma3/cmd") + osc_string(",s") + osc_string("Go+ Sequence 1"),
         "/gma3/cmd s \"Go+ Sequence 1\""},
        {"/flags true false", osc_string("/flags") + osc_string(",TF"), "/flags TF #T #F"},
        {"/mix -7 +3 1.5e2 .5 word",
         osc_string("/mix") + osc_string(",iiffs") + int32(-7) + int32(3) + float32(150.0f) +
             float32(0.5f) + osc_string("word"),
         "/mix iiffs -7 3 150.000000 0.500000 \"word\""},
        // Escapes: \" and \\; any other backslash stays.
        {"/q \"say \\\"hi\\\" \\\\ done\" \"a\\b\" \"\"",
         osc_string("/q") + osc_string(",sss") + osc_string("say \"hi\" \\ done") +
             osc_string("a\\b") + osc_string(""),
         "/q sss \"say \"hi\" \\ done\" \"a\\b\" \"\""},
        // Words that only look like numbers, and TRUE, stay text.
        {"/w inf 0x10 1e TRUE 1.2.3",
         osc_string("/w") + osc_string(",sssss") + osc_string("inf") + osc_string("0x10") +
             osc_string("1e") + osc_string("TRUE") + osc_string("1.2.3"),
         "/w sssss \"inf\" \"0x10\" \"1e\" \"TRUE\" \"1.2.3\""},
        {"/spaces  1   2 ", osc_string("/spaces") + osc_string(",ii") + int32(1) + int32(2),
         "/spaces ii 1 2"},
        // Only a trailing space: the address alone, without the space.
        {"/trail ", osc_string("/trail") + osc_string(","), "/trail "},
        // Not starting with "/": sent as written, space included, as always.
        {" /lead 1", osc_string(" /lead 1") + osc_string(","), ""},
        {"light 1", osc_string("light 1") + osc_string(","), ""},
        {"/gma3/cmd \"Go+", "", ""},
        {"/n 3000000000", "", ""},
        {"/n \"a\"b", "", ""},
        {"/after 2147483647 -2147483648",
         osc_string("/after") + osc_string(",ii") + int32(2147483647) + int32(-2147483647 - 1),
         "/after ii 2147483647 -2147483648"},
    };
}

bool is_transport(const std::string &datagram)
{
    for (const char *path : {"/mpv/pause", "/mpv/unpause", "/mpv/start", "/mpv/end"})
        if (datagram == osc_string(path) + osc_string(","))
            return true;
    return false;
}

// Waits (bounded) for the end-of-file message, the last one sent.
bool has_end(RawUdpReceiver &raw)
{
    const std::string end = osc_string("/mpv/end") + osc_string(",");
    for (int i = 0; i < 100; i++) {
        for (const std::string &d : raw.datagrams())
            if (d == end)
                return true;
        usleep(50000);
    }
    return false;
}

// oscdump on a free port; "ready" once a probe shows up in its output.
std::unique_ptr<Process> start_oscdump(int *port)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        *port = free_udp_port();
        auto process = std::make_unique<Process>(
            std::vector<std::string>{"oscdump", "-L", std::to_string(*port)},
            std::vector<std::string>{});
        lo_address to = lo_address_new("127.0.0.1", std::to_string(*port).c_str());
        bool seen = false;
        for (int i = 0; i < 100 && !seen && process->running(); i++) {
            lo_send(to, "/probe", nullptr);
            seen = process->output().wait_for(" /probe ", 0.1);
        }
        lo_address_free(to);
        if (seen)
            return process;
    }
    return nullptr;
}

void send_raw(int port, const std::string &datagram)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, (const sockaddr *)&to, sizeof to),
              (ssize_t)datagram.size());
    close(fd);
}

TEST(CueArguments, EachAddressFieldGivesItsExactDatagram)
{
    const std::vector<ArgCase> table = cases();
    std::ostringstream csv;
    std::vector<std::string> expected;
    std::vector<int> unreadable_lines;
    for (size_t i = 0; i < table.size(); i++) {
        char time[32];
        snprintf(time, sizeof time, "00:00:%05.2f", 0.3 + 0.3 * (double)i);
        csv << time << "," << table[i].field << "\n";
        if (table[i].datagram.empty())
            unreadable_lines.push_back((int)i + 1);
        else
            expected.push_back(table[i].datagram);
    }

    // A second target gets the same datagrams.
    RawUdpReceiver raw, second;
    TempDir home;
    write_file(home.path() + "/.config/mpv/script-opts/mpv-vantrel-plugin.toml",
               "[osc_out]\nhost = \"127.0.0.1\"\nport = " + std::to_string(raw.port()) +
                   "\ntargets = [\"127.0.0.1:" + std::to_string(second.port()) +
                   "\"]\n\n[osc_in]\nport = " + std::to_string(free_udp_port()) + "\n");
    std::string show = home.file("show.mkv");
    copy_file(make_clip({7, 25, true}), show);
    write_file(show + ".csv", csv.str());
    Mpv mpv({{show}, {}, home.path()});
    // The player quits by itself at the end of the clip.
    ASSERT_EQ(mpv.wait_exit(40), 0) << mpv.output().text();
    ASSERT_TRUE(has_end(raw) && has_end(second)) << mpv.output().text();

    std::vector<std::string> got;
    for (const std::string &d : raw.datagrams())
        if (!is_transport(d))
            got.push_back(d);
    ASSERT_EQ(got.size(), expected.size()) << mpv.output().text();
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(hex(got[i]), hex(expected[i])) << "cue " << i;
    std::vector<std::string> also;
    for (const std::string &d : second.datagrams())
        if (!is_transport(d))
            also.push_back(d);
    EXPECT_EQ(also, got);

    // The log names each line whose arguments do not read, and why.
    std::string log = mpv.output().text();
    for (int line : unreadable_lines)
        EXPECT_NE(log.find("Cue on line " + std::to_string(line) + " never fires: "),
                  std::string::npos)
            << line << "\n"
            << log;
    EXPECT_NE(log.find("a quoted argument has no closing quote"), std::string::npos);
    EXPECT_NE(log.find("a number argument is too large"), std::string::npos);
    EXPECT_NE(log.find("a closing quote (\") is followed by more text"), std::string::npos);

    // An independent reader of the same bytes.
    int dump_port = 0;
    std::unique_ptr<Process> dump = start_oscdump(&dump_port);
    ASSERT_TRUE(dump) << "oscdump did not start";
    for (const std::string &d : got)
        send_raw(dump_port, d);
    for (const ArgCase &c : table) {
        if (c.datagram.empty() || c.dumped[0] == '\0')
            continue;
        EXPECT_TRUE(dump->output().wait_for(std::string(" ") + c.dumped, 5))
            << c.field << "\n"
            << dump->output().text();
    }
}

} // namespace
