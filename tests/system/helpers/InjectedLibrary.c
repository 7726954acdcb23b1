// A plain user's library that the dynamic loader puts into a signed tool (LD_PRELOAD): before the tool's
// main runs, it opens BX_INJECT_COUNT connections to the service socket BX_INJECT_SERVICE as a client would
// (the hello frame first) and reports on standard error "injected: accepted <a> refused <r>": a connection
// the service accepts gets its accept frame, a refused one is closed without it. The tool then runs as usual.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { kMaxConnections = 256 };

// 1: the accept frame came first; 0: closed (or nothing) within the time.
static int accepted(int fd) {
    unsigned char frame[5];
    size_t have = 0;
    while (have < sizeof frame) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return 0;
        const ssize_t n = read(fd, frame + have, sizeof frame - have);
        if (n <= 0) return 0;
        have += (size_t)n;
    }
    return frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 1 && frame[4] == 0;
}

__attribute__((constructor)) static void attack(void) {
    const char* service = getenv("BX_INJECT_SERVICE");
    const char* countText = getenv("BX_INJECT_COUNT");
    if (!service || !countText) return;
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
        if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0 ||
            write(fd, hello, sizeof hello) != (ssize_t)sizeof hello) {
            if (fd >= 0) close(fd);
            continue;
        }
        fds[opened++] = fd;
    }
    int in = 0;
    for (int i = 0; i < opened; ++i) in += accepted(fds[i]);
    for (int i = 0; i < opened; ++i) close(fds[i]);
    fprintf(stderr, "injected: accepted %d refused %d\n", in, opened - in);
}
