/* The sample's reboot queries: each prints every code it gets on a line of its own. A control lock's
 * outcome arrives on a thread of the framework, so the query waits for it (at most its time-out and a
 * little more) through an atomic flag. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include "sample_reboot_queries.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bxEngineSDK/bxEngineSDK.h"

/* Carries the framework's answer from its thread to the waiting query. The two plain fields may be
   read only once done is 1, because the atomic store and load are what make them visible to the
   other thread. */
typedef struct ControlOutcome {
    atomic_int done;
    QVRebootLockHandle lock;
    uint32_t result;
} ControlOutcome;

/* Fills the plain fields first and sets done last. With the order reversed, the waiting query
   could see done and still read an old handle or result. */
static void controlLockDecided(QVRebootLockHandle lock, uint32_t result, void* userData) {
    ControlOutcome* outcome = (ControlOutcome*)userData;
    outcome->lock = lock;
    outcome->result = result;
    atomic_store(&outcome->done, 1);
}

/* The number counts only when valid is set. An empty text fails because nothing was parsed, "12x"
   because something follows the digits, and "-5" because strtoul wraps it to a huge value above
   the one-day cap of 86400. */
static uint32_t secondsArgument(const char* text, int* valid) {
    char* end = NULL;
    unsigned long seconds = strtoul(text, &end, 10);
    *valid = end != text && *end == '\0' && seconds <= 86400ul;
    return (uint32_t)seconds;
}

/* Uses up the lock: the release comes last because the expiration and extension calls need a lock
   that is still held. Their codes are only printed and do not make the query fail. */
static void printLockDetails(const char* query, QVRebootLockHandle lock) {
    uint64_t expiration = 0;
    uint32_t code = GetRebootLockExpirationTime(lock, &expiration);
    printf("%s expiration: 0x%08X, ticks %llu\n", query, code, (unsigned long long)expiration);
    printf("%s extend: 0x%08X\n", query, ExtendRebootLockLifeTime(lock, 60));
    printf("%s release: 0x%08X\n", query, ReleaseRebootLock(lock));
}

static int preventLock(uint32_t seconds) {
    QVRebootLockHandle lock = NULL;
    uint32_t code = AcquireRebootPreventLock(seconds, &lock);
    printf("prevent-lock acquire: 0x%08X\n", code);
    /* A success code without a handle also counts as failure, since there is no lock to describe
       or release. */
    if (code != QV_SUCCESS || !lock) return 1;
    printLockDetails("prevent-lock", lock);
    return 0;
}

static int controlLock(uint32_t seconds) {
    /* Static, because its address goes out as userData and the callback may still write to it
       after this function has given up and returned. */
    static ControlOutcome outcome;
    /* Cleared before the request goes out: an earlier control-lock query leaves the flag at 1, and
       clearing it later could wipe out a quick answer. */
    atomic_store(&outcome.done, 0);
    QVAcquireRebootControlRequest request;
    memset(&request, 0, sizeof request);
    request.reason = (QVNullTerminatedString) "sample control lock";
    request.lifeTime = seconds;
    request.timeout = seconds;
    request.completion = controlLockDecided;
    request.userData = &outcome;
    uint32_t code = AcquireRebootControlLock(&request);
    printf("control-lock acquire: 0x%08X\n", code);
    if (code != QV_SUCCESS) return 1;
    const struct timespec step = {0, 100 * 1000 * 1000};
    /* Each step sleeps 100 ms, so ten steps make a second and the extra 50 add five seconds. With
       30 seconds the loop makes at most 350 steps, about 35 seconds. */
    for (uint64_t waited = 0; !atomic_load(&outcome.done) && waited < (uint64_t)seconds * 10 + 50; ++waited)
        nanosleep(&step, NULL);
    if (!atomic_load(&outcome.done)) {
        printf("control-lock outcome: none within %u seconds\n", seconds);
        return 1;
    }
    printf("control-lock outcome: %u, %s\n", outcome.result, outcome.lock ? "lock held" : "no lock");
    if (!outcome.lock) return 1;
    printLockDetails("control-lock", outcome.lock);
    return 0;
}

static int reboot(const char* reason) {
    uint64_t estimated = 0;
    /* Preset, like the estimate, so that the print below has defined values even when the call
       fails without filling them. */
    enum QVRebootResult result = QVRebootNotScheduled;
    uint32_t code = RequestReboot((QVNullTerminatedString)reason, &estimated, &result);
    printf("reboot: 0x%08X, result %u, estimated ticks %llu\n", code, (unsigned)result, (unsigned long long)estimated);
    return code == QV_SUCCESS ? 0 : 1;
}

int answerRebootQuery(int count, char** args, int* consumed, int* failed) {
    int valid = 0;
    if (count < 2) return 0;
    if (strcmp(args[0], "reboot") == 0) {
        *consumed = 2;
        *failed = reboot(args[1]);
        return 1;
    }
    /* An unknown query returns before consumed and failed are touched, so the caller may offer it
       elsewhere. */
    if (strcmp(args[0], "prevent-lock") != 0 && strcmp(args[0], "control-lock") != 0) return 0;
    *consumed = 2;
    uint32_t seconds = secondsArgument(args[1], &valid);
    if (!valid) {
        printf("%s: seconds expected, got \"%s\"\n", args[0], args[1]);
        *failed = 1;
        return 1;
    }
    *failed = strcmp(args[0], "prevent-lock") == 0 ? preventLock(seconds) : controlLock(seconds);
    return 1;
}
