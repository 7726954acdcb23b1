// The updater tool's stand-in for the updater protocol tests: connects to the named system service, makes
// one call ("checkin", "checkinAndUpdateAll", "updateDataForPackage <package>", "updateBinaries",
// "uninstall", "cleanDownloadCache") and prints "REPLY <status>|<description>|<other keys, comma-separated>"
// or "REFUSED <error code>".
#include <iostream>
#include <string>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/IPC/UpdaterProtocol.h"
#include "tests/support/FixedLog.h"

namespace {

// A status or description of the wrong type is not dropped: it fails its test, falls to the last
// branch and shows up by key name, so a test can see it. A reply with status 0, description "ok"
// and a key "x" gives "REPLY 0|ok|x"; a missing status or description stays "-".
std::string replyLine(const ns::Value& reply) {
    const ns::Dictionary* dictionary = reply.dictionary();
    if (!dictionary) return "REPLY not a dictionary";
    std::string status = "-", description = "-", others;
    for (const auto& [key, value] : *dictionary) {
        if (key == "status" && value.int64Value())
            status = std::to_string(*value.int64Value());
        else if (key == "description" && value.string())
            description = *value.string();
        else
            others += (others.empty() ? "" : ",") + key;
    }
    return "REPLY " + status + "|" + description + "|" + others;
}

// Returns 2, printing nothing, for too few arguments, an unknown method or updateDataForPackage
// without its package. A refused call still returns 0, so a test has to read the printed line and
// not the exit code.
int runCaller(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string service = argv[1], method = argv[2];
    auto connection = ns::NSXPCConnection::connectionWithMachServiceName(service, ns::NSXPCConnectionPrivileged);
    connection->setRemoteObjectInterface(UpdaterProtocolInterface());
    connection->resume();
    std::string answer = "NO ANSWER";
    // The proxy is synchronous, so whichever block runs has set the answer before it is printed.
    // Both blocks capture that local by reference; if neither runs, "NO ANSWER" is printed.
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler<UpdaterProtocol>(
        [&](const ns::ErrorPtr& error) { answer = "REFUSED " + std::to_string(error ? error->code() : 0); });
    const auto reply = [&](ns::Value value) { answer = replyLine(value); };
    if (method == "checkin")
        proxy->checkin(reply);
    else if (method == "checkinAndUpdateAll")
        proxy->checkinAndUpdateAll(reply);
    else if (method == "updateDataForPackage" && argc > 3)
        proxy->updateDataForPackage(argv[3], reply);
    else if (method == "updateBinaries")
        proxy->updateBinaries(reply);
    else if (method == "uninstall")
        proxy->uninstall(reply);
    else if (method == "cleanDownloadCache")
        proxy->cleanDownloadCache(reply);
    else
        return 2;
    std::cout << answer << std::endl;
    connection->invalidate();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runCaller(argc, argv));
}
