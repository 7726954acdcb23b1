/*
 * Runs one dispatched task from start to recorded end. main() either hands a runnable task to
 * dispatchTask() or reports one that could not be classified. The base version starts a program
 * through runEngine(), which the reboot task replaces with a call to reboot control; service
 * engines replace dispatchTask() itself and wait on an XPC connection. State lives in the shared
 * RunnableParameters, which cancel() may change from another thread while the task runs. Status
 * changes go out as events through the job manager, and records go to the operation history.
 */
#include "qvagentd/dispatcher/DispatchOperation.h"

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Frameworks/Foundation/Text.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "Mac/Common/Utility/CommandLine.h"
#include "qvagentd/JobManager.h"
#include "qvagentd/dispatcher/DaemonServices.h"
#include "qvagentd/dispatcher/OperationHistory.h"

#define DISPATCH_LOG(level, ...) writeToLog(BXLogCategoryDispatch, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// A missing id becomes empty text, so event dictionaries keep all their keys.
std::string uuidText(const std::optional<ns::UUID>& id) { return id ? id->UUIDString() : std::string(); }

// Code points of valid UTF-8 with their byte offsets; nullopt for bytes that are not UTF-8.
struct CodePoint {
    std::size_t offset;
    // 2 for code points above U+FFFF, which UTF-16 writes as a surrogate pair, otherwise 1.
    std::size_t utf16Units;
};

// Strict decoding: one bad sequence rejects the whole text. Empty text gives an empty list, not
// nullopt.
std::optional<std::vector<CodePoint>> decodeUTF8(std::string_view text) {
    std::vector<CodePoint> points;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length: 0xE2 shifted right by 4 is 0xE, so 3
        // bytes. A continuation byte in lead position gives 0 and is rejected below.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return std::nullopt;
        // Keeps the payload bits of the lead byte, then adds six per continuation byte. For E2 82
        // AC: 0x2, then 0x82, then 0x20AC.
        uint32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < length; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Smallest code point allowed per length, which rejects overlong forms: C0 80 decodes to
        // 0, below the 0x80 needed for two bytes. Surrogates and values above 0x10FFFF are refused
        // too.
        const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        points.push_back({i, cp > 0xFFFF ? 2u : 1u});
        i += length;
    }
    return points;
}

// Missing data and invalid UTF-8 both give nullopt; present but empty data gives empty text.
std::optional<std::string> utf8Text(const std::optional<ns::Data>& data) {
    if (!data) return std::nullopt;
    std::string text(data->begin(), data->end());
    if (!ns::isValidUTF8(text)) return std::nullopt;
    return text;
}

}  // namespace

// ---- DispatchOperation ----

DispatchOperation::DispatchOperation(RunnableParametersPtr parameters) : parameters_(std::move(parameters)) {
    // Null is replaced here because the other methods use parameters_ without testing it.
    if (!parameters_) parameters_ = RunnableParameters::create();
    setName(uuidText(parameters_->taskId()));
}

// Shortens long output to its beginning and end with four dots between. Lengths count in UTF-16
// units, so a four-byte emoji counts 2. Text that is not valid UTF-8 comes back unchanged, since
// it has no code points to cut between.
std::string DispatchOperation::truncatedOutput(const std::string& output) {
    auto points = decodeUTF8(output);
    if (!points) return output;
    std::size_t units = 0;
    for (const CodePoint& p : *points) units += p.utf16Units;
    if (units <= kMaxResultOutput) return output;
    // Whole code points only: a pair that would straddle a cut is left out.
    std::size_t next = 0, headUnits = 0;
    // Stops before the first code point that would exceed the limit: with one unit left, a pair is
    // dropped rather than split.
    for (; next < points->size() && headUnits + (*points)[next].utf16Units <= kResultOutputEnd; ++next)
        headUnits += (*points)[next].utf16Units;
    // The offset of the first code point not taken is the byte length of the head.
    const std::size_t headEnd = next < points->size() ? (*points)[next].offset : output.size();
    std::size_t tailStart = output.size(), tailUnits = 0;
    // The tail is gathered backwards with the same limit, moving tailStart to the start of each
    // accepted code point.
    for (auto it = points->rbegin(); it != points->rend(); ++it) {
        if (tailUnits + it->utf16Units > kResultOutputEnd) break;
        tailUnits += it->utf16Units;
        tailStart = it->offset;
    }
    return output.substr(0, headEnd) + "...." + output.substr(tailStart);
}

// A task without an engine id is published under a default-constructed UUID. Without a context or
// publisher nothing is sent.
void DispatchOperation::publishError(uint32_t errorNumber, const std::string& description) {
    auto engineId = parameters_->engineId().value_or(ns::UUID());
    if (context_ && context_->errorPublisher)
        context_->errorPublisher->publishError(errorNumber, description, engineId);
}

void DispatchOperation::logOperation() {
    if (!context_ || !context_->operationHistory) return;
    // Records are filed by task id, so a task without one leaves no history.
    if (auto taskId = parameters_->taskId()) context_->operationHistory->addHistory(*parameters_, *taskId);
}

void DispatchOperation::postEvent(ns::Dictionary event) const {
    if (context_ && context_->jobManager) context_->jobManager->postEventNotification(std::move(event));
}

// The lock decides the race with cancel(): either the cancellation is seen here and the task never
// runs, or mainEntered_ is set first and cancel() treats the task as started.
void DispatchOperation::main() {
    if (endsWhenCancelledFirst()) {
        {
            std::lock_guard lock(startMutex_);
            mainEntered_ = true;
            if (isCancelled()) {
                parameters_->update([](RunnableParameters::Values& v) {
                    v.status = RunnableParameters::kCancelled;
                    v.resultDescription = "Job was cancelled";
                });
                return;
            }
        }
        // Called after startMutex_ is released; holding it would block cancel() for as long as the
        // task runs.
        dispatchTask();
        return;
    }
    // A task that could not be classified: its failure is reported and recorded once.
    const std::string reason = parameters_->resultDescription().value_or("");
    DISPATCH_LOG(BXLogLevelError, "Job id: %@ - %@", uuidText(parameters_->jobId()), reason);
    publishError(kErrorTaskNotRunnable, reason);
    const ns::Date now = ns::Date::now();
    // Start and end get the same time, as nothing ran. The status is left as it was.
    parameters_->update([&](RunnableParameters::Values& v) {
        v.startTime = now;
        v.endTime = now;
    });
    DISPATCH_LOG(BXLogLevelDebug, "runnableTask: %@", parameters_->encode());
    logOperation();
}

std::vector<std::string> DispatchOperation::arguments() const { return {}; }

void DispatchOperation::cancel() {
    bool wasRunning = false;
    {
        std::lock_guard lock(startMutex_);
        // The flag is set under startMutex_, so main() cannot pass its check between this call and
        // the test of mainEntered_.
        dispatch::Operation::cancel();
        const bool neverStarts = endsWhenCancelledFirst() && !mainEntered_;
        // Only a live task becomes Cancel Pending: a final status just written stays.
        parameters_->update([&](RunnableParameters::Values& v) {
            // Writes the same status and text as main() does for a task cancelled before its
            // start, so the result is alike whichever gets there first.
            if (neverStarts) {
                v.status = RunnableParameters::kCancelled;
                v.resultDescription = "Job was cancelled";
            } else if (v.status == RunnableParameters::kPending || v.status == RunnableParameters::kRunning) {
                // Remembers the old status before it is overwritten, as it decides below whether a
                // record is written.
                wasRunning = v.status == RunnableParameters::kRunning;
                v.status = RunnableParameters::kCancelPending;
            }
        });
    }
    // A running task's record says so at once, whatever kind of operation runs it; should the task end
    // meanwhile, its end is written again so that the record keeps it.
    if (wasRunning) {
        logOperation();
        // If the task ended between the update and the first record, that record may have
        // overwritten the final one; this second write restores the end.
        if (parameters_->status() != RunnableParameters::kCancelPending) logOperation();
    }
    // Taken after the lock is released, so the event is posted without holding up main().
    const auto v = parameters_->snapshot();
    postEvent({
        {std::string(kEventTypeKey), ns::Value(uint64_t(kJobEventTaskCancelled))},
        {"engineId", ns::Value(uuidText(v.engineId))},
        {"operationId", ns::Value(uuidText(v.operationId))},
        {"requestorId", ns::Value(uuidText(v.taskId))},
    });
}

// "started" is 1 only while the status is Running. Every other status sends 0, so the call after
// the final status reports the end.
void DispatchOperation::sendJobStatus() {
    if (!notifySubscribers()) return;
    const auto v = parameters_->snapshot();
    postEvent({
        {std::string(kEventTypeKey), ns::Value(uint64_t(kJobEventJobStatus))},
        {"engineId", ns::Value(uuidText(v.engineId))},
        {"operationId", ns::Value(uuidText(v.operationId))},
        {"requestorId", ns::Value(uuidText(v.taskId))},
        {"started", ns::Value(int64_t(v.status == RunnableParameters::kRunning ? 1 : 0))},
    });
}

void DispatchOperation::dispatchTask() {
    auto v = parameters_->snapshot();
    // Any status other than Pending means the task was found not runnable earlier, with the reason
    // in the result description.
    if (v.status == RunnableParameters::kPending) {
        DISPATCH_LOG(BXLogLevelInfo, "Dispatching task (%@) to engine:%@, Id (%@) for operationId (%@)",
                     uuidText(v.taskId), v.engineName.value_or(""), uuidText(v.engineId), uuidText(v.operationId));
        parameters_->update([](RunnableParameters::Values& values) {
            values.startTime = ns::Date::now();
            values.status = RunnableParameters::kRunning;
        });
        logOperation();
        sendJobStatus();
        std::string folder = v.engineFolder ? v.engineFolder->path() : std::string();
        // Adds a slash only where one is needed: "/a/b" and "/a/b/" both give "/a/b/tool" for the
        // engine "tool". An empty folder leaves the bare name.
        if (!folder.empty() && folder.back() != '/') folder += '/';
        const ns::URL executable = ns::URL::fileURLWithPath(folder + v.engineName.value_or(""));
        std::string output;
        const int32_t exitCode = runEngine(executable, &output);
        // Output and status change in one update, so a snapshot cannot show the new status with
        // the old description.
        parameters_->update([&](RunnableParameters::Values& values) {
            values.resultDescription = output;
            values.status = exitCode != 0 ? RunnableParameters::kFailed : RunnableParameters::kSucceeded;
        });
    } else {
        const std::string reason = v.resultDescription.value_or("");
        DISPATCH_LOG(BXLogLevelError, "%@", reason);
        publishError(kErrorTaskNotRunnable, reason);
    }
    // Cancellation outranks the exit code: a program that exits 0 after a cancel was marked
    // Succeeded above and ends Cancelled.
    if (isCancelled()) parameters_->setStatus(RunnableParameters::kCancelled);
    sendJobStatus();
    parameters_->setEndTime(ns::Date::now());
    // Comes last so that the record holds both the final status and the end time.
    logOperation();
}

// The exit code alone decides success in dispatchTask(); the output, shortened, becomes the result
// description.
int32_t DispatchOperation::runEngine(const ns::URL& executable, std::string* output) {
    CommandLine commandLine;
    const int32_t exitCode = commandLine.run(executable, arguments());
    if (output) *output = truncatedOutput(commandLine.standardOutResult().value_or(""));
    return exitCode;
}

// ---- command-line and RPC engines ----

std::vector<std::string> CmdLnDispatchOperation::arguments() const {
    // Splits at each single blank, without quoting or escapes. "a  b" gives "a", "" and "b",
    // because two blanks enclose an empty piece. Missing, invalid or empty data gives no
    // arguments.
    auto text = utf8Text(runnableParams()->engineData());
    std::vector<std::string> arguments;
    if (!text || text->empty()) return arguments;
    std::size_t start = 0;
    for (std::size_t blank; (blank = text->find(' ', start)) != std::string::npos; start = blank + 1)
        arguments.push_back(text->substr(start, blank - start));
    // The rest after the last blank; for "a " it is an empty last argument.
    arguments.push_back(text->substr(start));
    return arguments;
}

std::vector<std::string> XPCDispatchOperation::arguments() const {
    // The engine gets the task id as its endpoint argument, not the engine data.
    return {"--rpc_endpoint", uuidText(runnableParams()->taskId())};
}

// ---- the standard reboot task ----

int32_t TidewakeDispatchOperation::runEngine(const ns::URL&, std::string* output) {
    const std::string commandLine = utf8Text(runnableParams()->engineData()).value_or("");
    const std::string jobId = uuidText(runnableParams()->jobId());
    uint32_t result = 0;
    // Exceptions thrown in the lambda come back as an error object, so none leaves this method.
    ns::ErrorPtr error =
        __GetReturnExceptionAsNSErrorImp(__func__, __FILE__, __LINE__)("Reboot", "OCRebootOptions", [&] {
            DISPATCH_LOG(BXLogLevelVerbose,
                         "Calling RequestReboot API on behalf of the standard reboot task id %@ with args '%@'", jobId,
                         commandLine);
            RebootRequester* requester = context() ? context()->rebootRequester.get() : nullptr;
            // Throwing inside the lambda sends a missing requester down the same error path as a
            // failed request.
            if (!requester)
                throw pk::CInvalidOperationException("Reboot control is not available", __func__, __FILE__, __LINE__);
            pk::CUtcDateTime estimatedRebootTime = pk::CUtcDateTime::MinValue();
            result = requester->RequestRebootInternal("", commandLine, 200, estimatedRebootTime);
        });
    if (error) {
        DISPATCH_LOG(BXLogLevelError, "Error running Tidewake task: %@", error->localizedDescription());
        // Any nonzero value makes dispatchTask() record Failed; output is not written on this
        // path.
        return 1;
    }
    struct Outcome {
        int32_t exitCode;
        const char* text;
    };
    // Indexed by the request's result, so the order matters. Results 0 to 2 exit with 0, so a
    // deferred reboot counts as Succeeded, while 3 gives exit code 2.
    static constexpr Outcome kOutcomes[] = {
        {0, "Reboot scheduled"},
        {0, "Reboot deferred by locks"},
        {0, "Reboot deferred by user"},
        {2, "Reboot rejected"},
        {3, "Reboot could not be scheduled: unknown error"},
    };
    // The bound check turns a result of 5 or more into exit code 1 instead of reading past the
    // table.
    const Outcome outcome = result < std::size(kOutcomes) ? kOutcomes[result] : Outcome{1, "Reboot failed"};
    if (output) *output = outcome.text;
    return outcome.exitCode;
}

// ---- service engines ----

ServiceDispatchOperation::ServiceDispatchOperation(RunnableParametersPtr parameters)
    : DispatchOperation(std::move(parameters)), sema_(dispatch::Semaphore::create(0)) {}

// The first outcome wins. Completion, a call error and the connection's end may arrive in any
// order from different threads, and later ones are dropped, so the semaphore is signalled once.
void ServiceDispatchOperation::settle(Outcome outcome, std::string message) {
    {
        std::lock_guard lock(outcomeMutex_);
        if (outcome_ != Outcome::waiting) return;
        outcome_ = outcome;
        outcomeMessage_ = std::move(message);
    }
    // The semaphore keeps its count, so an outcome that arrives before dispatchTask() waits is not
    // lost.
    sema_->signal();
}

void ServiceDispatchOperation::markAsComplete() { settle(Outcome::completed); }

// Common end of each path in dispatchTask(). A non-empty message becomes the result description
// and is published as an error; without one the existing description stays.
void ServiceDispatchOperation::reportStatus(int64_t status, const std::optional<std::string>& errorMessage) {
    if (errorMessage && !errorMessage->empty()) {
        DISPATCH_LOG(status == RunnableParameters::kFailed ? BXLogLevelError : BXLogLevelInfo, "%@", *errorMessage);
        runnableParams()->setResultDescription(*errorMessage);
        publishError(kErrorServiceTaskFailed, *errorMessage);
    }
    // Status and end time are set together, before the event and the record that read them.
    runnableParams()->update([&](RunnableParameters::Values& v) {
        v.status = status;
        v.endTime = ns::Date::now();
    });
    sendJobStatus();
    logOperation();
}

void ServiceDispatchOperation::dispatchTask() {
    const auto v = runnableParams()->snapshot();
    const std::string engineName = v.engineName.value_or("");
    const std::string engineId = uuidText(v.engineId);
    const std::string operationId = uuidText(v.operationId);
    // The status found is reported unchanged; only the description is extended with the engine
    // name and reason.
    if (v.status != RunnableParameters::kPending) {
        reportStatus(v.status, bxformat::format("Failure: %@ was not runnable because %@", engineName,
                                                v.resultDescription.value_or("")));
        return;
    }
    runnableParams()->update([](RunnableParameters::Values& values) {
        values.startTime = ns::Date::now();
        values.status = RunnableParameters::kRunning;
    });
    sendJobStatus();
    logOperation();
    // Built early because it serves both an engine that is not registered and one that goes away
    // during the task.
    const std::string unavailable = bxformat::format("Service engine %@ (%@) is not available.", engineName, engineId);
    auto engine = v.engineId && context() && context()->jobManager
                      ? context()->jobManager->getServiceEngine(*v.engineId)
                      : nullptr;
    if (!engine || !engine->endpoint) {
        reportStatus(RunnableParameters::kFailed, unavailable);
        return;
    }
    auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(engine->endpoint);
    connection->setRemoteObjectInterface(OCAgentToEngineProtocolInterface());
    // The connection stays open while the task waits: its end means the engine ended.
    std::weak_ptr<dispatch::Operation> weak = weak_from_this();
    // The handler holds the operation weakly, so the connection does not keep it alive; if the
    // operation is gone the call does nothing.
    connection->setInvalidationHandler([weak] {
        if (auto self = std::static_pointer_cast<ServiceDispatchOperation>(weak.lock()))
            self->settle(Outcome::engineGone);
    });
    // The interface and handler are set first, as messages and invalidation can arrive once the
    // connection is resumed.
    connection->resume();
    if (connection->processIdentifier() < 0) {
        // Cleared before the deliberate invalidate, so that closing the connection here is not
        // taken for the end of the engine.
        connection->setInvalidationHandler({});
        connection->invalidate();
        reportStatus(RunnableParameters::kFailed,
                     bxformat::format("Operation %@ could not be dispatched. Unable to connect to service engine %@",
                                      operationId, engineId));
        return;
    }
    DISPATCH_LOG(BXLogLevelDebug, "Calling engine %@ to start operation %@", engineId, operationId);
    // Covers a message that could not be delivered or answered; its text becomes the task's
    // failure description.
    auto proxy = connection->remoteObjectProxyWithErrorHandler<OCAgentToEngineProtocol>([weak, operationId,
                                                                                         engineId](ns::ErrorPtr error) {
        const std::string message = bxformat::format("Operation %@ for engine %@ failed with error: %@", operationId,
                                                     engineId, error ? error->localizedDescription() : "");
        if (auto self = std::static_pointer_cast<ServiceDispatchOperation>(weak.lock()))
            self->settle(Outcome::failed, message);
    });
    proxy->doOperation(operationId, uuidText(v.taskId), v.engineData);
    DISPATCH_LOG(BXLogLevelInfo, "Operation %@ was successfully dispatched to engine %@", operationId, engineId);
    // Holds this thread until settle() is called by markAsComplete(), the error handler or the
    // invalidation handler.
    sema_->wait();
    connection->setInvalidationHandler({});
    connection->invalidate();
    Outcome outcome;
    std::string message;
    {
        // Copied under the mutex because a late callback may still enter settle(), though it can
        // no longer change the outcome.
        std::lock_guard lock(outcomeMutex_);
        outcome = outcome_;
        message = outcomeMessage_;
    }
    switch (outcome) {
        case Outcome::completed:
            reportStatus(RunnableParameters::kSucceeded, std::nullopt);
            break;
        case Outcome::failed:
            reportStatus(RunnableParameters::kFailed, message);
            break;
        // The engine's end: Cancelled if a cancel was requested, otherwise Failed, with the "not
        // available" text in both cases.
        default:
            reportStatus(isCancelled() ? RunnableParameters::kCancelled : RunnableParameters::kFailed, unavailable);
            break;
    }
}
