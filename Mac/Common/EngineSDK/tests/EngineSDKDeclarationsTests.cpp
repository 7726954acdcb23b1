/*
 * Compares the engine SDK's XPC interfaces with expectations written out by hand. The first test
 * takes each row of declaredProtocols(), builds the interface and looks up the listed selectors,
 * checking whether each is optional and whether it replies. The second picks single arguments and
 * reply values and checks which classes they may carry. The lookup runs from the list to the
 * interface, so a method missing from the list goes unnoticed except in the three tables whose
 * size is checked as well.
 */
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "Mac/Common/EngineSDK/EngineRequestProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

// What one protocol is expected to declare. A change to a protocol's methods has to be repeated in
// its row.
struct Declared {
    // Compared with the interface's own name, and also used to decide whether its methods should
    // reply.
    std::string protocol;
    // Kept as a function, so the interface is built inside the test loop, where a failure is
    // reported with the protocol's name.
    std::function<std::shared_ptr<ns::NSXPCInterface>()> interface;
    // Full Objective-C selectors with one colon for each argument, the reply block included:
    // "getPolicyPartBytes:reply:" takes one value and a reply, while the sole argument of
    // "getSupportedSDK:" is the reply itself.
    std::vector<std::string> selectors;
    // Has to be a subset of selectors: the loop walks selectors only, so a name found just here
    // would never be checked.
    std::set<std::string> optional;
};

// Only the v1_4 and v1_5 rows name optional methods. The publish selectors of v1_1 and v1_3 differ
// by the added instanceId part, so they are separate methods and each is listed in its own row.
std::vector<Declared> declaredProtocols() {
    return {
        {"EngineSDKProtocolv1_0",
         EngineSDKProtocolv1_0Interface,
         {"getSupportedSDK:",
          "getAgentCertificate:",
          "getAgentDataDirectory:",
          "getAgentLogDirectory:",
          "getAgentId:",
          "getConsoleCertificate:",
          "getPolicyPartBytes:reply:",
          "getPolicyPartExists:reply:",
          "getPolicyPartNames:reply:",
          "getPolicySectionNames:reply:",
          "getProxyCredentialId:",
          "requestToken:scope:reply:",
          "storeDeleteData:key:reply:",
          "storeGetData:key:reply:",
          "storeSetData:key:value:encContext:reply:",
          "storeGetCredential:reply:",
          "protectData:reply:",
          "unprotectData:encContext:reply:",
          "completeJob:reply:",
          "registerUpdater:engineEndpoint:reply:",
          "cancelJob:reply:",
          "dispatchJobById:operationId:parameterName:localOnly:reply:",
          "dispatchCheckInAndUpdateAll:reply:",
          "dispatchJob:operationId:parameterData:localOnly:reply:",
          "getRunningJobs:",
          "getDownloadSources:",
          "agentDownloadFile:to:reply:",
          "agentDownloadFileForManifestKey:toFolder:toFilename:option:reply:",
          "enableSchedule:reply:",
          "notifyMQTTConnectionChange:reply:"},
         {}},
        {"EngineSDKProtocolv1_1",
         EngineSDKProtocolv1_1Interface,
         {"engineRegistration:instanceId:engineEndpoint:reply:",
          "publishResult:operationId:jobId:resultType:localOnly:results:reply:",
          "publishError:operationId:jobId:resultType:localOnly:errorNumber:errorDescription:reply:"},
         {}},
        {"EngineSDKProtocolv1_2",
         EngineSDKProtocolv1_2Interface,
         {"SubmitAppInsightsEvent:eventName:eventData:reply:"},
         {}},
        {"EngineSDKProtocolv1_3",
         EngineSDKProtocolv1_3Interface,
         {"publishResult:operationId:jobId:resultType:instanceId:localOnly:results:reply:",
          "publishError:operationId:jobId:resultType:instanceId:localOnly:errorNumber:errorDescription:reply:"},
         {}},
        {"EngineSDKProtocolv1_4",
         EngineSDKProtocolv1_4Interface,
         {"getSchedules:reply:", "getScheduleNextTrigger:reply:", "getNextMaintenanceWindow:", "getLogLevels:"},
         {"getLogLevels:"}},
        {"EngineSDKProtocolv1_5",
         EngineSDKProtocolv1_5Interface,
         {"acquireRebootControlLockWithReason:lifeTime:timeout:requestID:engineEndpoint:reply:",
          "acquireRebootPreventLockWithLifeTime:reply:", "releaseRebootLockWithID:reply:",
          "renewRebootLockWithID:lifeTime:reply:", "getExpirationTimeForRebootLockWithID:reply:",
          "requestRebootWithReason:reply:",
          "acquireRebootControlLockWithReason:criticality:lifeTime:timeout:requestID:engineEndpoint:reply:",
          "requestRebootWithReason:criticality:reply:"},
         {"acquireRebootControlLockWithReason:criticality:lifeTime:timeout:requestID:engineEndpoint:reply:",
          "requestRebootWithReason:criticality:reply:"}},
        {"EngineSDKProtocolv1_6", EngineSDKProtocolv1_6Interface, {"getManagedContent:reply:"}, {}},
        {"EngineSDKProtocolv1_7",
         EngineSDKProtocolv1_7Interface,
         {"agentDownloadFile:to:digest:source:reply:",
          "agentDownloadFileForManifestKey:sandboxPath:sandboxFilename:source:downloadStrategy:reply:"},
         {}},
        {"EventNotificationProtocol",
         EventNotificationProtocolInterface,
         {"subscribe:engineEndpoint:reply:", "unsubscribe:reply:"},
         {}},
        {"OperationRequestProtocol",
         OperationRequestProtocolInterface,
         {"requestOperations:engineEndpoint:reply:"},
         {}},
        {"EngineUpdateProtocol",
         EngineUpdateProtocolInterface,
         {"prepareBinary:reply:", "shortStatusPair:", "updated:reply:", "updateCatalogData:", "unload:"},
         {}},
        {"RebootLockRequestProtocol",
         RebootLockRequestProtocolInterface,
         {"acquireRebootLockRequestCompleted:lockID:expirationTime:error:"},
         {}},
    };
}

}  // namespace

TEST(EngineSDKDeclarations, EveryProtocolHasItsSelectorsAndOnlyTheFlaggedAreOptional) {
    for (const Declared& declared : declaredProtocols()) {
        // The assertions below are shared by all rows, so the trace is what tells which protocol
        // failed.
        SCOPED_TRACE(declared.protocol);
        // Held for the whole body, because method() returns a plain pointer that does not keep the
        // interface alive.
        const auto interface = declared.interface();
        EXPECT_EQ(interface->protocolName(), declared.protocol);
        for (const std::string& selector : declared.selectors) {
            const ns::xpc_detail::MethodInfo* method = interface->method(selector);
            // Fatal, since the next checks dereference the pointer. It leaves the whole test, so
            // later selectors and protocols are not examined in that run.
            ASSERT_NE(method, nullptr) << selector;
            // Tests both directions: "getLogLevels:" must be optional, and "getSchedules:reply:"
            // in the same protocol must not be.
            EXPECT_EQ(method->optional, declared.optional.contains(selector)) << selector;
            // Every call of these services answers, except the one-way completion of a lock request.
            EXPECT_EQ(method->hasReply, declared.protocol != "RebootLockRequestProtocol") << selector;
        }
    }
    // The loop above cannot see an extra method, so these sizes catch one. They have to match the
    // rows: eight selectors are listed for v1_5, and two each for v1_7 and the event protocol. A
    // method added to one of these tables needs both its row and its number changed.
    EXPECT_EQ(std::tuple_size_v<decltype(kEngineSDKProtocolv1_5Methods)>, 8u);
    EXPECT_EQ(std::tuple_size_v<decltype(kEngineSDKProtocolv1_7Methods)>, 2u);
    EXPECT_EQ(std::tuple_size_v<decltype(kEventNotificationProtocolMethods)>, 2u);
}

// Covers arguments and reply values whose permitted classes are named one by one.
TEST(EngineSDKDeclarations, ValuesBeyondTheirTypesAreLimitedToTheirClasses) {
    struct Case {
        std::function<std::shared_ptr<ns::NSXPCInterface>()> interface;
        std::string selector;
        // Counts from 0, separately for the call and for the reply. Index 0 of
        // "agentDownloadFile:to:digest:source:reply:" is therefore an NSURL in the call and an
        // OCDownloadResult in the reply.
        size_t index;
        bool ofReply;
        // Compared as a whole set, so an additional permitted class fails the test just as a
        // missing one does.
        ns::ClassSet classes;
    };
    // The index follows the selector's parts. In publishError of v1_1, errorNumber is part 5 after
    // operationId, jobId, resultType and localOnly; in v1_3 the instanceId placed before localOnly
    // moves it to 6. Inserting a part into a selector shifts the index of each one after it.
    const std::vector<Case> cases{
        {EngineSDKProtocolv1_4Interface, "getNextMaintenanceWindow:", 0, true, {"NSDate"}},
        {EngineSDKProtocolv1_4Interface, "getNextMaintenanceWindow:", 1, true, {"NSDate"}},
        {EngineSDKProtocolv1_4Interface, "getScheduleNextTrigger:reply:", 0, true, {"ScheduleNextTrigger"}},
        {EngineSDKProtocolv1_5Interface, "acquireRebootPreventLockWithLifeTime:reply:", 1, true, {"NSDate"}},
        {EngineSDKProtocolv1_5Interface, "requestRebootWithReason:criticality:reply:", 1, true, {"NSDate"}},
        {EngineSDKProtocolv1_6Interface, "getManagedContent:reply:", 0, true, {"OCManagedContentResultInternal"}},
        {EngineSDKProtocolv1_7Interface, "agentDownloadFile:to:digest:source:reply:", 0, false, {"NSURL"}},
        {EngineSDKProtocolv1_7Interface, "agentDownloadFile:to:digest:source:reply:", 2, false, {"OCDigest"}},
        {EngineSDKProtocolv1_7Interface, "agentDownloadFile:to:digest:source:reply:", 0, true, {"OCDownloadResult"}},
        {EngineSDKProtocolv1_0Interface,
         "agentDownloadFileForManifestKey:toFolder:toFilename:option:reply:",
         3,
         false,
         {"NSNumber"}},
        {EngineSDKProtocolv1_1Interface,
         "publishError:operationId:jobId:resultType:localOnly:errorNumber:errorDescription:reply:",
         5,
         false,
         {"NSNumber"}},
        {EngineSDKProtocolv1_3Interface,
         "publishError:operationId:jobId:resultType:instanceId:localOnly:errorNumber:errorDescription:reply:",
         6,
         false,
         {"NSNumber"}},
        {EngineSDKProtocolv1_1Interface,
         "engineRegistration:instanceId:engineEndpoint:reply:",
         2,
         false,
         {"NSXPCListenerEndpoint"}},
        {EngineUpdateProtocolInterface, "prepareBinary:reply:", 0, false, {"NSNumber"}},
        {RebootLockRequestProtocolInterface,
         "acquireRebootLockRequestCompleted:lockID:expirationTime:error:",
         2,
         false,
         {"NSDate"}},
        {RebootLockRequestProtocolInterface,
         "acquireRebootLockRequestCompleted:lockID:expirationTime:error:",
         3,
         false,
         {"NSError"}},
    };
    // A mismatch does not stop the loop, so one run reports all wrong cases. The message adds "of
    // the reply" because the same selector and index can occur for both directions.
    for (const Case& c : cases)
        EXPECT_EQ(c.interface()->classesForSelector(c.selector, c.index, c.ofReply), c.classes)
            << c.selector << " " << c.index << (c.ofReply ? " of the reply" : "");
}
