/* The sample's queries of events, jobs, schedules and telemetry events. Event procedures run on threads of
 * the framework: what they see is kept under a lock and printed by the main thread. */
#define _POSIX_C_SOURCE 200809L
#include "sample_queries.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bxEngineSDK/bxEngineSDK.h"
#include "sample_guid.h"

#define SAMPLE_EVENT_SECONDS 60
/* Events beyond this many are dropped; those already kept stay. */
#define SAMPLE_MAX_EVENTS 64

/* What the event procedures saw, in order. */
typedef struct SeenEvent {
    /* For an event of a dispatched job this is the job's id, by which printEventsOf picks its
       lines. */
    QVGuid requestor;
    char line[160];
} SeenEvent;

/* Guards gEvents and gEventCount, which the framework's threads write and the main thread reads. */
static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
static SeenEvent gEvents[SAMPLE_MAX_EVENTS];
static int gEventCount;

/* Copies the id and the text, so nothing of the event is needed once its procedure has returned. */
static void keep(const QVGuid* requestor, const char* line) {
    pthread_mutex_lock(&gLock);
    if (gEventCount < SAMPLE_MAX_EVENTS) {
        gEvents[gEventCount].requestor = *requestor;
        snprintf(gEvents[gEventCount].line, sizeof gEvents[gEventCount].line, "%s", line);
        ++gEventCount;
    }
    pthread_mutex_unlock(&gLock);
}

static void onJobEvent(const QVJobEvent* event, int started, void* context) {
    (void)context;
    char line[160], engine[37];
    sampleGuidText(&event->engineId, engine);
    /* printEventsOf looks for "started 0" in this text to see that the job ended, so the two must
       change together. */
    snprintf(line, sizeof line, "job event: engine %s, started %d", engine, started);
    keep(&event->requestorId, line);
}

static void onResultEvent(const QVResultEvent* event, const uint8_t* data, uint64_t length, void* context) {
    (void)context;
    (void)data;
    char line[160], document[37];
    sampleGuidText(&event->documentId, document);
    /* The first 12 characters, "result event", are how printEventsOf recognises a result. */
    snprintf(line, sizeof line, "result event: type %s, %llu bytes", document, (unsigned long long)length);
    keep(&event->requestorId, line);
}

/* The events of one job so far: printed from `from` on; whether its end and its result were among them. */
static int printEventsOf(const QVGuid* job, int* from, int* ended, int* resulted) {
    pthread_mutex_lock(&gLock);
    int count = gEventCount;
    /* Starts where the last call stopped, so no line is printed twice. Events of other jobs are
       passed over for good. The two flags are only ever set here, so they add up over several
       calls. */
    for (int i = *from; i < count; ++i) {
        if (memcmp(gEvents[i].requestor.bytes, job->bytes, 16) != 0) continue;
        printf("%s\n", gEvents[i].line);
        if (strstr(gEvents[i].line, "started 0")) *ended = 1;
        if (strncmp(gEvents[i].line, "result event", 12) == 0) *resulted = 1;
    }
    *from = count;
    pthread_mutex_unlock(&gLock);
    fflush(stdout);
    return count;
}

/* Subscribes, dispatches one report job to the sample's own engine and waits until both its end
   and its result were seen. It succeeds only when both came. */
int sampleEventsQuery(void) {
    QVEventSubscription jobs, results;
    memset(&jobs, 0, sizeof jobs);
    memset(&results, 0, sizeof results);
    /* The type and the member of procedure go together: 0 with job, 1 with framework, 2 with
       result. */
    jobs.eventType = 0;
    jobs.procedure.job = onJobEvent;
    results.eventType = 2;
    results.procedure.result = onResultEvent;
    QVSubscriptionHandle jobHandle = NULL, resultHandle = NULL;
    /* Subscribed before the dispatch, since a quick job could otherwise end before anyone listens. */
    uint32_t subscribedJobs = SubscribeToEvent(&jobs, &jobHandle);
    uint32_t subscribedResults = SubscribeToEvent(&results, &resultHandle);
    printf("events: subscribing answered 0x%08X and 0x%08X\n", subscribedJobs, subscribedResults);
    int answered = 0;
    if (subscribedJobs == QV_SUCCESS && subscribedResults == QV_SUCCESS) {
        QVGuid engine, operation, job;
        /* Zeroed, so that the line below prints a GUID of zeros when no job was dispatched. */
        memset(&job, 0, sizeof job);
        uint8_t data[] = "report dispatched by the sample's events query";
        /* One less than the array, to leave the terminating null out of the job data. */
        QVBlob blob = {sizeof data - 1, data};
        /* Stays 1 when one of the ids does not parse; then nothing is dispatched and the wait is
           skipped. */
        uint32_t dispatched = 1;
        if (sampleParseGuid(SAMPLE_RPC_ENGINE_ID, &engine) && sampleParseGuid(SAMPLE_REPORT_OPERATION, &operation))
            dispatched = DispatchJob(&engine, &operation, &blob, 0, &job);
        char jobText[37];
        sampleGuidText(&job, jobText);
        printf("events: dispatching the report answered 0x%08X, job %s\n", dispatched, jobText);
        fflush(stdout);
        if (dispatched == QV_SUCCESS) {
            int from = 0, ended = 0, resulted = 0;
            /* At most 60 rounds, fewer once both the end and the result have come. They may arrive
               in either order. */
            for (int second = 0; second < SAMPLE_EVENT_SECONDS && !(ended && resulted); ++second) {
                waitForEvent(1);
                printEventsOf(&job, &from, &ended, &resulted);
            }
            answered = ended && resulted;
            printf("events: %s\n", answered ? "the job ended and published" : "not all of the job's events came");
        }
    }
    /* Reached on every path, also when only one of the two subscriptions succeeded. C does not fix
       the order in which the two calls run. */
    printf("events: unsubscribing answered 0x%08X and 0x%08X\n", UnsubscribeFromEvent(jobHandle),
           UnsubscribeFromEvent(resultHandle));
    fflush(stdout);
    return answered ? 0 : 1;
}

/* Prints at once instead of going through keep, because the main thread is blocked reading
   standard input. */
static void onFrameworkEvent(int what, void* context) {
    (void)context;
    printf("framework event: what %d\n", what);
    fflush(stdout);
}

int sampleWatchFrameworkEvents(void) {
    QVEventSubscription request;
    memset(&request, 0, sizeof request);
    request.eventType = 1;
    request.procedure.framework = onFrameworkEvent;
    QVSubscriptionHandle handle = NULL;
    uint32_t code = SubscribeToEvent(&request, &handle);
    printf("framework events: subscribing answered 0x%08X\n", code);
    fflush(stdout);
    if (code != QV_SUCCESS) {
        UnsubscribeFromEvent(handle);
        return 1;
    }
    /* Until the caller closes standard input: the events print as they come. */
    char line[64];
    /* The input itself is thrown away; only its end, or a read error, stops the loop. */
    while (fgets(line, sizeof line, stdin)) {
    }
    printf("framework events: unsubscribing answered 0x%08X\n", UnsubscribeFromEvent(handle));
    fflush(stdout);
    return 0;
}

int sampleJobsQuery(void) {
    QVDispatchJobInfoArray* jobs = NULL;
    uint32_t code = GetRunningJobs(&jobs);
    printf("jobs: 0x%08X, %llu running\n", code, jobs ? (unsigned long long)jobs->count : 0ULL);
    /* The list may be null, which counts as 0 jobs both here and in the line above. */
    for (uint64_t i = 0; jobs && i < jobs->count; ++i) {
        char engine[37], operation[37], task[37];
        sampleGuidText(&jobs->entries[i].engineId, engine);
        sampleGuidText(&jobs->entries[i].operationId, operation);
        sampleGuidText(&jobs->entries[i].taskId, task);
        printf("job %s: engine %s, operation %s, cancelable %d\n", task, engine, operation,
               jobs->entries[i].cancelable);
    }
    free(jobs);
    fflush(stdout);
    return code == QV_SUCCESS ? 0 : 1;
}

int sampleSchedulesQuery(void) {
    /* Indexed by the schedule type, which starts at 1; the empty first text only fills place 0. */
    static const char* const kinds[] = {"", "timed", "on demand, enabled", "on demand, disabled", "on demand"};
    int failed = 0;
    char firstOnDemand[256] = "";
    for (QVScheduleType kind = 1; kind <= 4; ++kind) {
        QVNullTerminatedStringArray* names = NULL;
        uint32_t code = GetSchedules(kind, &names);
        printf("schedules %s: 0x%08X", kinds[kind], code);
        for (uint64_t i = 0; names && i < names->count; ++i) {
            printf("%s%s", i == 0 ? " " : ", ", names->strings[i]);
            /* Copied because names is freed before the trigger is asked for. A name longer than
               255 characters is cut. */
            if (kind == 4 && i == 0) snprintf(firstOnDemand, sizeof firstOnDemand, "%s", names->strings[i]);
        }
        printf("\n");
        free(names);
        /* One failed kind makes the whole query fail, but the other kinds are still listed. The
           codes of the next trigger and the maintenance window are printed and do not count. */
        failed |= code != QV_SUCCESS;
    }
    /* Skipped when the last kind, on demand, listed no schedule. */
    if (firstOnDemand[0]) {
        QVScheduleTrigger trigger;
        memset(&trigger, 0, sizeof trigger);
        uint32_t code = GetScheduleNextTrigger(firstOnDemand, &trigger);
        printf("next trigger of %s: 0x%08X, type %d, ticks %llu\n", firstOnDemand, code, trigger.triggerType,
               (unsigned long long)trigger.runTicks);
    }
    uint64_t start = 0, end = 0;
    uint32_t window = GetNextMaintenanceWindow(&start, &end);
    printf("maintenance window: 0x%08X, %llu to %llu\n", window, (unsigned long long)start, (unsigned long long)end);
    fflush(stdout);
    return failed ? 1 : 0;
}

int sampleEnableScheduleQuery(char* name) {
    uint32_t code = EnableSchedule(name);
    printf("enable schedule %s: 0x%08X\n", name, code);
    fflush(stdout);
    return code == QV_SUCCESS ? 0 : 1;
}

int sampleTelemetryQuery(void) {
    /* Arrays rather than pointers to literals, so that the texts handed to the framework are
       writable memory. */
    char key[] = "sample";
    char value[] = "telemetry query";
    QVKeyValuePair pair = {key, value};
    /* One pair, referred to by pointer: pair must last until the submit call returns. */
    QVKeyValuePairArray properties = {1, &pair};
    char instrumentationKey[] = QV_DEFAULT_INSTRUMENTATION_KEY;
    char name[] = "Sample Engine Telemetry";
    uint32_t code = SubmitAppInsightsEvent(instrumentationKey, name, properties);
    printf("telemetry: \"%s\" answered 0x%08X\n", name, code);
    fflush(stdout);
    return code == QV_SUCCESS ? 0 : 1;
}

/* Prints as the event comes, with no limit on their number, since a service runs on and never
   collects gEvents. */
static void onServiceJobEvent(const QVJobEvent* event, int started, void* context) {
    (void)context;
    char task[37];
    sampleGuidText(&event->requestorId, task);
    printf("job event: task %s, started %d\n", task, started);
    fflush(stdout);
}

int sampleWatchJobEvents(void) {
    /* Static, because the subscription goes on after this function has returned. */
    static QVSubscriptionHandle handle;
    QVEventSubscription request;
    memset(&request, 0, sizeof request);
    request.eventType = 0;
    request.procedure.job = onServiceJobEvent;
    uint32_t code = SubscribeToEvent(&request, &handle);
    printf("service: subscribing to job events answered 0x%08X\n", code);
    fflush(stdout);
    return code == QV_SUCCESS ? 0 : 1;
}
