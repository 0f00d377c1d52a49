#pragma once
// Tools for the flood and race tests: OSC bytes built by hand (no OSC
// library in the way, so malformed input is as malformed as we want), a
// UDP sender on 127.0.0.1, and mpv's resident memory from /proc.
#include <cstdint>
#include <string>

#include "harness.h"

namespace flood
{

// An OSC string: the text, a NUL, and NULs up to a multiple of four.
std::string osc_string(const std::string &text);
std::string be32(uint32_t value);
// A message: address, type tag string (with its comma) and argument bytes.
std::string osc_message(const std::string &address, const std::string &types = ",",
                        const std::string &args = "");
// A blob argument's bytes: size, data, padding.
std::string osc_blob(size_t size, char fill);
// A bundle with an NTP time tag (seconds since 1900, fraction) and
// elements, each given as its bytes and framed with its size.
std::string osc_bundle(uint32_t seconds, uint32_t fraction, const std::vector<std::string> &elems);
// The NTP seconds of a moment in 2036, far beyond any test's end.
constexpr uint32_t kYear2036 = 0xFFFF0000u;

// A connected UDP socket to 127.0.0.1:port.
class UdpSender
{
  public:
    // from: the local address to send from (127.0.0.2 is a second sender).
    explicit UdpSender(int port, const char *from = nullptr);
    ~UdpSender();
    UdpSender(const UdpSender &) = delete;
    UdpSender &operator=(const UdpSender &) = delete;
    // False when the system refused the datagram.
    bool send(const std::string &bytes);

  private:
    int fd_ = -1;
};

// VmRSS of a process in KiB, or -1.
long rss_kib(int pid);

// The player's HOME, its output receiver and its input port.
struct Rig {
    e2e::TempDir home;
    e2e::OscReceiver out;
    int in_port = e2e::free_udp_port();
    Rig();
};

// Waits until the input server listens and the first file is loaded.
bool ready(e2e::Mpv &mpv, const Rig &rig, double timeout_s = 20);

} // namespace flood
