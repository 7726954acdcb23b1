/* The sample engine: an engine written in C against the framework's header and shared library only.
 *
 * With "--rpc_endpoint <task id or Service>" it registers two operations and serves its jobs: "report"
 * publishes a result document (the job data and what the agent answered) and returns; "slow" works in
 * steps, looks for a cancel between them and publishes an error when it was cancelled. Without it, it is a
 * command-line engine: each argument names a query of the SDK, answered on a line of its own. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bxEngineSDK/bxEngineSDK.h"
#include "sample_content_queries.h"
#include "sample_queries.h"
#include "sample_download_queries.h"
#include "sample_guid.h"
#include "sample_reboot_queries.h"
#include "sample_store_queries.h"

#if !defined(SAMPLE_RPC_ENGINE_ID) || !defined(SAMPLE_SERVICE_ENGINE_ID)
#error "the sample's ids are the build's"
#endif

/* 120 steps of 250 milliseconds make the slow job last about 30 seconds, and a cancel is noticed
   about a quarter of a second after it is asked for. */
#define SAMPLE_STEPS 120
#define SAMPLE_STEP_MILLISECONDS 250
#define SAMPLE_CANCELLED_ERROR 1223u

/* What the job procedures need, handed to the framework as userData and given back to invoke. It
   lives in the frame of serveJobs. */
typedef struct Sample {
    QVEngineHandle handle;
    QVGuid reportOperation;
    QVGuid slowOperation;
    QVGuid resultType;
} Sample;

static int sameGuid(const QVGuid* a, const QVGuid* b) { return memcmp(a->bytes, b->bytes, 16) == 0; }

/* The seconds are split off because tv_nsec must stay below 1000000000: 250 becomes 0 seconds and
   250000000 nanoseconds. */
static void pause(long milliseconds) {
    struct timespec delay;
    delay.tv_sec = milliseconds / 1000;
    delay.tv_nsec = (milliseconds % 1000) * 1000000L;
    nanosleep(&delay, NULL);
}

static void report(Sample* sample, const QVJobDetails* job) {
    char jobText[37];
    sampleGuidText(&job->jobId, jobText);
    /* The document: what the job brought and what the agent answered so far. */
    const char* head = "{\"sample\":\"report\",\"registration\":0,\"jobData\":\"";
    /* Each data byte becomes one character, so this is more than enough: 10 bytes reserve 28
       beyond the head, while the data, the closing two characters and the null need 13. */
    size_t size = strlen(head) + job->operationData.length * 2 + 8;
    char* document = malloc(size);
    if (!document) return;
    size_t used = (size_t)snprintf(document, size, "%s", head);
    for (uint64_t i = 0; i < job->operationData.length; ++i) {
        /* Unsigned, so that bytes from 0x80 up compare as large values and become '?'. A letter of
           two UTF-8 bytes therefore shows as two question marks. */
        unsigned char c = job->operationData.bytes[i];
        /* Only plain text goes into the document as it is. */
        document[used++] = (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? (char)c : '?';
    }
    used += (size_t)snprintf(document + used, size - used, "\"}");
    QVBlob result;
    result.length = used;
    /* The blob points into the document, so the document is freed only after publishing has
       returned. */
    result.bytes = (uint8_t*)document;
    uint32_t published = PublishJobResult(sample->handle, &job->jobId, &sample->resultType, &result);
    printf("report: job %s, registration answered 0x00000000, publishing answered 0x%08X%s\n", jobText, published,
           published == 0 ? "" : " (the agent did not take the result)");
    /* Output to a pipe or file is buffered; flushing makes the line visible while the engine goes
       on serving. */
    fflush(stdout);
    free(document);
}

/* Runs in the call that brought the job and returns only at the end or on a cancel. A job that
   runs to its end publishes nothing. */
static void slow(Sample* sample, const QVJobDetails* job) {
    char jobText[37];
    sampleGuidText(&job->jobId, jobText);
    for (int step = 1; step <= SAMPLE_STEPS; ++step) {
        QVBOOL cancelled = 0;
        /* Asked before each pause, so a job can be cancelled at step 1 before it has waited at
           all. When the question itself fails, the job counts as not cancelled and works on. */
        if (IsCancelRequested(sample->handle, &job->jobId, &cancelled) == QV_SUCCESS && cancelled) {
            char description[64];
            snprintf(description, sizeof description, "cancelled at step %d", step);
            uint32_t published = PublishJobError(sample->handle, &job->jobId, &sample->resultType,
                                                 SAMPLE_CANCELLED_ERROR, description);
            printf("slow: job %s %s, publishing the error answered 0x%08X\n", jobText, description, published);
            fflush(stdout);
            return;
        }
        pause(SAMPLE_STEP_MILLISECONDS);
    }
    printf("slow: job %s finished all %d steps\n", jobText, SAMPLE_STEPS);
    fflush(stdout);
}

/* Called by the framework with the userData given at registration. A job of any other operation is
   left without a result. */
static void invoke(const QVJobDetails* job, void* userData) {
    Sample* sample = userData;
    if (sameGuid(&job->operationId, &sample->reportOperation))
        report(sample, job);
    else if (sameGuid(&job->operationId, &sample->slowOperation))
        slow(sample, job);
}

/* The policy knows the program as two engines: the service bundle's registers as the service engine. */
static int serveJobs(const char* instance) {
    /* Only the exact text "Service" selects the service engine; a task id or an empty text selects
       the other. */
    const char* engineId = strcmp(instance, "Service") == 0 ? SAMPLE_SERVICE_ENGINE_ID : SAMPLE_RPC_ENGINE_ID;
    Sample sample;
    memset(&sample, 0, sizeof sample);
    QVEngineConfiguration configuration;
    memset(&configuration, 0, sizeof configuration);
    QVGuid operations[2];
    /* An id that does not parse ends with 2, before anything is registered; a refused registration
       ends with 1. */
    if (!sampleParseGuid(engineId, &configuration.engineId) || !sampleParseGuid(SAMPLE_REPORT_OPERATION, &operations[0]) ||
        !sampleParseGuid(SAMPLE_SLOW_OPERATION, &operations[1]) || !sampleParseGuid(SAMPLE_RESULT_TYPE, &sample.resultType))
        return 2;
    /* Set before registering, so that invoke can tell the operations apart from the first job on. */
    sample.reportOperation = operations[0];
    sample.slowOperation = operations[1];
    configuration.operationCount = 2;
    /* The configuration points at this local array and at sample. Both last until serveJobs
       returns, which is after UnregisterEngine. */
    configuration.operationIds = operations;
    configuration.invoke = invoke;
    configuration.userData = &sample;
    uint32_t registered = RegisterEngine(&configuration, &sample.handle);
    if (registered != QV_SUCCESS) {
        printf("registration: failed with 0x%08X\n", registered);
        return 1;
    }
    printf("registration: succeeded\n");
    fflush(stdout);
    /* Its answer is not looked at: the engine serves jobs even when the subscription was refused. */
    if (strcmp(instance, "Service") == 0) sampleWatchJobEvents();
    waitForJobs(sample.handle);
    UnregisterEngine(sample.handle);
    return 0;
}

/* Walks the arguments, where one query may take several. Each failure is counted and the next
   query still runs, so one bad query does not hide the answers of the others. */
static int answerQueries(int count, char** queries) {
    int unanswered = 0;
    for (int i = 0; i < count; ++i) {
        int consumed = 0, failed = 0;
        /* The handlers are asked in turn and the first to return 1 ends the search. Each sees the
           remaining arguments with its query at position 0. */
        if (answerStoreQuery(count - i, queries + i, &consumed, &failed) ||
            answerDownloadQuery(count - i, queries + i, &consumed, &failed) ||
            answerContentQuery(count - i, queries + i, &consumed, &failed) ||
            answerRebootQuery(count - i, queries + i, &consumed, &failed)) {
            unanswered += failed;
            /* The loop's own ++i adds the last one: "content <id>" consumes 2, so i moves by 1
               here and by 1 there. */
            i += consumed - 1;
        } else if (strcmp(queries[i], "sdk-version") == 0) {
            QVNullTerminatedString version = getSupportedSDK();
            if (version)
                printf("supported SDK %s\n", version);
            else
                printf("supported SDK: no answer\n"), ++unanswered;
            free(version);
        } else if (strcmp(queries[i], "events") == 0) {
            unanswered += sampleEventsQuery();
        } else if (strcmp(queries[i], "framework-events") == 0) {
            unanswered += sampleWatchFrameworkEvents();
        } else if (strcmp(queries[i], "jobs") == 0) {
            unanswered += sampleJobsQuery();
        } else if (strcmp(queries[i], "schedules") == 0) {
            unanswered += sampleSchedulesQuery();
        } else if (strcmp(queries[i], "telemetry") == 0) {
            unanswered += sampleTelemetryQuery();
        } else if (strcmp(queries[i], "enable-schedule") == 0 && i + 1 < count) {
            /* Steps over the name, so that it is not read as a query. Without a name after it,
               "enable-schedule" falls through to the unknown queries. */
            unanswered += sampleEnableScheduleQuery(queries[++i]);
        } else {
            printf("%s: unknown query\n", queries[i]);
            ++unanswered;
        }
    }
    fflush(stdout);
    /* The count is reduced to 0 or 1, since an exit status keeps only its low 8 bits and 256
       failures would read as success. */
    return unanswered == 0 ? 0 : 1;
}

/* The option may stand anywhere, and the first one found wins over all queries. Without a value
   after it the instance is the empty text. With no arguments at all nothing is asked and the
   result is 0. */
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--rpc_endpoint") == 0) return serveJobs(i + 1 < argc ? argv[i + 1] : "");
    return answerQueries(argc - 1, argv + 1);
}
