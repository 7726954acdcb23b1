// The updater tool: turns its first argument into one call of the daemon's updater protocol, prints the
// answer and exits with its status.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Value.h"

class AgentXPCConnection;
class UpdaterProtocol;

class QVAgentUpdater {
public:
    QVAgentUpdater(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    // The whole run for an argument vector (program path first); the exit status.
    int run(const std::vector<std::string>& arguments);

    int checkin();
    int updateBinaries();
    int updateDataForPackage(const std::string& package);
    int checkinAndUpdateAll();
    int uninstall();
    int cleanDownloadCache();

    static std::shared_ptr<AgentXPCConnection> connect();
    // Prints "Status=<status>\n<description>\n" for what the call left; the status.
    int showResult(const ns::Value& answer, AgentXPCConnection& connection);

private:
    int call(const char* logLine, const std::function<void(UpdaterProtocol&, ns::Value&)>& send);
    void usage();

    std::ostream& out_;
    std::ostream& err_;
};
