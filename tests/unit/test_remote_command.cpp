// The bound on remote commands waiting in the player: a sender at full
// speed must not fill mpv's command queue, and the player's answers open it
// again.
#include <gtest/gtest.h>

#include <string>

#include "fake_host.h"
#include "plugin/plugin.h"
#include "plugin/remote_command.h"

namespace
{

int lines_with(const std::string &text)
{
    int n = 0;
    for (const syslog_line_t &line : syslog_lines)
        n += line.text.find(text) != std::string::npos;
    return n;
}

void reply(uint64_t tag)
{
    mpv_event event = {};
    event.event_id = MPV_EVENT_COMMAND_REPLY;
    event.reply_userdata = tag;
    handle_event(&state, &event);
}

TEST(RemoteCommand, AtMostAFewWaitAndAnswersLetMoreThrough)
{
    fake_host_reset();
    state.mpv = fake_handle();
    const char *pause[] = {"cycle", "pause", NULL};

    int queued = 0;
    for (int i = 0; i < 20; i++)
        queued += remote_command(&state, pause) == 0;
    EXPECT_EQ(queued, REMOTE_WAITING_MAX);
    EXPECT_EQ(fake_host_commands().size(), (size_t)REMOTE_WAITING_MAX);
    EXPECT_EQ(lines_with("dropping what comes in until it catches up"), 1);

    // Someone else's reply is not ours to count.
    reply(0);
    EXPECT_EQ(remote_command(&state, pause), -1);

    // One answer frees one place; the count of drops waits for the last.
    reply(REMOTE_REPLY_TAG);
    EXPECT_EQ(remote_command(&state, pause), 0);
    EXPECT_EQ(lines_with("dropped while the player was busy"), 0);
    for (int i = 0; i < REMOTE_WAITING_MAX; i++)
        reply(REMOTE_REPLY_TAG);
    EXPECT_EQ(lines_with("13 remote commands dropped while the player was busy"), 1);
    EXPECT_EQ(state.remote_waiting.load(), 0);

    // Caught up: a new run of drops is announced again.
    for (int i = 0; i < REMOTE_WAITING_MAX + 1; i++)
        remote_command(&state, pause);
    EXPECT_EQ(lines_with("dropping what comes in until it catches up"), 2);
    EXPECT_EQ(fake_host_commands().size(), (size_t)(2 * REMOTE_WAITING_MAX + 1));
}

// mpv refuses a command at once when this client's event queue is full: it
// did nothing and no reply will come, so it is a drop, not a command sent.
TEST(RemoteCommand, RefusedByThePlayerCountsAsDropped)
{
    fake_host_reset();
    state.mpv = fake_handle();
    const char *pause[] = {"cycle", "pause", NULL};
    fake_host.command_error = MPV_ERROR_EVENT_QUEUE_FULL;
    for (int i = 0; i < 3 * REMOTE_WAITING_MAX; i++)
        EXPECT_EQ(remote_command(&state, pause), -1);
    EXPECT_EQ(state.remote_waiting.load(), 0);
    EXPECT_EQ(lines_with("dropping what comes in until it catches up"), 1);

    fake_host.command_error = 0;
    EXPECT_EQ(remote_command(&state, pause), 0);
    reply(REMOTE_REPLY_TAG);
    EXPECT_EQ(lines_with("24 remote commands dropped while the player was busy"), 1);
}

} // namespace
