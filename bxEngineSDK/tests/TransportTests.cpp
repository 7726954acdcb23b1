// The transport and reply model in process: the framework's calls reach the engine SDK test daemon by the
// names it publishes (or find no service when it publishes none).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/EngineSDK/EngineRequestProtocols.h"
#include "bxEngineSDK/EngineEnvironment.h"
#include "bxEngineSDK/FunctionLayer.h"
#include "bxEngineSDK/IPCService.h"
#include "bxEngineSDK/SDKVersion.h"
#include "bxEngineSDK/Telemetry.h"
#include "bxEngineSDK/tests/SdkTestSupport.h"
#include "tests/support/Child.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/OwnDomainListener.h"

namespace {

using bxEngineSDK::EngineEnvironment;
using bxEngineSDK::IPCService;

// Runs the SDK's connection layer inside the test process, against a test daemon or against no
// service. A call takes a service description, forms the service name from the manufacturer id and
// a suffix, connects, and ends with the daemon's reply, the connection's error or a preset reply.
// The tests check each of these ends, and how names, error forms, threads and the asynchronous
// proxy behave. Services stay published for the scope of a PublishedServices object, so a test
// that needs failures creates one with no delegates. The daemon is declared before the services
// that use its delegates, so it is destroyed after them.
constexpr const char* kV1_0Suffix = ".E0955237-0359-41AE-B377-ECC488CD7A0F";

// Maps each protocol name to the delegate the daemon offers for it. Version 1.4 is not among them.
sdktest::PublishedServices::Delegates daemonServices(const enginesdktest::EngineSDKTestDaemon& daemon) {
    return {{"EngineSDKProtocolv1_0", daemon.delegate("EngineSDKV1_0")},
            {"EngineSDKProtocolv1_1", daemon.delegate("EngineSDKV1_1")},
            {"EngineSDKProtocolv1_3", daemon.delegate("EngineSDKV1_3")}};
}

// Version 1.0's getAgentId: through the function layer's frame.
ns::Dictionary getAgentId() {
    // The template argument and the protocol name in the second argument have to name the same
    // version. If they differ, no proxy is made and the preset reply comes back, as a test below
    // shows.
    return bxEngineSDK::dictionaryCall<EngineSDKProtocolv1_0>(
        "NSDictionary * _Nonnull getAgentId(void)", "EngineSDKProtocolv1_0", "", bxEngineSDK::StringValue::shown,
        [](EngineSDKProtocolv1_0& proxy, auto reply) { proxy.getAgentId(reply); });
}

}  // namespace

TEST(EngineEnvironment, TheManufacturerIsTheFolderUnderUsrLocalOfAnAgentFolderInAnyCase) {
    const struct {
        const char* path;
        // nullopt means that the path did not match, while an empty string means that it matched
        // with an empty folder name.
        std::optional<std::string> manufacturer;
        // The id falls back to the mock one in both of those cases, so it is not empty in any row.
        const char* id;
    } cases[] = {
        {"/usr/local/acme/BrellixAgent/Engines/scan/scan", "acme", "acme"},
        {"/usr/local/acme/brellixagent/bin/tool", "acme", "acme"},
        {"/USR/LOCAL/Acme/BRELLIXAGENT/x", "Acme", "Acme"},
        {"/usr/local/acme/BrellixAgent/", "acme", "acme"},
        // Without the agent folder's slash, outside /usr/local, or relative: not an installation.
        {"/usr/local/acme/BrellixAgent", std::nullopt, EngineEnvironment::kMockManufacturerId},
        {"/usr/local/acme/BrellixAgentX/bin/tool", std::nullopt, EngineEnvironment::kMockManufacturerId},
        {"/usr/local/acme/sub/BrellixAgent/tool", std::nullopt, EngineEnvironment::kMockManufacturerId},
        {"/opt/acme/BrellixAgent/tool", std::nullopt, EngineEnvironment::kMockManufacturerId},
        {"usr/local/acme/BrellixAgent/tool", std::nullopt, EngineEnvironment::kMockManufacturerId},
        {"./scan", std::nullopt, EngineEnvironment::kMockManufacturerId},
        {"", std::nullopt, EngineEnvironment::kMockManufacturerId},
        // An empty folder name matches, but an empty id is no id.
        {"/usr/local//BrellixAgent/tool", "", EngineEnvironment::kMockManufacturerId},
    };
    // Matching ignores case, but the folder's name keeps its own: "/USR/LOCAL/Acme/BRELLIXAGENT/x"
    // gives "Acme". Exactly one folder may stand between /usr/local and the agent folder, which is
    // why "acme/sub" does not match.
    for (const auto& c : cases) {
        EXPECT_EQ(EngineEnvironment::fetchManufacturerFromPath(c.path), c.manufacturer) << c.path;
        EXPECT_EQ(EngineEnvironment::manufacturerIdForProgram(c.path), c.id) << c.path;
    }
}

TEST(IPCService, ServiceNamesJoinTheIdQvagentdAndTheSuffixWithoutASeparator) {
    // The dot before the identifier comes from the suffix itself. A suffix without one would run
    // straight into "qvagentd".
    EXPECT_EQ(IPCService::serviceNameFor("acme", kEventNotificationServiceNameSuffix),
              "acme.qvagentd.C8878D7B-2A9F-4AFC-A72B-C810DAE5870A");
    EXPECT_EQ(IPCService::serviceNameFor("acme", kV1_0Suffix), "acme.qvagentd.E0955237-0359-41AE-B377-ECC488CD7A0F");
    // This test program lies in no installation.
    EXPECT_EQ(EngineEnvironment::getManufacturerId(), "com.brellix.agent.mock");
    // serviceNameFor is handed an id, whereas formServiceName uses the one of the running process,
    // which is the mock id here.
    EXPECT_EQ(IPCService::formServiceName(kV1_0Suffix),
              "com.brellix.agent.mock.qvagentd.E0955237-0359-41AE-B377-ECC488CD7A0F");
}

// The lookup: a mock name in the caller's own domain, any other in the system domain. A named listener
// publishes in the system domain when its process runs as root, else in its user domain: exactly one of the
// two names is reachable either way.
TEST(IPCService, TheLookupIsUnprivilegedExactlyForMockNames) {
    ns::Dictionary description = bxEngineSDK::serviceDescription("EngineSDKProtocolv1_4");
    // Another test program may publish a version's own name: this one takes a suffix of its own.
    const std::string suffix = ".test-" + ns::UUID::random().UUIDString();
    // The name is formed from this entry of the description, so replacing it in a local copy is
    // enough to move the service to another name.
    description["Service Name Suffix"] = suffix;
    std::string formed;
    // Nothing is published under this random suffix yet, so success here only means that a
    // connection was created. The name used comes back through the second argument.
    EXPECT_TRUE(IPCService::createConnectionToService(description, formed));
    EXPECT_EQ(formed, "com.brellix.agent.mock.qvagentd" + suffix);

    // Accepts every connection and serves fixed log levels, so a caller that receives "verbose"
    // has reached this listener.
    class Publish final : public ns::NSXPCListenerDelegate {
    public:
        bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> c) override {
            c->setExportedInterface(EngineSDKProtocolv1_4Interface());
            c->setExportedObject<EngineSDKProtocolv1_4>(std::make_shared<sdktest::LogLevels>("verbose", "debug"));
            // A new connection starts suspended, so the interface and the object are set before
            // messages are let in.
            c->resume();
            return true;
        }
    };
    const auto delegate = std::make_shared<Publish>();
    const bool root = ::geteuid() == 0;
    // The first name carries the mock id and the second a real one. Both share the random suffix,
    // so neither clashes with another program's service.
    for (const std::string& name : {formed, IPCService::serviceNameFor("acme", suffix)}) {
        const bool mock = name == formed;
        auto listener = ns::NSXPCListener::listenerWithMachServiceName(name);
        listener->setDelegate(delegate);
        ns::ErrorPtr published;
        ASSERT_TRUE(listener->resume(&published)) << (published ? published->description() : "");

        auto connection = IPCService::connectToMachService(name);
        connection->setRemoteObjectInterface(EngineSDKProtocolv1_4Interface());
        connection->resume();
        std::optional<std::string> level;
        ns::ErrorPtr error;
        // The proxy is synchronous: either the reply or the error handler has run when
        // getLogLevels returns, so both locals can be read right after it.
        connection
            ->synchronousRemoteObjectProxyWithErrorHandler<EngineSDKProtocolv1_4>([&](ns::ErrorPtr e) { error = e; })
            ->getLogLevels([&](std::optional<std::string> l, std::optional<std::string>) { level = l; });
        connection->invalidate();
        listener->invalidate();
        // Root publishes in the system domain, where the lookup of a mock name does not go, so as
        // root the mock name fails and the "acme" name answers. For an ordinary user it is the
        // other way round. An error is therefore due exactly when root and mock are equal.
        EXPECT_EQ(error != nullptr, root == mock) << name << ": " << (error ? error->description() : "no error");
        // The opposite condition for the reply: a lookup that fails must not deliver a level, and
        // one that succeeds must.
        EXPECT_EQ(level == "verbose", root != mock) << name;
    }

    // The framework's own calls look the formed name up that way: published where this process's unprivileged
    // lookup finds it, it is served.
    const bxtest::OwnDomainListener own(formed, delegate);
    std::optional<std::string> level;
    {
        IPCService service(description);
        EXPECT_EQ(service.serviceName(), formed);
        service.vendedService<EngineSDKProtocolv1_4>()->getLogLevels(
            [&](std::optional<std::string> l, std::optional<std::string>) { level = l; });
        // The message after the macro is evaluated only when the check fails, so a null error is
        // not dereferenced here.
        EXPECT_FALSE(service.error()) << service.error()->description();
    }
    EXPECT_EQ(level, "verbose");
}

TEST(IPCService, GetSupportedSDKAsksTheDaemonAndGetSDKVersionNobody) {
    enginesdktest::EngineSDKTestDaemon daemon;
    sdktest::PublishedServices services(daemonServices(daemon));
    EXPECT_EQ(bxEngineSDK::getSupportedSDK(), "v1.7.0");
    EXPECT_EQ(bxEngineSDK::getSDKVersion(), "v1.7.0");
    // Both functions return the same text, so it is the count that tells them apart: one
    // connection for getSupportedSDK and none for getSDKVersion.
    EXPECT_EQ(services.acceptedFor("EngineSDKProtocolv1_0"), 1u);
}

TEST(IPCService, WithTheDaemonStoppedCallsCarryTheConnectionsErrorNotThePreset) {
    // An empty map publishes nothing, so lookups by this process's calls find no service.
    sdktest::PublishedServices stopped({});
    EXPECT_EQ(bxEngineSDK::getSDKVersion(), "v1.7.0");
    EXPECT_EQ(bxEngineSDK::getSupportedSDK(), std::nullopt);

    const ns::Dictionary reply = getAgentId();
    // Stops the test unless both entries exist, because the at() calls below would throw on a
    // missing key.
    ASSERT_TRUE(reply.count("Error") && reply.count("Error Description")) << ns::Value(reply).description();
    EXPECT_EQ(reply.at("Error").int64Value(), ns::NSXPCConnectionInvalid);
    EXPECT_NE(reply.at("Error").int64Value(), IPCService::kCommunicationFailed);
    EXPECT_NE(reply.at("Error Description").string()->find("4099"), std::string::npos);
    // Exactly the two error entries: nothing of a normal reply is mixed in.
    EXPECT_EQ(reply.size(), 2u);
}

TEST(IPCService, ARepliedCallReturnsTheDaemonsVeryDictionary) {
    enginesdktest::EngineSDKTestDaemon daemon;
    sdktest::PublishedServices services(daemonServices(daemon));
    ns::ErrorPtr error;
    // The optional keeps a reply that did not come apart from an empty dictionary that did.
    std::optional<ns::Dictionary> direct;
    // Asks the daemon through its own proxy, past the framework, to get the dictionary that the
    // framework's call has to match.
    daemon.proxy<EngineSDKProtocolv1_0>("EngineSDKV1_0", &error)->getAgentId([&](ns::Dictionary d) {
        direct = std::move(d);
    });
    ASSERT_FALSE(error);
    ASSERT_TRUE(direct);
    EXPECT_EQ(ns::Value(getAgentId()), ns::Value(*direct));
}

// A call that could make no proxy of its protocol (here: its description names another): nothing is sent,
// nothing fails, though the daemon would have answered.
TEST(IPCService, ACallThatNeitherRepliedNorFailedKeepsThePresetReply) {
    enginesdktest::EngineSDKTestDaemon daemon;
    sdktest::PublishedServices services(daemonServices(daemon));
    // The proxy type is version 1.0 but the description is that of 1.1, so the lambda is not run
    // and neither the reply nor an error replaces the preset.
    const ns::Dictionary reply = bxEngineSDK::dictionaryCall<EngineSDKProtocolv1_0>(
        "NSDictionary * _Nonnull getAgentId(void)", "EngineSDKProtocolv1_1", "", bxEngineSDK::StringValue::shown,
        [](EngineSDKProtocolv1_0& proxy, auto reply) { proxy.getAgentId(reply); });
    EXPECT_EQ(ns::Value(reply),
              ns::Value(ns::Dictionary{{"Error", -6265},
                                       {"Error Description", "Communication with the agent via XPC failed"}}));
    // The published 1.0 service saw no connection, so the reply above cannot have come from it.
    EXPECT_EQ(services.acceptedFor("EngineSDKProtocolv1_0"), 0u);
}

TEST(IPCService, NormalizeErrorTurnsANonZeroErrorIntoACocoaError) {
    sdktest::PublishedServices none({});
    // No call made: the service's own error is still nil.
    IPCService service(bxEngineSDK::serviceDescription("EngineSDKProtocolv1_0"));
    const struct {
        ns::Dictionary reply;
        int64_t code;  // 0: no error
        // An empty text is also expected where the reply has no description: the error then
        // carries an empty one instead of lacking the entry.
        const char* description;
    } cases[] = {
        {{{"Error", 0}}, 0, ""},
        {{{"Error", 0}, {"Error Description", "fine"}}, 0, ""},
        {{}, 0, ""},
        {{{"Error", 5}}, 5, ""},
        {{{"Error", 5}, {"Error Description", "Access denied"}}, 5, "Access denied"},
        {{{"Error", -6265}, {"Error Description", "x"}}, -6265, "x"},
        {{{"Error", "7"}}, 7, ""},
        {{{"Error", 3.0}}, 3, ""},
    };
    // The code is read as a number whatever its form, so the string "7" gives 7 and 3.0 gives 3. A
    // missing code counts as 0, and a description beside code 0 does not make an error.
    for (const auto& c : cases) {
        const ns::ErrorPtr error = service.normalizeError(c.reply);
        if (c.code == 0) {
            EXPECT_FALSE(error) << ns::Value(c.reply).description();
            // There is no error object to look into for these rows, so the checks below are left
            // out.
            continue;
        }
        ASSERT_TRUE(error) << ns::Value(c.reply).description();
        EXPECT_EQ(error->domain(), ns::NSCocoaErrorDomain);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->userInfo().at(std::string(ns::NSLocalizedDescriptionKey)), ns::Value(c.description));
    }
    // Every reply passes unchanged while the connection reported nothing.
    const ns::Dictionary reply{{"Error", 0}, {"String Value", "abc"}, {"Other", 1}};
    // Nothing is filtered or added, not even for "Other", an entry that none of the calls here
    // know.
    EXPECT_EQ(ns::Value(service.checkErrorAndFormReply(reply)), ns::Value(reply));
}

TEST(IPCService, AConnectionErrorWinsOverTheReplyInBothForms) {
    sdktest::PublishedServices none({});
    IPCService service(bxEngineSDK::serviceDescription("EngineSDKProtocolv1_0"));
    // With no service published, the synchronous call fails before it returns, which sets the
    // service's error. The reply handler must not run.
    service.vendedService<EngineSDKProtocolv1_0>()->getAgentId([](ns::Dictionary) { ADD_FAILURE(); });
    ASSERT_TRUE(service.error());
    EXPECT_FALSE(service.vendedService<EngineSDKProtocolv1_0>()) << "the error closes the connection";
    const ns::Dictionary fine{{"Error", 0}};
    // Code 0 alone would give no error, as in the test above, so this result can only come from
    // the connection.
    EXPECT_EQ(service.normalizeError(fine), service.error());
    // The good reply is dropped as a whole, and a new dictionary is built from the connection
    // error's code and description.
    EXPECT_EQ(ns::Value(service.checkErrorAndFormReply(fine)),
              ns::Value(ns::Dictionary{{"Error", service.error()->code()},
                                       {"Error Description", service.error()->description()}}));
    // Another protocol than the description's is no proxy of it.
    EXPECT_FALSE(service.vendedService<EngineSDKProtocolv1_4>());
}

// Inside a private /usr/local: the foreign engine copied into an agent folder of the manufacturer "acme"
// (its folder named in the case given) prints its manufacturer id and version 1.0's service name.
BX_TEST_CHILD(NamesInAnInstallation) {
    const std::filesystem::path folder = "/usr/local/acme/" + arguments.at(0) + "/Engines/SCAN";
    std::filesystem::create_directories(folder);
    // An engine's id comes from the path of its own program, so the program itself has to lie in
    // the agent folder. Running it from its usual place would print the mock id.
    std::filesystem::copy_file(BX_FOREIGN_ENGINE, folder / "scan");
    const bxtest::Result result = bxtest::run(bxtest::Launch::program((folder / "scan").string(), {"names"}));
    // The engine's output and status are passed on unchanged, so the parent test can compare them
    // as if it had started the engine itself.
    std::fputs(result.out.c_str(), stdout);
    std::fputs(result.err.c_str(), stderr);
    return result.status;
}

TEST(EngineEnvironment, AnEnginesServicesAreNamedAfterTheInstallationItRunsFrom) {
    // The second spelling checks in a real process that the agent folder is found in any case.
    for (const char* agentFolder : {"BrellixAgent", "brellixAGENT"}) {
        bxtest::Launch launch = bxtest::Launch::self("NamesInAnInstallation", {agentFolder});
        launch.installedAgent = true;
        const bxtest::Result result = bxtest::run(launch);
        // The skip leaves the whole test, so the run outside an installation below is not made
        // either.
        if (result.status == bxtest::kCannotIsolate) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "acme\nacme.qvagentd.E0955237-0359-41AE-B377-ECC488CD7A0F\n") << agentFolder;
    }
    // The same program started from where it was built gives the mock id, so the names above come
    // from the path and not from the program.
    const bxtest::Result elsewhere = bxtest::run(bxtest::Launch::program(BX_FOREIGN_ENGINE, {"names"}));
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
    EXPECT_EQ(elsewhere.out,
              "com.brellix.agent.mock\ncom.brellix.agent.mock.qvagentd.E0955237-0359-41AE-B377-ECC488CD7A0F\n");
}

// Calls from many threads at once: each its own connection, every one answered and timed.
TEST(IPCService, CallsFromManyThreadsEachGetTheirAnswerAndAreEachTimed) {
    enginesdktest::EngineSDKTestDaemon daemon;
    sdktest::PublishedServices services(daemonServices(daemon));
    // The collector keys its counts by this exact text. With any other spelling timed() would stay
    // at 0.
    const char* signature = "NSString * _Nullable getSupportedSDK(void)";
    // A signature without an entry has not been called yet and counts as 0.
    auto timed = [&] {
        const auto count = bxEngineSDK::TelemetryCollector::shared().apiCount();
        auto found = count.find(signature);
        return found == count.end() ? int64_t(0) : found->second.callCounter;
    };
    // The collector is shared by the whole process and earlier tests may have called the same
    // function, so only the growth is compared.
    const int64_t before = timed();
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // The comparison adds 1 for a right answer and 0 for a wrong or missing one, so 8
            // threads with 10 calls each must reach 80.
            for (int i = 0; i < 10; ++i) answered += bxEngineSDK::getSupportedSDK() == "v1.7.0";
        });
    // The totals are final only once every thread has ended, so they are read after the joins.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), 80);
    EXPECT_EQ(timed() - before, 80);
    // 80 accepted connections for 80 calls: none of them shares a connection with another.
    EXPECT_EQ(services.acceptedFor("EngineSDKProtocolv1_0"), 80u);
}

TEST(IPCService, TheAsynchronousProxyAnswersOnItsQueueAndSendsFailuresToItsOwnHandler) {
    enginesdktest::EngineSDKTestDaemon daemon;
    {
        sdktest::PublishedServices services(daemonServices(daemon));
        IPCService service(bxEngineSDK::serviceDescription("EngineSDKProtocolv1_0"));
        std::promise<std::string> version;
        service.asyncVendedServiceWithErrorHandler<EngineSDKProtocolv1_0>([](ns::ErrorPtr) { ADD_FAILURE(); })
            ->getSupportedSDK([&](std::string v) { version.set_value(v); });
        auto answer = version.get_future();
        // The answer arrives on another thread. The bounded wait ends the test if it does not
        // come, where get() alone would block for good.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(answer.get(), "v1.7.0");
        // The asynchronous form also gives no proxy for a protocol other than the one in the
        // description.
        EXPECT_FALSE(service.asyncVendedServiceWithErrorHandler<EngineSDKProtocolv1_4>([](ns::ErrorPtr) {}));
    }
    // The block above has ended and taken its services with it, so the daemon object still exists
    // but can no longer be reached by name.
    sdktest::PublishedServices stopped({});
    IPCService service(bxEngineSDK::serviceDescription("EngineSDKProtocolv1_0"));
    std::promise<int64_t> failed;
    service
        .asyncVendedServiceWithErrorHandler<EngineSDKProtocolv1_0>(
            [&](ns::ErrorPtr e) { failed.set_value(e ? e->code() : 0); })
        ->getSupportedSDK([](std::string) { ADD_FAILURE(); });
    auto code = failed.get_future();
    ASSERT_EQ(code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(code.get(), ns::NSXPCConnectionInvalid);
}
