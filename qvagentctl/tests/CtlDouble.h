// A double of the daemon's control service, served in-process on an anonymous listener that the tool
// reaches through its connection factory. Each call is recorded as "method(arguments)" and answered from
// the replies the test set (by default {"status": 0, "description": "<method> done"}).
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/IPC/AgentCtlProtocol.h"
#include "Mac/Common/IPC/AgentXPCConnection.h"

// Stands in for the daemon in the tool's tests: the listener delegate exports this object on a new
// connection, and protocol calls then land in the overrides. Most overrides flatten their
// arguments to text and hand them to answer(), which records the call and then replies, stays
// silent or ends the connection; the others record and reply directly. The object must be owned by
// a shared_ptr, and serve() must run before connections() or stop(). Tests fill the public answer
// fields before the tool calls; the mutex guards the call log, the counters and the current
// connection.
class CtlDouble : public AgentCtlProtocol,
                  public ns::NSXPCListenerDelegate,
                  public std::enable_shared_from_this<CtlDouble> {
public:
    // The answers, by method name.
    std::map<std::string, ns::Dictionary> replies;
    // Methods answered with a sequence of replies, one per call (the last one repeats).
    std::map<std::string, std::vector<ns::Dictionary>> replySequences;
    // Methods that never answer, and methods that end the connection instead of answering.
    std::set<std::string> silent;
    // Wins over `silent` when a method is in both. The sets here, like the reply maps, take effect
    // only in methods that go through answer().
    std::set<std::string> dropping;
    // Methods that end the connection from their n-th call on (1 is the first).
    std::map<std::string, int> droppingFromCall;
    // The (value, error) answers.
    std::optional<std::string> text;
    // Sent together with `text` by cancelJob and UpdateResetFailed. Nothing forces exactly one of
    // the two to be set, so a test chooses the combination; untouched, both are empty.
    ns::ErrorPtr textError;
    std::optional<ns::Data> document;
    ns::ErrorPtr documentError;
    ns::Value topicNames;
    ns::ErrorPtr topicsError;

    // Returns a copy taken under the lock, so a test can walk it while calls are still being
    // recorded on another thread.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Starts serving.
    void serve() {
        // The delegate has to be in place before resume(), or a first connection would find nobody
        // to accept it. shared_from_this() throws if no shared_ptr owns the double.
        listener_ = ns::NSXPCListener::anonymousListener();
        listener_->setDelegate(shared_from_this());
        listener_->resume();
        endpoint_ = listener_->endpoint();
    }
    // The tool's connections, made to this double once it serves.
    AgentXPCConnection::ConnectionFactory connections() const {
        // Captures a copy of the endpoint, not the double, so a factory taken before serve() would
        // keep a null endpoint for good. The service name the tool asks for is ignored.
        return [endpoint = endpoint_](const std::string&) {
            return ns::NSXPCConnection::connectionWithListenerEndpoint(endpoint);
        };
    }
    // The daemon goes away: later connections cannot be made.
    void stop() { listener_->invalidate(); }
    // The listener is null when the test never called serve().
    ~CtlDouble() override {
        if (listener_) listener_->invalidate();
    }

    // Interface, exported object and current_ are all set before resume(), because calls may
    // arrive from then on and answer() needs current_ to end the connection. A later connection
    // replaces the earlier one there, so a drop hits the one accepted last.
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(AgentCtlProtocolInterface());
        connection->setExportedObject<AgentCtlProtocol>(shared_from_this());
        {
            std::lock_guard lock(mutex_);
            current_ = connection;
        }
        connection->resume();
        return true;
    }

    // Booleans are recorded as YES or NO, so a verbose request appears in calls() as
    // "availableTasks(YES)".
    void availableTasks(bool verbose, DictionaryReply reply) override {
        answer("availableTasks", verbose ? "YES" : "NO", reply);
    }
    // Bypasses answer(), so `replies`, `silent` and `dropping` have no effect here; the outcome
    // comes from `text` and `textError` alone.
    void cancelJob(const ns::UUID& jobId, TextReply reply) override {
        record("cancelJob", jobId.UUIDString());
        reply(text, textError);
    }
    // The bytes are recorded as they are, as text: a certificate file holding DER gives
    // "addCertificate(DER)".
    void addCertificate(const ns::Data& certificate, DictionaryReply reply) override {
        answer("addCertificate", std::string(certificate.begin(), certificate.end()), reply);
    }
    void removeCertificate(const std::string& serialNumber, DictionaryReply reply) override {
        answer("removeCertificate", serialNumber, reply);
    }
    void configuration(DictionaryReply reply) override { answer("configuration", "", reply); }
    void getManifestKeys(DictionaryReply reply) override { answer("getManifestKeys", "", reply); }
    void getPolicyList(const std::string& baseURL, const std::string& passphrase, DictionaryReply reply) override {
        answer("getPolicyList", baseURL + ", " + passphrase, reply);
    }
    void getStatus(DictionaryReply reply) override { answer("getStatus", "", reply); }
    void getAgentState(const ns::Value& topics, DataReply reply) override {
        std::string names;
        // Builds a quoted list: the first name opens with a quote, later ones with a comma and a
        // quote, so a and b give ["a","b"]. An element that is not a string becomes "?", and a
        // value that is not an array gives [].
        if (const ns::Array* list = topics.array())
            for (const auto& name : *list)
                names += (names.empty() ? "\"" : ",\"") + (name.string() ? *name.string() : "?") + "\"";
        record("getAgentState", "[" + names + "]");
        reply(document, documentError);
    }
    void getAgentStateTopics(NamesReply reply) override {
        record("getAgentStateTopics", "");
        reply(topicNames, topicsError);
    }
    void registerAgentWithCookie(const std::string& cookie, const std::string& baseURL,
                                 DictionaryReply reply) override {
        answer("registerAgentWithCookie", cookie + ", " + baseURL, reply);
    }
    void registerAgentForPolicy(const std::string& policy, const std::string& baseURL, const std::string& passphrase,
                                DictionaryReply reply) override {
        answer("registerAgentForPolicy", policy + ", " + baseURL + ", " + passphrase, reply);
    }
    void taskHistory(const std::string& status, uint64_t count, bool collapse, bool detail,
                     const std::string& predicate, DictionaryReply reply) override {
        answer("taskHistory",
               status + ", " + std::to_string(count) + ", " + (collapse ? "YES" : "NO") + ", " +
                   (detail ? "YES" : "NO") + ", " + predicate,
               reply);
    }
    void installationHistory(const std::string& filter, const std::string& format, DictionaryReply reply) override {
        answer("installationHistory", filter + ", " + format, reply);
    }
    void dispatch(const std::string& engineId, const std::string& operationId, const std::string& taskData,
                  bool localOnly, DictionaryReply reply) override {
        answer("dispatch", engineId + ", " + operationId + ", " + taskData + ", " + (localOnly ? "YES" : "NO"), reply);
    }
    // Recorded under its own name to tell the two overloads apart; replies and drops for this one
    // must be keyed "dispatchIndex", not "dispatch".
    void dispatch(const std::string& taskIndex, bool localOnly, DictionaryReply reply) override {
        answer("dispatchIndex", taskIndex + ", " + (localOnly ? "YES" : "NO"), reply);
    }
    void getJobStatus(const ns::UUID& jobId, DictionaryReply reply) override {
        answer("getJobStatus", jobId.UUIDString(), reply);
    }
    void downloadByManifestKey(const std::string& manifestKey, const ns::Value& destination,
                               DictionaryReply reply) override {
        answer("downloadByManifestKey", manifestKey + ", " + destination.description(), reply);
    }
    void resetKeyholdPassword(DictionaryReply reply) override { answer("resetKeyholdPassword", "", reply); }
    void setLogLevel(const std::string& logLevel, const std::optional<std::string>& persistenceLevel,
                     DictionaryReply reply) override {
        // An absent persistence level is recorded as nil, which keeps it distinct from an empty
        // string.
        answer("setLogLevel", logLevel + ", " + persistenceLevel.value_or("nil"), reply);
    }
    void getLogLevel(DictionaryReply reply) override { answer("getLogLevel", "", reply); }
    void logShow(const std::string& logFile, const std::string& process, const std::string& category,
                 const std::string& logLast, const std::string& logStart, const std::string& logEnd,
                 const std::string& logLevel, const std::string& outputStyle, const std::string& componentFilter,
                 DictionaryReply reply) override {
        answer("logShow",
               logFile + ", " + process + ", " + category + ", " + logLast + ", " + logStart + ", " + logEnd + ", " +
                   logLevel + ", " + outputStyle + ", " + componentFilter,
               reply);
    }
    void checkin(DictionaryReply reply) override { answer("checkin", "", reply); }
    void checkinAndUpdateAll(DictionaryReply reply) override { answer("checkinAndUpdateAll", "", reply); }
    void updateDataForPackage(const std::string& package, DictionaryReply reply) override {
        answer("updateDataForPackage", package, reply);
    }
    void updateBinaries(DictionaryReply reply) override { answer("updateBinaries", "", reply); }
    void UpdateResetFailed(const std::string& manifestKey, TextReply reply) override {
        record("UpdateResetFailed", manifestKey);
        reply(text, textError);
    }
    void uninstall(DictionaryReply reply) override { answer("uninstall", "", reply); }
    void loadServiceEngine(const std::string& folderPath, DictionaryReply reply) override {
        answer("loadServiceEngine", folderPath, reply);
    }
    void unloadServiceEngine(const std::string& folderPath, DictionaryReply reply) override {
        answer("unloadServiceEngine", folderPath, reply);
    }
    void writeTelemetry(const ns::Value& event, DictionaryReply reply) override {
        // Only the event's name and its Command property are recorded, so tests need not match the
        // rest of the event. A missing name, property or whole properties entry shows as "?".
        const ns::Value* properties = event.find("properties");
        answer("writeTelemetry",
               event.stringForKey("name").value_or("?") + ", " +
                   (properties ? properties->stringForKey("Command").value_or("?") : std::string("?")),
               reply);
    }
    void reportTelemetry(const ns::Data& target, DictionaryReply reply) override {
        answer("reportTelemetry", std::string(target.begin(), target.end()), reply);
    }
    void fetchTelemetry(DictionaryReply reply) override { answer("fetchTelemetry", "", reply); }
    // This method and the three after it always fail with the same error and record no arguments,
    // whatever the test configured.
    void listenerRequest(const std::string&, const ns::UUID&, DataReply reply) override {
        record("listenerRequest", "");
        reply(std::nullopt, ns::Error::make("CtlDouble", 1, "not here"));
    }
    void testTool(const ns::Value&, TextReply reply) override {
        record("testTool", "");
        reply(std::nullopt, ns::Error::make("CtlDouble", 1, "not here"));
    }
    void injectQAOverride(const std::string&, const std::string&, TextReply reply) override {
        record("injectQAOverride", "");
        reply(std::nullopt, ns::Error::make("CtlDouble", 1, "not here"));
    }
    void removeQAOverride(TextReply reply) override {
        record("removeQAOverride", "");
        reply(std::nullopt, ns::Error::make("CtlDouble", 1, "not here"));
    }
    void getPeerDownloadServiceSettings(PeerSettingsReply reply) override {
        record("getPeerDownloadServiceSettings", "");
        reply(std::nullopt, false, nullptr);
    }

private:
    // Takes the mutex itself, and std::mutex is not recursive, so it must not be called with the
    // lock held; answer() therefore records before it locks.
    void record(const std::string& method, const std::string& arguments) {
        std::lock_guard lock(mutex_);
        calls_.push_back(method + "(" + arguments + ")");
    }
    void answer(const std::string& method, const std::string& arguments, DictionaryReply& reply) {
        record(method, arguments);
        // Copied out under the lock so that the connection can be invalidated, and the reply sent,
        // after the lock is released; either may lead to code that calls back into the double.
        std::shared_ptr<ns::NSXPCConnection> connection;
        bool drop = dropping.count(method) > 0;
        ns::Dictionary chosen{{"status", ns::Value(0)}, {"description", ns::Value(method + " done")}};
        {
            std::lock_guard lock(mutex_);
            connection = current_.lock();
            // The counter starts at zero and is raised first, so the first call is number 1. With
            // droppingFromCall at 2 for getStatus, call 1 is answered and calls 2, 3 and later end
            // the connection.
            const int number = ++callCounts_[method];
            if (auto it = droppingFromCall.find(method); it != droppingFromCall.end() && number >= it->second)
                drop = true;
            if (auto it = replies.find(method); it != replies.end()) chosen = it->second;
            // A non-empty sequence overrides the fixed reply, while an empty one is ignored. With
            // replies A and B, call 1 takes A and removes it, call 2 takes B, and B stays because
            // it is the last, so call 3 gets B again.
            if (auto it = replySequences.find(method); it != replySequences.end() && !it->second.empty()) {
                chosen = it->second.front();
                if (it->second.size() > 1) it->second.erase(it->second.begin());
            }
        }
        // A dropped call has already been recorded and counted, and has used up its sequence
        // entry. The reply block is not called; the tool learns of the failure through the
        // connection.
        if (drop) {
            if (connection) connection->invalidate();
            return;
        }
        // The call is in the log, but the reply block is never invoked, which leaves the caller to
        // its own timeout.
        if (silent.count(method)) return;
        reply(chosen);
    }

    // Mutable because calls() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, int> callCounts_;
    // Weak, so the double does not keep a finished connection alive; answer() skips the
    // invalidation when it is already gone.
    std::weak_ptr<ns::NSXPCConnection> current_;
    std::shared_ptr<ns::NSXPCListener> listener_;
    std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint_;
};
