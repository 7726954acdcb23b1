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
        default: return 0;
    }
}
