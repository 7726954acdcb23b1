// A peer of the daemon's services for the peer-check tests: opens connections to the named system service
// (or with "--endpoint" to a listener's socket), makes one call on each while all are open and prints one
// line per connection: "ACCEPTED <caller type> <admin> <identifier> <object>" or "REFUSED <error code>".
// "--connections N" opens N; "--replace-self" first replaces its own file with an unsigned one; "--wait"
// only waits for its input to end (a running program to judge).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvagentd/Publication/tests/PeerTestProtocol.h"
#include "tests/support/FixedLog.h"

namespace {

// Tests change a byte of this text in a signed copy: the image then no longer matches its signature.
volatile const char kPatchMarker[] = "PEER-TEST-PATCH-MARKER";

std::shared_ptr<ns::NSXPCConnection> connect(const std::string& service, bool endpoint) {
    auto connection = endpoint
                          ? ns::NSXPCConnection::connectionWithListenerEndpoint(
                                std::make_shared<const ns::NSXPCListenerEndpoint>(service))
                          : ns::NSXPCConnection::connectionWithMachServiceName(service, ns::NSXPCConnectionPrivileged);
    connection->setRemoteObjectInterface(PeerTestProtocolInterface());
    connection->resume();
    return connection;
}

std::string call(const std::shared_ptr<ns::NSXPCConnection>& connection) {
    std::string answer;
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler<PeerTestProtocol>(
        [&](const ns::ErrorPtr& error) { answer = "REFUSED " + std::to_string(error ? error->code() : 0); });
    proxy->whoIsCalling([&](int64_t type, bool admin, std::string identifier, std::string object) {
        answer =
            "ACCEPTED " + std::to_string(type) + " " + (admin ? "admin" : "user") + " " + identifier + " " + object;
    });
    return answer;
}

int runPeer(int argc, char** argv) {
    std::string service;
    bool replaceSelf = false, endpoint = false, wait = false;
    int connections = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--replace-self")
            replaceSelf = true;
        else if (arg == "--wait")
            wait = true;
        else if (arg == "--endpoint")
            endpoint = true;
        else if (arg == "--connections" && i + 1 < argc)
            connections = std::stoi(argv[++i]);
        else
            service = arg;
    }
    if (kPatchMarker[0] != 'P') return 3;
    if (wait) {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    if (replaceSelf) {
        // The running image stays what it was; the path now holds a file without a signature.
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
        const std::filesystem::path other = self.string() + ".new";
        std::ofstream(other, std::ios::binary) << "#!/bin/sh\nexit 0\n";
        std::filesystem::permissions(other, std::filesystem::perms(0755));
        std::filesystem::rename(other, self);
    }
    std::vector<std::shared_ptr<ns::NSXPCConnection>> open;
    for (int i = 0; i < connections; ++i) open.push_back(connect(service, endpoint));
    for (const auto& connection : open) std::cout << call(connection) << std::endl;
    for (const auto& connection : open) connection->invalidate();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runPeer(argc, argv));
}
