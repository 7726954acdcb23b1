/*
 * Registers an engine with the agent, receives its jobs and sends their results back.
 * registerEngine opens an anonymous listener and hands its endpoint to the agent, whose
 * connections then reach doOperation and doNotification. doOperation stores the job, runs the
 * engine's block on a global queue, removes the job, reports it complete and signals the semaphore
 * that waitForJobs sleeps on. The job store, the listener and the last error are guarded by the
 * registration's mutex, which is released before calls to the agent. Registered engines are also
 * held in RegistrationStore, so that they can be connected again.
 */
#include "bxEngineSDK/EngineRegistration.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/Bundle.h"
#include "Frameworks/Log/Log.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "bxEngineSDK/IPCService.h"
#include "bxEngineSDK/LibraryLifetime.h"
#include "bxEngineSDK/NativeLogging.h"
#include "bxEngineSDK/ServiceDescriptions.h"
#include "bxEngineSDK/Telemetry.h"

namespace bxEngineSDK {
namespace {

// The only event type doNotification acts on; others are ignored.
constexpr int64_t kCancelEvent = 1005;

void registrationLog(oslog::Type type, const std::string& line) {
    oslog::write(NativeLogging::shared().nativeSDKLog(), type, line);
}

void registrationTrace(const std::string& line) {
    const NativeLogging& logging = NativeLogging::shared();
    logging.trace(logging.nativeSDKLog(), line);
}

std::string registrationErrorText(const ns::ErrorPtr& error) {
    return error ? error->description() : std::string("(null)");
}

ns::ErrorPtr registrationError(int64_t code, std::string_view description) {
    return ns::Error::make(kAgentErrorDomain, code, description);
}

// An absent id is sent and shown as an empty string.
std::string optionalUuidText(const std::optional<ns::UUID>& id) { return id ? id->UUIDString() : std::string(); }

// Reads to the end of the record, since the option looked for may stand anywhere in it, and splits
// at the NULs. "tool\0-x\0" gives two entries, because the loop stops once the start reaches the
// end of the text. An empty argument between two NULs is kept, so positions match the command
// line. An unreadable record gives an empty list.
std::vector<std::string> processArguments() {
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    std::vector<std::string> arguments;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\0', start);
        arguments.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // A last entry without its NUL has been taken whole, and there is nothing left to search.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

// The engine's side of the daemon's connections: a connection exists only after the peer check, and the
// served object holds the registration weakly (the registration owns the listener).
class AgentToEngine final : public OCAgentToEngineProtocol {
public:
    explicit AgentToEngine(std::weak_ptr<OCEngineRegistration> registration) : registration_(std::move(registration)) {}
    // The lock gives a strong reference for the length of the call. Once the registration is gone,
    // jobs and notifications that still arrive are dropped silently.
    void doOperation(const std::string& operationId, const std::string& jobId,
                     const std::optional<ns::Data>& operationData) override {
        if (auto registration = registration_.lock()) registration->doOperation(operationId, jobId, operationData);
    }
    void doNotification(const ns::Value& event) override {
        if (auto registration = registration_.lock()) registration->doNotification(event);
    }

private:
    const std::weak_ptr<OCEngineRegistration> registration_;
};

}  // namespace

// Decides which peers may connect and gives each accepted connection its own AgentToEngine. It
// holds the registration weakly because the registration keeps this delegate in delegate_; a
// strong pointer would form a cycle, and the destructor that invalidates the listener would not
// run.
class OCEngineRegistration::ListenerDelegate final : public ns::NSXPCListenerDelegate {
public:
    explicit ListenerDelegate(std::weak_ptr<OCEngineRegistration> registration)
        : registration_(std::move(registration)) {}
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        // Anyone who learns the endpoint can connect; only root (the daemon) and the engine's own user may
        // hand it jobs or cancel them.
        const uid_t uid = connection->effectiveUserIdentifier();
        if (!peerMayConnect(uid)) {
            registrationLog(oslog::Type::Error, "Refused a connection to the engine's listener from uid " +
                                                    std::to_string(int64_t(uid)) + " (pid " +
                                                    std::to_string(connection->processIdentifier()) + ")");
            return false;
        }
        // Interface and object are set before resume, so that no message can arrive while the
        // connection has nothing to deliver it to.
        connection->setExportedInterface(OCAgentToEngineProtocolInterface());
        connection->setExportedObject<OCAgentToEngineProtocol>(std::make_shared<AgentToEngine>(registration_));
        connection->resume();
        return true;
    }

private:
    const std::weak_ptr<OCEngineRegistration> registration_;
};

// ---- OCJobDetails ----

OCJobDetails::OCJobDetails(std::optional<ns::UUID> engineId, std::string jobId, std::string operationId,
                           ns::Data operationData)
    : engineId_(std::move(engineId)),
      jobId_(std::move(jobId)),
      operationId_(std::move(operationId)),
      operationData_(std::move(operationData)) {}

// Returns a copy taken under the mutex, since the handler's thread may set the error while another
// thread reads it.
ns::ErrorPtr OCJobDetails::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void OCJobDetails::setLastError(ns::ErrorPtr error) {
    std::lock_guard lock(mutex_);
    lastError_ = std::move(error);
}

// Tells the agent that the job has ended, whatever its outcome. True means that no error was
// found; either way lastError is overwritten, so an earlier publishing error has to be read before
// this call.
bool OCJobDetails::completeJob() {
    TelemetryRecord record("- (BOOL)completeJob");
    std::optional<ns::Dictionary> reply;
    IPCService service(serviceDescription("EngineSDKProtocolv1_0"));
    if (auto proxy = service.vendedService<EngineSDKProtocolv1_0>())
        proxy->completeJob(jobId_, [&reply](ns::Dictionary answer) { reply = std::move(answer); });
    service.closeConnection();
    ns::ErrorPtr error = service.error();
    // A reply with a code other than 0 replaces the connection's error: {"Error": 5, "Error
    // Description": "busy"} becomes an error with code 5 and the text "busy". A missing or
    // non-integer code counts as 0 and leaves the connection's error, if there is one, in place.
    if (reply) {
        int64_t code = 0;
        if (auto found = reply->find("Error"); found != reply->end()) code = found->second.int64Value().value_or(0);
        if (code != 0) {
            std::string description;
            if (auto text = reply->find("Error Description"); text != reply->end() && text->second.string())
                description = *text->second.string();
            error = registrationError(code, description);
        }
    }
    setLastError(error);
    return !error;
}

// The plain form is the instance form with an empty instance id; publishJobError does the same.
bool OCJobDetails::publishJobResult(const std::string& resultTypeId, const ns::Data& resultData) {
    return publishJobResultInstance(resultTypeId, std::string(), resultData);
}

bool OCJobDetails::publishJobError(const std::string& resultTypeId, uint32_t errorNumber,
                                   const std::string& errorDescription) {
    return publishJobErrorInstance(resultTypeId, std::string(), errorNumber, errorDescription);
}

// Sends the job's own engine, operation and job ids along, with `local` always false. The outcome
// goes into lastError as well, where a success clears the error of an earlier call.
bool OCJobDetails::publishJobResultInstance(const std::string& resultTypeId, const std::string& instanceId,
                                            const ns::Data& resultData) {
    TelemetryRecord record("- (BOOL)publishJobResultInstance:instanceId:resultData:");
    ns::ErrorPtr error =
        OCEngineToAgent::publishResults(engineId_, operationId_, jobId_, resultTypeId, instanceId, false, resultData);
    setLastError(error);
    return !error;
}

// Reports a failure as the job's outcome for this result type. The returned bool is about the
// sending, not about the error that was reported.
bool OCJobDetails::publishJobErrorInstance(const std::string& resultTypeId, const std::string& instanceId,
                                           uint32_t errorNumber, const std::string& errorDescription) {
    TelemetryRecord record("- (BOOL)publishJobErrorInstance:instanceId:errorNumber:errorDescription:");
    ns::ErrorPtr error = OCEngineToAgent::publishError(engineId_, operationId_, jobId_, resultTypeId, instanceId, false,
                                                       errorNumber, errorDescription);
    setLastError(error);
    return !error;
}

// Takes the job's mutex through lastError, so it must not be called while that mutex is held.
std::string OCJobDetails::description() const {
    return "      Job Id: " + jobId_ + "\n   Engine Id: " + optionalUuidText(engineId_) +
           "\n Operation Id: " + operationId_ + "\n Job Canceled: " + (isCancelRequested() ? "YES" : "NO") +
           "\n Last Error: " + registrationErrorText(lastError());
}

// ---- OCEngineRegistration ----

OCEngineRegistration::Process OCEngineRegistration::Process::current() {
    // Collects what the constructor needs to know about the running program. The type is looked up
    // by the path of the executable itself and not by the first argument, which the starter can
    // choose freely. When the link cannot be read, engineType stays unset.
    Process process;
    process.arguments = processArguments();
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) process.engineType = engineTypeForProgram(program.string());
    return process;
}

std::shared_ptr<OCEngineRegistration> OCEngineRegistration::create(std::optional<ns::UUID> engineId,
                                                                   std::vector<ns::UUID> operations, JobBlock block) {
    return create(std::move(engineId), std::move(operations), std::move(block), Process::current());
}

std::shared_ptr<OCEngineRegistration> OCEngineRegistration::create(std::optional<ns::UUID> engineId,
                                                                   std::vector<ns::UUID> operations, JobBlock block,
                                                                   Process process) {
    return create(std::move(engineId), std::move(operations), std::move(block), std::move(process), Waits{});
}

std::shared_ptr<OCEngineRegistration> OCEngineRegistration::create(std::optional<ns::UUID> engineId,
                                                                   std::vector<ns::UUID> operations, JobBlock block,
                                                                   Process process, Waits waits) {
    LibraryLifetime::startOnFirstUse();
    // The object has to be owned by a shared_ptr from the start: registerEngine calls
    // weak_from_this and shared_from_this, and doOperation calls shared_from_this.
    return std::shared_ptr<OCEngineRegistration>(new OCEngineRegistration(std::move(engineId), std::move(operations),
                                                                          std::move(block), std::move(process), waits));
}

OCEngineRegistration::OCEngineRegistration(std::optional<ns::UUID> engineId, std::vector<ns::UUID> operations,
                                           JobBlock block, Process process, Waits waits)
    : engineId_(std::move(engineId)),
      operations_(std::move(operations)),
      block_(std::move(block)),
      waits_(waits),
      instanceId_(helperExtractInstanceId(process.arguments)),
      sema_(dispatch::Semaphore::create(0)) {
    // An unset or different type matches neither case and leaves an engine whose waitForJobs makes
    // one pass. Only "Service" turns that wait into an endless loop; "CommandLine" just writes the
    // error line here.
    if (process.engineType == "Service") {
        serviceEngine_ = true;
    } else if (process.engineType == "CommandLine") {
        registrationLog(
            oslog::Type::Error,
            "Engine mismatch: CommandLine engines cannot register to receive jobs (aka operations) or publish "
            "results.");
    }
}

// Ends the listener together with the registration. RegistrationStore holds a strong pointer, so
// for a registered engine this cannot happen before its entry there is removed or replaced.
OCEngineRegistration::~OCEngineRegistration() {
    if (listener_) listener_->invalidate();
}

// Takes the argument that follows the first "--rpc_endpoint": {"tool", "--rpc_endpoint", "abc"}
// gives "abc". When the option is missing or is the last argument, the result is kBadInstanceId,
// and construction goes on with it.
std::string OCEngineRegistration::helperExtractInstanceId(const std::vector<std::string>& arguments) {
    auto option = std::find(arguments.begin(), arguments.end(), std::string("--rpc_endpoint"));
    if (option == arguments.end() || option + 1 == arguments.end()) {
        registrationLog(oslog::Type::Error, "Could not extract instance Id");
        return kBadInstanceId;
    }
    registrationLog(oslog::Type::Debug, "Instance Id = " + *(option + 1));
    return *(option + 1);
}

std::optional<std::string> OCEngineRegistration::engineTypeForProgram(const std::string& programPath) {
    const std::filesystem::path program(programPath);
    const ns::Bundle bundle = ns::Bundle::bundleForProgramPath(program);
    // The bundle path equals the program's own folder when the program just lies beside an
    // Info.plist. In that case the plist has to name this program before its engine type is used.
    const bool inBundle = bundle.bundlePath() != program.parent_path();
    const ns::Dictionary info = bundle.infoDictionary();
    if (!inBundle) {
        // A folder of several programs: its Info.plist speaks for the one it names only.
        auto executable = info.find("CFBundleExecutable");
        if (executable == info.end() || !executable->second.string() ||
            *executable->second.string() != program.filename().string())
            return std::nullopt;
    }
    auto type = info.find("BrellixEngineType");
    if (type == info.end() || !type->second.string()) return std::nullopt;
    return *type->second.string();
}

// Root is let in because the daemon runs as root. The second test uses the effective user id, so
// for an engine that runs as another user than its starter, it is the user it runs as that counts.
bool OCEngineRegistration::peerMayConnect(uid_t peerUid) { return peerUid == 0 || peerUid == ::geteuid(); }

ns::ErrorPtr OCEngineRegistration::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void OCEngineRegistration::setLastError(ns::ErrorPtr error) {
    std::lock_guard lock(mutex_);
    lastError_ = std::move(error);
}

// Null before the first registerEngine and after unregisterEngine.
std::shared_ptr<const ns::NSXPCListenerEndpoint> OCEngineRegistration::endpoint() const {
    std::lock_guard lock(mutex_);
    return listener_ ? listener_->endpoint() : nullptr;
}

size_t OCEngineRegistration::jobCount() const {
    std::lock_guard lock(mutex_);
    return jobStore_.size();
}

// Calls endpoint(), which takes the mutex, so it must not be called with the mutex held.
std::string OCEngineRegistration::description() const {
    const auto end = endpoint();
    return "Engine Id: " + optionalUuidText(engineId_) + ", Instance Id: " + instanceId_ +
           " listener.endpoint: " + (end ? end->socketPath() : std::string("(null)"));
}

// A second call after success returns true at once, with no new listener and no message to the
// agent. After a failure it may be called again and starts over with a fresh listener.
bool OCEngineRegistration::registerEngine() {
    static constexpr const char* kSignature = "- (BOOL)registerEngine";
    TelemetryRecord record(kSignature);
    if (registered()) return true;
    // Without an engine id there is nothing to register under, so this fails before a listener is
    // opened.
    if (!engineId_) {
        setLastError(registrationError(87, "Invalid Engine Id"));
        return false;
    }
    auto listener = ns::NSXPCListener::anonymousListener();
    auto delegate = std::make_shared<ListenerDelegate>(weak_from_this());
    listener->setDelegate(delegate);
    std::shared_ptr<ns::NSXPCListener> previous;
    {
        std::lock_guard lock(mutex_);
        // The listener must be in place before connect, which reads it through endpoint().
        // `previous` is set when an earlier attempt failed and left its listener behind; it is
        // invalidated further down, outside the lock.
        previous = std::exchange(listener_, listener);
        delegate_ = std::move(delegate);
    }
    // Resumed before the agent learns the endpoint, so that it can connect as soon as it has it.
    listener->resume();
    if (previous) previous->invalidate();
    if (OCEngineToAgent::connect(*this)) {
        // Stored first, then marked, so whoever sees registered() as true finds the engine in the
        // store.
        RegistrationStore::shared().add(shared_from_this());
        registered_.store(true);
    } else if (!lastError()) {
        // connect has just overwritten lastError, with null when no reply came. This text
        // therefore stands for a missing reply, while an error sent by the agent is kept as it is.
        setLastError(registrationError(87, "Unable to connect to the agent."));
    }
    registrationTrace(std::string("[<-] ") + kSignature + " Last Error:  " + registrationErrorText(lastError()));
    registrationTrace(std::string("[<-] ") + kSignature + " self.registered: " + (registered() ? "1" : "0"));
    return registered();
}

// Takes the listener out under the lock and invalidates it outside. The result is the registered
// state afterwards, so an engine that is now unregistered answers false.
bool OCEngineRegistration::unregisterEngine() {
    TelemetryRecord record("- (BOOL)unregisterEngine");
    std::shared_ptr<ns::NSXPCListener> listener;
    {
        std::lock_guard lock(mutex_);
        listener = std::move(listener_);
    }
    if (listener) listener->invalidate();
    registered_.store(false);
    return registered();
}

// Blocks the calling thread while jobs run on the queue. A non-service engine returns after one
// pass: as soon as one job has finished, or after the waits below have run out. A service engine
// stays in the loop, since only serviceEngine_ is tested. An engine that is not registered returns
// at once.
void OCEngineRegistration::waitForJobs() {
    TelemetryRecord record("- (void)waitForJobs");
    if (!registered()) return;
    do {
        // The semaphore is signalled when a job finishes, not when it arrives, so a timeout can
        // also mean that a job is still at work. A store that is not empty shows that case, and
        // the longer-running job gets the second wait, forRunningJob.
        if (!sema_->waitFor(waits_.forJob)) {
            registrationTrace("[**] - (void)waitForJobs semaphore timed out waiting for job");
            if (jobCount() != 0) sema_->waitFor(waits_.forRunningJob);
        }
    } while (serviceEngine_);
}

// Returns a shared pointer, so the job stays valid for the caller even if its handler ends and
// removes it in the meantime.
JobPtr OCEngineRegistration::findJob(const std::string& jobId) const {
    std::lock_guard lock(mutex_);
    auto found = jobStore_.find(jobId);
    return found == jobStore_.end() ? nullptr : found->second;
}

// Publishes outside a job, hence the empty job id and, in this form, the empty instance id. A
// failure is logged and returned as false, but lastError is left as it was, unlike in
// OCJobDetails.
bool OCEngineRegistration::publishResult(const std::string& operationId, const std::string& resultTypeId, bool local,
                                         const ns::Data& resultData) {
    TelemetryRecord record("- (BOOL)publishResult:resultTypeId:local:resultData:");
    ns::ErrorPtr error =
        OCEngineToAgent::publishResults(engineId_, operationId, "", resultTypeId, "", local, resultData);
    if (error)
        registrationLog(oslog::Type::Error, "Error publishing result for operation " + operationId + " with type " +
                                                resultTypeId + ": " + error->description());
    return !error;
}

// The counterpart of publishResult for an error, with the same empty job and instance ids and the
// same handling of a failure.
bool OCEngineRegistration::publishError(const std::string& operationId, const std::string& resultTypeId, bool local,
                                        uint32_t errorNumber, const std::string& errorDescription) {
    TelemetryRecord record("- (BOOL)publishError:resultTypeId:local:errorNumber:errorDescription:");
    ns::ErrorPtr error = OCEngineToAgent::publishError(engineId_, operationId, "", resultTypeId, "", local, errorNumber,
                                                       errorDescription);
    if (error)
        registrationLog(oslog::Type::Error, "Error publishing error for operation " + operationId + " with type " +
                                                resultTypeId + ": " + error->description());
    return !error;
}

// Differs from publishResult only in the instance id that is sent and logged; the job id stays
// empty here too.
bool OCEngineRegistration::publishResultInstance(const std::string& operationId, const std::string& resultTypeId,
                                                 const std::string& instanceId, bool local,
                                                 const ns::Data& resultData) {
    TelemetryRecord record("- (BOOL)publishResultInstance:resultTypeId:instanceId:local:resultData:");
    ns::ErrorPtr error =
        OCEngineToAgent::publishResults(engineId_, operationId, "", resultTypeId, instanceId, local, resultData);
    if (error)
        registrationLog(oslog::Type::Error, "Error publishing result for operation " + operationId + ", instance " +
                                                instanceId + " with type " + resultTypeId + ": " +
                                                error->description());
    return !error;
}

// Sends the given instance id with an empty job id. False means that the error could not be
// delivered.
bool OCEngineRegistration::publishErrorInstance(const std::string& operationId, const std::string& resultTypeId,
                                                const std::string& instanceId, bool local, uint32_t errorNumber,
                                                const std::string& errorDescription) {
    TelemetryRecord record("- (BOOL)publishErrorInstance:resultTypeId:instanceId:local:errorNumber:errorDescription:");
    ns::ErrorPtr error = OCEngineToAgent::publishError(engineId_, operationId, "", resultTypeId, instanceId, local,
                                                       errorNumber, errorDescription);
    if (error)
        registrationLog(oslog::Type::Error, "Error publishing error for operation " + operationId + ", instance " +
                                                instanceId + " with type " + resultTypeId + ": " +
                                                error->description());
    return !error;
}

// Takes a job from the agent and returns without waiting for it. Several jobs may run at the same
// time, so the engine's block must be able to run on more than one thread. Missing data reaches
// the block as empty data.
void OCEngineRegistration::doOperation(const std::string& operationId, const std::string& jobId,
                                       const std::optional<ns::Data>& operationData) {
    auto job = std::make_shared<OCJobDetails>(engineId_, jobId, operationId, operationData.value_or(ns::Data()));
    const auto operation = ns::UUID::fromString(operationId);
    // An id that does not parse and one this engine did not list are treated alike. The job is
    // still reported complete, so the agent is not left waiting for it, and its finish wakes
    // waitForJobs like that of any other job.
    if (!operation || std::find(operations_.begin(), operations_.end(), *operation) == operations_.end()) {
        registrationLog(oslog::Type::Error, "Invalid operation Id: " + job->description());
        helperJobFinished(job);
        return;
    }
    registrationLog(oslog::Type::Debug, "Adding jobDetails:\n " + job->description() + " \nfor jobId " + jobId +
                                            "\nData size:" + std::to_string(job->operationData().size()));
    {
        // Into the store before the handler can run, so that a cancel that follows finds it.
        std::lock_guard lock(mutex_);
        // A second job with the same id takes the place of the first. The first keeps running, but
        // a cancel for that id now reaches the newer one.
        jobStore_[jobId] = job;
    }
    // Capturing `self` keeps the registration alive until the block has returned and the job has
    // been reported, even if the engine drops its own pointer.
    dispatch::Queue::global()->async([self = shared_from_this(), job] {
        if (self->block_) self->block_(job);
        registrationLog(oslog::Type::Default, "Removing job: " + job->jobId());
        {
            std::lock_guard lock(self->mutex_);
            // The pointer is compared as well as the id. If job A was replaced by job B under the
            // same id, the end of A must not remove B, or B could no longer be cancelled.
            auto found = self->jobStore_.find(job->jobId());
            if (found != self->jobStore_.end() && found->second == job) self->jobStore_.erase(found);
        }
        // Comes after the removal, so a thread woken by the signal no longer counts this job in
        // jobCount().
        self->helperJobFinished(job);
    });
    registrationLog(oslog::Type::Info, "Operation dispatched: " + job->description());
}

// Accepts only a dictionary with the integer event type kCancelEvent and a string requestorId,
// which is looked up as a job id. Anything else is ignored without a reply or a log line.
void OCEngineRegistration::doNotification(const ns::Value& event) {
    const ns::Dictionary* values = event.dictionary();
    if (!values) return;
    auto type = values->find("eventType");
    if (type == values->end() || !type->second.isInteger() || type->second.int64Value() != kCancelEvent) return;
    auto requestor = values->find("requestorId");
    if (requestor == values->end() || !requestor->second.string()) return;
    // A job that has already finished is no longer in the store, so a late cancel does nothing. A
    // cancelled job stays there until its block returns, and is then reported complete in the
    // ordinary way.
    if (JobPtr job = findJob(*requestor->second.string())) job->setCanceled();
}

// The agent is told before the signal. In the other order waitForJobs could return and the engine
// could exit before the report was sent. The signal follows even when the report fails, or a
// waiting thread would sleep until its timeout.
void OCEngineRegistration::helperJobFinished(const JobPtr& job) {
    job->completeJob();
    sema_->signal();
}

// ---- OCEngineToAgent ----

bool OCEngineToAgent::connect(OCEngineRegistration& registration) {
    static constexpr const char* kSignature = "+ (BOOL)connect:";
    TelemetryRecord record(kSignature);
    // A reply without an error and a missing reply both leave `error` null; this flag tells them
    // apart, and only the first counts as registered.
    bool replied = false;
    ns::ErrorPtr error;
    IPCService service(serviceDescription("EngineSDKProtocolv1_1"));
    if (auto proxy = service.vendedService<EngineSDKProtocolv1_1>())
        proxy->engineRegistration(optionalUuidText(registration.engineId()), registration.instanceId(),
                                  registration.endpoint(), [&](ns::Value, ns::ErrorPtr answer) {
                                      replied = true;
                                      error = std::move(answer);
                                  });
    service.closeConnection();
    // Set on each attempt, also to null, so registerEngine does not find an error from an earlier
    // one.
    registration.setLastError(error);
    const bool registered = replied && !error;
    registrationTrace(std::string("[<-] ") + kSignature + (registered ? " Registered" : " Failed"));
    return registered;
}

// The one place results go through, with or without a job; callers outside a job pass an empty job
// id. Null means that neither the agent nor the connection reported an error.
ns::ErrorPtr OCEngineToAgent::publishResults(const std::optional<ns::UUID>& engineId, const std::string& operationId,
                                             const std::string& jobId, const std::string& resultTypeId,
                                             const std::string& instanceId, bool local, const ns::Data& resultData) {
    TelemetryRecord record("+ (NSError *)publishResults:operationId:jobId:resultTypeId:instanceId:local:resultData:");
    ns::ErrorPtr error;
    IPCService service(serviceDescription("EngineSDKProtocolv1_3"));
    if (auto proxy = service.vendedService<EngineSDKProtocolv1_3>())
        proxy->publishResult(optionalUuidText(engineId), operationId, jobId, resultTypeId, instanceId, local,
                             resultData, [&error](ns::Value, ns::ErrorPtr answer) { error = std::move(answer); });
    service.closeConnection();
    // The agent's own error wins over the connection's, which is used only when the agent sent
    // none.
    return error ? error : service.error();
}

// Works like publishResults, with an error number and text in place of the data. The returned
// error concerns the sending and not the error being published.
ns::ErrorPtr OCEngineToAgent::publishError(const std::optional<ns::UUID>& engineId, const std::string& operationId,
                                           const std::string& jobId, const std::string& resultTypeId,
                                           const std::string& instanceId, bool local, uint32_t errorNumber,
                                           const std::string& errorDescription) {
    TelemetryRecord record(
        "+ (NSError *)publishError:operationId:jobId:resultTypeId:instanceId:local:errorNumber:errorDescription:");
    ns::ErrorPtr error;
    IPCService service(serviceDescription("EngineSDKProtocolv1_3"));
    // The number is widened without a sign, so 0x80000001 goes out as 2147483649 and not as a
    // negative value.
    if (auto proxy = service.vendedService<EngineSDKProtocolv1_3>())
        proxy->publishError(optionalUuidText(engineId), operationId, jobId, resultTypeId, instanceId, local,
                            ns::Value(uint64_t(errorNumber)), errorDescription,
                            [&error](ns::Value, ns::ErrorPtr answer) { error = std::move(answer); });
    service.closeConnection();
    return error ? error : service.error();
}

// ---- RegistrationStore ----

RegistrationStore& RegistrationStore::shared() {
    // Never deleted, so a job that ends while the process exits can still use the store.
    static auto* store = new RegistrationStore;
    return *store;
}

// Ignores a null registration and one without an engine id, which is the key. A second
// registration with the same id replaces the first and drops the store's reference to it.
void RegistrationStore::add(const RegistrationPtr& registration) {
    if (!registration || !registration->engineId()) return;
    std::lock_guard lock(mutex_);
    store_[*registration->engineId()] = registration;
}

void RegistrationStore::remove(const ns::UUID& engineId) {
    std::lock_guard lock(mutex_);
    store_.erase(engineId);
}

// Null when the id is unknown. The pointer returned is a strong one, so a remove that follows does
// not end the registration under the caller.
RegistrationPtr RegistrationStore::find(const ns::UUID& engineId) const {
    std::lock_guard lock(mutex_);
    auto found = store_.find(engineId);
    return found == store_.end() ? nullptr : found->second;
}

size_t RegistrationStore::count() const {
    std::lock_guard lock(mutex_);
    return store_.size();
}

// Sends the endpoint of each stored engine to the agent again. Listeners and running jobs are left
// alone; only lastError changes, to the outcome of the new attempt, while registered() keeps its
// value even when the agent does not answer.
void RegistrationStore::repeatRegistration() {
    std::vector<RegistrationPtr> all;
    {
        // Copied under the lock and connected outside it, because each connect is a call to the
        // agent and would otherwise block add, find and remove for as long as it takes. The copies
        // also keep the registrations alive if one is removed meanwhile.
        std::lock_guard lock(mutex_);
        for (const auto& entry : store_) all.push_back(entry.second);
    }
    for (const auto& registration : all) OCEngineToAgent::connect(*registration);
}

}  // namespace bxEngineSDK
