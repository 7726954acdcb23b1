// The deliverable engines link: exactly the C names and the framework's namespace exported, the key texts
// the same as the daemon's, and the version symbols' bytes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "Mac/Common/EngineSDK/EngineSDKConstants.h"
#include "tests/support/Child.h"

namespace {

// Checks the built SDK library from outside, first as a file and then as a loaded image. The table
// pairs each key's symbol name with the text this test program itself sees under that name. The
// first test lists the library's dynamic symbols with nm, splits them into C++ and C names and
// compares the C names as a whole set, taking the table's names as part of what it expects. The
// second test opens the library and reads the key and version variables by name, so a key added to
// the table is checked by both.
const struct {
    const char* name;
    const char* text;
} kKeys[] = {
    {"RDK_Error", RDK_Error},
    {"RDK_Description", RDK_Description},
    {"RDK_StringValue", RDK_StringValue},
    {"RDK_BoolValue", RDK_BoolValue},
    {"RDK_DataValue", RDK_DataValue},
    {"RDK_ArrayValue", RDK_ArrayValue},
    {"RDK_DictionaryValue", RDK_DictionaryValue},
    {"RDK_DownloadPath", RDK_DownloadPath},
    {"RDK_DownloadSourceIndex", RDK_DownloadSourceIndex},
    {"RDK_EncContext", RDK_EncContext},
    {"RDK_ProtectedDataValue", RDK_ProtectedDataValue},
    {"RDK_ProtectedUserNameData", RDK_ProtectedUserNameData},
    {"RDK_ProtectedUserNameContext", RDK_ProtectedUserNameContext},
    {"RDK_ProtectedPasswordData", RDK_ProtectedPasswordData},
    {"RDK_ProtectedPasswordContext", RDK_ProtectedPasswordContext},
    {"RDK_SubscriptionId", RDK_SubscriptionId},
    {"NC_ServiceEngine", NC_ServiceEngine},
    {"NC_CommandLineEngine", NC_CommandLineEngine},
    {"NC_RPCV1Engine", NC_RPCV1Engine},
    {"NC_JobIdentifier", NC_JobIdentifier},
    {"EJ_Operation", EJ_Operation},
    {"EJ_LocalOnly", EJ_LocalOnly},
};

void* library() {
    // The static makes dlopen run once, at the first call, and the handle is not closed, so
    // addresses from dlsym stay valid. RTLD_NOW makes an unresolved function fail here instead of
    // at its first use. A failed open leaves null, which the caller has to check.
    static void* handle = ::dlopen(BX_ENGINE_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

}  // namespace

TEST(EngineSDKLibrary, ExportsExactlyTheCNamesAndTheFrameworksNamespace) {
    // -D reads the dynamic symbol table, --defined-only leaves out what the library imports, and
    // -C demangles, without which the namespace prefix could not be recognised below.
    const bxtest::Result result =
        bxtest::run(bxtest::Launch::program("/usr/bin/nm", {"-D", "-C", "--defined-only", BX_ENGINE_SDK_LIBRARY}));
    ASSERT_EQ(result.status, 0) << result.err;
    std::set<std::string> cNames, cxxNames;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // "<address> <type> <name>"
        const size_t name = line.find(' ', line.find(' ') + 1);
        // In "0000000000001234 T getAgentId" the second space is at 18, so the name starts at 19.
        // Later spaces belong to a demangled signature and stay in the name.
        ASSERT_NE(name, std::string::npos) << line;
        const std::string symbol = line.substr(name + 1);
        // rfind from position 0 matches at the start only. A symbol such as "vtable for
        // bxEngineSDK::X" would therefore count as a C name and fail the comparison.
        if (symbol.rfind("bxEngineSDK::", 0) == 0)
            cxxNames.insert(symbol);
        else
            cNames.insert(symbol);
    }
    std::set<std::string> expected{"bxEngineSDKVersionNumber", "bxEngineSDKVersionString"};
    for (const auto& key : kKeys) expected.insert(key.name);
    for (const char* function :
         {"RegisterEngine", "UnregisterEngine", "waitForJobs", "CompleteJob", "IsCancelRequested", "PublishJobResult",
          "PublishJobResultInstance", "PublishJobError", "PublishJobErrorInstance", "PublishResult",
          "PublishResultInstance", "PublishError", "PublishErrorInstance", "SetEngineProperty", "RemoveEngineProperty",
          "GetEngineProperty", "getSDKVersion", "getSupportedSDK"})
        expected.insert(function);
    // Events, job dispatch, updaters, schedules and telemetry events.
    for (const char* function :
         {"SubscribeToEvent", "UnsubscribeFromEvent", "waitForEvent", "CancelJob", "DispatchJobById",
          "DispatchCheckInAndUpdateAll", "DispatchJob", "GetRunningJobs", "engineUpdateSetup", "EnableSchedule",
          "GetSchedules", "GetScheduleNextTrigger", "GetNextMaintenanceWindow", "SubmitAppInsightsEvent"})
        expected.insert(function);
    // The agent's information, protected data and the data store.
    for (const char* function :
         {"GetAgentCertificate", "GetConsoleCertificate", "GetAgentDataDirectory", "GetAgentLogDirectory", "GetAgentId",
          "GetPolicyPartBytes", "GetPolicyPartExists", "GetPolicyPartNames", "GetPolicySectionNames",
          "GetProxyCredentialId", "RequestToken", "DataStoreClearData", "DataStoreItemExists", "DataStoreGetItem",
          "DataStoreSetItem", "DataStoreGetCredential", "ProtectData", "UnprotectData"})
        expected.insert(function);
    // Reboot locks and requests.
    for (const char* function :
         {"AcquireRebootControlLock", "AcquireRebootControlLock2", "AcquireRebootPreventLock", "ReleaseRebootLock",
          "ExtendRebootLockLifeTime", "GetRebootLockExpirationTime", "RequestReboot", "RequestReboot2"})
        expected.insert(function);
    // Downloads and managed content.
    for (const char* function : {"GetDownloadSources", "DownloadFile", "DownloadFile2", "GetAgentManagedContent",
                                 "QVStreamRead", "QVStreamClose"})
        expected.insert(function);
    // Equality of sets fails on a missing name as well as on an additional one. The C++ names are
    // only sampled below.
    EXPECT_EQ(cNames, expected);
    // The [abi:cxx11] tag belongs to the demangled name where the return type involves the newer
    // std::string, so these texts depend on the standard library's ABI.
    for (const char* api :
         {"bxEngineSDK::getSDKVersion[abi:cxx11]()", "bxEngineSDK::getSupportedSDK[abi:cxx11]()",
          "bxEngineSDK::TelemetryCollector::logReport()", "bxEngineSDK::OCEngineRegistration::registerEngine()",
          "bxEngineSDK::OCJobDetails::completeJob()", "bxEngineSDK::RegistrationStore::shared()"})
        EXPECT_EQ(cxxNames.count(api), 1u) << api;
    for (const char* api : {"bxEngineSDK::setDataStoreId(std::__cxx11::basic_string<char, std::char_traits<char>, "
                            "std::allocator<char> > const&)",
                            "bxEngineSDK::getAgentId[abi:cxx11]()"})
        EXPECT_EQ(cxxNames.count(api), 1u) << api;
}

TEST(EngineSDKLibrary, TheKeyTextsAreTheDaemonsAndTheVersionSymbolsTheirBytes) {
    void* handle = library();
    ASSERT_TRUE(handle) << ::dlerror();
    for (const auto& key : kKeys) {
        // The exported symbol is a pointer variable, and dlsym gives the variable's address, so
        // the text is one dereference away.
        auto* exported = static_cast<const char* const*>(::dlsym(handle, key.name));
        ASSERT_TRUE(exported) << key.name;
        EXPECT_STREQ(*exported, key.text) << key.name;
    }
    auto* number = static_cast<const double*>(::dlsym(handle, "bxEngineSDKVersionNumber"));
    ASSERT_TRUE(number);
    EXPECT_EQ(*number, 1.0);
    // This symbol is the character array itself, so its address is already that of the text.
    auto* text = static_cast<const unsigned char*>(::dlsym(handle, "bxEngineSDKVersionString"));
    ASSERT_TRUE(text);
    static const char expected[] = "@(#)PROGRAM:bxEngineSDK  PROJECT:bxEngineSDK-1\n";
    EXPECT_EQ(std::memcmp(text, expected, sizeof expected), 0);  // the terminating NUL included
}
