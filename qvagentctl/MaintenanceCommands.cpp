// Telemetry, agent settings, log export, service engines, password reset and uninstall.
#include "Frameworks/System/Tools.h"
#include "Mac/Common/IPC/AgentXPCConnection.h"
#include "Mac/Common/Utility/CommandLine.h"
#include "qvagentctl/AgentCtlCall.h"

namespace {

std::string tagOr(const ExtractedTags& tags, const std::string& name, const std::string& fallback) {
    auto it = tags.find(name);
    return it == tags.end() ? fallback : it->second;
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
    return callAndReport(
        [&](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.loadServiceEngine(path, keepReply(captured)); });
}

int AgentCtl::serviceEngineUnload(const ExtractedTags& tags) {
    const std::string path = tagOr(tags, "Engine Path", "");
    return callAndReport(
        [&](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.unloadServiceEngine(path, keepReply(captured)); });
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
