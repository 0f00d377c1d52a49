#pragma once
// Commands from the OSC input, handed to mpv with at most a few waiting at a
// time. mpv carries out every queued command before it does anything else,
// so a sender at full speed could otherwise keep it from loading a file or
// quitting.
#include "plugin/plugin.h"

// The reply tag of our remote commands (mpv's reply_userdata).
#define REMOTE_REPLY_TAG 0x766e7472u
// Commands that may wait in mpv at once; more are dropped until it answers.
#define REMOTE_WAITING_MAX 8

// Queues `args` (NULL-terminated) unless too many wait: 0 queued, -1 dropped
// (the first drop of a run logs one line). Any thread.
int remote_command(plugin_state_t *st, const char **args);
// On MPV_EVENT_COMMAND_REPLY, on the plug-in thread: counts ours down, and
// when the player has caught up after drops logs how many were dropped.
void remote_command_replied(plugin_state_t *st, const mpv_event *event);
