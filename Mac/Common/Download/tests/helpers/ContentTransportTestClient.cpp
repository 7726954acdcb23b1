// Runs the managed content transport from a test bundle (the REST service beside it), one command per stdin
// line, fields separated by tabs; prints the outcome and every log and trace line ("LOG <category> <line>"),
// then "END".
//   http <url> <target> <header>...          → "HTTP OK <status>" and one "HEADER <name>: <value>" a field,
//                                              or "HTTP ERROR <code as 8 hex digits> <message>"
//   blob <url> <target> <tag or -> <header>... → "BLOB OK <status> <tag or ->" or "BLOB ERROR <code> <message>"
//   default <key> <string|int|bool|date|remove> <value>   sets the manufacturer suite's user default
//   settings                                 → "SETTINGS <trace cache access 0|1> <request time-out ticks>
//                                              <default|custom cache folder>"
// A header is "<name>: <value>".
#include <cstdio>

#include "Common/AgentKit/managedcontent/ManagedContentDownload.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Foundation/UserDefaults.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"

namespace {

using ak::ManagedContent::CManagedContentDownloadError;
using bxtest::say;

std::string hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", code);
    return text;
}

pk::web::HttpHeaders headersFrom(const std::vector<std::string>& args, size_t first) {
    pk::web::HttpHeaders headers;
    for (size_t i = first; i < args.size(); ++i) {
        const size_t colon = args[i].find(": ");
        if (colon != std::string::npos) headers.AddHeader(args[i].substr(0, colon), args[i].substr(colon + 2));
    }
    return headers;
}

std::string errorText(const CManagedContentDownloadError& error) { return hex(error.code) + " " + error.message; }

void setDefault(const std::vector<std::string>& args) {
    const auto defaults =
        ns::UserDefaults::initWithSuiteName(bxtest::programContext().configuration().manufacturerID().value());
    const std::string& key = args.at(0);
    const std::string& kind = args.at(1);
    const std::string value = args.size() > 2 ? args[2] : std::string();
    bool done = false;
    if (kind == "remove")
        done = defaults->removeObjectForKey(key);
    else if (kind == "string")
        done = defaults->setObject(ns::Value(value), key);
    else if (kind == "int")
        done = defaults->setObject(ns::Value(static_cast<int64_t>(std::stoll(value))), key);
    else if (kind == "bool")
        done = defaults->setObject(ns::Value(value == "1"), key);
    else if (kind == "date")
        done = defaults->setObject(ns::Value(ns::Date::now()), key);
    say(done ? "OK" : "FAILED");
}

void run(const std::string& command, const std::vector<std::string>& args) {
    const auto transport = ak::ManagedContent::CManagedContentDownloadImpl::CreateDefault();
    if (command == "http") {
        const auto result =
            transport->DownloadContentFileFromHTTPServer(pk::CUrl(args.at(0)), headersFrom(args, 2), args.at(1));
        if (result.error) return say("HTTP ERROR " + errorText(*result.error));
        say("HTTP OK " + std::to_string(result.result->GetResponseCode()));
        for (const auto& [name, value] : result.result->GetResponseHeaders()) say("HEADER " + name + ": " + value);
    } else if (command == "blob") {
        qvstd::optional<std::string> tag;
        if (args.at(2) != "-") tag = args.at(2);
        const auto result = transport->DownloadContentFileFromAzureBlobStorage(pk::CUrl(args.at(0)),
                                                                               headersFrom(args, 3), tag, args.at(1));
        if (result.error) return say("BLOB ERROR " + errorText(*result.error));
        say("BLOB OK " + std::to_string(result.result->statusCode) + " " + result.result->eTag.value_or("-"));
    } else if (command == "default") {
        setDefault(args);
    } else if (command == "settings") {
        say("SETTINGS " + std::string(transport->ShouldTraceCacheAccess() ? "1" : "0") + " " +
            std::to_string(transport->GetCacheRequestTimeout()) + " " +
            (transport->GetCustomCacheFolderPath() ? "custom" : "default"));
    } else {
        say("UNKNOWN " + command);
    }
}

std::string failure() {
    try {
        throw;
    } catch (const pk::CException& e) {
        return "pk " + e.GetErrorMessage();
    }
}

}  // namespace

static int runProgram() {
    bxtest::forwardLogLines(6, true);
    return bxtest::serveCommands(run, failure);
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
