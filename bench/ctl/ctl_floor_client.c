/* The floor of `qvagentctl status`: the same socket exchange with the daemon's control service from a small C
 * program (libc only). Two connections, as the tool makes them: the start telemetry event, then the status
 * call; each sends the client's hello and the call frame, reads frames until the call's reply and closes.
 * The reply's bytes go to the standard output undecoded.
 *   ctl_floor_client <service socket path>
 * It must run from a bundle whose information list names the control tool's identifier, signed by the
 * agent's maker, or the daemon's peer check refuses it (scripts/bench-ctl lays that out). */
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { kAccept = 0, kReply = 2, kError = 3, kMaxFrame = 1 << 20, kWaitMs = 10000 };

/* A frame is a 4-byte big-endian length and the message; the hello is kind 4 alone. */
static const unsigned char kHello[] = {0, 0, 0, 1, 4};

/* writeTelemetry:withReply: {name: "qvagentctl Process Start", properties: {Command: "status"}}, id 1. */
static const unsigned char kTelemetry[] = "\x00\x00\x00\x5c"
                                          "\x01\x01\x19writeTelemetry:withReply:\x01\x01\x0d\x02"
                                          "\x04name\x07\x18qvagentctl Process Start"
                                          "\x0aproperties\x0d\x01\x07"
                                          "Command\x07\x06status";

/* getStatus: with a reply and no arguments, id 1. */
static const unsigned char kStatus[] = "\x00\x00\x00\x0f"
                                       "\x01\x01\x0agetStatus:\x01\x00";

static unsigned char frame[kMaxFrame];

static int readFully(int fd, unsigned char* into, size_t size) {
    while (size > 0) {
        struct pollfd wait = {fd, POLLIN, 0};
        if (poll(&wait, 1, kWaitMs) != 1) return -1;
        const ssize_t got = read(fd, into, size);
        if (got <= 0) return -1;
        into += got;
        size -= (size_t)got;
    }
    return 0;
}

/* One connection: hello and call in one write, then frames until the reply (or refusal) of call 1. */
static int exchange(const char* path, const unsigned char* call, size_t callSize) {
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (strlen(path) >= sizeof(address.sun_path)) return -1;
    strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    unsigned char out[sizeof(kHello) + 128];
    int result = -1;
    if (callSize > sizeof(out) - sizeof(kHello)) goto done;
    memcpy(out, kHello, sizeof(kHello));
    memcpy(out + sizeof(kHello), call, callSize);
    if (connect(fd, (struct sockaddr*)&address, sizeof(address)) != 0) goto done;
    if (send(fd, out, sizeof(kHello) + callSize, MSG_NOSIGNAL) != (ssize_t)(sizeof(kHello) + callSize)) goto done;
    for (;;) {
        unsigned char head[4];
        if (readFully(fd, head, 4) != 0) goto done;
        const uint32_t length = (uint32_t)head[0] << 24 | (uint32_t)head[1] << 16 | (uint32_t)head[2] << 8 | head[3];
        if (length == 0 || length > kMaxFrame || readFully(fd, frame, length) != 0) goto done;
        if (frame[0] == kAccept) continue;
        if (frame[0] == kReply || frame[0] == kError) {
            if (fwrite(frame, 1, length, stdout) != length) goto done;
            result = frame[0] == kReply ? 0 : -1;
            goto done;
        }
    }
done:
    close(fd);
    return result;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: ctl_floor_client <service socket path>\n");
        return 64;
    }
    if (exchange(argv[1], kTelemetry, sizeof(kTelemetry) - 1) != 0) return 1;
    if (exchange(argv[1], kStatus, sizeof(kStatus) - 1) != 0) return 1;
    return fflush(stdout) == 0 ? 0 : 1;
}
