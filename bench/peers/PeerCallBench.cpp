// Open + call + close against the daemon's published service, its peer check answered from the signature
// cache, against the same pattern on a listener that checks nothing. The client is a signed copy of this
// program in the agent's bin folder; it times both in interleaved pairs (tests/support/PairedRuns.h), with its own CPU
// time and the serving process's beside the wall times.
// Usage (as root: the services are the system domain's): bench_peer_calls [pairs]
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/SignatureValidation/AgentTeamIdentifier.h"
#include "qvagentd/Publication/EngineService.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"
#include "tools/codesign/CodeSigner.h"

// One program plays both ends of the measurement. Started by hand, it builds a throwaway root
// under /tmp with a new signing identity, puts a signed copy of itself there, publishes a checked
// and an unchecked echo service, and spawns the copy with --client. The copy times both services
// in pairs and prints the figures while the parent waits. What the copy needs reaches it through
// its arguments, the files under the root and the environment, which the parent must fill before
// it spawns. The copy's exit code becomes the parent's.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using benchpairs::EchoInterface;
using benchpairs::EchoProtocol;

// The serving class of the checked service.
class CheckedEcho final : public benchpairs::Echo, public XPCSecurityProtocol {
public:
    // The caller gets its own shared_ptr, copied under the lock, so the record it reads stays
    // alive even if setSecurity replaces it a moment later.
    std::shared_ptr<const XPCSecurity> security() const override {
        std::lock_guard hold(lock_);
        return security_;
    }
    void setSecurity(std::shared_ptr<const XPCSecurity> security) override {
        std::lock_guard hold(lock_);
        security_ = std::move(security);
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<const XPCSecurity> security_;
};

constexpr const char* kUnchecked = "com.brellix.bench.unchecked";
const std::string kText = "kvmValueForKey:withReply: loglevel";

// The result starts as false and turns true only in the reply block, so an error and a wrong text
// both come back as false; the error itself is dropped. The block writes to a local by reference,
// which relies on the proxy being synchronous: the reply has to run before echo() returns.
bool openCallClose(const std::string& service) {
    auto c = ns::NSXPCConnection::connectionWithMachServiceName(service, ns::NSXPCConnectionPrivileged);
    c->setRemoteObjectInterface(EchoInterface());
    c->resume();
    bool ok = false;
    auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler<EchoProtocol>([](ns::ErrorPtr) {});
    proxy->echo(kText, [&](std::string s) { ok = s == kText; });
    c->invalidate();
    return ok;
}

int client(const std::string& checked, size_t count) {
    // One call to each service before the timing starts: a refusal is reported with the service's
    // name, and the checked service has already met this process when the pairs begin.
    for (const std::string& service : {checked, std::string(kUnchecked)})
        if (!openCallClose(service)) {
            std::fprintf(stderr, "%s refused the bench's client\n", service.c_str());
            return 1;
        }
    // In both lambdas the call stands before "&& ok". The other way round, one failure would
    // short-circuit the later calls and the remaining pairs would time nothing.
    bool ok = true;
    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    // The reference is the listener that checks nothing; "other" is the serving process, where checks run.
    const auto result = benchpairs::runPairs(
        count, 200, [&] { ok = openCallClose(kUnchecked) && ok; }, [&] { ok = openCallClose(checked) && ok; },
        ::getppid());
    if (!ok) {
        std::fprintf(stderr, "a call failed\n");
        return 1;
    }
    benchpairs::printPairs("open+call+close", count, result, true);
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    return 0;
}

int run(int argc, char** argv) {
    // The argument order matches childArgv below. This test comes before the setup, so the spawned
    // copy neither publishes services nor makes a root of its own.
    if (argc == 4 && std::string(argv[1]) == "--client") return client(argv[2], size_t(std::atol(argv[3])));
    const size_t count = argc > 1 ? size_t(std::atol(argv[1])) : 21;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_peer_calls publishes in the system domain: run it as root\n");
        return 1;
    }
    char pattern[] = "/tmp/bxxpc-XXXXXX";  // short: socket paths have a limit
    // mkdtemp writes the chosen name into pattern and creates the folder with mode 0700, hence the
    // wider mode set next.
    const std::string root = ::mkdtemp(pattern);
    ::chmod(root.c_str(), 0755);
    ::setenv("BX_XPC_ROOT", root.c_str(), 1);
    ::setenv("BX_TEST_CONFIGURATION_HOME", (root + "/home").c_str(), 1);
    codesign::makeDevelopmentIdentity(root + "/identity", std::string(kAgentTeamIdentifier));
    const auto identity = codesign::identityPaths(root + "/identity");
    ::setenv("BX_CODESIGN_ANCHORS_DIR", identity.anchorsFolder.c_str(), 1);

    // The client: this program, signed, in the bin folder as the control tool.
    const fs::path tool = fs::path(*bxtest::programContext().configuration().binFolder()) / "qvagentctl";
    fs::create_directories(tool.parent_path());
    fs::copy_file("/proc/self/exe", tool, fs::copy_options::overwrite_existing);
    std::ofstream(tool.parent_path() / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>com.brellix.qvagentctl</string>"
        << "<key>CFBundleExecutable</key><string>qvagentctl</string></dict></plist>\n";
    // Signing has to follow the copy, which would overwrite a signature made earlier. The
    // identifier is the one written to Info.plist above.
    codesign::signFile(tool.string(), "com.brellix.qvagentctl", identity.key, identity.chain);

    // Only the agentCtl entry is replaced; the other services keep what refusing() gave them.
    PublishedFactories factories = PublishedFactories::refusing();
    factories.agentCtl =
        ServingFactory::of<EchoProtocol, CheckedEcho>(EchoInterface, [] { return std::make_shared<CheckedEcho>(); });
    EngineService publication(publishedServiceTable(std::move(factories)), std::make_shared<XPCSecuritySigningCache>(),
                              XPCSecurity::Installation::of(bxtest::programContext()));
    publication.publishXPCListeners();
    std::string checked;
    for (const auto& spec : EngineService::publishedServices())
        if (spec.serviceHandlerClass == "XPCAgentCtl")
            checked = EngineService::machServiceName(spec.serviceInfo,
                                                     bxtest::programContext().configuration().manufacturerID());
    auto unchecked = ns::NSXPCListener::listenerWithMachServiceName(kUnchecked);
    const auto delegate = std::make_shared<benchpairs::EchoDelegate>();  // the listener holds it weakly
    unchecked->setDelegate(delegate);
    ns::ErrorPtr error;
    if (!unchecked->resume(&error)) {
        std::fprintf(stderr, "cannot publish %s\n", kUnchecked);
        return 1;
    }

    const std::string pairs = std::to_string(count);
    // The child prints to the same stdout, so text still buffered here is written out first to
    // keep the output in order.
    std::fflush(stdout);
    std::string program = tool.string(), flag = "--client";
    char* childArgv[] = {program.data(), flag.data(), checked.data(), const_cast<char*>(pairs.c_str()), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    lifetime::setChildSignalDefaults(attributes);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, program.c_str(), nullptr, &attributes, childArgv, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return 1;
    int status = 0;
    // waitpid also returns -1 when a signal interrupts it, so the wait is repeated. Both services
    // must stay published until the client has exited, which is why they are taken down only after
    // this loop.
    while (::waitpid(child, &status, 0) < 0) {
    }
    unchecked->invalidate();
    publication.removeSDKs();
    // With an error_code, remove_all reports a failure without throwing, so leftovers under the
    // root don't change the bench's result.
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(run(argc, argv));
}
