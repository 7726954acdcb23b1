// Engine updaters as the daemon drives them: discovery in the package folder with the signature checks,
// the start with its verification code and registration, the calls, the engine status client, the check-in
// exchange with the engines' statuses and content updates. The updaters are test programs on the framework
// (and the sample's updater); they register with a registrar of the test, published in the test's domain
// under the name they look version 1.0 up by, which hands each registration to the notifications under
// test with the registering process's pid, as the engine SDK service does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/Impls/EnginePluginClient.h"
#include "qvagentd/Updater/Updater.h"
#include "qvagentd/Updater/UpdaterNotifications.h"
#include "tests/support/EngineServiceName.h"
#include "tests/support/FixedLog.h"
#include "tests/support/OwnDomainListener.h"
#include "tests/support/Refused.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBundle.h"
#include "tests/support/TraceLines.h"
#include "tests/support/Wait.h"
#include "tools/codesign/CodeSigner.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every call of version 1.0 but the registration does nothing.
#define BX_TEST_STUB(name, types, selector, ...) \
    void name types override {}
// Calls other than the registration land in an empty body, so a reply handler passed to one of
// them is not called from here. A subclass overrides just what it serves and can still be
// instantiated.
class SilentV1_0 : public EngineSDKProtocolv1_0 {
public:
    // The protocol's method list expands the stub once per entry, so this class follows the list
    // without repeating any signature.
    ENGINESDK_PROTOCOL_V1_0_METHODS(BX_TEST_STUB)
};
#undef BX_TEST_STUB

// The registration door: each registration reaches the notifications with the peer's pid. A forger sends the
// same code from this process (another pid) before or after the real one.
struct Forgery {
    // The flags are atomic because the test body sets them while registrations are handled on the
    // connection's own thread. They are shared by pointer, so a flag changed between two starts
    // takes effect on the next registration without a new listener.
    std::atomic<bool> before{false};
    std::atomic<bool> after{false};
    // The registration is answered only after the updater was unloaded through its endpoint.
    std::atomic<bool> unloadFirst{false};
};

// One instance serves one connection, which is what lets it carry the pid of that connection's
// peer.
class RegistrarService final : public SilentV1_0 {
public:
    // The notifications are held weakly: a registration that comes in after the test has released
    // them finds lock() empty and is only answered, not passed on.
    RegistrarService(std::weak_ptr<UpdaterNotifications> notifications, pid_t peer, std::shared_ptr<Forgery> forgery)
        : notifications_(std::move(notifications)), peer_(peer), forgery_(std::move(forgery)) {}
    // The steps run in a fixed order: a forged registration, the real one, another forged one, an
    // unload, and the reply last. The updater is still waiting for its registration to be answered
    // while all the others happen.
    void registerUpdater(const std::string& code, const Endpoint& endpoint, DictionaryReply reply) override {
        // Text that is no UUID yields no id. Nothing is then passed on, and the reply below
        // carries Error 1.
        const auto id = ns::UUID::fromString(code);
        auto notifications = notifications_.lock();
        if (id && notifications) {
            // The forged endpoint points at a path that can be told apart by name, so a test can
            // check which endpoint the start ended up with.
            const auto forged = std::make_shared<ns::NSXPCListenerEndpoint>("/nonexistent/forged");
            // The code is the right one and only the pid differs: it is this test program's, not
            // that of the updater that was started. The notifications therefore have to tell the
            // two registrations apart by process.
            if (forgery_->before) notifications->updateRunning(*id, forged, ::getpid());
            notifications->updateRunning(*id, endpoint, peer_);
            if (forgery_->after) notifications->updateRunning(*id, forged, ::getpid());
        }
        // The unload uses a client of its own, built from the endpoint just registered and the
        // peer's pid. It comes before the reply, so the updater is told to go while its
        // registration call is still open.
        if (forgery_->unloadFirst) std::make_shared<UpdaterEngineCalls>(endpoint, code, peer_)->unload();
        // Error tells only whether the code could be read. It is 0 even when the notifications
        // drop the registration or no longer exist.
        reply(ns::Dictionary{{"Error", ns::Value(int64_t{id ? 0 : 1})}});
    }

private:
    std::weak_ptr<UpdaterNotifications> notifications_;
    // Taken from the connection and not from the message, so an updater cannot state a pid of its
    // own choosing.
    pid_t peer_;
    std::shared_ptr<Forgery> forgery_;
};

class Registrar final : public ns::NSXPCListenerDelegate {
public:
    Registrar(std::weak_ptr<UpdaterNotifications> notifications, std::shared_ptr<Forgery> forgery)
        : notifications_(std::move(notifications)), forgery_(std::move(forgery)) {}
    // Everything the connection exports is set before resume(), because messages may be delivered
    // from that moment on.
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(EngineSDKProtocolv1_0Interface());
        // A new service object for each connection keeps the pids of updates that run side by side
        // apart.
        connection->setExportedObject<EngineSDKProtocolv1_0>(
            std::make_shared<RegistrarService>(notifications_, connection->processIdentifier(), forgery_));
        connection->resume();
        return true;
    }

private:
    std::weak_ptr<UpdaterNotifications> notifications_;
    std::shared_ptr<Forgery> forgery_;
};

// An updater protocol served in this process, for the calls' own cases.
class InProcessUpdater final : public EngineUpdateProtocol {
public:
    // An empty reply still counts as an answer: the caller goes on at once instead of waiting for
    // its limit.
    void prepareBinary(const ns::Value&, DictionaryReply reply) override { reply({}); }
    // The answer arrives but holds no status pairs, which lets a test tell an empty result from a
    // failed connection.
    void shortStatusPair(DictionaryReply reply) override { reply(ns::Dictionary{{"Description", "no pairs"}}); }
    void updateCatalogData(DictionaryReply reply) override { reply({}); }
    void updated(const ns::Value&, DictionaryReply reply) override { reply({}); }
    void unload(DictionaryReply reply) override { reply({}); }
};

// Connections made to this listener reach the test program itself, so the process behind the
// endpoint is getpid(). The calls' check of the listener's process is tested against that.
class InProcessListener final : public ns::NSXPCListenerDelegate {
public:
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(EngineUpdateProtocolInterface());
        connection->setExportedObject<EngineUpdateProtocol>(std::make_shared<InProcessUpdater>());
        connection->resume();
        return true;
    }
};

// Stands in for the agent's downloads: it has no sources, manifest or peer settings to offer, and
// it counts the cache cleanings so that a test can see which check-ins ask for one.
class CountingDownload final : public ak::download::IAgentDownload {
public:
    std::vector<ak::download::DownloadSource> GetDownloadSources() override { return {}; }
    // Nothing is downloaded here: every request fails as an agent without sources would.
    std::vector<pk::CDownloadResult> GetFiles(const std::vector<pk::CDownloadRequest>& requests) override {
        // One failed result per request, in the order of the requests and with their file name and
        // URL, so a caller can match results to requests.
        std::vector<pk::CDownloadResult> results;
        for (const auto& request : requests)
            results.emplace_back(request.filename, request.downloadUrl, std::string(), 0x8000ffffu, 0);
        return results;
    }
    std::optional<ak::manifest::CManifest> UpdateAndGetManifest() override { return std::nullopt; }
    pk::CDownloadResult DownloadAgentManagedFile(const std::string&, const ak::manifest::CManifest&, int32_t,
                                                 const std::string& folder, const std::string& name) override {
        // Fails with the same code as GetFiles and keeps the given name and folder in the result.
        return pk::CDownloadResult(name, pk::CUrl(), folder, 0x8000ffffu, 0);
    }
    void CleanExpiredCacheFiles() override { ++cleanings; }
    std::optional<ak::download::zqdownload::CZQPeerServiceSettings> GetPeerDownloadServiceSettings() override {
        return std::nullopt;
    }
    // Atomic, so the count holds whichever thread the cleaning is called from.
    std::atomic<int> cleanings{0};
};

std::string description(const ns::Dictionary& reply) {
    const auto it = reply.find("description");
    return it != reply.end() && it->second.string() ? *it->second.string() : std::string("<none>");
}

// -1 stands for a status that is absent or no integer. The tests expect 0 or 1, so a malformed
// reply cannot pass for either.
int64_t status(const ns::Dictionary& reply) {
    const auto it = reply.find("status");
    return it != reply.end() ? it->second.int64Value().value_or(-1) : -1;
}

// ASSERT_TRUE returns from this helper only: the failure is recorded against the test, but the
// calling test body runs on.
void writePlist(const fs::path& file, const ns::Dictionary& values) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(ns::writePropertyListToFile(values, file, nullptr, 0644)) << file;
}

}  // namespace

class EngineUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        bxtest::useFixedLog(std::string("test.engineupdaters"), 5, true);
        // The tests take much of their evidence from log lines, counted by their text through
        // lines_, so trace logging has to be on before the first updater starts.
        bxtest::programContext().log().setTraceLoggingEnabled(true);
        ::setenv("BX_CODESIGN_ANCHORS_DIR", (fs::path(DEVELOPMENT_IDENTITY) / "anchors").c_str(), 1);
        engines_ = dir_.path() / "Engines";
        fs::create_directories(engines_);
        // With trustAnySigner the signer's name does not matter but a valid signature is still
        // required: the tests that replace a program with an unsigned one are refused under this
        // same setting.
        ak::policy::CSignerInfo any;
        any.trustAnySigner = true;
        // Just these three keys have signer information from the start. A test that uses another
        // key must add it here first, or rely on its absence as the NOSIGNER case does.
        signers_["ENGINE1"] = any;
        signers_["ENGINE2"] = any;
        signers_["OTHER"] = any;
    }
    void TearDown() override {
        // Every updater this test started has ended and logged so, before the next test counts lines.
        std::vector<std::string> seen;
        // Each "Dispatching" line must have its counterpart, found by verification code: a result
        // line, or an error line that names the same code. A test that started nothing passes at
        // once.
        const auto allEnded = [&] {
            for (auto& line : lines_.Take()) seen.push_back(std::move(line));
            for (const auto& line : seen) {
                const std::string dispatching = "Dispatching updater with code ";
                const auto at = line.find(dispatching);
                if (at == std::string::npos) continue;
                // The code is a UUID in its text form, which is 36 characters long; what follows
                // it on the line is the program's path.
                const std::string code = line.substr(at + dispatching.size(), 36);
                if (std::none_of(seen.begin(), seen.end(), [&](const std::string& other) {
                        return other.find("Updater result for " + code) != std::string::npos ||
                               (other.find("Updater error (") != std::string::npos &&
                                other.find(") for " + code) != std::string::npos);
                    }))
                    return false;
            }
            return true;
        };
        // An expectation and not an assertion, so that the cleanup below still runs after a
        // timeout. The name is taken down only after this wait, since an updater that is still
        // running may yet look it up to register.
        EXPECT_TRUE(bxtest::waitUntil(allEnded, 30s)) << "an updater of this test is still running";
        registrarName_.reset();
        ::unsetenv("BX_CODESIGN_ANCHORS_DIR");
    }

    // Builds notifications from the platform's parts and replaces those that would read the
    // agent's policy, folders and installed engines. signatureValid is left as the platform has
    // it, so signatures are really checked. The wait and the call limits are parameters because
    // the timing tests need them short or long.
    std::shared_ptr<UpdaterNotifications> Make(std::chrono::milliseconds wait = 20s, UpdaterCallLimits limits = {}) {
        UpdaterNotificationsParts parts = UpdaterNotificationsParts::platform();
        parts.hasPolicy = [this] { return hasPolicy_.load(); };
        parts.signerInfo = [this](const std::string& key) -> std::optional<ak::policy::CSignerInfo> {
            // Engines can be handled on several threads at once, so the map is read under the
            // lock. The tests change signers_ without it, which holds only as long as they do so
            // while no engine is being handled.
            std::lock_guard lock(mutex_);
            const auto it = signers_.find(key);
            if (it == signers_.end()) return std::nullopt;
            return it->second;
        };
        parts.enginesFolder = [this]() -> std::optional<fs::path> { return engines_; };
        // Only the keys are passed on. installed_ has no lock of its own, so a test must set it
        // before it calls into the notifications.
        parts.installedEngines = [this] {
            std::vector<std::string> keys;
            for (const auto& [key, version] : installed_) keys.push_back(key);
            return keys;
        };
        // Along with the event it records how many updaters had been dispatched by then. That
        // number is how a test proves that the event came before the starts.
        parts.postEvent = [this](ns::Dictionary event) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::move(event), lines_.CountContaining("Dispatching updater with code")});
        };
        parts.registrationWait = wait;
        parts.callLimits = limits;
        auto notifications = std::make_shared<UpdaterNotifications>(std::move(parts));
        // The old listener must be gone before a new one is published, as both use the same name.
        // A test that calls Make more than once, such as the failed exchange cases with three
        // updaters, depends on this.
        registrarName_.reset();
        // The registrar gets the notifications as a weak pointer, so the test's own pointer
        // decides how long they live.
        registrar_ = std::make_shared<Registrar>(notifications, forgery_);
        // The updaters lie outside the agent's folders, as this program does: the name is the same for both.
        registrarName_ =
            std::make_unique<bxtest::OwnDomainListener>(bxtest::engineServiceName("EngineSDKProtocolv1_0"), registrar_);
        return notifications;
    }

    // A copy of the program at `at`, told what to do.
    void Place(const fs::path& at, const std::string& mode = "plain", const char* program = TEST_UPDATER) {
        fs::create_directories(at.parent_path());
        // Overwriting lets a test place a program again at the same path, either with another mode
        // or to undo Unsign.
        fs::copy_file(program, at, fs::copy_options::overwrite_existing);
        // Signing follows the copy because the copy replaces the whole file, including any
        // signature a previous round put there.
        codesign::signFile(at.string(), "com.brellix.test.updater", fs::path(DEVELOPMENT_IDENTITY) / "signing-key.pem",
                           fs::path(DEVELOPMENT_IDENTITY) / "signing-chain.pem");
        // The mode lies in a file beside the program, named after it, so choosing another
        // behaviour does not touch the signed bytes.
        std::ofstream(at.string() + ".mode") << mode << "\n";
    }
    // An application bundle whose main program is a signed test updater.
    fs::path App(const std::string& key, const std::string& name, ns::Dictionary extra = {},
                 const std::string& mode = "plain") {
        const fs::path app = engines_ / key / (name + ".app");
        Place(app / "Contents/MacOS" / name, mode);
        // Set after the caller's entries, so the executable named in Info.plist is the program
        // placed above even if extra holds that key.
        extra["CFBundleExecutable"] = ns::Value(name);
        writePlist(app / "Contents/Info.plist", extra);
        return app;
    }
    static void Unsign(const fs::path& file) {
        // A program of the same bytes without the signature: the shell's, which no one signed here.
        fs::copy_file("/bin/true", file, fs::copy_options::overwrite_existing);
    }

    // The lines of the updater's run once its process has ended, as the starter logs it. When they do not
    // come, the failure shows how the updaters ended (an error line carries the updater's own output).
    ::testing::AssertionResult Ended(size_t count = 1) {
        // The count covers the whole test so far and not just the latest start. A test with
        // several rounds passes the running total, for example 6 after three rounds of two engines
        // and 8 after a fourth. Updaters that end with an error are not counted.
        if (bxtest::waitUntil([&] { return lines_.CountContaining("Updater result for ") >= count; }, 60s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "fewer than " << count << " updaters ended with 0 in 60 s:\n"
                                             << lines_.Containing("Updater");
    }

    // The updaters' domain, which they inherit.
    bxtest::TemporaryDomain domain_;
    bxtest::TempDir dir_{"engineupdaters"};
    fs::path engines_;
    bxtest::TraceLines lines_;
    // Guards signers_ and events_ where the callbacks given to the notifications touch them.
    std::mutex mutex_;
    std::map<std::string, ak::policy::CSignerInfo> signers_;
    std::atomic<bool> hasPolicy_{true};
    std::vector<std::pair<std::string, std::string>> installed_;
    struct Event {
        ns::Dictionary event;
        // Number of "Dispatching" lines in the log when the event was posted.
        size_t startsBefore;
    };
    std::vector<Event> events_;
    // With all flags off, as here, the registrar passes on the real registration alone.
    std::shared_ptr<Forgery> forgery_ = std::make_shared<Forgery>();
    std::shared_ptr<Registrar> registrar_;
    std::unique_ptr<bxtest::OwnDomainListener> registrarName_;
};

// ---- discovery ----

using EngineUpdaterDiscovery = EngineUpdaterTest;

// ENGINE1 offers two candidates at once, so the result shows precedence; ENGINE2 shows that a
// candidate of the wrong kind does not end the search.
TEST_F(EngineUpdaterDiscovery, EachWayOfFindingTheUpdaterInItsOrder) {
    auto notifications = Make();
    // A regular file "Updater" wins over a bundle that names an auxiliary updater.
    App("ENGINE1", "Engine", {{"EngineUpdaterExecutable", "Aux"}});
    Place(engines_ / "ENGINE1/Engine.app/Contents/MacOS/Aux");
    Place(engines_ / "ENGINE1/Updater");
    EXPECT_EQ(notifications->findUpdaterBinary("ENGINE1"), engines_ / "ENGINE1/Updater");

    // A folder "Updater" is passed over: the application of type "Updater" is found.
    fs::create_directories(engines_ / "ENGINE2/Updater");
    const fs::path app = App("ENGINE2", "Refresher", {{"BrellixEngineType", "Updater"}});
    // The result is the bundle's folder, not the program inside it. Turning it into the main
    // program is left to loadEngineUpdater.
    EXPECT_EQ(notifications->findUpdaterBinary("ENGINE2"), app);
    // The same bundle with the two flags swapped: it is accepted when the first flag is set and
    // refused when only the second one is.
    EXPECT_TRUE(UpdaterNotifications::isFileOrBundle(app, true, false));
    EXPECT_FALSE(UpdaterNotifications::isFileOrBundle(app, false, true));
    EXPECT_FALSE(UpdaterNotifications::isFileOrBundle(engines_ / "ENGINE2/none", true, true));
    EXPECT_EQ(lines_.CountContaining("Unable to retrieve file information for " + (engines_ / "ENGINE2/none").string()),
              1u);
    // Nothing at all: not found.
    fs::create_directories(engines_ / "OTHER");
    EXPECT_FALSE(notifications->findUpdaterBinary("OTHER"));
    // A key that would leave the engines folder finds nothing.
    EXPECT_FALSE(notifications->findUpdaterBinary("../ENGINE1"));
}

// Both halves are tried in turn: first the auxiliary program loses its signature while the
// bundle's main program keeps its own, then the other way round. The lookup at the start shows
// that the layout is found while both are signed.
TEST_F(EngineUpdaterDiscovery, ABundlesAuxiliaryUpdaterMustBeSignedItselfAsWellAsItsBundle) {
    auto notifications = Make();
    App("ENGINE1", "Engine", {{"EngineUpdaterExecutable", "Aux"}});
    const fs::path aux = engines_ / "ENGINE1/Engine.app/Contents/MacOS/Aux";
    Place(aux);
    EXPECT_EQ(notifications->findUpdaterBinary("ENGINE1"), aux);
    Unsign(aux);
    EXPECT_FALSE(notifications->findUpdaterBinary("ENGINE1"));
    // The line holds two paths: the auxiliary program is the updater being ignored, and the bundle
    // is what the failed check is reported for.
    EXPECT_EQ(lines_.CountContaining("Ignoring updater for ENGINE1 at " + aux.string() +
                                     ", because code signature is not valid for " +
                                     (engines_ / "ENGINE1/Engine.app").string()),
              1u);
    // The bundle's own program unsigned, the auxiliary one signed: refused too.
    Place(aux);
    // The auxiliary program has just been placed and signed again, so a refusal here can come only
    // from the bundle's main program.
    Unsign(engines_ / "ENGINE1/Engine.app/Contents/MacOS/Engine");
    EXPECT_FALSE(notifications->findUpdaterBinary("ENGINE1"));
}

TEST_F(EngineUpdaterDiscovery, APlainProgramsNamedSiblingIsValidatedItself) {
    auto notifications = Make();
    const fs::path engine = engines_ / "ENGINE1/engine";
    Place(engine);
    // Here Info.plist lies directly in the package folder beside a plain program, with no bundle
    // around them. The sibling it names is looked for in that same folder.
    writePlist(engines_ / "ENGINE1/Info.plist",
               {{"CFBundleExecutable", "engine"}, {"EngineUpdaterExecutable", "engine_updater"}});
    const fs::path sibling = engines_ / "ENGINE1/engine_updater";
    Place(sibling);
    EXPECT_EQ(notifications->findUpdaterBinary("ENGINE1"), sibling);
    Unsign(sibling);
    EXPECT_FALSE(notifications->findUpdaterBinary("ENGINE1"));
    // Without a bundle, the path that fails the check is the sibling's own, where the auxiliary
    // updater's message named its bundle.
    EXPECT_EQ(lines_.CountContaining("because code signature is not valid for " + sibling.string()), 1u);
}

TEST_F(EngineUpdaterDiscovery, AnUpdaterNameThatIsNoPlainFileNameIsRefusedInBothForms) {
    auto notifications = Make();
    Place(engines_ / "x");  // what "../x" would reach from a package folder, signed
    // The first two names hold a separator. "." and ".." hold none but still name folders, so a
    // check for slashes alone would let them through.
    for (const std::string name : {"../x", "a/b", ".", ".."}) {
        SCOPED_TRACE(name);
        // The folder is emptied before each form, so a program or Info.plist left by the other
        // form cannot decide the result.
        fs::remove_all(engines_ / "ENGINE1");
        App("ENGINE1", "Engine", {{"EngineUpdaterExecutable", name}});
        EXPECT_FALSE(notifications->findUpdaterBinary("ENGINE1"));
        fs::remove_all(engines_ / "ENGINE1");
        Place(engines_ / "ENGINE1/engine");
        writePlist(engines_ / "ENGINE1/Info.plist",
                   {{"CFBundleExecutable", "engine"}, {"EngineUpdaterExecutable", name}});
        EXPECT_FALSE(notifications->findUpdaterBinary("ENGINE1"));
    }
    // Four names in two forms make eight refusals. At least eight is asked for, so further lines
    // with the same words do no harm.
    EXPECT_GE(lines_.CountContaining("not a plain file name"), 8u);
}

// One condition fails at a time: first the policy, then the signer information for the key, then
// the signer's name. The programs stay signed throughout.
TEST_F(EngineUpdaterDiscovery, NoPolicyOrNoSignerInformationFindsNothing) {
    auto notifications = Make();
    Place(engines_ / "ENGINE1/Updater");
    Place(engines_ / "NOSIGNER/Updater");
    hasPolicy_ = false;
    EXPECT_FALSE(notifications->findUpdaterBinary("ENGINE1"));
    EXPECT_EQ(lines_.CountContaining("Policy is missing, unable to run run engine updaters."), 1u);
    // Must be restored first, or the two lookups below would be refused for want of a policy and
    // prove nothing about signers.
    hasPolicy_ = true;
    EXPECT_FALSE(notifications->findUpdaterBinary("NOSIGNER"));
    EXPECT_EQ(lines_.CountContaining("Found updater for NOSIGNER, but no signing info."), 1u);
    EXPECT_EQ(lines_.CountContaining("Ignoring updater for NOSIGNER at " + (engines_ / "NOSIGNER/Updater").string() +
                                     ", because code signature is not valid for "),
              1u);
    // A named signer the updater's chain does not hold.
    ak::policy::CSignerInfo named;
    // The program is signed as before; only the demand on its signer changes. The refusal
    // therefore comes from comparing subjects, not from a broken signature.
    named.trustAnySigner = false;
    named.subjects = {"Nobody We Know"};
    signers_["ENGINE1"] = named;
    EXPECT_FALSE(notifications->findUpdaterBinary("ENGINE1"));
}

// ---- the start ----

using EngineUpdaterStart = EngineUpdaterTest;

TEST_F(EngineUpdaterStart, TheDefaultsAreThirtySecondsThreeHundredAndTwelveHours) {
    // Built directly and not through Make, which would put the fixture's own wait and limits in
    // place of the defaults.
    const UpdaterNotificationsParts parts;
    EXPECT_EQ(parts.registrationWait, 30s);
    EXPECT_EQ(parts.callLimits.standard, 300.0);
    // The limits are in seconds: 12 hours x 3600 = 43200.
    EXPECT_EQ(parts.callLimits.catalogData, 43200.0);
    EXPECT_EQ(parts.informConcurrency, 8u);
    EXPECT_EQ(UpdaterNotifications(UpdaterNotificationsParts::platform()).accessQueue()->label(),
              "com.brellix.agent.UpdaterNotifications.access");
}

TEST_F(EngineUpdaterStart, NotificationsWithoutAPartAreRefusedWithItsName) {
    // Each entry pairs the words expected in the message with the change that provokes them. A
    // concurrency of 0 is treated like a part that was not given.
    const std::vector<std::pair<std::string, std::function<void(UpdaterNotificationsParts&)>>> cases{
        {"policy", [](UpdaterNotificationsParts& p) { p.hasPolicy = nullptr; }},
        {"signature check", [](UpdaterNotificationsParts& p) { p.signatureValid = nullptr; }},
        {"engines folder", [](UpdaterNotificationsParts& p) { p.enginesFolder = nullptr; }},
        {"concurrency", [](UpdaterNotificationsParts& p) { p.informConcurrency = 0; }},
    };
    for (const auto& [name, remove] : cases) {
        // Every case starts from a complete set, so the part named in the message can only be the
        // one just removed.
        UpdaterNotificationsParts parts = UpdaterNotificationsParts::platform();
        remove(parts);
        bxtest::expectRefused([&] { UpdaterNotifications notifications(std::move(parts)); },
                              "The engine updaters' notifications have no " + name);
    }
}

// Follows one updater through its whole life: lookup, start, registration, a call, unload and the
// end of its process. The log is checked at each stage by the verification code, which
// calls->identifier() returns.
TEST_F(EngineUpdaterStart, AnApplicationStartsItsMainProgramWhichRegistersAndUnloads) {
    auto notifications = Make();
    const fs::path app = App("ENGINE1", "Refresher", {{"BrellixEngineType", "Updater"}});
    const auto found = notifications->findUpdaterBinary("ENGINE1");
    ASSERT_EQ(found, app);
    const auto started = std::chrono::steady_clock::now();
    auto calls = notifications->loadEngineUpdater(*found);
    ASSERT_TRUE(calls);
    EXPECT_EQ(notifications->runningUpdaterCount(), 0u);  // the caller owns it now
    // The bundle was passed in, but the line names the program inside it, which shows that the
    // main program was resolved before the start.
    EXPECT_EQ(lines_.CountContaining("Dispatching updater with code " + calls->identifier() + ": " +
                                     (app / "Contents/MacOS/Refresher").string()),
              1u);
    EXPECT_EQ(lines_.CountContaining("Updater " + calls->identifier() + " responded after "), 1u);
    EXPECT_EQ(calls->shortStatusPair(), (ns::Dictionary{{"state", "ready"}}));
    calls->unload();
    ASSERT_TRUE(Ended());
    // The result line carries the updater's own output, so it shows which calls reached the
    // process. "shortStatus" is its first and only entry before the line ends.
    EXPECT_EQ(lines_.CountContaining("Updater result for " + calls->identifier() + ": shortStatus\n"), 1u);
    // Noticed when it happens: no polling period stands between a registration and its use.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

// The wait is 8 s. The first updater registers after 500 ms and is handed over; the second would
// register after 60000 ms, so the start gives up on it and terminates it.
TEST_F(EngineUpdaterStart, ARegistrationInsideTheWaitIsUsedOneAfterItIsTerminated) {
    auto notifications = Make(8s);
    Place(engines_ / "ENGINE1/Updater", "register 500");
    auto calls = notifications->loadEngineUpdater(engines_ / "ENGINE1/Updater");
    ASSERT_TRUE(calls);
    calls->unload();
    ASSERT_TRUE(Ended());

    Place(engines_ / "ENGINE2/Updater", "register 60000");
    EXPECT_FALSE(notifications->loadEngineUpdater(engines_ / "ENGINE2/Updater"));
    EXPECT_EQ(lines_.CountContaining("because it did not respond in time"), 1u);
    EXPECT_EQ(
        lines_.CountContaining(" @ " + (engines_ / "ENGINE2/Updater").string() + " because it did not respond in time"),
        1u);
    // Terminated: its end is logged as an error (the signal's number), long before it would have registered.
    EXPECT_TRUE(bxtest::waitUntil([&] { return lines_.CountContaining("Updater error (15) for ") == 1; }, 5s));
    EXPECT_EQ(notifications->runningUpdaterCount(), 0u);
}

TEST_F(EngineUpdaterStart, AnUpdaterThatEndsBeforeRegisteringGivesNothingAtOnce) {
    // The wait is set well above the 15 s checked below, so a pass means that the end of the
    // process was noticed, not that the wait ran out.
    auto notifications = Make(20s);
    Place(engines_ / "ENGINE1/Updater", "exit");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(notifications->loadEngineUpdater(engines_ / "ENGINE1/Updater"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(
        lines_.CountContaining(" @ " + (engines_ / "ENGINE1/Updater").string() + " terminated before registering"), 1u);
    EXPECT_EQ(notifications->runningUpdaterCount(), 0u);
}

// The daemon's stop: a start waiting for its registration gives up at once and its updater is terminated;
// no updater starts after it.
TEST_F(EngineUpdaterStart, TheStopEndsAWaitingStartAndRefusesTheNext) {
    // Both the wait and the updater's delay are 60 s. A return within 30 s can therefore come only
    // from the stop.
    auto notifications = Make(60s);
    Place(engines_ / "ENGINE1/Updater", "register 60000");
    const auto started = std::chrono::steady_clock::now();
    // loadEngineUpdater blocks this thread, so the stop has to come from another one. It holds off
    // until the "Dispatching" line appears, which makes sure that it meets a start already under
    // way.
    std::thread stopper([&] {
        bxtest::waitUntil([&] { return lines_.CountContaining("Dispatching updater with code") == 1; }, 30s);
        notifications->stop();
    });
    EXPECT_FALSE(notifications->loadEngineUpdater(engines_ / "ENGINE1/Updater"));
    // The thread uses local variables by reference and must have ended before they go out of
    // scope.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(bxtest::waitUntil([&] { return lines_.CountContaining("Updater error (15) for ") == 1; }, 10s));

    // This updater would register after 500 ms, well inside the wait, so only the earlier stop can
    // account for the refusal.
    Place(engines_ / "ENGINE2/Updater", "register 500");
    EXPECT_FALSE(notifications->loadEngineUpdater(engines_ / "ENGINE2/Updater"));
    EXPECT_EQ(lines_.CountContaining("Not starting updater " + (engines_ / "ENGINE2/Updater").string() +
                                     ": the agent is stopping"),
              1u);
    // The count stays at the first start's single line: the second program was never launched, not
    // launched and then terminated.
    EXPECT_EQ(lines_.CountContaining("Dispatching updater with code"), 1u);
    EXPECT_EQ(notifications->runningUpdaterCount(), 0u);
}

TEST_F(EngineUpdaterStart, AnUnloadBeforeTheRegistrationsReplyEndsTheUpdaterOnceWithZero) {
    auto notifications = Make();
    // Set before the start, because the registrar reads the flag while it handles the
    // registration.
    forgery_->unloadFirst = true;
    Place(engines_ / "ENGINE1/Updater");
    // The start still succeeds, since the registrar passes the registration on before it sends the
    // unload. The returned calls are dropped at once, so the one unload in the log is the
    // registrar's.
    ASSERT_TRUE(notifications->loadEngineUpdater(engines_ / "ENGINE1/Updater"));
    // The framework ends the process on its main thread, once the registration call has returned: one end,
    // with 0, and not the registration's failure beside the unload's exit.
    ASSERT_TRUE(Ended());
    EXPECT_EQ(lines_.CountContaining("Result of unload for "), 1u);
    EXPECT_EQ(lines_.CountContaining("Updater error"), 0u);
}

TEST_F(EngineUpdaterStart, RegistrationsOfOtherProcessesOrUnknownCodesAreDropped) {
    auto notifications = Make();
    Place(engines_ / "ENGINE1/Updater");
    // The code read from the process list and registered by another process, before and after the real one.
    for (const bool before : {true, false}) {
        // The forged registration comes first in one round and last in the other, so a rule such
        // as "the first one wins" or "the last one wins" would fail one of them.
        SCOPED_TRACE(before);
        forgery_->before = before;
        forgery_->after = !before;
        auto calls = notifications->loadEngineUpdater(engines_ / "ENGINE1/Updater");
        ASSERT_TRUE(calls);
        // The start must hand out the real endpoint; the status call after it shows that the
        // endpoint also answers.
        EXPECT_EQ(calls->endpoint()->socketPath().find("forged"), std::string::npos);
        EXPECT_EQ(calls->shortStatusPair(), (ns::Dictionary{{"state", "ready"}}));
        calls->unload();
        // The start took the entry out of the registry, and the forged registration must not have
        // left one behind.
        EXPECT_EQ(notifications->runningUpdaterCount(), 0u);
    }
    // Two rounds with one forged registration each give two lines. The wait is needed because the
    // one sent after the real registration may be logged when the start has already returned.
    EXPECT_TRUE(bxtest::waitUntil(
        [&] { return lines_.CountContaining("from process " + std::to_string(::getpid())) == 2; }, 10s));
    // A code nobody waits for never enters the registry.
    const ns::UUID unknown = ns::UUID::random();
    // Goes straight to the notifications without a connection. The path is a recognisable text
    // that the check further down searches the log for.
    notifications->updateRunning(unknown, std::make_shared<ns::NSXPCListenerEndpoint>("/secret/socket"), ::getpid());
    EXPECT_EQ(notifications->runningUpdaterCount(), 0u);
    EXPECT_FALSE(notifications->runningUpdaterForVerificationCode(unknown));
    EXPECT_EQ(lines_.CountContaining("Dropped the registration of updater " + unknown.UUIDString() + " from process " +
                                     std::to_string(::getpid()) + ": no start waits for it"),
              1u);
    // Where an updater listens never reaches the log.
    EXPECT_EQ(lines_.CountContaining("/secret/socket"), 0u);
    // The same rule for the registrar's own socket, which the updaters connected to in both
    // rounds.
    EXPECT_EQ(lines_.CountContaining(registrarName_->endpoint()->socketPath()), 0u);
}

// ---- the calls ----

using EngineUpdaterCalls = EngineUpdaterTest;

TEST_F(EngineUpdaterCalls, EveryModeReachesTheSampleUpdater) {
    auto notifications = Make();
    Place(engines_ / "ENGINE1/Updater", "plain", SAMPLE_UPDATER);
    // Total of updaters ended so far, raised before each wait because Ended counts from the
    // beginning of the test.
    size_t ended = 0;
    for (const uint32_t mode : {0u, 1u, 2u, 100u}) {
        SCOPED_TRACE(mode);
        auto calls = notifications->loadEngineUpdater(engines_ / "ENGINE1/Updater");
        ASSERT_TRUE(calls);
        calls->prepareBinary(mode);
        // The name of the latest call stays readable after it has returned, and the unload then
        // replaces it.
        EXPECT_EQ(calls->currentMethodName(), "prepareBinary");
        calls->unload();
        EXPECT_EQ(calls->currentMethodName(), "unload");
        ASSERT_TRUE(Ended(++ended));
        // The updater prints the mode it received, so the line proves that the number arrived
        // unchanged in the other process. The line break at the end keeps mode 1 from matching
        // 100.
        EXPECT_EQ(lines_.CountContaining("Updater result for " + calls->identifier() + ": prepareBinary " +
                                         std::to_string(mode) + "\n"),
                  1u);
    }
    // The sample's status and catalog calls.
    auto calls = notifications->loadEngineUpdater(engines_ / "ENGINE1/Updater");
    ASSERT_TRUE(calls);
    EXPECT_EQ(calls->shortStatusPair(), (ns::Dictionary{{"state", "ready"}, {"sample", "BXSAMPLE"}}));
    calls->updateCatalogData();
    calls->updated(512);
    calls->unload();
    ASSERT_TRUE(Ended(++ended));
    // One process served all these calls, and its output lists them in the order in which they
    // were made.
    EXPECT_EQ(lines_.CountContaining("Updater result for " + calls->identifier() +
                                     ": shortStatus\nupdateCatalogData\ndidUpdate 512\n"),
              1u);
    // What an updater answers to updated() is logged and has no further effect.
    EXPECT_EQ(lines_.CountContaining("Result of updated(512) for " + calls->identifier() + " (ignored): "), 1u);
}

TEST_F(EngineUpdaterCalls, AnUnansweredCallEndsAtItsLimitAndTheNextCallConnectsAfresh) {
    // Both limits are cut to 2 s, while the registration wait stays at 20 s so that a slow start
    // is not mistaken for an unanswered call.
    auto notifications = Make(20s, UpdaterCallLimits{2.0, 2.0});
    Place(engines_ / "ENGINE1/Updater", "ignore-prepare");
    auto calls = notifications->loadEngineUpdater(engines_ / "ENGINE1/Updater");
    ASSERT_TRUE(calls);
    const auto started = std::chrono::steady_clock::now();
    // prepareBinary returns nothing, so the timeout shows only in how long it took and in the log.
    calls->prepareBinary(0);
    const auto took = std::chrono::steady_clock::now() - started;
    // 100 ms below the limit of 2 s leaves room for clock and timer differences, while an
    // immediate failure would still be caught.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(lines_.CountContaining("Time is up! Invalidating updater timer for " + calls->identifier() +
                                     " (prepareBinary)"),
              1u);
    EXPECT_EQ(lines_.CountContaining("Updater xpc error for " + calls->identifier() + " (prepareBinary): "), 1u);
    // A new connection, served at once.
    EXPECT_EQ(calls->shortStatusPair(), (ns::Dictionary{{"state", "ready"}}));
    calls->unload();
    ASSERT_TRUE(Ended());
    // Still the one timeout from before: the status call and the unload were both answered within
    // their limits.
    EXPECT_EQ(lines_.CountContaining("Time is up!"), 1u);
}

// Uses a listener in this process and no started updater, so the expected pid can be chosen
// freely: right in the first case, wrong in the second.
TEST_F(EngineUpdaterCalls, AReplyWithoutPairsOrFromAnotherProcessGivesNoStatus) {
    auto delegate = std::make_shared<InProcessListener>();
    auto listener = ns::NSXPCListener::anonymousListener();
    listener->setDelegate(delegate);
    listener->resume();
    // Its reply has no "Key/Values".
    auto own = std::make_shared<UpdaterEngineCalls>(listener->endpoint(), "CODE", ::getpid());
    // An answer without pairs gives no status, and the checks below show that it is logged as a
    // null result and not as a connection error.
    EXPECT_FALSE(own->shortStatusPair());
    EXPECT_EQ(lines_.CountContaining("Updater shortStatusPair() for CODE returned (null)"), 1u);
    EXPECT_EQ(lines_.CountContaining("Updater xpc error"), 0u);
    // The endpoint is served by this process, not the one the updater was started as.
    auto other = std::make_shared<UpdaterEngineCalls>(listener->endpoint(), "OTHER", 1);
    EXPECT_FALSE(other->shortStatusPair());
    EXPECT_EQ(lines_.CountContaining("Updater xpc error for OTHER (shortStatus): the listener belongs to process " +
                                     std::to_string(::getpid()) + ", not 1"),
              1u);
    // Its description shows the identifier and the last call, never where the updater listens.
    EXPECT_NE(other->description().find("identifier = OTHER, method = shortStatus>"), std::string::npos);
    EXPECT_EQ(other->description().find(listener->endpoint()->socketPath()), std::string::npos);
    // Without limits passed in, the calls use the default of 300 seconds.
    EXPECT_EQ(other->standardTimeout(), 300.0);
    listener->invalidate();
}

// ---- the status client ----

using EngineStatusClient = EngineUpdaterTest;

TEST_F(EngineStatusClient, KeysWithBlanksBecomeUnderscoresAndAnEmptyAnswerIsNoStatus) {
    auto notifications = Make();
    const auto factory = qvagentd::EnginePluginClient::factory(notifications);
    Place(engines_ / "ENGINE1/Updater", "blanks");
    Place(engines_ / "ENGINE2/Updater", "empty");
    // The client looks up, starts, asks and unloads the updater within this one call, so the
    // caller has no process to end itself.
    ak::EngineStatus status = ak::CEnginePluginClient("ENGINE1", factory).GetEngineStatus();
    // Sorted so that the comparison does not depend on the order in which the pairs arrive.
    std::sort(status.begin(), status.end());
    EXPECT_EQ(status, (ak::EngineStatus{{"___", "blanks"}, {"a_b", "two words"}, {"plain", "kept"}}));
    EXPECT_TRUE(ak::CEnginePluginClient("ENGINE2", factory).GetEngineStatus().empty());
    // Both were unloaded: each ended by itself with its status 0.
    ASSERT_TRUE(Ended(2));
    EXPECT_EQ(lines_.CountContaining("Updater error"), 0u);
    // No updater, no factory: no status.
    EXPECT_TRUE(ak::CEnginePluginClient("OTHER", factory).GetEngineStatus().empty());
    EXPECT_TRUE(ak::CEnginePluginClient("ENGINE1", {}).GetEngineStatus().empty());
    // Values that are not texts are reported as their description.
    EXPECT_EQ(qvagentd::EnginePluginClient::StatusOf({{"count of things", ns::Value(int64_t{3})}}),
              (ak::EngineStatus{{"count_of_things", "3"}}));
}

// ---- informing engines ----

using EngineUpdaterInform = EngineUpdaterTest;

// The first three modes must post no event; mode 2 must post one, before any updater of its round
// starts. Two engines in four rounds make eight starts in all.
TEST_F(EngineUpdaterInform, OnlyAnAgentUpdatePostsTheEventFirstAndEnginesRunSideBySide) {
    auto notifications = Make(20s);
    // The delay of 4 s leaves time for the second start to be logged before the first updater
    // registers, which is what shows that they overlap.
    Place(engines_ / "ENGINE1/Updater", "register 4000");
    Place(engines_ / "ENGINE2/Updater", "register 4000");
    installed_ = {{"ENGINE1", "1.0"}, {"ENGINE2", "2.0"}};
    for (const int32_t mode : {0, 1, 100}) notifications->informEngines(mode);
    EXPECT_TRUE(events_.empty());
    // Three modes for two engines make six ended updaters. The next round's numbers build on this
    // total, so it must be reached first.
    ASSERT_TRUE(Ended(6));
    for (const int32_t mode : {0, 1, 100})
        EXPECT_EQ(lines_.CountContaining(": prepareBinary " + std::to_string(mode) + "\n"), 2u) << mode;

    notifications->informEngines(2);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].event,
              (ns::Dictionary{{"eventType", ns::Value(uint64_t{1})}, {"what", ns::Value(uint64_t{8})}}));
    EXPECT_EQ(events_[0].startsBefore, 6u);  // none of this round's had started
    // Side by side: both of this round's updaters start before the first of them registers (each waits 4 s).
    EXPECT_LT(lines_.IndexOf("Dispatching updater with code ", 8), lines_.IndexOf(" responded after ", 7));
    ASSERT_TRUE(Ended(8));
    EXPECT_EQ(notifications->runningUpdaterCount(), 0u);
}

// Ten engines against a concurrency of eight: the log shows that the ninth start had to wait, and
// the time taken confirms it.
TEST_F(EngineUpdaterInform, AtMostEightEnginesAreHandledAtATime) {
    auto notifications = Make(20s);
    for (int i = 0; i < 10; ++i) {
        const std::string key = "ENGINE" + std::to_string(10 + i);
        // The keys run from ENGINE10 to ENGINE19, and none has signer information of its own.
        // Without this entry its updater would be refused before it started.
        signers_[key] = signers_["ENGINE1"];
        Place(engines_ / key / "Updater", "register 3000");
        installed_.emplace_back(key, "1.0");
    }
    const auto started = std::chrono::steady_clock::now();
    notifications->informEngines(0);
    // Measured before waiting for the processes to end, so it covers only informEngines, which
    // returns when all ten engines have been handled.
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(Ended(10));
    // Eight start together (before the first registers, 3 s after its start), the last two only once one
    // of them is done: two registration times.
    const size_t firstRegistered = lines_.IndexOf(" responded after ");
    // An assertion, because npos is the largest value: the "less than" check below would pass with
    // it even if no updater had registered.
    ASSERT_NE(firstRegistered, std::string::npos);
    EXPECT_LT(lines_.IndexOf("Dispatching updater with code ", 8), firstRegistered);
    EXPECT_GT(lines_.IndexOf("Dispatching updater with code ", 9), firstRegistered);
    // Two groups one after the other need at least 2 x 3000 ms = 6000 ms, less 100 ms for timer
    // differences. If all ten ran together it would take about half that.
    EXPECT_GE(took, 5900ms);
}

// ---- the updater: check-in and content ----

class UpdaterFront : public EngineUpdaterTest {
protected:
    // Joins the updater to the notifications and the registrar that Make sets up, so status and
    // content calls go to real processes. Only the exchange with the server is a function of the
    // test. It must not outlive what it captures by reference.
    std::shared_ptr<Updater> MakeUpdater(ak::update::CheckInExchange exchange) {
        notifications_ = Make(30s);
        UpdaterParts parts = UpdaterParts::platform();
        parts.notifications = notifications_;
        parts.installedEngines = [this] { return installed_; };
        parts.exchange = std::move(exchange);
        parts.agentDownload = download_;
        // The clients use the same notifications as the updater, so a check-in starts engines
        // through the registrar published by this test.
        parts.pluginClients = qvagentd::EnginePluginClient::factory(notifications_);
        parts.hasPolicy = [this] { return hasPolicy_.load(); };
        parts.platformVersion = bxtest::programContext().configuration().platformVersion().value_or("");
        return std::make_shared<Updater>(std::move(parts));
    }
    std::shared_ptr<UpdaterNotifications> notifications_;
    std::shared_ptr<CountingDownload> download_ = std::make_shared<CountingDownload>();
};

// Three engines are installed, but only one can give a status: one has no updater and one ends
// before it registers. The exchange still takes place, with the engine that answered.
TEST_F(UpdaterFront, TheExchangeReportsTheEnginesThatAnswered) {
    std::vector<ak::checkin::CEngineStatus> reported;
    bool reportOnly = false;
    auto updater =
        MakeUpdater([&](const std::string&, const std::vector<ak::checkin::CEngineStatus>& engines, bool only) {
            reported = engines;
            reportOnly = only;
            return ak::update::CheckInOutcome{false, 0};
        });
    Place(engines_ / "ENGINE1/Updater", "plain", SAMPLE_UPDATER);
    fs::create_directories(engines_ / "ENGINE2");  // no updater
    Place(engines_ / "OTHER/Updater", "exit");     // ends without registering
    installed_ = {{"ENGINE1", "1.2.3"}, {"ENGINE2", "2.0"}, {"OTHER", "3.0"}};
    for (const bool only : {true, false}) {
        SCOPED_TRACE(only);
        int calls = 0;
        // The handler has run by the time doCheckIn returns, so its count can be checked straight
        // afterwards without waiting.
        updater->doCheckIn(only,
                           [&](const ak::update::CheckInOutcome* outcome, const std::optional<std::string>& error) {
                               ++calls;
                               EXPECT_TRUE(outcome);
                               EXPECT_FALSE(error);
                           });
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(reportOnly, only);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].name, "ENGINE1");
        EXPECT_EQ(reported[0].version, "1.2.3");
        // A copy, because sorting is needed only for the comparison and the reported order is not
        // fixed by this test.
        auto attributes = reported[0].attributes;
        std::sort(attributes.begin(), attributes.end());
        EXPECT_EQ(attributes, (ak::EngineStatus{{"sample", "BXSAMPLE"}, {"state", "ready"}}));
    }
    // Only the regular check-in cleans the download cache.
    EXPECT_EQ(download_->cleanings.load(), 1);
}

// Covers both kinds of exception and an exchange that succeeds. The handler throws in all three,
// and it must not be called a second time with its own failure.
TEST_F(UpdaterFront, AFailedExchangeAndAFailingHandlerAreAnsweredOnce) {
    const struct {
        const char* name;
        std::function<ak::update::CheckInOutcome()> exchange;
        std::optional<std::string> error;
    } cases[] = {
        {"core",
         []() -> ak::update::CheckInOutcome {
             // The agent's own exception type; the next case throws a standard one. Both must end
             // in the same sentence, with just the quoted reason differing.
             throw pk::CInvalidOperationException("No agent id", __func__, __FILE__, __LINE__);
         },
         "Check in failed with error 'No agent id'. Has the agent been registered?\n"},
        {"standard", []() -> ak::update::CheckInOutcome { throw std::runtime_error("socket closed"); },
         "Check in failed with error 'socket closed'. Has the agent been registered?\n"},
        {"none",
         [] {
             return ak::update::CheckInOutcome{false, 2};
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto updater = MakeUpdater(
            [&](const std::string&, const std::vector<ak::checkin::CEngineStatus>&, bool) { return c.exchange(); });
        std::vector<std::optional<std::string>> errors;
        updater->doCheckIn(false,
                           [&](const ak::update::CheckInOutcome* outcome, const std::optional<std::string>& error) {
                               errors.push_back(error);
                               // The handler gets either an outcome or an error, not both and not
                               // neither.
                               EXPECT_EQ(outcome == nullptr, error.has_value());
                               throw std::runtime_error("handler failed");
                           });
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], c.error);
    }
    // The handler failed in all three cases, but the exchange threw in only two, which is why the
    // next count is lower.
    EXPECT_EQ(lines_.CountContaining("Check in: handling the result failed: handler failed"), 3u);
    EXPECT_EQ(lines_.CountContaining("Check in: got an exception: "), 2u);
}

TEST_F(UpdaterFront, ContentUpdatesChooseTheirEnginesAndReportEach) {
    // The exchange is left empty because updating content does not check in.
    auto updater = MakeUpdater({});
    // None installed.
    EXPECT_EQ(status(updater->updateContent("all")), 0);
    EXPECT_EQ(description(updater->updateContent("all")), "Update Contents. No packages installed");
    // With nothing installed, a named target is reported as unmatched, while "all" counts as done
    // with nothing to do.
    EXPECT_EQ(description(updater->updateContent("ENG")), "Unable to match 'ENG' to an installed engine.");

    Place(engines_ / "ENGINE1/Updater");
    Place(engines_ / "ENGINE2/Updater");
    fs::create_directories(engines_ / "OTHER");
    installed_ = {{"ENGINE1", "1.0"}, {"ENGINE2", "2.0"}, {"OTHER", "3.0"}};
    // Only the lower-case "all" means every engine, so "ALL" is taken as a name and fails. Names
    // match by prefix whatever their case: "oth" finds OTHER, and "EnGiNe" fits both ENGINE1 and
    // ENGINE2, of which the first is used.
    const struct {
        std::string target;
        int64_t status;
        std::string description;
    } cases[] = {
        {"ALL", 1, "Unable to match 'ALL' to an installed engine."},
        {"engine1", 0, "Update Content: {\n    ENGINE1 = Updated;\n}"},
        {"oth", 0, "Update Content: {\n    OTHER = \"No updater found\";\n}"},
        {"EnGiNe", 0, "Update Content: {\n    ENGINE1 = Updated;\n}"},
        {"all", 0,
         "Update Content: {\n    ENGINE1 = Updated;\n    ENGINE2 = Updated;\n    OTHER = \"No updater found\";\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = updater->updateContent(c.target);
        EXPECT_EQ(status(reply), c.status);
        EXPECT_EQ(description(reply), c.description);
    }
    EXPECT_EQ(lines_.CountContaining("Multiple installed engines match 'EnGiNe': (ENGINE1, ENGINE2). Picking the "
                                     "first one (ENGINE1)."),
              1u);
    EXPECT_EQ(lines_.CountContaining("Matched package prefix 'engine1' to 'ENGINE1'."), 1u);
    // The warning for an engine without updater only when it was named.
    EXPECT_EQ(lines_.CountContaining("Engine OTHER was requested to update content data, but we could not locate an "
                                     "updater"),
              1u);
    // The updaters that ran: one for "engine1", one for "EnGiNe" and two for "all". OTHER has none
    // to run, and "ALL" matched nothing.
    ASSERT_TRUE(Ended(4));
    EXPECT_EQ(lines_.CountContaining(": updateCatalogData\n"), 4u);

    // An updater that does not register: recorded, the request still succeeds.
    Place(engines_ / "ENGINE2/Updater", "never");
    const auto reply = updater->updateContent("ENGINE2");
    // The status tells whether the request could be carried out, not whether each engine
    // succeeded. An engine's own failure is found only in the description.
    EXPECT_EQ(status(reply), 0);
    EXPECT_EQ(description(reply), "Update Content: {\n    ENGINE2 = \"Updater failed to load\";\n}");
    EXPECT_EQ(lines_.CountContaining("Engine ENGINE2 updater failed to load"), 1u);

    // Without a policy the request itself fails with status 1, even for "all" with engines
    // installed.
    hasPolicy_ = false;
    EXPECT_EQ(status(updater->updateContent("all")), 1);
    EXPECT_EQ(description(updater->updateContent("all")), "Unable to update, policy is missing or corrupted.\n");
}
