/* The engine SDK framework's one header for engines written in C or C++: the QV types of its C interface
 * with their fixed layouts, its result codes, the exported key names of its reply dictionaries and its
 * version symbols. Compiles as C11 and as C++. */
#ifndef BXENGINESDK_BXENGINESDK_H
#define BXENGINESDK_BXENGINESDK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define BXSDK_STATIC_ASSERT static_assert
extern "C" {
#else
#define BXSDK_STATIC_ASSERT _Static_assert
#endif

#ifndef BXSDK_EXPORT
#define BXSDK_EXPORT __attribute__((visibility("default")))
#endif

/* 16 bytes in UUID byte order: byte 0 is the first hex pair of the text form. */
typedef struct QVGuid {
    uint8_t bytes[16];
} QVGuid;
/* 0 false, any other value true (the framework writes 1). */
typedef uint8_t QVBOOL;
/* A NUL-terminated UTF-8 text; one the framework returns is a malloc block the caller frees. */
typedef char* QVNullTerminatedString;

typedef struct QVBlob {
    uint64_t length;
    uint8_t* bytes;
} QVBlob;

typedef struct QVProtectedData {
    uint64_t dataLength;
    uint8_t* data;
    uint64_t contextLength;
    uint8_t* encryptionContext;
} QVProtectedData;

/* The pointer array is not NULL-terminated. */
typedef struct QVNullTerminatedStringArray {
    uint64_t count;
    QVNullTerminatedString* strings;
} QVNullTerminatedStringArray;

typedef struct QVKeyValuePair {
    QVNullTerminatedString key;
    QVNullTerminatedString value;
} QVKeyValuePair;

typedef struct QVKeyValuePairArray {
    uint64_t count;
    QVKeyValuePair* pairs;
} QVKeyValuePairArray;

/* Times are 100-nanosecond ticks since 0001-01-01T00:00:00 UTC. */
typedef struct QVDispatchJobInfo {
    QVGuid engineId;
    QVGuid operationId;
    QVGuid taskId;
    uint64_t startTime;
    uint64_t endTime;
    QVNullTerminatedString commandLine; /* or NULL */
    QVBOOL cancelable;
} QVDispatchJobInfo;

typedef struct QVDispatchJobInfoArray {
    uint64_t count;
    QVDispatchJobInfo* entries;
} QVDispatchJobInfoArray;

typedef struct QVDownloadSource {
    int64_t handleIndex;
    int32_t sourceType;
    QVNullTerminatedString sourceName;
} QVDownloadSource;

typedef struct QVDownloadSourceArray {
    uint64_t count;
    QVDownloadSource* entries;
} QVDownloadSourceArray;

/* Lives on the calling thread's stack for one invoke call; the data points into the framework's copy. */
typedef struct QVJobDetails {
    QVGuid jobId;
    QVGuid operationId;
    QVBlob operationData;
} QVJobDetails;

/* An engine's registration, made by RegisterEngine; the caller never frees it. */
typedef struct QVEngineHandleBlock* QVEngineHandle;
/* Called once per job on a thread of the framework; its result is not used. */
typedef void (*QVEngineInvokeProc)(const QVJobDetails* job, void* userData);

/* The reserved ranges are never read. */
typedef struct QVEngineConfiguration {
    QVGuid engineId;
    uint8_t reserved1[8];
    uint64_t operationCount;
    const QVGuid* operationIds;
    uint8_t reserved2[16];
    QVEngineInvokeProc invoke;
    void* userData;
} QVEngineConfiguration;

/* Events an engine subscribes to: 0 job status, 1 framework, 2 result published, 3 maintenance window. The
 * records and bytes handed to a procedure are valid only during the call; the procedures' results are not
 * used. Procedures run on threads of the framework, several at a time for different subscriptions. */
typedef struct QVJobEvent {
    QVGuid engineId;
    QVGuid operationId;
    QVGuid requestorId;
} QVJobEvent;

typedef struct QVResultEvent {
    QVGuid engineId;
    QVGuid operationId;
    QVGuid requestorId;
    QVGuid documentId; /* the result type */
} QVResultEvent;

typedef void (*QVJobEventProc)(const QVJobEvent* event, int started, void* context);
typedef void (*QVFrameworkEventProc)(int what, void* context);
typedef void (*QVResultEventProc)(const QVResultEvent* event, const uint8_t* resultData, uint64_t resultLength,
                                  void* context);
/* start and end in ticks of whole seconds. */
typedef void (*QVMaintenanceWindowEventProc)(int what, uint64_t start, uint64_t end, void* context);

typedef union QVEventProc {
    QVJobEventProc job;
    QVFrameworkEventProc framework;
    QVResultEventProc result;
    QVMaintenanceWindowEventProc maintenanceWindow;
} QVEventProc;

typedef struct QVEventSubscription {
    uint32_t eventType;
    QVEventProc procedure; /* the member of the type; may be NULL */
    void* context;
} QVEventSubscription;

/* Made by SubscribeToEvent (also for a failed subscription); UnsubscribeFromEvent frees it. */
typedef struct QVSubscriptionHandleBlock* QVSubscriptionHandle;

/* An engine's updater: the procedures the agent's update calls reach; each may be NULL. */
#define QV_UPDATE_PLUGIN_PROCS_VERSION 0x0101u
typedef struct QVUpdatePluginProcs {
    uint16_t version; /* QV_UPDATE_PLUGIN_PROCS_VERSION */
    void (*prepareBinary)(uint32_t mode);
    void (*didUpdate)(uint32_t updateFlag);
    void (*updateCatalogData)(void);
    /* Stores one malloc block laid out as a QVKeyValuePairArray with its texts inside it (the framework
     * frees only the block), or leaves NULL for an empty status. */
    void (*shortStatus)(QVKeyValuePairArray** status);
} QVUpdatePluginProcs;

/* Schedules: 1 not on demand, 2 on demand and enabled, 3 on demand and disabled, 4 all on demand. */
typedef uint32_t QVScheduleType;
typedef struct QVScheduleTrigger {
    int32_t triggerType; /* 1: runTicks holds the next run; 0: there is none */
    uint64_t runTicks;
} QVScheduleTrigger;

/* Reboot locks. A handle is one malloc block of 16 bytes (its kind at 0, 0 for a reboot lock; the lock at 8)
 * that stays valid until ReleaseRebootLock; engines treat it as opaque. */
typedef struct QVRebootLockHandleBlock* QVRebootLockHandle;
/* Called once with the granted lock and 0, or NULL and 1 lock denied due to other locks, 2 denied by the user,
 * 3 a reboot is already pending, 4 denied by policy, 5 time-out, 6 any other failure; on a thread of the
 * framework, or before the acquisition returns when the agent refused at once. */
typedef void (*QVRebootControlLockProc)(QVRebootLockHandle lock, uint32_t result, void* userData);
/* Seconds are whole seconds. */
typedef struct QVAcquireRebootControlRequest {
    QVNullTerminatedString reason;
    uint32_t lifeTime;
    uint32_t timeout;
    QVRebootControlLockProc completion;
    void* userData;
} QVAcquireRebootControlRequest;
/* A lower criticality is the more critical; the functions without one use 200. */
typedef struct QVAcquireRebootControlRequest2 {
    QVNullTerminatedString reason;
    uint32_t criticality;
    uint32_t lifeTime;
    uint32_t timeout;
    uint32_t reserved;
    QVRebootControlLockProc completion;
    void* userData;
} QVAcquireRebootControlRequest2;
enum QVRebootCriticalityType { QVRebootCriticalityDefault = 200 };
enum QVRebootResult {
    QVRebootScheduled = 0,
    QVRebootDeferredByLocks = 1,
    QVRebootDeferredByUser = 2,
    QVRebootRejected = 3,
    QVRebootNotScheduled = 4
};

/* The layouts engines are built against. */
BXSDK_STATIC_ASSERT(sizeof(void*) == 8, "pointers are 8 bytes wide");
BXSDK_STATIC_ASSERT(sizeof(QVGuid) == 16, "QVGuid");
BXSDK_STATIC_ASSERT(sizeof(QVBOOL) == 1, "QVBOOL");
BXSDK_STATIC_ASSERT(sizeof(QVBlob) == 16 && offsetof(QVBlob, bytes) == 8, "QVBlob");
BXSDK_STATIC_ASSERT(sizeof(QVProtectedData) == 32 && offsetof(QVProtectedData, data) == 8 &&
                        offsetof(QVProtectedData, contextLength) == 16 &&
                        offsetof(QVProtectedData, encryptionContext) == 24,
                    "QVProtectedData");
BXSDK_STATIC_ASSERT(sizeof(QVNullTerminatedStringArray) == 16 && offsetof(QVNullTerminatedStringArray, strings) == 8,
                    "QVNullTerminatedStringArray");
BXSDK_STATIC_ASSERT(sizeof(QVKeyValuePair) == 16 && offsetof(QVKeyValuePair, value) == 8, "QVKeyValuePair");
BXSDK_STATIC_ASSERT(sizeof(QVKeyValuePairArray) == 16 && offsetof(QVKeyValuePairArray, pairs) == 8,
                    "QVKeyValuePairArray");
BXSDK_STATIC_ASSERT(sizeof(QVDispatchJobInfo) == 80 && offsetof(QVDispatchJobInfo, operationId) == 16 &&
                        offsetof(QVDispatchJobInfo, taskId) == 32 && offsetof(QVDispatchJobInfo, startTime) == 48 &&
                        offsetof(QVDispatchJobInfo, endTime) == 56 && offsetof(QVDispatchJobInfo, commandLine) == 64 &&
                        offsetof(QVDispatchJobInfo, cancelable) == 72,
                    "QVDispatchJobInfo");
BXSDK_STATIC_ASSERT(sizeof(QVDispatchJobInfoArray) == 16 && offsetof(QVDispatchJobInfoArray, entries) == 8,
                    "QVDispatchJobInfoArray");
BXSDK_STATIC_ASSERT(sizeof(QVDownloadSource) == 24 && offsetof(QVDownloadSource, sourceType) == 8 &&
                        offsetof(QVDownloadSource, sourceName) == 16,
                    "QVDownloadSource");
BXSDK_STATIC_ASSERT(sizeof(QVDownloadSourceArray) == 16 && offsetof(QVDownloadSourceArray, entries) == 8,
                    "QVDownloadSourceArray");
BXSDK_STATIC_ASSERT(sizeof(QVJobDetails) == 48 && offsetof(QVJobDetails, operationId) == 16 &&
                        offsetof(QVJobDetails, operationData) == 32,
                    "QVJobDetails");

BXSDK_STATIC_ASSERT(offsetof(QVEngineConfiguration, operationCount) == 24 &&
                        offsetof(QVEngineConfiguration, operationIds) == 32 &&
                        offsetof(QVEngineConfiguration, invoke) == 56 &&
                        offsetof(QVEngineConfiguration, userData) == 64,
                    "QVEngineConfiguration");

BXSDK_STATIC_ASSERT(sizeof(QVJobEvent) == 48 && sizeof(QVResultEvent) == 64 &&
                        offsetof(QVResultEvent, documentId) == 48,
                    "QVJobEvent, QVResultEvent");
BXSDK_STATIC_ASSERT(sizeof(QVEventSubscription) == 24 && offsetof(QVEventSubscription, procedure) == 8 &&
                        offsetof(QVEventSubscription, context) == 16,
                    "QVEventSubscription");
BXSDK_STATIC_ASSERT(sizeof(QVUpdatePluginProcs) == 40 && offsetof(QVUpdatePluginProcs, prepareBinary) == 8 &&
                        offsetof(QVUpdatePluginProcs, didUpdate) == 16 &&
                        offsetof(QVUpdatePluginProcs, updateCatalogData) == 24 &&
                        offsetof(QVUpdatePluginProcs, shortStatus) == 32,
                    "QVUpdatePluginProcs");
BXSDK_STATIC_ASSERT(sizeof(QVScheduleTrigger) == 16 && offsetof(QVScheduleTrigger, runTicks) == 8, "QVScheduleTrigger");
BXSDK_STATIC_ASSERT(sizeof(QVAcquireRebootControlRequest) == 32 &&
                        offsetof(QVAcquireRebootControlRequest, lifeTime) == 8 &&
                        offsetof(QVAcquireRebootControlRequest, timeout) == 12 &&
                        offsetof(QVAcquireRebootControlRequest, completion) == 16 &&
                        offsetof(QVAcquireRebootControlRequest, userData) == 24,
                    "QVAcquireRebootControlRequest");
BXSDK_STATIC_ASSERT(sizeof(QVAcquireRebootControlRequest2) == 40 &&
                        offsetof(QVAcquireRebootControlRequest2, criticality) == 8 &&
                        offsetof(QVAcquireRebootControlRequest2, lifeTime) == 12 &&
                        offsetof(QVAcquireRebootControlRequest2, timeout) == 16 &&
                        offsetof(QVAcquireRebootControlRequest2, completion) == 24 &&
                        offsetof(QVAcquireRebootControlRequest2, userData) == 32,
                    "QVAcquireRebootControlRequest2");
BXSDK_STATIC_ASSERT(sizeof(enum QVRebootResult) == 4 && sizeof(enum QVRebootCriticalityType) == 4, "reboot enums");

/* Downloads through the agent into the engine's folder of the agent's data folder (its download sandbox:
 * the main bundle's "ManifestKey", else the process name). keepExisting 0 downloads again even when a valid
 * file is there; sourceIndex names a preferred source by its handleIndex (0: none). The digest's algorithm
 * is "sha1", "sha256", "sha384" or "sha512" in any letter case. */
typedef struct QVDownloadDigest {
    QVNullTerminatedString algorithm;
    uint64_t length;
    uint8_t* digest;
} QVDownloadDigest;

typedef struct QVDownloadSpecification {
    QVNullTerminatedString manifestKey; /* or NULL */
    QVNullTerminatedString url;         /* or NULL; ignored with a manifest key */
    QVNullTerminatedString fileName;    /* or NULL; may hold sub-folders */
    QVNullTerminatedString folder;      /* below the sandbox, or NULL */
    uint32_t keepExisting;
    uint64_t sourceIndex;
} QVDownloadSpecification;

typedef struct QVDownloadSpecification2 {
    QVNullTerminatedString manifestKey;
    QVNullTerminatedString url;
    QVNullTerminatedString fileName;
    QVNullTerminatedString folder;
    uint32_t keepExisting;
    uint64_t sourceIndex;
    const QVDownloadDigest* digest; /* or NULL; only for a URL */
} QVDownloadSpecification2;

/* One malloc block the caller frees: the path (empty when the download failed) follows the 24-byte head
 * and `path` points at it. */
typedef struct QVDownloadResult {
    QVNullTerminatedString path;
    uint32_t errorCode; /* 0 on success */
    uint8_t reserved[12];
} QVDownloadResult;

BXSDK_STATIC_ASSERT(sizeof(QVDownloadDigest) == 24 && offsetof(QVDownloadDigest, length) == 8 &&
                        offsetof(QVDownloadDigest, digest) == 16,
                    "QVDownloadDigest");
BXSDK_STATIC_ASSERT(sizeof(QVDownloadSpecification) == 48 && offsetof(QVDownloadSpecification, url) == 8 &&
                        offsetof(QVDownloadSpecification, fileName) == 16 &&
                        offsetof(QVDownloadSpecification, folder) == 24 &&
                        offsetof(QVDownloadSpecification, keepExisting) == 32 &&
                        offsetof(QVDownloadSpecification, sourceIndex) == 40,
                    "QVDownloadSpecification");
BXSDK_STATIC_ASSERT(sizeof(QVDownloadSpecification2) == 56 && offsetof(QVDownloadSpecification2, sourceIndex) == 40 &&
                        offsetof(QVDownloadSpecification2, digest) == 48,
                    "QVDownloadSpecification2");
BXSDK_STATIC_ASSERT(sizeof(QVDownloadResult) == 24 && offsetof(QVDownloadResult, errorCode) == 8 &&
                        offsetof(QVDownloadResult, reserved) == 12,
                    "QVDownloadResult");

/* Result codes of the C functions; an error's own code is passed through where a function says so. */
#define QV_SUCCESS 0u
#define QV_FAILURE 1u
#define QV_MAINTENANCE_WINDOW_FAILED 2u
#define QV_FOLDER_NOT_CONFIGURED 3u
#define QV_REBOOT_WITHOUT_REASON 4u
#define QV_INVALID_HANDLE 6u
#define QV_INVALID_PARAMETER 87u
#define QV_E_NOTIMPL 0x80000001u
#define QV_E_INVALIDARG 0x80000003u
#define QV_E_POINTER 0x80000005u
#define QV_E_CALL_FAILED 0x80000008u
#define QV_E_ACCESSDENIED 0x80000009u
#define QV_E_FAIL 0x80004005u
#define QV_E_COMMUNICATION 0xFFFFE787u /* -6265 */

/* Keys of the reply dictionaries, engine types and job keys. */
BXSDK_EXPORT extern const char* const RDK_Error;
BXSDK_EXPORT extern const char* const RDK_Description;
BXSDK_EXPORT extern const char* const RDK_StringValue;
BXSDK_EXPORT extern const char* const RDK_BoolValue;
BXSDK_EXPORT extern const char* const RDK_DataValue;
BXSDK_EXPORT extern const char* const RDK_ArrayValue;
BXSDK_EXPORT extern const char* const RDK_DictionaryValue;
BXSDK_EXPORT extern const char* const RDK_DownloadPath;
BXSDK_EXPORT extern const char* const RDK_DownloadSourceIndex;
BXSDK_EXPORT extern const char* const RDK_EncContext;
BXSDK_EXPORT extern const char* const RDK_ProtectedDataValue;
BXSDK_EXPORT extern const char* const RDK_ProtectedUserNameData;
BXSDK_EXPORT extern const char* const RDK_ProtectedUserNameContext;
BXSDK_EXPORT extern const char* const RDK_ProtectedPasswordData;
BXSDK_EXPORT extern const char* const RDK_ProtectedPasswordContext;
BXSDK_EXPORT extern const char* const RDK_SubscriptionId;
BXSDK_EXPORT extern const char* const NC_ServiceEngine;
BXSDK_EXPORT extern const char* const NC_CommandLineEngine;
BXSDK_EXPORT extern const char* const NC_RPCV1Engine;
BXSDK_EXPORT extern const char* const NC_JobIdentifier;
BXSDK_EXPORT extern const char* const EJ_Operation;
BXSDK_EXPORT extern const char* const EJ_LocalOnly;

/* 1.0, and "@(#)PROGRAM:bxEngineSDK  PROJECT:bxEngineSDK-1\n" with its NUL. */
BXSDK_EXPORT extern const double bxEngineSDKVersionNumber;
BXSDK_EXPORT extern const unsigned char bxEngineSDKVersionString[];

/* Engines and jobs. RegisterEngine, then waitForJobs on the main thread; the invoke function may publish,
 * ask for a cancel and complete its job while it runs; after waitForJobs returns, UnregisterEngine. */
BXSDK_EXPORT uint32_t RegisterEngine(const QVEngineConfiguration* configuration, QVEngineHandle* handle);
BXSDK_EXPORT uint32_t UnregisterEngine(QVEngineHandle handle);
BXSDK_EXPORT void waitForJobs(QVEngineHandle handle);
BXSDK_EXPORT uint32_t CompleteJob(QVEngineHandle handle, const QVGuid* jobId);
BXSDK_EXPORT uint32_t IsCancelRequested(QVEngineHandle handle, const QVGuid* jobId, QVBOOL* cancelRequested);
BXSDK_EXPORT uint32_t PublishJobResult(QVEngineHandle handle, const QVGuid* jobId, const QVGuid* resultTypeId,
                                       const QVBlob* result);
BXSDK_EXPORT uint32_t PublishJobResultInstance(QVEngineHandle handle, const QVGuid* jobId, const QVGuid* resultTypeId,
                                               QVNullTerminatedString instanceId, const QVBlob* result);
BXSDK_EXPORT uint32_t PublishJobError(QVEngineHandle handle, const QVGuid* jobId, const QVGuid* resultTypeId,
                                      uint32_t errorNumber, QVNullTerminatedString errorDescription);
BXSDK_EXPORT uint32_t PublishJobErrorInstance(QVEngineHandle handle, const QVGuid* jobId, const QVGuid* resultTypeId,
                                              QVNullTerminatedString instanceId, uint32_t errorNumber,
                                              QVNullTerminatedString errorDescription);
BXSDK_EXPORT uint32_t PublishResult(QVEngineHandle handle, const QVGuid* operationId, const QVGuid* resultTypeId,
                                    QVBOOL localOnly, const QVBlob* result);
BXSDK_EXPORT uint32_t PublishResultInstance(QVEngineHandle handle, const QVGuid* operationId,
                                            const QVGuid* resultTypeId, QVNullTerminatedString instanceId,
                                            QVBOOL localOnly, const QVBlob* result);
BXSDK_EXPORT uint32_t PublishError(QVEngineHandle handle, const QVGuid* operationId, const QVGuid* resultTypeId,
                                   QVBOOL localOnly, uint32_t errorNumber, QVNullTerminatedString errorDescription);
BXSDK_EXPORT uint32_t PublishErrorInstance(QVEngineHandle handle, const QVGuid* operationId, const QVGuid* resultTypeId,
                                           QVNullTerminatedString instanceId, QVBOOL localOnly, uint32_t errorNumber,
                                           QVNullTerminatedString errorDescription);
/* Ignored: each answers QV_E_NOTIMPL. */
BXSDK_EXPORT uint32_t SetEngineProperty(QVEngineHandle handle, QVNullTerminatedString name,
                                        QVNullTerminatedString value);
BXSDK_EXPORT uint32_t RemoveEngineProperty(QVEngineHandle handle, QVNullTerminatedString name);
BXSDK_EXPORT uint32_t GetEngineProperty(QVEngineHandle handle, QVNullTerminatedString name,
                                        QVNullTerminatedString* value);

/* The SDK versions as texts the caller frees: the framework's ("v1.7.0"), and the daemon's (NULL when the
 * daemon did not answer). */
BXSDK_EXPORT QVNullTerminatedString getSDKVersion(void);
BXSDK_EXPORT QVNullTerminatedString getSupportedSDK(void);

/* Events: the handle keeps the subscription alive until UnsubscribeFromEvent. waitForEvent keeps the calling
 * thread in its run loop for that many seconds; delivery does not depend on it. */
BXSDK_EXPORT uint32_t SubscribeToEvent(const QVEventSubscription* request, QVSubscriptionHandle* handle);
BXSDK_EXPORT uint32_t UnsubscribeFromEvent(QVSubscriptionHandle handle);
BXSDK_EXPORT void waitForEvent(int seconds);

/* Jobs of any engine; the new job's id comes back in the last argument. */
BXSDK_EXPORT uint32_t CancelJob(const QVGuid* jobId);
BXSDK_EXPORT uint32_t DispatchJobById(const QVGuid* engineId, const QVGuid* operationId,
                                      QVNullTerminatedString parameterName, QVBOOL localOnly, QVGuid* jobId);
BXSDK_EXPORT uint32_t DispatchCheckInAndUpdateAll(QVGuid* unused);
BXSDK_EXPORT uint32_t DispatchJob(const QVGuid* engineId, const QVGuid* operationId, const QVBlob* parameterData,
                                  QVBOOL localOnly, QVGuid* jobId);
/* The caller frees the array with free(). */
BXSDK_EXPORT uint32_t GetRunningJobs(QVDispatchJobInfoArray** jobs);

/* An updater's one call: registers with the agent and serves it until it unloads the updater, which ends the
 * process with status 0. Returns only on failure (its code). */
BXSDK_EXPORT uint32_t engineUpdateSetup(QVUpdatePluginProcs* procs);

/* Schedules and the maintenance window (ticks of whole seconds; NULL outputs are skipped). The string array
 * is one block the caller frees. */
BXSDK_EXPORT uint32_t EnableSchedule(QVNullTerminatedString scheduleName);
BXSDK_EXPORT uint32_t GetSchedules(QVScheduleType type, QVNullTerminatedStringArray** names);
BXSDK_EXPORT uint32_t GetScheduleNextTrigger(QVNullTerminatedString scheduleName, QVScheduleTrigger* trigger);
BXSDK_EXPORT uint32_t GetNextMaintenanceWindow(uint64_t* start, uint64_t* end);

/* Reboot locks and requests. A control lock's outcome comes through its procedure only; the functions
 * without a criticality use 200. Expiration and estimated times are ticks (0: none). */
BXSDK_EXPORT uint32_t AcquireRebootControlLock(const QVAcquireRebootControlRequest* request);
BXSDK_EXPORT uint32_t AcquireRebootControlLock2(const QVAcquireRebootControlRequest2* request);
BXSDK_EXPORT uint32_t AcquireRebootPreventLock(uint32_t lifeTime, QVRebootLockHandle* lock);
/* Frees the handle, also when the agent reports an error. */
BXSDK_EXPORT uint32_t ReleaseRebootLock(QVRebootLockHandle lock);
BXSDK_EXPORT uint32_t ExtendRebootLockLifeTime(QVRebootLockHandle lock, uint32_t lifeTime);
BXSDK_EXPORT uint32_t GetRebootLockExpirationTime(QVRebootLockHandle lock, uint64_t* expirationTime);
/* A NULL reason answers 4 and writes nothing; the result is also written on failure. */
BXSDK_EXPORT uint32_t RequestReboot(QVNullTerminatedString reason, uint64_t* estimatedRebootTime,
                                    enum QVRebootResult* rebootResult);
BXSDK_EXPORT uint32_t RequestReboot2(QVNullTerminatedString reason, enum QVRebootCriticalityType criticality,
                                     uint64_t* estimatedRebootTime, enum QVRebootResult* rebootResult);

/* A telemetry event; the key QV_DEFAULT_INSTRUMENTATION_KEY selects the agent's own. */
#define QV_DEFAULT_INSTRUMENTATION_KEY "Use Default: 5d1f3b7a-92c4-4e08-b6a1-0c7e93d2f418"
BXSDK_EXPORT uint32_t SubmitAppInsightsEvent(QVNullTerminatedString instrumentationKey,
                                             QVNullTerminatedString eventName, QVKeyValuePairArray properties);
/* The agent: folders, id, policy parts and tokens. Texts, blobs and arrays returned are malloc blocks the
 * caller frees with free(). The certificates are withheld: both answer QV_E_ACCESSDENIED. */
BXSDK_EXPORT uint32_t GetAgentCertificate(QVBlob** certificate);
BXSDK_EXPORT uint32_t GetConsoleCertificate(QVBlob** certificate);
BXSDK_EXPORT uint32_t GetAgentDataDirectory(QVNullTerminatedString* path);
BXSDK_EXPORT uint32_t GetAgentLogDirectory(QVNullTerminatedString* path);
BXSDK_EXPORT uint32_t GetAgentId(QVNullTerminatedString* agentId);
BXSDK_EXPORT uint32_t GetPolicyPartBytes(QVNullTerminatedString partName, QVBlob** bytes);
BXSDK_EXPORT uint32_t GetPolicyPartExists(QVNullTerminatedString partName, QVBOOL* exists);
BXSDK_EXPORT uint32_t GetPolicyPartNames(QVNullTerminatedString sectionName, QVNullTerminatedStringArray** names);
BXSDK_EXPORT uint32_t GetPolicySectionNames(QVNullTerminatedString sectionName, QVNullTerminatedStringArray** names);
BXSDK_EXPORT uint32_t GetProxyCredentialId(QVNullTerminatedString* credentialId);
/* A NULL resource URL or scope is sent as the empty text. */
BXSDK_EXPORT uint32_t RequestToken(QVNullTerminatedString resourceUrl, QVNullTerminatedString scope,
                                   QVNullTerminatedString* token);

/* Protected data and the engine data store: the engine holds protected bytes and encryption contexts, never
 * a key. Items go to the data store "Global". */
BXSDK_EXPORT uint32_t DataStoreClearData(QVNullTerminatedString key);
BXSDK_EXPORT uint32_t DataStoreItemExists(QVNullTerminatedString key, QVBOOL* exists);
BXSDK_EXPORT uint32_t DataStoreGetItem(QVNullTerminatedString key, QVProtectedData** item);
BXSDK_EXPORT uint32_t DataStoreSetItem(QVNullTerminatedString key, const QVProtectedData* item);
BXSDK_EXPORT uint32_t DataStoreGetCredential(QVNullTerminatedString name, QVProtectedData** userName,
                                             QVProtectedData** password);
BXSDK_EXPORT uint32_t ProtectData(const QVBlob* data, QVProtectedData** protectedData);
BXSDK_EXPORT uint32_t UnprotectData(const QVProtectedData* protectedData, QVBlob** data);

/* Downloads. The source array is one block the caller frees (NULL when the agent has none). DownloadFile
 * and DownloadFile2 return 0 once the agent answered: the download's own outcome is the result's code. */
BXSDK_EXPORT uint32_t GetDownloadSources(QVDownloadSourceArray** sources);
BXSDK_EXPORT uint32_t DownloadFile(const QVDownloadSpecification* request, QVDownloadResult** result);
BXSDK_EXPORT uint32_t DownloadFile2(const QVDownloadSpecification2* request, QVDownloadResult** result);
/* Managed content: an item of the policy's managed content by its content id, with its status (0 current,
 * 1 stale, 2 missing), its times in ticks (0 when unknown) and a stream over its bytes (NULL when there is
 * none). Read the stream with QVStreamRead until it reads 0 bytes; release it with QVStreamClose only. A
 * handle that is closed, or was never handed out, answers QV_INVALID_HANDLE; a NULL one QV_INVALID_PARAMETER. */
typedef struct QVStreamHandleBlock* QVStreamHandle;
typedef struct QVAgentManagedContentResult {
    int32_t status;
    uint64_t contentDateTimeTicks;
    uint64_t expirationDateTimeTicks;
    QVStreamHandle content;
} QVAgentManagedContentResult;
BXSDK_STATIC_ASSERT(sizeof(QVAgentManagedContentResult) == 32 &&
                        offsetof(QVAgentManagedContentResult, contentDateTimeTicks) == 8 &&
                        offsetof(QVAgentManagedContentResult, expirationDateTimeTicks) == 16 &&
                        offsetof(QVAgentManagedContentResult, content) == 24,
                    "QVAgentManagedContentResult");
BXSDK_EXPORT uint32_t GetAgentManagedContent(const QVGuid* contentId, QVAgentManagedContentResult* result);
/* Stores the count read (0 at the end) when bytesRead is not NULL. */
BXSDK_EXPORT uint32_t QVStreamRead(QVStreamHandle handle, uint8_t* buffer, uint64_t length, uint64_t* bytesRead);
BXSDK_EXPORT uint32_t QVStreamClose(QVStreamHandle handle);

#ifdef __cplusplus
}
#endif

#endif
