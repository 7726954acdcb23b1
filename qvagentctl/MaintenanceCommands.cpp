// Telemetry, agent settings, log export, service engines, password reset and uninstall.
#include <cctype>
#include <set>

#include "Frameworks/System/Tools.h"
#include "Mac/Common/IPC/AgentXPCConnection.h"
#include "Mac/Common/Utility/CommandLine.h"
#include "qvagentctl/AgentCtlCall.h"

namespace {

std::string tagOr(const ExtractedTags& tags, const std::string& name, const std::string& fallback) {
    auto it = tags.find(name);
    return it == tags.end() ? fallback : it->second;
}

// Whether the export can read a --log-last span: it keeps the digits and s, m, h, d of the lower-cased text,
// and the log tool then takes a number with at most one unit. What it cannot read fails in the log tool,
// whose message names its own option and the filtered value.
bool readableLogSpan(const std::string& text) {
    std::string kept;
    for (char c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if ((c >= '0' && c <= '9') || c == 's' || c == 'm' || c == 'h' || c == 'd') kept.push_back(c);
    }
    std::size_t digits = 0;
    while (digits < kept.size() && kept[digits] >= '0' && kept[digits] <= '9') ++digits;
    return digits > 0 && kept.size() - digits <= 1;
}

}  // namespace

int AgentCtl::reportTelemetry(const ExtractedTags& tags) {
    const std::string direct = "Direct";
    const ns::Data target(direct.begin(), direct.end());
    const ns::Dictionary reply = callDaemon(
        [&](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.reportTelemetry(target, keepReply(captured)); });
    const int status = helperOptionalDisplayResultAndReport(reply, false, !tags.empty());
    // Why the events were not sent, one line each, when the reply is shown (not for uninstall's own report).
    if (const auto errors = reply.find("errors"); !tags.empty() && errors != reply.end() && errors->second.array()) {
        for (const ns::Value& error : *errors->second.array())
            if (const std::string* text = error.string()) io_.err << *text << "\n";
        io_.err.flush();
    }
    return status;
}

int AgentCtl::showTelemetry(const ExtractedTags&) {
    const ns::Dictionary reply =
        callDaemon([](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.fetchTelemetry(keepReply(captured)); });
    return helperOptionalDisplayResultAndReport(reply, false, true);
}

int AgentCtl::setAgentSettings(const ExtractedTags& tags) {
    const std::string level = tagOr(tags, "Log Level", "");
    std::optional<std::string> persistence;
    if (auto it = tags.find("Log Persistence"); it != tags.end()) persistence = it->second;
    return callAndReport([&](AgentCtlProtocol& proxy, ns::Value& captured) {
        proxy.setLogLevel(level, persistence, keepReply(captured));
    });
}

int AgentCtl::showAgentSettings(const ExtractedTags&) {
    return callAndReport([](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.getLogLevel(keepReply(captured)); });
}

int AgentCtl::generateLog(const ExtractedTags& tags) {
    const std::string file = tagOr(tags, "Log File", "-");
    const std::string process = tagOr(tags, "Process", "-");
    const std::string category = tagOr(tags, "Category", "-");
    const std::string last = tagOr(tags, "Log Last", "-");
    const std::string start = tagOr(tags, "Log Start", "-");
    const std::string end = tagOr(tags, "Log End", "-");
    const std::string level = tagOr(tags, "Log Level", "-");
    const bool open = agentCtlBoolValue(tagOr(tags, "Open Log", "false"));
    const std::string style = tagOr(tags, "Log Output Style", "default");
    const std::string components = tagOr(tags, "Log Component Filter", "all");

    if (last != "-" && !last.empty() && !readableLogSpan(last)) {
        io_.err << "Invalid --log-last value '" << last
                << "': give a number with an optional unit s, m, h or d (for example 2h).\n";
        io_.err.flush();
        return 1;
    }
    // The daemon takes an unknown style or component filter as the default and says so only in its log.
    static const std::set<std::string> styles{"-", "", "default", "compact", "json", "ndjson", "syslog"};
    static const std::set<std::string> filters{"-", "", "all", "agent", "engines"};
    if (!styles.count(style)) io_.err << "Invalid log output style '" << style << "', will use 'default' instead.\n";
    if (!filters.count(components))
        io_.err << "Invalid log component filter '" << components << "', will use 'all' instead.\n";
    io_.err.flush();

    auto connection = newConnection();
    ns::Value captured;
    if (auto proxy = connection->vendedService<AgentCtlProtocol>())
        proxy->logShow(file, process, category, last, start, end, level, style, components, keepReply(captured));
    connection->closeConnection();
    if (open) {
        if (auto logFile = captured.stringForKey("LogFile")) {
            if (openFile)
                openFile(*logFile);
            else
                defaultOpenFile(*logFile);
        }
    }
    return helperOptionalDisplayResultAndReport(connection->checkErrorAndFormReply(captured), true, true);
}

void AgentCtl::defaultOpenFile(const std::string& path) {
    // Its outcome is not the command's: the log file was written either way.
    CommandLine runner;
    (void)runner.run(ns::URL::fileURLWithPath(sys::toolPath("open").string()), std::vector<std::string>{path});
}

int AgentCtl::serviceEngineLoad(const ExtractedTags& tags) {
    const std::string path = tagOr(tags, "Engine Path", "");
    const int status = callAndReport(
        [&](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.loadServiceEngine(path, keepReply(captured)); });
    if (status == 0) serviceEngineOutcomeHint();
    return status;
}

int AgentCtl::serviceEngineUnload(const ExtractedTags& tags) {
    const std::string path = tagOr(tags, "Engine Path", "");
    const int status = callAndReport(
        [&](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.unloadServiceEngine(path, keepReply(captured)); });
    if (status == 0) serviceEngineOutcomeHint();
    return status;
}

void AgentCtl::serviceEngineOutcomeHint() {
    // The daemon answers before the engines are started or stopped, whatever comes of it.
    if (!io_.terminalOutput) return;
    io_.err << "The outcome is in the agent's log: \"" << programFileName()
            << " export-log --log-last 5m\" writes it to a file.\n";
    io_.err.flush();
}

int AgentCtl::resetKeyholdPassword(const ExtractedTags&) {
    return callAndReport(
        [](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.resetKeyholdPassword(keepReply(captured)); });
}

int AgentCtl::uninstall(const ExtractedTags&) {
    helperWriteTelemetry();
    (void)reportTelemetry({});
    const ns::Dictionary reply = callDaemon(
        [](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.uninstall(keepReply(captured)); },
        ns::Value(ns::Dictionary{
            {"status", ns::Value(-1)},
            {"description", ns::Value("Uninstall request complete. Please check logs to confirm removal.")}}));
    return helperOptionalDisplayResultAndReport(reply, false, true);
}
