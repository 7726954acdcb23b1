/*
 * Turns one command-line word into one request to the daemon's updater service and prints the
 * reply. run() picks the command; each command method wraps its protocol call in a lambda and
 * hands it to call(), which connects, sends, closes and passes the answer to showResult(). The
 * status in the reply becomes the return value of run(), while usage errors return 1 without any
 * connection being made.
 */
#include "qvagentupdater/QVAgentUpdater.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <ostream>

#include "Mac/Common/IPC/AgentXPCConnection.h"
#include "Mac/Common/IPC/UpdaterProtocol.h"
#include "Mac/Common/IPC/XPCProtocolTable.h"
#include "Mac/Common/Logging/BXLog.h"

namespace {

#define UPDATER_LOG(...) writeToLog(BXLogCategoryUpdater, BXLogLevelInfo, __FILE__, __LINE__, __func__, __VA_ARGS__)

constexpr const char* kUsage =
    "Usage:\n -checkin\n -updateBinaries\n -updateData [-pkg|--package] <all|PACKAGE_NAME>\n -checkinAndUpdateAll\n "
    "-cleanupDownloadCache\n";

}  // namespace

// The interface description is built on the first call and shared afterwards; the connection
// itself is new for each command.
std::shared_ptr<AgentXPCConnection> QVAgentUpdater::connect() const {
    static const std::shared_ptr<ns::NSXPCInterface> interface = UpdaterProtocolInterface();
    return AgentXPCConnection::initWithMachServiceName<UpdaterProtocol>(
        connections_, AgentXPCConnection::machName(".qvagentd") + std::string(kUpdaterServiceNameSuffix), interface);
}

// Prints the status and the description on lines of their own and returns the status as a number.
// A reply with status 1 prints "Status=1" and returns 1; a missing entry prints as "(null)", and a
// missing or non-numeric status returns 0.
int QVAgentUpdater::showResult(const ns::Value& answer, AgentXPCConnection& connection) {
    const ns::Dictionary reply = connection.checkErrorAndFormReply(answer);
    auto status = reply.find("status");
    auto description = reply.find("description");
    const std::string text =
        "Status=" + (status == reply.end() ? std::string("(null)") : status->second.description()) + "\n" +
        (description == reply.end() ? std::string("(null)") : controlReplyText(description->second)) + "\n";
    UPDATER_LOG("Result: %@", text);
    out_ << text;
    out_.flush();
    return status == reply.end() ? 0 : static_cast<int>(status->second.int64Value().value_or(0));
}

// The reply blocks write into the local answer by reference, so they must have run before this
// method reads it and returns. Without a proxy nothing is sent and answer stays empty;
// showResult() still runs and lets the connection form the reply.
int QVAgentUpdater::call(const char* logLine, const std::function<void(UpdaterProtocol&, ns::Value&)>& send) {
    UPDATER_LOG("%s", logLine);
    auto connection = connect();
    ns::Value answer;
    if (auto proxy = connection->vendedService<UpdaterProtocol>()) send(*proxy, answer);
    // Closing comes before the result is read, but the shared pointer keeps the connection object
    // alive for showResult(), which asks it about errors.
    connection->closeConnection();
    return showResult(answer, *connection);
}

int QVAgentUpdater::checkin() {
    return call("Starting checkin", [](UpdaterProtocol& p, ns::Value& answer) {
        p.checkin([&answer](ns::Value reply) { answer = std::move(reply); });
    });
}

int QVAgentUpdater::updateBinaries() {
    return call("Starting updateBinaries", [](UpdaterProtocol& p, ns::Value& answer) {
        p.updateBinaries([&answer](ns::Value reply) { answer = std::move(reply); });
    });
}

int QVAgentUpdater::updateDataForPackage(const std::string& package) {
    // Capturing package by reference is enough because call() invokes this lambda before it
    // returns.
    return call("Starting updateDataForPackage", [&](UpdaterProtocol& p, ns::Value& answer) {
        p.updateDataForPackage(package, [&answer](ns::Value reply) { answer = std::move(reply); });
    });
}

int QVAgentUpdater::checkinAndUpdateAll() {
    return call("Starting checkinAndUpdateAll", [](UpdaterProtocol& p, ns::Value& answer) {
        p.checkinAndUpdateAll([&answer](ns::Value reply) { answer = std::move(reply); });
    });
}

int QVAgentUpdater::uninstall() {
    return call("Uninstalling the agent", [](UpdaterProtocol& p, ns::Value& answer) {
        p.uninstall([&answer](ns::Value reply) { answer = std::move(reply); });
    });
}

int QVAgentUpdater::cleanDownloadCache() {
    return call("Cleaning the cache", [](UpdaterProtocol& p, ns::Value& answer) {
        p.cleanDownloadCache([&answer](ns::Value reply) { answer = std::move(reply); });
    });
}

void QVAgentUpdater::usage() {
    out_ << kUsage;
    out_.flush();
}

int QVAgentUpdater::run(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) {
        err_ << "Error: missing parameter(s).\n";
        // Flushed before usage() writes to the other stream, so the error comes first when both
        // end up on one terminal.
        err_.flush();
        usage();
        return 1;
    }
    std::string command = arguments[1];
    // Only the command word is lower-cased, so "-updateBinaries" matches "-updatebinaries"; the
    // literals compared below must therefore be all lower case. The unsigned char parameter keeps
    // negative char values out of tolower, where they are undefined.
    std::transform(command.begin(), command.end(), command.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (command == "-checkin") return checkin();
    if (command == "-updatebinaries") return updateBinaries();
    if (command == "-checkinandupdateall") return checkinAndUpdateAll();
    if (command == "-uninstall") return uninstall();
    if (command == "-cleanupdownloadcache") return cleanDownloadCache();
    if (command == "-updatedata") {
        // Both "-updateData X" and "-updateData -pkg X" give X, while "-updateData -pkg" alone
        // leaves this unset and ends in the error below. The flag is matched case-sensitively.
        std::optional<std::string> package;
        if (arguments.size() > 2) {
            if (arguments[2] == "-pkg" || arguments[2] == "--package") {
                if (arguments.size() > 3) package = arguments[3];
            } else {
                package = arguments[2];
            }
        }
        if (!package) {
            err_ << "Update data missing package identifier.\n";
            err_.flush();
            usage();
            return 1;
        }
        return updateDataForPackage(*package);
    }
    err_ << "Error: invalid parameter(s).\n";
    err_.flush();
    // Echoes the word as it was typed, not its lower-cased copy.
    out_ << "Bad command: " << arguments[1] << "\n\n";
    usage();
    return 1;
}
