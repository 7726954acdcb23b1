// The one header of the framework, as C++ and as C11 see it, and the result codes' values.
#include <gtest/gtest.h>

#include <cstddef>

#include "bxEngineSDK/bxEngineSDK.h"

// Checks that C and C++ callers get the same binary layouts, result codes and linkable function
// names from one header. The C side is compiled separately in HeaderAsC.c, and its functions are
// declared here with C linkage because C++ name mangling would stop them linking. An index unknown
// to the C switch returns 0, so a row added only here fails.
extern "C" size_t bxEngineSDKLayoutInC(int which);
extern "C" int bxEngineSDKCallsInC(void);

TEST(EngineSDKHeader, CAndCxxAgreeOnTheLayouts) {
    // Row order is the contract: entry i must describe the same size or offset as case i of the C
    // switch.
    const size_t cxx[] = {sizeof(QVDispatchJobInfo),
                          offsetof(QVDispatchJobInfo, cancelable),
                          sizeof(QVDownloadSource),
                          offsetof(QVDownloadSource, sourceName),
                          sizeof(QVProtectedData),
                          offsetof(QVJobDetails, operationData),
                          sizeof(QVKeyValuePairArray),
                          offsetof(QVEngineConfiguration, operationCount),
                          offsetof(QVEngineConfiguration, invoke),
                          offsetof(QVEngineConfiguration, userData)};
    // Both languages are held to fixed numbers, so a change that moves them alike still fails. The
    // values assume 8-byte pointers: invoke at 56 puts userData at 64.
    const size_t expected[] = {80, 72, 24, 16, 32, 32, 16, 24, 56, 64};
    for (int i = 0; i < int(std::size(cxx)); ++i) {
        EXPECT_EQ(cxx[i], expected[i]) << i;
        EXPECT_EQ(bxEngineSDKLayoutInC(i), expected[i]) << i;
    }
}

TEST(EngineSDKHeader, TheCommunicationFailureIsMinus6265AsAnUnsignedResult) {
    // The conversion wraps modulo 2^32: 4294967296 - 6265 = 4294961031, or 0xFFFFE787.
    EXPECT_EQ(QV_E_COMMUNICATION, uint32_t(int32_t(-6265)));
    EXPECT_EQ(QV_INVALID_PARAMETER, 87u);
    EXPECT_EQ(QV_E_CALL_FAILED, 0x80000008u);
}

// The C function joins its checks with &&, so 0 means at least one failed without telling which.
TEST(EngineSDKHeader, AnEngineInCCallsTheFunctionsByTheirCNames) { EXPECT_EQ(bxEngineSDKCallsInC(), 1); }

extern "C" size_t bxEngineSDKEventLayoutInC(int which);
extern "C" int bxEngineSDKEventCallsInC(void);

TEST(EngineSDKHeader, CAndCxxAgreeOnTheEventUpdaterAndScheduleLayouts) {
    const size_t cxx[] = {sizeof(QVJobEvent),
                          sizeof(QVResultEvent),
                          offsetof(QVEventSubscription, procedure),
                          offsetof(QVEventSubscription, context),
                          sizeof(QVUpdatePluginProcs),
                          offsetof(QVUpdatePluginProcs, shortStatus),
                          offsetof(QVScheduleTrigger, runTicks)};
    // The procedure at 8 and the context at 16 leave one pointer-sized slot, shared by the
    // callbacks of all event types.
    const size_t expected[] = {48, 64, 8, 16, 40, 32, 8};
    for (int i = 0; i < int(std::size(cxx)); ++i) {
        EXPECT_EQ(cxx[i], expected[i]) << i;
        EXPECT_EQ(bxEngineSDKEventLayoutInC(i), expected[i]) << i;
    }
}

// Each of these answers its NULL argument without a connection (no daemon is there to answer).
TEST(EngineSDKHeader, AnEngineInCGetsItsNullArgumentsRefused) { EXPECT_EQ(bxEngineSDKEventCallsInC(), 1); }
