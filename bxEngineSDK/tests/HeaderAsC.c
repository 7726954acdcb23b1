/* The framework's header as a C11 engine includes it: the layouts as C sees them, for the C++ side to
 * compare. */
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
