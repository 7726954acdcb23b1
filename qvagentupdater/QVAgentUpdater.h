// The updater tool: turns its first argument into one call of the daemon's updater protocol, prints the
// answer and exits with its status.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/IPC/AgentXPCConnection.h"

class UpdaterProtocol;

class QVAgentUpdater {
public:
    // `connections` reaches the daemon's updater service: AgentXPCConnection::privilegedConnection in the
    // program, a test's double in tests.
    QVAgentUpdater(std::ostream& out, std::ostream& err, AgentXPCConnection::ConnectionFactory connections)
        : out_(out), err_(err), connections_(std::move(connections)) {}

    // The whole run for an argument vector (program path first); the exit status.
    int run(const std::vector<std::string>& arguments);

    int checkin();
    int updateBinaries();
    int updateDataForPackage(const std::string& package);
    int checkinAndUpdateAll();
    int uninstall();
    int cleanDownloadCache();

    std::shared_ptr<AgentXPCConnection> connect() const;
    // Prints "Status=<status>\n<description>\n" for what the call left; the status.
    int showResult(const ns::Value& answer, AgentXPCConnection& connection);

private:
    int call(const char* logLine, const std::function<void(UpdaterProtocol&, ns::Value&)>& send);
    void usage();

    std::ostream& out_;
    std::ostream& err_;
    AgentXPCConnection::ConnectionFactory connections_;
};
