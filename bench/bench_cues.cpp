// Micro-benchmarks of the cue path: loading and sorting a large cue list,
// and the timer tick that runs every 10 ms whether or not a cue is due.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_host.h"
#include "plugin/cue.h"
#include "plugin/plugin.h"

namespace
{

const int LIST_SIZE = 100000;
// Three hours of show: long enough that the generated times rarely collide.
const int LIST_SPAN_MS = 3 * 3600 * 1000;

const double GOAL_LOAD_SECONDS = 0.020;
const double GOAL_IDLE_TICK_SECONDS = 20e-9;

char temp_dir[] = "/tmp/vantrel-bench-XXXXXX";
std::string media_path;
std::string list_path;
// The same cues written in time order, as an editor would usually save them.
std::string ordered_media_path;
std::string ordered_list_path;

// Figures taken while the benchmarks run, for the summary at the end.
struct {
    long list_heap_bytes = -1;
    long heap_in_use_delta = -1;
    long peak_rss_kb = -1;
    int64_t idle_time_pos_calls = 0;
    double file_bytes_per_line = 0;
    bool idle_ran = false;
} figures;

// Irregular, unsorted times (fixed seed, so every run reads the same file);
// in_time_order writes the same cues sorted.
bool write_cue_list(const std::string &path, int count, bool in_time_order)
{
    std::mt19937 rng(20241220);
    std::uniform_int_distribution<int> when(0, LIST_SPAN_MS - 1);
    std::vector<std::pair<int, int>> cues; // (ms, number)
    for (int i = 0; i < count; i++)
        cues.emplace_back(when(rng), i + 1);
    if (in_time_order)
        std::sort(cues.begin(), cues.end());
    FILE *fp = fopen(path.c_str(), "w");
    if (fp == nullptr)
        return false;
    for (const auto &[ms, number] : cues)
        fprintf(fp, "%02d:%02d:%06.3f,/cue/%06d\n", ms / 3600000, (ms / 60000) % 60,
                (ms % 60000) / 1000.0, number);
    long bytes = ftell(fp);
    if (bytes > 0)
        figures.file_bytes_per_line = (double)bytes / count;
    return fclose(fp) == 0;
}

void init_state()
{
    state.mpv = bench_host_handle();
    vector_init(&state.cues);
    init_cue_lock(&state.lock);
    state.next_cue = -1;
    state.cue_count = 0;
}

void empty_list()
{
    pthread_mutex_lock(&state.lock);
    clear_cue_list(&state.cues);
    state.cue_count = 0;
    state.next_cue = -1;
    pthread_mutex_unlock(&state.lock);
}

bool list_is_loaded()
{
    return state.cue_count == LIST_SIZE && state.cues.count == LIST_SIZE && state.next_cue == 0;
}

// Bytes asked of malloc for the loaded list: each cue's block (the record
// and its texts) and the vector's slots.
long list_heap_bytes()
{
    long bytes = (long)state.cues.capacity * (long)sizeof(void *);
    for (int i = 0; i < state.cues.count; i++) {
        const cue_t *cue = (const cue_t *)vector_at(&state.cues, i);
        bytes += (long)(sizeof(cue_t) + strlen(cue->osc_addr) + 1 + strlen(cue->name) + 1);
    }
    return bytes;
}

long peak_rss_kb()
{
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return -1;
    return usage.ru_maxrss;
}

void ensure_loaded(benchmark::State &bst)
{
    if (!list_is_loaded()) {
        empty_list();
        load_cue_list(&state);
    }
    if (!list_is_loaded())
        bst.SkipWithError("the cue list did not load");
}

// A load into an empty list: what a file-loaded event costs the first time.
void BM_LoadCueList(benchmark::State &bst, const std::string *media)
{
    bench_host_set_path(media->c_str());
    size_t heap_before = 0;
    for (auto _ : bst) {
        bst.PauseTiming();
        empty_list();
        heap_before = mallinfo2().uordblks;
        bst.ResumeTiming();
        load_cue_list(&state);
    }
    bench_host_set_path(media_path.c_str());
    if (!list_is_loaded()) {
        bst.SkipWithError("the cue list did not load");
        return;
    }
    if (media != &media_path)
        return;
    figures.list_heap_bytes = list_heap_bytes();
    figures.heap_in_use_delta = (long)(mallinfo2().uordblks - heap_before);
    figures.peak_rss_kb = peak_rss_kb();
    bst.counters["cues"] = (double)state.cues.count;
    bst.counters["list_bytes"] =
        benchmark::Counter((double)figures.list_heap_bytes, benchmark::Counter::kDefaults,
                           benchmark::Counter::kIs1024);
    bst.counters["heap_delta"] =
        benchmark::Counter((double)figures.heap_in_use_delta, benchmark::Counter::kDefaults,
                           benchmark::Counter::kIs1024);
    bst.counters["peak_rss"] =
        benchmark::Counter((double)figures.peak_rss_kb * 1024.0, benchmark::Counter::kDefaults,
                           benchmark::Counter::kIs1024);
}

// A load over a loaded list: the next file's list, freeing the old one.
void BM_ReloadCueList(benchmark::State &bst)
{
    ensure_loaded(bst);
    for (auto _ : bst)
        load_cue_list(&state);
    if (!list_is_loaded())
        bst.SkipWithError("the cue list did not load");
}

// The load in its two halves: reading the file (file order, unsorted) ...
void BM_ReadCueFile(benchmark::State &bst)
{
    vector_t cues = {}; // vector_init leaves data as it finds it
    vector_init(&cues);
    for (auto _ : bst) {
        bst.PauseTiming();
        clear_cue_list(&cues);
        bst.ResumeTiming();
        if (read_cue_csv(list_path.c_str(), &cues) < 0) {
            bst.SkipWithError("the cue file could not be read");
            break;
        }
    }
    bst.counters["cues"] = (double)cues.count;
    clear_cue_list(&cues);
    vector_free(&cues);
}

// ... and sorting the cues read, from file order each time.
void BM_SortCues(benchmark::State &bst)
{
    vector_t cues = {}; // vector_init leaves data as it finds it
    vector_init(&cues);
    if (read_cue_csv(list_path.c_str(), &cues) < 0 || cues.count != LIST_SIZE) {
        bst.SkipWithError("the cue file could not be read");
        clear_cue_list(&cues);
        vector_free(&cues);
        return;
    }
    std::vector<void *> file_order(cues.data, cues.data + cues.count);
    for (auto _ : bst) {
        bst.PauseTiming();
        std::copy(file_order.begin(), file_order.end(), cues.data);
        bst.ResumeTiming();
        sort_cue_list(&cues);
    }
    clear_cue_list(&cues);
    vector_free(&cues);
}

// The tick with nothing pending, for each way that can be so.
void tick_idle(benchmark::State &bst, int32_t next_cue)
{
    ensure_loaded(bst);
    // All passed: next_cue at the end of the list.
    state.next_cue = next_cue < 0 ? next_cue : state.cue_count.load();
    bench_host_set_time_pos(LIST_SPAN_MS / 1000.0 + 1.0);
    bench_host_reset_time_pos_calls();
    for (auto _ : bst) {
        on_mpv_playback_time_change(&state);
        benchmark::ClobberMemory();
    }
    int64_t asked = bench_host_time_pos_calls();
    figures.idle_time_pos_calls += asked;
    figures.idle_ran = true;
    bst.counters["time_pos_calls"] = (double)asked;
    if (asked != 0)
        bst.SkipWithError("an idle tick asked the host for time-pos");
    state.next_cue = 0;
}

// A cue is pending but not yet due: the tick takes the lock, asks time-pos
// and fires nothing.
void BM_TickPendingNotDue(benchmark::State &bst)
{
    ensure_loaded(bst);
    const int32_t pending = LIST_SIZE / 2;
    const cue_t *cue = (const cue_t *)vector_at(&state.cues, pending);
    state.next_cue = pending;
    bench_host_set_time_pos(cue->time - 0.0005);
    bench_host_reset_time_pos_calls();
    for (auto _ : bst) {
        on_mpv_playback_time_change(&state);
        benchmark::ClobberMemory();
    }
    bst.counters["time_pos_calls_per_tick"] =
        (double)bench_host_time_pos_calls() / (double)bst.iterations();
    if (state.next_cue != pending)
        bst.SkipWithError("a tick fired a cue that was not due");
    state.next_cue = 0;
}

// A seek past the end of a large list: the re-seek walks the whole list.
void BM_ReseekPastEnd(benchmark::State &bst)
{
    ensure_loaded(bst);
    bench_host_set_time_pos(LIST_SPAN_MS / 1000.0 + 1.0);
    for (auto _ : bst)
        recalc_next_cue(&state);
    if (state.next_cue != LIST_SIZE)
        bst.SkipWithError("the re-seek did not pass every cue");
    state.next_cue = 0;
}

// Keeps the console output and remembers each result for the goal summary.
class GoalReporter : public benchmark::ConsoleReporter
{
  public:
    std::map<std::string, double> seconds; // real time per iteration
    std::set<std::string> medians;
    bool any_error = false;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        // With repetitions the median stands for the benchmark.
        for (const Run &run : runs) {
            if (run.error_occurred) {
                any_error = true;
                continue;
            }
            const std::string name = run.run_name.str();
            const double value =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                seconds[name] = value;
                medians.insert(name);
            } else if (run.run_type == Run::RT_Iteration && medians.count(name) == 0) {
                seconds[name] = value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

const char *verdict(bool ok)
{
    return ok ? "PASS" : "FAIL";
}

void print_summary(const GoalReporter &reporter)
{
    printf("\nGoals (logging off: plugin_cfg.log_targets = 0; syslog is a no-op stub)\n");
    auto load = reporter.seconds.find("BM_LoadCueList/100000");
    if (load != reporter.seconds.end())
        printf("  load+sort of %d cues: %.2f ms (goal < %.0f ms) %s\n", LIST_SIZE,
               load->second * 1e3, GOAL_LOAD_SECONDS * 1e3,
               verdict(load->second < GOAL_LOAD_SECONDS));
    auto ordered = reporter.seconds.find("BM_LoadCueList/100000/file_in_time_order");
    if (ordered != reporter.seconds.end())
        printf("  the same cues, file in time order: %.2f ms %s\n", ordered->second * 1e3,
               verdict(ordered->second < GOAL_LOAD_SECONDS));
    auto read = reporter.seconds.find("BM_ReadCueFile/100000");
    auto sort = reporter.seconds.find("BM_SortCues/100000");
    if (read != reporter.seconds.end() && sort != reporter.seconds.end())
        printf("    of which reading the file %.2f ms, sorting %.2f ms\n", read->second * 1e3,
               sort->second * 1e3);
    auto idle = reporter.seconds.find("BM_TickIdle/all_passed");
    if (idle != reporter.seconds.end())
        printf("  idle tick (all cues passed): %.2f ns (goal < %.0f ns) %s\n", idle->second * 1e9,
               GOAL_IDLE_TICK_SECONDS * 1e9, verdict(idle->second < GOAL_IDLE_TICK_SECONDS));
    if (figures.idle_ran)
        printf("  time-pos asked by idle ticks: %lld (goal 0) %s\n",
               (long long)figures.idle_time_pos_calls, verdict(figures.idle_time_pos_calls == 0));
    if (figures.list_heap_bytes >= 0)
        printf("  list heap: %.2f MiB asked (%.1f B a cue: %zu B record, its texts, %d x %zu B "
               "slots); malloc in-use delta %.2f MiB (%.1f B a cue); file %.1f B a line; "
               "peak RSS %.1f MiB\n",
               figures.list_heap_bytes / 1048576.0, (double)figures.list_heap_bytes / LIST_SIZE,
               sizeof(cue_t), state.cues.capacity, sizeof(void *),
               figures.heap_in_use_delta / 1048576.0, (double)figures.heap_in_use_delta / LIST_SIZE,
               figures.file_bytes_per_line, figures.peak_rss_kb / 1024.0);
    printf("  syslog calls during the run: %lld\n", (long long)bench_host_syslog_calls());
}

void remove_temp_files()
{
    if (!list_path.empty())
        unlink(list_path.c_str());
    if (!ordered_list_path.empty())
        unlink(ordered_list_path.c_str());
    rmdir(temp_dir);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // Logging would dominate the figures: every load and every fired cue logs.
    plugin_cfg.log_targets = 0;
    benchmark::AddCustomContext("logging", "off (plugin_cfg.log_targets = 0), syslog stubbed");

    if (mkdtemp(temp_dir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    media_path = std::string(temp_dir) + "/show.mkv";
    list_path = media_path + ".csv";
    ordered_media_path = std::string(temp_dir) + "/show-in-order.mkv";
    ordered_list_path = ordered_media_path + ".csv";
    if (!write_cue_list(list_path, LIST_SIZE, false) ||
        !write_cue_list(ordered_list_path, LIST_SIZE, true)) {
        perror("writing the cue list");
        remove_temp_files();
        return 1;
    }
    bench_host_set_path(media_path.c_str());
    benchmark::AddCustomContext("cue_list",
                                list_path + " (" + std::to_string(LIST_SIZE) +
                                    " unsorted cues, page-cached after the first read)");
    init_state();

    benchmark::RegisterBenchmark("BM_LoadCueList/100000", BM_LoadCueList, &media_path)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_LoadCueList/100000/file_in_time_order", BM_LoadCueList,
                                 &ordered_media_path)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ReloadCueList/100000", BM_ReloadCueList)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ReadCueFile/100000", BM_ReadCueFile)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SortCues/100000", BM_SortCues)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_TickIdle/all_passed", tick_idle, 0);
    benchmark::RegisterBenchmark("BM_TickIdle/no_list", tick_idle, -1);
    benchmark::RegisterBenchmark("BM_TickIdle/failed_load", tick_idle, -2);
    benchmark::RegisterBenchmark("BM_TickPendingNotDue", BM_TickPendingNotDue);
    benchmark::RegisterBenchmark("BM_ReseekPastEnd/100000", BM_ReseekPastEnd)
        ->Unit(benchmark::kMicrosecond);

    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter);

    empty_list();
    pthread_mutex_destroy(&state.lock);
    benchmark::Shutdown();
    remove_temp_files();
    return reporter.any_error ? 1 : 0;
}
