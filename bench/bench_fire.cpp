// Micro-benchmarks of firing a cue: the tick that finds one cue due and
// sends it over UDP to 127.0.0.1, for a cue without arguments and cues with
// them; and loading a large list whose every cue has arguments.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_host.h"
#include "plugin/cue.h"
#include "plugin/plugin.h"

namespace
{

const int LIST_SIZE = 100000;

char temp_dir[] = "/tmp/vantrel-bench-fire-XXXXXX";
int sink_fd = -1; // bound, never read: the kernel drops what overflows
std::vector<std::string> written;

int open_sink()
{
    sink_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (sink_fd < 0 || bind(sink_fd, (sockaddr *)&addr, sizeof addr) != 0 ||
        getsockname(sink_fd, (sockaddr *)&addr, &size) != 0)
        return -1;
    return ntohs(addr.sin_port);
}

std::string write_list(const std::string &name, const std::string &body)
{
    std::string media = std::string(temp_dir) + "/" + name;
    FILE *fp = fopen((media + ".csv").c_str(), "w");
    if (fp == nullptr)
        return "";
    fputs(body.c_str(), fp);
    fclose(fp);
    written.push_back(media + ".csv");
    return media;
}

void load(benchmark::State &bst, const std::string &media)
{
    bench_host_set_path(media.c_str());
    load_cue_list(&state);
    if (state.cue_count < 1)
        bst.SkipWithError("the cue list did not load");
}

// One cue at 1 s, due: each tick fires it once.
void BM_FireCue(benchmark::State &bst, const char *field)
{
    std::string media = write_list(std::string("fire-") + std::to_string(bst.range(0)),
                                   std::string("00:00:01,") + field + "\n");
    load(bst, media);
    bench_host_set_time_pos(1.0);
    for (auto _ : bst) {
        state.next_cue = 0;
        on_mpv_playback_time_change(&state);
        benchmark::ClobberMemory();
    }
    if (state.next_cue != 1)
        bst.SkipWithError("the cue did not fire");
}

// A list whose every cue carries arguments, loaded into an empty list.
void BM_LoadArgumentList(benchmark::State &bst)
{
    std::string body;
    for (int i = 0; i < LIST_SIZE; i++) {
        char line[96];
        int ms = (int)(((long long)i * 7919) % (3 * 3600 * 1000));
        snprintf(line, sizeof line, "%02d:%02d:%06.3f,/ch/%02d/mix/fader %d.%02d\n", ms / 3600000,
                 (ms / 60000) % 60, (ms % 60000) / 1000.0, i % 32 + 1, i % 2, i % 100);
        body += line;
    }
    std::string media = write_list("arguments", body);
    bench_host_set_path(media.c_str());
    for (auto _ : bst)
        load_cue_list(&state);
    if (state.cue_count != LIST_SIZE)
        bst.SkipWithError("the cue list did not load");
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    plugin_cfg.log_targets = 0;
    benchmark::AddCustomContext("logging", "off (plugin_cfg.log_targets = 0), syslog stubbed");
    if (mkdtemp(temp_dir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    int port = open_sink();
    if (port < 0) {
        perror("sink socket");
        return 1;
    }
    state.mpv = bench_host_handle();
    vector_init(&state.cues);
    init_cue_lock(&state.lock);
    state.next_cue = -1;
    state.cue_count = 0;
    plugin_conf_t cfg = plugin_cfg_defaults;
    cfg.osc_out_port = (uint16_t)port;
    snprintf(cfg.osc_out_host, sizeof cfg.osc_out_host, "127.0.0.1");
    plugin_cfg = cfg;
    plugin_cfg.log_targets = 0;
    if (osc_out_open(&state, &cfg) != 0) {
        fprintf(stderr, "cannot open the OSC output\n");
        return 1;
    }

    benchmark::RegisterBenchmark("BM_FireCue/no_arguments", BM_FireCue, "/light/go")->Arg(0);
    benchmark::RegisterBenchmark("BM_FireCue/one_float", BM_FireCue, "/ch/01/mix/fader 0.75")
        ->Arg(1);
    benchmark::RegisterBenchmark("BM_FireCue/four_arguments", BM_FireCue,
                                 "/gma3/cmd \"Go+ Sequence 1\" 1 0.5 true")
        ->Arg(2);
    benchmark::RegisterBenchmark("BM_LoadArgumentList/100000", BM_LoadArgumentList)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();

    pthread_mutex_lock(&state.lock);
    clear_cue_list(&state.cues);
    pthread_mutex_unlock(&state.lock);
    osc_out_close(&state);
    pthread_mutex_destroy(&state.lock);
    close(sink_fd);
    benchmark::Shutdown();
    for (const std::string &path : written)
        unlink(path.c_str());
    rmdir(temp_dir);
    return 0;
}
