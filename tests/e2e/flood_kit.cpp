#include "flood_kit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace flood
{

std::string osc_string(const std::string &text)
{
    std::string out = text;
    out.push_back('\0');
    while (out.size() % 4)
        out.push_back('\0');
    return out;
}

std::string be32(uint32_t value)
{
    uint32_t net = htonl(value);
    return std::string(reinterpret_cast<const char *>(&net), 4);
}

std::string osc_message(const std::string &address, const std::string &types,
                        const std::string &args)
{
    return osc_string(address) + osc_string(types) + args;
}

std::string osc_blob(size_t size, char fill)
{
    std::string out = be32(static_cast<uint32_t>(size)) + std::string(size, fill);
    while (out.size() % 4)
        out.push_back('\0');
    return out;
}

std::string osc_bundle(uint32_t seconds, uint32_t fraction, const std::vector<std::string> &elems)
{
    std::string out = osc_string("#bundle") + be32(seconds) + be32(fraction);
    for (const std::string &e : elems)
        out += be32(static_cast<uint32_t>(e.size())) + e;
    return out;
}

UdpSender::UdpSender(int port, const char *from)
{
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            throw std::runtime_error(std::string("cannot send from ") + from);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        throw std::runtime_error("cannot open a UDP sender");
}

UdpSender::~UdpSender()
{
    close(fd_);
}

bool UdpSender::send(const std::string &bytes)
{
    // A connected UDP socket reports an earlier ICMP "port unreachable" on
    // the next send; that is no reason to stop a flood.
    return ::send(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

long rss_kib(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        long kib = 0;
        if (sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1)
            return kib;
    }
    return -1;
}

Rig::Rig()
{
    e2e::write_default_config(home.path(), out.port(), in_port);
}

bool ready(e2e::Mpv &mpv, const Rig &rig, double timeout_s)
{
    return mpv.output().wait_for("OSC Server started on port " + std::to_string(rig.in_port),
                                 timeout_s) &&
           mpv.output().wait_for("Media file loaded in MPV", timeout_s);
}

} // namespace flood
