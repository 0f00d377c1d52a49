#include "plugin/remote_command.h"

#include "plugin/check.h"
#include "plugin/log.h"

static void dropped(plugin_state_t *st)
{
    if (st->remote_dropped.fetch_add(1) == 0)
        log_msg(LOG_SEVERITY_ERROR,
                "\u2192 OSC IN: the player has %d remote commands to carry out; "
                "dropping what comes in until it catches up",
                REMOTE_WAITING_MAX);
}

int remote_command(plugin_state_t *st, const char **args)
{
    VT_ASSERT(st);
    VT_ASSERT(args);
    if (st->remote_waiting.fetch_add(1) >= REMOTE_WAITING_MAX) {
        st->remote_waiting.fetch_sub(1);
        dropped(st);
        return -1;
    }
    if (mpv_command_async(st->mpv, REMOTE_REPLY_TAG, args) < 0) {
        // Refused at once (our event queue is full, say): no reply will
        // come for it, and it did nothing.
        st->remote_waiting.fetch_sub(1);
        dropped(st);
        return -1;
    }
    return 0;
}

void remote_command_replied(plugin_state_t *st, const mpv_event *event)
{
    VT_ASSERT(st);
    if (event == NULL || event->reply_userdata != REMOTE_REPLY_TAG)
        return;
    if (st->remote_waiting.fetch_sub(1) != 1)
        return;
    uint32_t dropped = st->remote_dropped.exchange(0);
    if (dropped > 0)
        log_msg(LOG_SEVERITY_ERROR,
                "\u2192 OSC IN: %u remote commands dropped while the player was busy",
                (unsigned)dropped);
}
