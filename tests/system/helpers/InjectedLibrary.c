// A plain user's library that the dynamic loader puts into a signed tool (LD_PRELOAD): before the tool's
// main runs, it opens BX_INJECT_COUNT connections to the service socket BX_INJECT_SERVICE as a client would
// (the hello frame first), when the program is BX_INJECT_PROGRAM, and reports on standard error "injected: accepted <a> refused <r>": a connection
// the service accepts gets its accept frame, a refused one is closed without it. The tool's own main never
// runs (its own calls may wait for a service that refuses them).
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { kMaxConnections = 256 };

static long long nowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// 1: the accept frame came first; 0: closed (or nothing) before the deadline.
static int accepted(int fd, long long deadline) {
    unsigned char frame[5];
    size_t have = 0;
    while (have < sizeof frame) {
        struct pollfd p = {fd, POLLIN, 0};
        const long long left = deadline - nowMs();
        if (left <= 0 || poll(&p, 1, (int)left) <= 0) return 0;
        const ssize_t n = read(fd, frame + have, sizeof frame - have);
        if (n <= 0) return 0;
        have += (size_t)n;
    }
    return frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 1 && frame[4] == 0;
}

__attribute__((constructor)) static void attack(void) {
    const char* service = getenv("BX_INJECT_SERVICE");
    const char* countText = getenv("BX_INJECT_COUNT");
    const char* program = getenv("BX_INJECT_PROGRAM");
    if (!service || !countText || !program) return;
    // The programs that start the target (entering its namespace) load the library too.
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return;
    self[length] = '\0';
    const char* name = strrchr(self, '/');
    if (strcmp(name ? name + 1 : self, program) != 0) return;
    int count = atoi(countText);
    if (count < 0 || count > kMaxConnections) count = kMaxConnections;
    int fds[kMaxConnections];
    int opened = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address;
        memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, service, sizeof address.sun_path - 1);
        static const unsigned char hello[5] = {0, 0, 0, 1, 4};
        if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
            if (i == 0) fprintf(stderr, "injected: %s: %s\n", service, strerror(errno));
            if (fd >= 0) close(fd);
            continue;
        }
        // A service that refuses at connect may have closed before the hello: that is a refusal, not a
        // signal that ends the tool.
        (void)send(fd, hello, sizeof hello, MSG_NOSIGNAL);
        fds[opened++] = fd;
    }
    int in = 0;
    const long long deadline = nowMs() + 30000;
    for (int i = 0; i < opened; ++i) in += accepted(fds[i], deadline);
    for (int i = 0; i < opened; ++i) close(fds[i]);
    fprintf(stderr, "injected: accepted %d refused %d\n", in, opened - in);
    fflush(stderr);
    _exit(0);
}
