// Check-in, updates, status, configuration, agent state, histories, tasks and downloads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "Frameworks/Foundation/Text.h"
#include "Mac/Common/IPC/AgentXPCConnection.h"
#include "qvagentctl/AgentCtlCall.h"

namespace {

// Turns parsed command-line options into requests to the daemon and its answers into printed text
// and an exit status. Options arrive as tags looked up by name, are checked where a check exists,
// and go out through an AgentCtlProtocol proxy. Dictionary answers travel through callDaemon or
// callAndReport to a shared display helper, while bytes, text and topic lists are caught by
// callbacks on a connection the method opens itself. Those methods must copy the answer into their
// locals before they judge it, and must keep the connection object until its error has been read.
std::string tagText(const ExtractedTags& tags, const std::string& name, const std::string& fallback = {}) {
    auto it = tags.find(name);
    return it == tags.end() ? fallback : it->second;
}

// The result has at least one part, since the tail after the last comma is added even when empty.
// "a,,b" gives "a", "" and "b", and an empty text gives one empty part. Nothing is trimmed.
std::vector<std::string> splitAtCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        parts.push_back(text.substr(start, comma - start));
    parts.push_back(text.substr(start));
    return parts;
}

// A check-in whose answer made the agent uninstall itself replies with nothing (the daemon is ending):
// saying nothing would look like a check-in that changed nothing.
ns::Dictionary explainedCheckIn(ns::Dictionary reply) {
    // Only a reply with no entries at all is replaced. A reply that has a description but no
    // status passes through untouched.
    if (reply.empty())
        reply = {
            {"status", ns::Value(int64_t(0))},
            {"description", ns::Value("The console asked the agent to uninstall: the agent has been uninstalled.")}};
    return reply;
}

}  // namespace

int AgentCtl::checkin(const ExtractedTags&) {
    // The reply has to pass through explainedCheckIn before it is displayed, so this command
    // cannot use callAndReport as the plainer ones do.
    return helperOptionalDisplayResultAndReport(
        explainedCheckIn(
            callDaemon([](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.checkin(keepReply(captured)); })),
        true, true);
}

int AgentCtl::checkinAndUpdateAll(const ExtractedTags&) {
    return helperOptionalDisplayResultAndReport(
        explainedCheckIn(callDaemon(
            [](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.checkinAndUpdateAll(keepReply(captured)); })),
        true, true);
}

int AgentCtl::updateBinaries(const ExtractedTags&) {
    io_.out << "Update binaries started...\n";
    // Flushed before the call so that the notice is visible while the daemon works, not held in
    // the buffer until the answer comes.
    io_.out.flush();
    return callAndReport(
        [](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.updateBinaries(keepReply(captured)); });
}

int AgentCtl::updateDataForPackage(const ExtractedTags& tags) {
    io_.out << "Update data content started...\n";
    io_.out.flush();
    // A missing PACKAGE tag would go to the daemon as an empty string; nothing here refuses it.
    const std::string package = tagText(tags, "PACKAGE");
    return callAndReport([&](AgentCtlProtocol& proxy, ns::Value& captured) {
        proxy.updateDataForPackage(package, keepReply(captured));
    });
}

int AgentCtl::listPackages(const ExtractedTags&) {
    return callAndReport(
        [](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.getManifestKeys(keepReply(captured)); });
}

int AgentCtl::getStatus(const ExtractedTags&) {
    return callAndReport([](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.getStatus(keepReply(captured)); });
}

int AgentCtl::configurationCommand(const ExtractedTags&) {
    return callAndReport(
        [](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.configuration(keepReply(captured)); });
}

int AgentCtl::installationHistoryByResultType(const ExtractedTags& tags) {
    const std::string result = tagText(tags, "Result");
    // The comparison is exact, so "Failed" is refused, and so is an absent option, which tagText
    // turns into an empty string. The refusal bypasses the display helper and therefore writes its
    // telemetry itself.
    if (result != "all" && result != "succeeded" && result != "failed") {
        io_.err << "Invalid parameter: --result\n";
        io_.err.flush();
        helperWriteTelemetry();
        return 1;
    }
    return callAndReport([&](AgentCtlProtocol& proxy, ns::Value& captured) {
        proxy.installationHistory(result, "plist", keepReply(captured));
    });
}

int AgentCtl::availableTasks(const ExtractedTags& tags) {
    // The presence of the tag is what counts; its value is not read.
    const bool verbose = tags.count("Verbose Task Output") > 0;
    return callAndReport(
        [&](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.availableTasks(verbose, keepReply(captured)); });
}

// An absent option means false without a word. A doubtful value such as "maybe" is read as NO with
// a notice on standard error, and the command still goes ahead with that reading.
bool AgentCtl::localOnlyValue(const ExtractedTags& tags) {
    const auto given = tags.find("Local Only");
    if (given == tags.end()) return false;
    const bool value = agentCtlBoolValue(given->second);
    // Any text has a reading; one that is not plainly yes or no is told how it was read.
    if (!agentCtlPlainBool(given->second)) {
        io_.err << "--local-only '" << given->second << "' is read as " << (value ? "YES" : "NO")
                << " (give yes or no).\n";
        io_.err.flush();
    }
    return value;
}

int AgentCtl::dispatchAndReport(const std::function<void(AgentCtlProtocol&, ns::Value& captured)>& send) {
    // The reply is kept in a local because it is used twice: for the display, and then to find the
    // job id for the hint.
    const ns::Dictionary reply = callDaemon(send);
    const int status = helperOptionalDisplayResultAndReport(reply, true, true);
    // The job runs after the answer; a job the policy refuses ends in its history, not here.
    const auto text = reply.find("description");
    const std::string prefix = "Dispatched job:";
    // The hint needs a person at a terminal, a zero status and a description that begins with the
    // exact prefix. The id is whatever follows its 15 characters, so "Dispatched job:0F1E" gives
    // "0F1E". If the daemon's wording changes, the hint disappears but the answer is still
    // printed.
    if (io_.terminalOutput && status == 0 && text != reply.end() && text->second.string() &&
        text->second.string()->starts_with(prefix)) {
        io_.err << "\"" << programFileName() << " task-status --jobid " << text->second.string()->substr(prefix.size())
                << "\" shows how the job ends.\n";
        io_.err.flush();
    }
    return status;
}

int AgentCtl::dispatchTaskByIndex(const ExtractedTags& tags) {
    const std::string index = tagText(tags, "Index");
    // Read before the dispatch, so a notice about a doubtful value appears ahead of the daemon's
    // answer.
    const bool localOnly = localOnlyValue(tags);
    return dispatchAndReport(
        [&](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.dispatch(index, localOnly, keepReply(captured)); });
}

int AgentCtl::dispatchTaskByEngineOperation(const ExtractedTags& tags) {
    const std::string engine = tagText(tags, "Engine");
    const std::string operation = tagText(tags, "Operation");
    // Parameter data is optional and goes out as an empty string when it was not given.
    const std::string taskData = tagText(tags, "Param Data");
    const bool localOnly = localOnlyValue(tags);
    return dispatchAndReport([&](AgentCtlProtocol& proxy, ns::Value& captured) {
        proxy.dispatch(engine, operation, taskData, localOnly, keepReply(captured));
    });
}

ns::Dictionary AgentCtl::getTaskStatus(const std::string& jobId) {
    const auto uuid = ns::UUID::fromString(jobId);
    // A malformed id is answered here in the shape of a daemon reply, so jobStatus displays both
    // in the same way and no connection is opened for it.
    if (!uuid) return {{"status", ns::Value(1)}, {"description", ns::Value("Job Id is invalid.")}};
    return callDaemon(
        [&](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.getJobStatus(*uuid, keepReply(captured)); });
}

int AgentCtl::jobStatus(const ExtractedTags& tags) {
    return helperOptionalDisplayResultAndReport(getTaskStatus(tagText(tags, "Job Id")), true, true);
}

int AgentCtl::downloadByManifestKey(const ExtractedTags& tags) {
    const std::string key = tagText(tags, "Manifest Key");
    // Without a location the daemon receives an empty string value, which leaves the choice of
    // folder to it.
    const ns::Value destination(tagText(tags, "Download Location"));
    return callAndReport([&](AgentCtlProtocol& proxy, ns::Value& captured) {
        proxy.downloadByManifestKey(key, destination, keepReply(captured));
    });
}

// Works in two modes. With "Max Histories" the status sent is the word "maxhistories" and the
// other filters are neither read nor checked: "--maxhistories 50 -s bogus" sends (maxhistories,
// 50, NO, NO, ). Otherwise each filter is checked or given its default before the call.
int AgentCtl::taskHistory(const ExtractedTags& tags) {
    std::string status;
    uint64_t count = 0;
    bool collapse = false;
    bool detail = false;
    std::string predicate;
    if (auto maxHistories = tags.find("Max Histories"); maxHistories != tags.end()) {
        const int32_t maximum = ns::intValue(maxHistories->second);
        // Text without a leading number reads as 0, so this test refuses it together with zero and
        // negative values. The return skips the display helper and sends no telemetry.
        if (maximum <= 0) {
            io_.err << "Invalid parameter: --maxhistories\r\n";
            io_.err.flush();
            return 1;
        }
        status = "maxhistories";
        count = static_cast<uint64_t>(maximum);
    } else {
        // Refusals in this branch take the form of a daemon reply with status 1, so they print on
        // standard output and send telemetry like a real answer.
        auto invalid = [&](const char* option) {
            return helperOptionalDisplayResultAndReport(
                {{"status", ns::Value(1)}, {"description", ns::Value(std::string("Invalid parameter: ") + option)}},
                true, true);
        };
        // The word "default" is sent only when the option is absent. It is not in the known list,
        // so a user who types it is refused.
        status = "default";
        if (auto given = tags.find("Status"); given != tags.end()) {
            status = given->second;
            // The cast to unsigned char matters: std::tolower is undefined for negative values,
            // which a plain char can hold for non-ASCII bytes.
            for (char& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            static const std::vector<std::string> known{"all",       "running",     "succeeded", "failed",
                                                        "cancelled", "notrunnable", "unknown"};
            if (std::find(known.begin(), known.end(), status) == known.end()) return invalid("--status");
        }
        // The largest int32_t value serves as the count when no limit is given. A larger number
        // typed by the user, such as 99999999999, is clamped to the same value by intValue.
        count = 2147483647;
        if (auto events = tags.find("EventCount"); events != tags.end()) {
            const int32_t n = ns::intValue(events->second);
            if (n <= 0) {
                // The refusal's own text names the daemon's parameter; this line names the option given.
                io_.err << "Invalid --events value '" << events->second << "': give a whole number above 0.\n";
                io_.err.flush();
                return invalid("--count");
            }
            count = static_cast<uint64_t>(n);
        }
        collapse = agentCtlBoolValue(tagText(tags, "Collapse", "NO"));
        detail = agentCtlBoolValue(tagText(tags, "Detail", "NO"));
        predicate = tagText(tags, "Predicate");
    }
    const ns::Dictionary reply = callDaemon([&](AgentCtlProtocol& proxy, ns::Value& captured) {
        proxy.taskHistory(status, count, collapse, detail, predicate, keepReply(captured));
    });
    // A refused search is an error, not a history.
    const auto refused = reply.find("status");
    // A reply without a status, or with one that is not an integer, counts as a history and goes
    // on to the normal display. Only a non-zero integer makes it a refusal, whose text goes to
    // standard error.
    if (refused != reply.end() && refused->second.int64Value().value_or(0) != 0) {
        const auto text = reply.find("description");
        io_.err << (text != reply.end() ? controlReplyText(text->second) : std::string()) << "\n";
        io_.err.flush();
        helperWriteTelemetry();
        return static_cast<int>(refused->second.int64Value().value_or(1));
    }
    return helperOptionalDisplayResultAndReport(reply, true, true);
}

// The agent's own error takes precedence over the connection's, because it says more about the
// request. The full stop is added here, so "No such topic: x" prints as "No such topic: x.".
int AgentCtl::agentStateFailure(const ns::ErrorPtr& agentError, const ns::ErrorPtr& connectionError) {
    std::string message = "An unknown error occurred";
    if (agentError)
        message = agentError->localizedDescription();
    else if (connectionError)
        message = "Internal agent error: " + connectionError->description();
    io_.err << message << ".\n";
    io_.err.flush();
    return 1;
}

int AgentCtl::writeAgentStateFile(const std::string& path, const ns::Data& bytes) {
    // The error number is passed in because callers close the descriptor first, and close may
    // change errno. Status 2 sets a file failure apart from the 1 of agentStateFailure.
    auto fail = [&](int error) {
        io_.err << "Error writing to output file: " << ns::Error::posix(error)->localizedDescription() << ".\n";
        io_.err.flush();
        return 2;
    };
    // Created private when new; an existing file keeps its mode and loses its old tail.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return fail(errno);
    struct stat info {};
    // The type is checked on the open descriptor and not on the path, so the file examined is the
    // one written to.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = errno ? errno : EINVAL;
        ::close(fd);
        return fail(S_ISDIR(info.st_mode) ? EISDIR : error);
    }
    std::size_t written = 0;
    // One write may take only part of the data: if 4 of 10 bytes are taken, the next call starts
    // at offset 4 with 6 left. An interrupted call is repeated, and a result of zero becomes EIO
    // so the loop cannot spin.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            return fail(error);
        }
        written += static_cast<std::size_t>(n);
    }
    // The file was opened without O_TRUNC, so it is cut to the new length here. A 200-byte file
    // that receives a 7-byte document ends up 7 bytes long.
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    // Some file systems report a failed write only at close, so its result decides success too.
    if (::close(fd) != 0) return fail(errno);
    return 0;
}

int AgentCtl::showAgentState(const ExtractedTags& tags) {
    ns::Array topics;
    // An option given with an empty value differs from an absent one: it asks for a single topic
    // with an empty name, not for "all".
    if (auto given = tags.find("Topics"); given != tags.end()) {
        for (auto& name : splitAtCommas(given->second)) topics.emplace_back(std::move(name));
    } else {
        topics.emplace_back("all");
    }
    std::optional<ns::Data> document;
    ns::ErrorPtr agentError;
    auto connection = newConnection();
    if (auto proxy = connection->vendedService<AgentCtlProtocol>())
        proxy->getAgentState(ns::Value(std::move(topics)), [&](std::optional<ns::Data> bytes, ns::ErrorPtr error) {
            document = std::move(bytes);
            agentError = std::move(error);
        });
    // The callback writes into the locals by reference, and they are judged after this point, so
    // the answer has to be in by the time the connection is closed.
    connection->closeConnection();
    helperWriteTelemetry();
    // Success depends on the document alone. An error that came along with a document would not be
    // shown.
    if (!document) return agentStateFailure(agentError, connection->error());
    if (auto output = tags.find("Output File"); output != tags.end())
        return writeAgentStateFile(output->second, *document);
    // The bytes go out unformatted and without a final line feed, so redirected output equals the
    // daemon's document.
    io_.out.write(reinterpret_cast<const char*>(document->data()), static_cast<std::streamsize>(document->size()));
    io_.out.flush();
    return 0;
}

int AgentCtl::showAgentStateTopics(const ExtractedTags&) {
    ns::Value names;
    ns::ErrorPtr agentError;
    auto connection = newConnection();
    if (auto proxy = connection->vendedService<AgentCtlProtocol>())
        proxy->getAgentStateTopics([&](ns::Value list, ns::ErrorPtr error) {
            names = std::move(list);
            agentError = std::move(error);
        });
    connection->closeConnection();
    helperWriteTelemetry();
    // A null pointer here means the daemon sent something other than an array. An empty array is
    // still a success and prints just the heading.
    const ns::Array* list = names.array();
    if (!list) return agentStateFailure(agentError, connection->error());
    io_.out << "Available topics:\n";
    for (const auto& name : *list) io_.out << " - " << controlReplyText(name) << "\n";
    io_.out << "\n";
    io_.out.flush();
    return 0;
}

int AgentCtl::cancelTaskByIdCommand(const ExtractedTags& tags) {
    std::optional<std::string> text;
    ns::ErrorPtr agentError;
    ns::ErrorPtr connectionError;
    if (auto uuid = ns::UUID::fromString(tagText(tags, "Cancel UUID"))) {
        auto connection = newConnection();
        if (auto proxy = connection->vendedService<AgentCtlProtocol>())
            proxy->cancelJob(*uuid, [&](std::optional<std::string> reply, ns::ErrorPtr error) {
                text = std::move(reply);
                agentError = std::move(error);
            });
        // Saved into a local declared outside this block, because the display call takes the same
        // three results whether or not a connection was made.
        connectionError = connection->error();
        // Printed first; the connection closes when it goes.
        const int status = helperDisplayResultV2(text, agentError, connectionError);
        connection->closeConnection();
        return status;
    }
    // An id that does not parse never reaches the daemon. The error is built here and shown by the
    // same helper, which makes its code, 125, the exit status.
    agentError = ns::Error::make("com.brellix.agentctl", 125, "Invalid Job Id");
    return helperDisplayResultV2(text, agentError, connectionError);
}

int AgentCtl::updateResetFailed(const ExtractedTags& tags) {
    const std::string package = tagText(tags, "PACKAGE");
    // Printed and flushed before the request, so the package name appears even if the connection
    // then fails.
    io_.out << "Resetting failure count for " << package << "\n";
    io_.out.flush();
    std::optional<std::string> text;
    ns::ErrorPtr agentError;
    auto connection = newConnection();
    if (auto proxy = connection->vendedService<AgentCtlProtocol>())
        proxy->UpdateResetFailed(package, [&](std::optional<std::string> reply, ns::ErrorPtr error) {
            text = std::move(reply);
            agentError = std::move(error);
        });
    connection->closeConnection();
    return helperDisplayResultV2(text, agentError, connection->error());
}
