/* The framework's header as a C11 engine includes it: the layouts as C sees them, for the C++ side to
 * compare. */
#include <string.h>

#include "bxEngineSDK/bxEngineSDK.h"

size_t bxEngineSDKLayoutInC(int which) {
    switch (which) {
        case 0: return sizeof(QVDispatchJobInfo);
        case 1: return offsetof(QVDispatchJobInfo, cancelable);
        case 2: return sizeof(QVDownloadSource);
        case 3: return offsetof(QVDownloadSource, sourceName);
        case 4: return sizeof(QVProtectedData);
        case 5: return offsetof(QVJobDetails, operationData);
        case 6: return sizeof(QVKeyValuePairArray);
        case 7: return offsetof(QVEngineConfiguration, operationCount);
        case 8: return offsetof(QVEngineConfiguration, invoke);
        case 9: return offsetof(QVEngineConfiguration, userData);
        default: return 0;
    }
}

/* An engine's calls as C makes them: the prototypes compile and link with the C names. */
typedef uint32_t (*RegisterFunction)(const QVEngineConfiguration*, QVEngineHandle*);
RegisterFunction bxEngineSDKRegisterInC(void) { return RegisterEngine; }
int bxEngineSDKCallsInC(void) {
    QVEngineHandle handle = NULL;
    QVGuid id = {{0}};
    QVBOOL cancelled = 0;
    waitForJobs(NULL);
    return RegisterEngine(NULL, &handle) == QV_E_POINTER && IsCancelRequested(NULL, &id, &cancelled) == 87u &&
           PublishJobResult(NULL, &id, &id, NULL) == QV_INVALID_PARAMETER && GetEngineProperty(NULL, NULL, NULL) == QV_E_NOTIMPL;
}

/* Events, updaters and schedules as C sees them. */
size_t bxEngineSDKEventLayoutInC(int which) {
    switch (which) {
        case 0: return sizeof(QVJobEvent);
        case 1: return sizeof(QVResultEvent);
        case 2: return offsetof(QVEventSubscription, procedure);
        case 3: return offsetof(QVEventSubscription, context);
        case 4: return sizeof(QVUpdatePluginProcs);
        case 5: return offsetof(QVUpdatePluginProcs, shortStatus);
        case 6: return offsetof(QVScheduleTrigger, runTicks);
        default: return 0;
    }
}

/* Calls that refuse their NULL arguments before they reach the agent. */
int bxEngineSDKEventCallsInC(void) {
    QVEventSubscription request;
    memset(&request, 0, sizeof request);
    request.eventType = 4;
    QVSubscriptionHandle handle = NULL;
    QVGuid id = {{0}};
    QVKeyValuePairArray none = {0, NULL};
    return SubscribeToEvent(NULL, &handle) == QV_INVALID_PARAMETER &&
           SubscribeToEvent(&request, &handle) == QV_INVALID_PARAMETER && handle == NULL &&
           UnsubscribeFromEvent(NULL) == QV_FAILURE && CancelJob(NULL) == QV_E_POINTER &&
           DispatchJob(&id, &id, NULL, 0, &id) == QV_E_POINTER && GetRunningJobs(NULL) == QV_E_POINTER &&
           EnableSchedule(NULL) == QV_E_POINTER && GetSchedules(4, NULL) == QV_E_POINTER &&
           GetScheduleNextTrigger(NULL, NULL) == QV_E_POINTER && engineUpdateSetup(NULL) == QV_E_INVALIDARG &&
           SubmitAppInsightsEvent(QV_DEFAULT_INSTRUMENTATION_KEY, NULL, none) == QV_INVALID_PARAMETER;
}
