// Open + call + close against the daemon's published service, its peer check answered from the signature
// cache, against the same pattern on a listener that checks nothing. The client is a signed copy of this
// program in the agent's bin folder; the pairs are interleaved (a reference block, then the subject
// block) and the ratio reported is the median of the per-pair ratios, so a change of load moves both.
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
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/SignatureValidation/AgentTeamIdentifier.h"
#include "qvagentd/XPCListeners/EngineService.h"
#include "tools/codesign/CodeSigner.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class EchoProtocol {
public:
    virtual ~EchoProtocol() = default;
    virtual void echo(const std::string& text, std::function<void(std::string)> reply) = 0;
};

class EchoProxy final : public EchoProtocol, public ns::NSXPCProxy {
public:
    using NSXPCProxy::NSXPCProxy;
    void echo(const std::string& text, std::function<void(std::string)> reply) override {
        invoke("echo:withReply:", std::move(reply), text);
    }
};

std::shared_ptr<ns::NSXPCInterface> EchoInterface() {
    auto i = ns::NSXPCInterface::interfaceWithProtocol<EchoProtocol, EchoProxy>("EchoProtocol");
    i->addMethod("echo:withReply:", &EchoProtocol::echo);
    return i;
}

class Echo : public EchoProtocol {
public:
    void echo(const std::string& text, std::function<void(std::string)> reply) override { reply(text); }
};

// The serving class of the checked service.
class CheckedEcho final : public Echo, public XPCSecurityProtocol {
public:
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

class UncheckedDelegate final : public ns::NSXPCListenerDelegate {
public:
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> c) override {
        c->setExportedInterface(EchoInterface());
        c->setExportedObject<EchoProtocol>(std::make_shared<Echo>());
        c->resume();
        return true;
    }
};

constexpr const char* kUnchecked = "com.brellix.bench.unchecked";
const std::string kText = "kvmValueForKey:withReply: loglevel";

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

double perIteration(size_t n, const std::function<void()>& body) {
    const auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) body();
    return std::chrono::duration<double>(Clock::now() - start).count() / double(n);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int client(const std::string& checked, size_t count) {
    for (const std::string& service : {checked, std::string(kUnchecked)})
        if (!openCallClose(service)) {
            std::fprintf(stderr, "%s refused the bench's client\n", service.c_str());
            return 1;
        }
    std::vector<double> refs, subs, ratios;
    bool ok = true;
    for (size_t p = 0; p < count; ++p) {
        const double r = perIteration(200, [&] { ok = openCallClose(kUnchecked) && ok; });
        const double s = perIteration(200, [&] { ok = openCallClose(checked) && ok; });
        refs.push_back(r);
        subs.push_back(s);
        ratios.push_back(s / r);
    }
    if (!ok) {
        std::fprintf(stderr, "a call failed\n");
        return 1;
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("open+call+close: no check %.1f us, cached check %.1f us, ratio %.2fx (pairs %zu, ratios %.2f..%.2f)\n",
                median(refs) * 1e6, median(subs) * 1e6, median(ratios), count, ratios.front(), ratios.back());
    return 0;
}

int run(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--client") return client(argv[2], size_t(std::atol(argv[3])));
    const size_t count = argc > 1 ? size_t(std::atol(argv[1])) : 21;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_peer_calls publishes in the system domain: run it as root\n");
        return 1;
    }
    char pattern[] = "/tmp/bxxpc-XXXXXX";  // short: socket paths have a limit
    const std::string root = ::mkdtemp(pattern);
    ::chmod(root.c_str(), 0755);
    ::setenv("BX_XPC_ROOT", root.c_str(), 1);
    ::setenv("BX_TEST_CONFIGURATION_HOME", (root + "/home").c_str(), 1);
    codesign::makeDevelopmentIdentity(root + "/identity", std::string(kAgentTeamIdentifier));
    const auto identity = codesign::identityPaths(root + "/identity");
    ::setenv("BX_CODESIGN_ANCHORS_DIR", identity.anchorsFolder.c_str(), 1);

    // The client: this program, signed, in the bin folder as the control tool.
    const fs::path tool = fs::path(*AgentConfiguration::shared().binFolder()) / "qvagentctl";
    fs::create_directories(tool.parent_path());
    fs::copy_file("/proc/self/exe", tool, fs::copy_options::overwrite_existing);
    std::ofstream(tool.parent_path() / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>com.brellix.qvagentctl</string>"
        << "<key>CFBundleExecutable</key><string>qvagentctl</string></dict></plist>\n";
    codesign::signFile(tool.string(), "com.brellix.qvagentctl", identity.key, identity.chain);

    XPCServingClasses::registerClass<EchoProtocol, CheckedEcho>("XPCAgentCtl", EchoInterface);
    startXPCServices();
    std::string checked;
    for (const auto& spec : EngineService::publishedServices())
        if (spec.serviceHandlerClass == "XPCAgentCtl") checked = EngineService::machServiceName(spec.serviceInfo);
    auto unchecked = ns::NSXPCListener::listenerWithMachServiceName(kUnchecked);
    const auto delegate = std::make_shared<UncheckedDelegate>();  // the listener holds it weakly
    unchecked->setDelegate(delegate);
    ns::ErrorPtr error;
    if (!unchecked->resume(&error)) {
        std::fprintf(stderr, "cannot publish %s\n", kUnchecked);
        return 1;
    }

    const std::string pairs = std::to_string(count);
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
    while (::waitpid(child, &status, 0) < 0) {
    }
    unchecked->invalidate();
    EngineService::shared().removeSDKs();
    XPCServingClasses::removeAll();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(run(argc, argv));
}
