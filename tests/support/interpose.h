#pragma once
// Calls of the plug-in's code that the unit tests watch or make fail:
// liblo's address and server life, the creation of the timer thread (GNU
// ld's --wrap, so they reach only our own objects), and every datagram
// sent from the process (sendto, taken over from the C library).
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

struct interpose_t {
    // Failures on demand.
    std::atomic<bool> fail_address_new{false};
    std::atomic<bool> fail_timer_thread{false};
    std::atomic<int> timer_threads_refused{0};
    std::atomic<int> timer_threads_started{0};

    // Life counts of liblo objects made by our code.
    std::atomic<int> addresses_made{0};
    std::atomic<int> addresses_freed{0};
    std::atomic<int> servers_made{0};
    std::atomic<int> servers_freed{0};

    // While watching: each datagram's OSC address, with the number of
    // "time-pos" reads that the fake host had served by then (only the
    // sending thread may read it), and how often two sends overlapped
    // (each send lingers `linger_us` to give an overlap a chance).
    std::atomic<bool> watch_sends{false};
    std::atomic<int> linger_us{0};
    std::atomic<int> in_flight{0};
    std::atomic<int> overlaps{0};
    std::mutex sent_mutex;
    std::vector<std::pair<int, std::string>> sent; // -- under sent_mutex
};

extern interpose_t interpose;

// Back to passing everything through, counts at zero.
void interpose_reset();
// What was sent while watching, in order.
std::vector<std::pair<int, std::string>> interpose_sent();
