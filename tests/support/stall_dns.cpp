// Preloaded into the player: a name resolver that does not answer, for names
// under ".invalid" that the tests choose, without a network or a name server.
//   never-answers.invalid          blocks for a minute, then fails
//   answers-on-second-try.invalid  the first look-up blocks 1 s and fails;
//                                  later ones give 127.0.0.1 at once
// Every other name goes to the system's resolver.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace
{

using getaddrinfo_fn = int (*)(const char *, const char *, const struct addrinfo *,
                               struct addrinfo **);

int system_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **res)
{
    static getaddrinfo_fn next = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    return next(node, service, hints, res);
}

void block_ms(int ms)
{
    for (int waited = 0; waited < ms; waited += 50)
        usleep(50 * 1000);
}

std::atomic<int> second_try_calls{0};

} // namespace

extern "C" __attribute__((visibility("default"))) int
getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
            struct addrinfo **res)
{
    if (node != nullptr && strcmp(node, "never-answers.invalid") == 0) {
        block_ms(60 * 1000);
        return EAI_AGAIN;
    }
    if (node != nullptr && strcmp(node, "answers-on-second-try.invalid") == 0) {
        if (second_try_calls++ == 0) {
            block_ms(1000);
            return EAI_AGAIN;
        }
        return system_getaddrinfo("127.0.0.1", service, hints, res);
    }
    return system_getaddrinfo(node, service, hints, res);
}
