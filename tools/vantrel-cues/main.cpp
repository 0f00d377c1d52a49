// vantrel-cues: says what a cue list will fire, and when, before the show.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "plugin/plugin.h"
#include "report.h"

namespace
{

const int EXIT_FINE = 0;
const int EXIT_FLAGGED = 1;
const int EXIT_NOT_READ = 2;

const char HELP[] =
    "Usage: vantrel-cues [--json | --quiet] FILE...\n"
    "\n"
    "Checks the cue lists that the mpv-vantrel plug-in for mpv fires over OSC,\n"
    "reading them exactly as the plug-in does.\n"
    "\n"
    "FILE is a cue list (a name ending in .csv) or a media file; for a media file\n"
    "the list is the one the plug-in looks for beside it, the media file's name\n"
    "with .csv appended (show.mp4 -> show.mp4.csv).\n"
    "\n"
    "Two list formats are read, told apart by the first byte of the file:\n"
    "  plain list     one cue a line: hh:mm:ss[.fff],/osc/address\n"
    "                 every line is a cue, a header line and blank lines too\n"
    "                 an address with spaces carries arguments: /fader 0.75 (f),\n"
    "                 1 (i), true/false (T/F), \"a text\" or a word (s)\n"
    "  Reaper list    begins with '#': REAPER's \"Export markers\" CSV,\n"
    "                 id,name,start[,...]; lines starting with '#' are skipped;\n"
    "                 the address sent is /mpv/<id>; start is hh:mm:ss:ff at\n"
    "                 24 fps, h:mm:ss.fff, m:ss.fff or seconds (38.131)\n"
    "\n"
    "For each list it prints the cues that fire, in the order they fire: id,\n"
    "time as h:mm:ss.mmm, OSC address, its arguments as type:value and, for\n"
    "Reaper lists, the marker name.\n"
    "Then it flags, as LIST:LINE: KIND: REASON, every line that\n"
    "  unreadable time   not a timecode of the list's kind, a blank line,\n"
    "                    REAPER's Measures.Beats or Samples format, or a\n"
    "                    quote that is never closed: the cue never fires\n"
    "  unreadable arguments  a quote never closed, text right after a closing\n"
    "                    quote, a number too large: the cue never fires\n"
    "  empty address     the cue fires a message without an address\n"
    "  negative time     before the start of the media: the cue never fires\n"
    "  never fires       infinite, or beyond any media\n"
    "A REAPER list in Measures.Beats or Samples cannot be turned into seconds:\n"
    "set REAPER's time format to Minutes:Seconds, Seconds or\n"
    "Hours:Minutes:Seconds:Frames and export the markers again.\n"
    "\n"
    "Options:\n"
    "  --json     print one JSON object instead: {\"lists\": [{\"list\", \"media\",\n"
    "             \"format\" (\"plain\", \"reaper\" or null), \"error\", \"cues\": [{\"line\",\n"
    "             \"id\", \"time\" (seconds), \"clock\", \"address\", \"name\",\n"
    "             \"arguments\": [{\"type\", \"value\"}]}], \"flags\":\n"
    "             [{\"line\", \"kind\", \"text\", \"reason\"}]}], \"flagged\": count}\n"
    "  --quiet    print nothing; only the exit status tells\n"
    "  --help     show this text\n"
    "\n"
    "Exit status: 0 when no line was flagged, 1 when a line was flagged, 2 when a\n"
    "list could not be read (missing, not a regular file, over 1,000,000 cues or\n"
    "128 MiB) or the command line is wrong.\n"
    "\n"
    "Examples:\n"
    "  vantrel-cues show.mp4           the list beside show.mp4\n"
    "  vantrel-cues --quiet *.csv && echo ready\n";

int usage_error(const char *message, const char *arg)
{
    fprintf(stderr, "vantrel-cues: %s%s\nTry 'vantrel-cues --help'.\n", message, arg);
    return EXIT_NOT_READ;
}

} // namespace

int main(int argc, char **argv)
{
    bool json = false;
    bool quiet = false;
    std::vector<std::string> names;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (!options_done && strcmp(arg, "--") == 0) {
            options_done = true;
        } else if (!options_done && (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0)) {
            fputs(HELP, stdout);
            return EXIT_FINE;
        } else if (!options_done && strcmp(arg, "--json") == 0) {
            json = true;
        } else if (!options_done && (strcmp(arg, "--quiet") == 0 || strcmp(arg, "-q") == 0)) {
            quiet = true;
        } else if (!options_done && arg[0] == '-' && arg[1] != '\0') {
            return usage_error("unknown option ", arg);
        } else {
            names.push_back(arg);
        }
    }
    if (names.empty())
        return usage_error("no cue list or media file given", "");
    if (json && quiet)
        return usage_error("--json and --quiet do not go together", "");

    // The readers' log lines are the plug-in's; here the report says it all.
    plugin_cfg.log_targets = 0;

    std::vector<checked_list_t> lists(names.size());
    int status = EXIT_FINE;
    for (size_t i = 0; i < names.size(); i++) {
        check_list(names[i], &lists[i]);
        if (!lists[i].error.empty())
            status = EXIT_NOT_READ;
        else if (!lists[i].flags.empty() && status == EXIT_FINE)
            status = EXIT_FLAGGED;
        if (!json && !quiet) {
            if (i > 0)
                fputs("\n", stdout);
            print_text(stdout, lists[i]);
        }
    }
    if (json)
        print_json(stdout, lists);
    return status;
}
