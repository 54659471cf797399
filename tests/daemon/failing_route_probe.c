/* Preloaded into the daemon by the late-failing Subscribe test: the first
 * TEV_TEST_FAILING_PROBES connects of UDP sockets (the probe through which
 * the service finds the local address a client reached) fail with
 * ENETUNREACH, as on a device whose route just went away.  Every other
 * connect is the C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/socket.h>

typedef int (*connect_fn)(int, const struct sockaddr *, socklen_t);

static atomic_int failures_left = -1;

int
connect(int fd, const struct sockaddr *address, socklen_t length)
{
    static connect_fn real_connect;
    if (!real_connect)
        real_connect = (connect_fn)dlsym(RTLD_NEXT, "connect");

    int expected = -1;
    if (atomic_load(&failures_left) == -1) {
        const char *text = getenv("TEV_TEST_FAILING_PROBES");
        atomic_compare_exchange_strong(&failures_left, &expected, text ? atoi(text) : 0);
    }
    int type = 0;
    socklen_t size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM) {
        int left = atomic_load(&failures_left);
        while (left > 0) {
            if (atomic_compare_exchange_weak(&failures_left, &left, left - 1)) {
                errno = ENETUNREACH;
                return -1;
            }
        }
    }
    return real_connect(fd, address, length);
}
