#include "interpose.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <lo/lo.h>

#include "fake_host.h"
#include "plugin/plugin.h"

interpose_t interpose;

void interpose_reset()
{
    interpose.fail_address_new = false;
    interpose.fail_timer_thread = false;
    interpose.timer_threads_refused = 0;
    interpose.timer_threads_started = 0;
    interpose.addresses_made = 0;
    interpose.addresses_freed = 0;
    interpose.servers_made = 0;
    interpose.servers_freed = 0;
    interpose.watch_sends = false;
    interpose.linger_us = 0;
    interpose.in_flight = 0;
    interpose.overlaps = 0;
    std::lock_guard<std::mutex> lock(interpose.sent_mutex);
    interpose.sent.clear();
}

std::vector<std::pair<int, std::string>> interpose_sent()
{
    std::lock_guard<std::mutex> lock(interpose.sent_mutex);
    return interpose.sent;
}

extern "C" {

lo_address __real_lo_address_new(const char *host, const char *port);
void __real_lo_address_free(lo_address a);
lo_server __real_lo_server_new(const char *port, lo_err_handler err_h);
void __real_lo_server_free(lo_server s);
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                          void *arg);

lo_address __wrap_lo_address_new(const char *host, const char *port)
{
    if (interpose.fail_address_new)
        return NULL;
    lo_address a = __real_lo_address_new(host, port);
    if (a != NULL)
        interpose.addresses_made++;
    return a;
}

void __wrap_lo_address_free(lo_address a)
{
    if (a != NULL)
        interpose.addresses_freed++;
    __real_lo_address_free(a);
}

lo_server __wrap_lo_server_new(const char *port, lo_err_handler err_h)
{
    lo_server s = __real_lo_server_new(port, err_h);
    if (s != NULL)
        interpose.servers_made++;
    return s;
}

void __wrap_lo_server_free(lo_server s)
{
    if (s != NULL)
        interpose.servers_freed++;
    __real_lo_server_free(s);
}

int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                          void *arg)
{
    if (interpose.fail_timer_thread && start == timer_thread) {
        interpose.timer_threads_refused++;
        return EAGAIN;
    }
    int rc = __real_pthread_create(thread, attr, start, arg);
    if (rc == 0 && start == timer_thread)
        interpose.timer_threads_started++;
    return rc;
}

// Every datagram of the process, liblo's included, comes through here.
__attribute__((visibility("default"))) ssize_t
sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to, socklen_t to_len)
{
    typedef ssize_t (*sendto_fn)(int, const void *, size_t, int, const struct sockaddr *,
                                 socklen_t);
    static sendto_fn real = (sendto_fn)dlsym(RTLD_NEXT, "sendto");
    if (!interpose.watch_sends)
        return real(fd, buf, len, flags, to, to_len);
    if (++interpose.in_flight > 1)
        interpose.overlaps++;
    {
        std::lock_guard<std::mutex> lock(interpose.sent_mutex);
        interpose.sent.emplace_back(
            fake_host.time_pos_calls,
            std::string((const char *)buf, strnlen((const char *)buf, len)));
    }
    if (interpose.linger_us > 0)
        usleep((useconds_t)interpose.linger_us.load());
    ssize_t n = real(fd, buf, len, flags, to, to_len);
    interpose.in_flight--;
    return n;
}

} // extern "C"
