/*
 * Registers an updater with the agent and serves the agent's calls until it unloads the process.
 * The C entry wraps the caller's procedures in a forwarder object, the object entry stores its
 * object in a process-wide slot, and both end in the table-based set-up, which checks the
 * verification code, opens an anonymous listener, registers its endpoint and blocks in the run
 * loop. The agent's calls travel the other way: listener, one processor per connection, callback
 * table, stored object and, for C callers, their procedures. The object must be stored before
 * registration, since calls can arrive before the agent's reply.
 */
#include "bxEngineSDK/EngineUpdater.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/RunLoop.h"
#include "Frameworks/Foundation/Text.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "bxEngineSDK/CFrame.h"
#include "bxEngineSDK/EngineRegistration.h"
#include "bxEngineSDK/IPCService.h"
#include "bxEngineSDK/LibraryLifetime.h"
#include "bxEngineSDK/ServiceDescriptions.h"

namespace bxEngineSDK {
namespace {

constexpr const char* kEngineUpdateSetup = "uint32_t engineUpdateSetup(QVUpdatePluginProcs * _Nonnull)";

// The step through int32_t keeps the sign of codes with the high bit set: 0x80000001 becomes
// -2147483647, where a direct widening would give 2147483649.
int64_t updaterCode(uint32_t code) { return int64_t(int32_t(code)); }

ns::ErrorPtr updaterError(uint32_t code, const std::string& description) {
    return ns::Error::make(kEngineUpdaterErrorDomain, updaterCode(code), description);
}

void updaterLog(oslog::Type type, const std::string& line) {
    oslog::write(NativeLogging::shared().nativeSDKLog(), type, line);
}

void nativeTrace(const std::string& line) {
    const NativeLogging& logging = NativeLogging::shared();
    logging.trace(logging.nativeSDKLog(), line);
}

// Empty for a value that isn't a number, so the forwarding functions treat it like an unknown
// number: they log it and drop the call.
std::optional<uint64_t> updaterNumber(const ns::Value& value) {
    if (!value.isNumber()) return std::nullopt;
    return value.uint64Value();
}

// The one updater object of the process and the table of its forwarding functions.
std::mutex& updaterMutex() {
    // Allocated once and never freed, so a call that arrives while exit handlers run still finds a
    // live mutex. The updater slot below is kept the same way.
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::shared_ptr<EngineUpdaterProtocol>& theUpdater() {
    static auto* updater = new std::shared_ptr<EngineUpdaterProtocol>;
    return *updater;
}
// Hands out a second owner of the object. The updater's methods then run without the mutex, and
// the object stays alive through the call even if another registration replaces it meanwhile.
std::shared_ptr<EngineUpdaterProtocol> currentUpdater() {
    std::lock_guard lock(updaterMutex());
    return theUpdater();
}

void forwardPrepareBinary(const ns::Value& mode) {
    auto updater = currentUpdater();
    // The method bit is tested before the number, so an updater that doesn't answer this call
    // causes no log line about a bad mode.
    if (!updater || !(updater->answers() & EngineUpdaterProtocol::kPrepareBinary)) return;
    const auto number = updaterNumber(mode);
    // Mode 3 is logged and dropped here, while 2 and 100 reach the updater.
    if (!number || !NativeEngineUpdater::knownMode(*number)) {
        updaterLog(oslog::Type::Error, "prepareBinary: Unknown mode: " + mode.description());
        return;
    }
    updater->prepareBinary(*number);
}

std::optional<ns::Dictionary> forwardShortStatus() {
    auto updater = currentUpdater();
    // No updater and an updater without this method look alike to the processor, which turns both
    // into an empty set of pairs.
    if (!updater || !(updater->answers() & EngineUpdaterProtocol::kShortStatus)) return std::nullopt;
    return updater->shortStatus();
}

void forwardUpdateCatalogData() {
    auto updater = currentUpdater();
    if (updater && (updater->answers() & EngineUpdaterProtocol::kUpdateCatalogData)) updater->updateCatalogData();
}

void forwardUpdated(const ns::Value& flag) {
    auto updater = currentUpdater();
    if (!updater || !(updater->answers() & EngineUpdaterProtocol::kDidUpdate)) return;
    const auto number = updaterNumber(flag);
    if (!number || !NativeEngineUpdater::knownUpdateFlag(*number)) {
        updaterLog(oslog::Type::Error, "updated: Unknown update type: " + flag.description());
        return;
    }
    updater->didUpdate(*number);
}

// The entries are positional and must follow the field order of the struct. The first and last
// have the same signature, so swapping them would still compile.
const NATIVEENGINEUPDATE kForwardingTable{forwardPrepareBinary, forwardShortStatus, forwardUpdateCatalogData,
                                          forwardUpdated};

// On Linux the main thread's id equals the process id, so the answer needs no state recorded at
// start-up.
bool onUpdaterMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

// The run loop of the calling thread, until it ends; only the main thread's can be ended.
void runCurrentRunLoop() {
    if (onUpdaterMainThread()) {
        dispatch::RunLoop::main().run();
        return;
    }
    // Off the main thread a successful registration therefore never returns to its caller; the
    // process ends through the direct exit in unload instead.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

using ns::setError;

// ---- forwarder ----

std::shared_ptr<EngineUpdateForwarder> EngineUpdateForwarder::initWithCallbacks(const QVUpdatePluginProcs* procs,
                                                                                ns::ErrorPtr* error) {
    if (!procs) {
        updaterLog(oslog::Type::Error, "-[_EngineUpdateForwarder initWithCallbacks:error:]: invalid NULL argument");
        setError(error, updaterError(QV_E_INVALIDARG, "invalid NULL argument"));
        return nullptr;
    }
    // Checked before the table is copied, because a table of another version need not have the
    // layout that the copy and the later calls assume.
    if (procs->version != QV_UPDATE_PLUGIN_PROCS_VERSION) {
        auto made = updaterError(QV_E_INVALIDARG, "unsupported struct version " + std::to_string(procs->version));
        updaterLog(oslog::Type::Error, "-[_EngineUpdateForwarder initWithCallbacks:error:]: " + made->description());
        setError(error, std::move(made));
        return nullptr;
    }
    // The constructor is private, so std::make_shared could not reach it. The object holds its own
    // copy of the table, and the caller's may go away afterwards.
    return std::shared_ptr<EngineUpdateForwarder>(new EngineUpdateForwarder(*procs));
}

void EngineUpdateForwarder::prepareBinary(unsigned long long mode) {
    cframe::Call call("-[_EngineUpdateForwarder prepareBinary:]");
    // Modes that come through the forwarding table have passed knownMode and are at most 100, so
    // the cast loses nothing; a larger value from a direct call is cut to its low 32 bits.
    if (qvProcs_.prepareBinary) qvProcs_.prepareBinary(uint32_t(mode));
}

std::optional<ns::Dictionary> EngineUpdateForwarder::shortStatus() {
    cframe::Call call("-[_EngineUpdateForwarder shortStatus]");
    ns::Dictionary status;
    // A missing procedure gives an empty dictionary, not nullopt, since this class claims to
    // answer all four methods.
    if (!qvProcs_.shortStatus) return status;
    QVKeyValuePairArray* pairs = nullptr;
    qvProcs_.shortStatus(&pairs);
    // A procedure that stored nothing has nothing to say.
    if (!pairs) return status;
    // A null array ends the loop at once, whatever the count says. A bad pair is skipped by
    // itself, so the good ones around it still get through.
    for (uint64_t i = 0; pairs->pairs && i < pairs->count; ++i) {
        const QVKeyValuePair& pair = pairs->pairs[i];
        if (!pair.key || !pair.value) continue;
        const std::string key(pair.key), value(pair.value);
        if (!ns::isValidUTF8(key) || !ns::isValidUTF8(value)) {
            updaterLog(oslog::Type::Error, "-[_EngineUpdateForwarder shortStatus]: error converting key-value pair: '" +
                                               key + "' -> '" + value + "'");
            continue;
        }
        // When the procedure reports a key twice, the later value wins.
        status.insert_or_assign(key, ns::Value(value));
    }
    // The procedure hands this block over, so it has to come from malloc. The texts were copied
    // into strings above, and the dictionary doesn't depend on the block.
    std::free(pairs);
    return status;
}

void EngineUpdateForwarder::updateCatalogData() {
    cframe::Call call("-[_EngineUpdateForwarder updateCatalogData]");
    if (qvProcs_.updateCatalogData) qvProcs_.updateCatalogData();
}

void EngineUpdateForwarder::didUpdate(unsigned long long updateFlag) {
    cframe::Call call("-[_EngineUpdateForwarder didUpdate:]");
    if (qvProcs_.didUpdate) qvProcs_.didUpdate(uint32_t(updateFlag));
}

// ---- NativeEngineUpdater ----

bool NativeEngineUpdater::knownMode(uint64_t mode) { return mode == 100 || mode <= 2; }

// A power of two shares no bit with the number below it: 4 & 3 is 0, so 4 passes, while 6 & 5 is
// 4, so 6 fails. The highest flag accepted is 512; 1024 fails the range test.
bool NativeEngineUpdater::knownUpdateFlag(uint64_t flag) {
    // One flag at a time, or none; combinations are not the agent's.
    return flag == 0 || (flag <= 512 && (flag & (flag - 1)) == 0);
}

bool NativeEngineUpdater::registerAndRun(std::shared_ptr<EngineUpdaterProtocol> updater, ns::ErrorPtr* error) {
    return registerAndRun(std::move(updater), error, OCEngineRegistration::Process::current().arguments);
}

bool NativeEngineUpdater::registerAndRun(std::shared_ptr<EngineUpdaterProtocol> updater, ns::ErrorPtr* error,
                                         const std::vector<std::string>& arguments) {
    if (!updater) {
        setError(error, updaterError(QV_E_INVALIDARG, "Invalid argument: nil updater object"));
        return false;
    }
    {
        // Held for the store alone. The registration below blocks in the run loop, and each
        // forwarded call takes this mutex in currentUpdater, so keeping it would stall the agent's
        // first call. A later registration replaces the object for connections already open too,
        // because the lookup is made per call.
        std::lock_guard lock(updaterMutex());
        theUpdater() = std::move(updater);
    }
    return NativeEngineUpdateSetupAndRunWithError(&kForwardingTable, error, arguments);
}

// ---- listener and processor ----

bool EngineUpdateListener::shouldAcceptNewConnection(ns::NSXPCListener&,
                                                     std::shared_ptr<ns::NSXPCConnection> connection) {
    // Anyone who learns the endpoint could drive the updater; only the agent (root) and its own user may.
    const uid_t uid = connection->effectiveUserIdentifier();
    if (!OCEngineRegistration::peerMayConnect(uid)) {
        updaterLog(oslog::Type::Error, "Refused a connection to the updater's listener from uid " +
                                           std::to_string(int64_t(uid)) + " (pid " +
                                           std::to_string(connection->processIdentifier()) + ")");
        return false;
    }
    // Interface and object are set before resume, since messages can be delivered from then on.
    connection->setExportedInterface(EngineUpdateProtocolInterface());
    // A processor holds just the table pointer and the exit flag, so all connections drive the
    // same updater.
    connection->setExportedObject<EngineUpdateProtocol>(
        std::make_shared<EngineUpdateProcessor>(setup_, exitOnMainQueue_));
    connection->resume();
    return true;
}

// The reply follows the callback's return, which is how the agent learns that preparation has
// finished. Its text carries no outcome: a mode that the forwarding function dropped gets the same
// answer.
void EngineUpdateProcessor::prepareBinary(const ns::Value& mode, DictionaryReply reply) {
    if (setup_ && setup_->prepareBinary) setup_->prepareBinary(mode);
    reply(ns::Dictionary{{"Description", "Don't care what the result is just know it has finished"}});
}

void EngineUpdateProcessor::shortStatusPair(DictionaryReply reply) {
    ns::Dictionary texts;
    // Each value is flattened to its description, so the agent receives texts whatever types the
    // updater used. Without a callback or a status, the reply still has its "Key/Values" entry,
    // holding an empty dictionary.
    if (setup_ && setup_->shortStatus)
        if (auto status = setup_->shortStatus())
            for (const auto& [key, value] : *status) texts.insert_or_assign(key, ns::Value(value.description()));
    cframe::trace("[**]", "-[EngineUpdateProcessor shortStatusPair:]",
                  std::to_string(texts.size()) + " key-value pairs");
    reply(ns::Dictionary{{"Key/Values", std::move(texts)}});
}

void EngineUpdateProcessor::updated(const ns::Value& updateFlag, DictionaryReply reply) {
    if (setup_ && setup_->updated) setup_->updated(updateFlag);
    reply(ns::Dictionary{{"Description", "Call Complete"}});
}

void EngineUpdateProcessor::updateCatalogData(DictionaryReply reply) {
    if (setup_ && setup_->updateCatalogData) setup_->updateCatalogData();
    reply(ns::Dictionary{{"Description", "Call Complete"}});
}

void EngineUpdateProcessor::unload(DictionaryReply reply) {
    cframe::trace("[<>]", "-[EngineUpdateProcessor unload:]");
    // Answered first, because once the exit is under way there may be no chance left to reply.
    reply(ns::Dictionary{{"Description", "Unloading..."}});
    // The process ends on the main thread when that thread serves the run loop (once its registration call
    // has returned, if the agent unloads before that). An exit() here would run the exit handlers while the
    // main thread goes on, and that thread could come back into the program and exit a second time.
    if (exitOnMainQueue_) {
        dispatch::Queue::main()->async([] { std::exit(0); });
        return;
    }
    // Reached when the registration ran off the main thread. Nothing here then ensures that the
    // main queue is served, so an exit queued there might never run.
    std::exit(0);
}

// ---- set-up ----

std::optional<std::string> getVerificationCode(const std::vector<std::string>& arguments) {
    nativeTrace("[->] NSString *getVerificationCode(void)");
    std::optional<std::string> code;
    // An empty third argument still counts as a code here and is refused by the set-up. A fourth
    // argument gives no code at all.
    if (arguments.size() == 3 && arguments[1] == "--verification") code = arguments[2];
    nativeTrace("[<-] NSString *getVerificationCode(void)");
    return code;
}

bool NativeEngineUpdateSetupAndRunWithError(const NATIVEENGINEUPDATE* setup, ns::ErrorPtr* error) {
    return NativeEngineUpdateSetupAndRunWithError(setup, error, OCEngineRegistration::Process::current().arguments);
}

bool NativeEngineUpdateSetupAndRunWithError(const NATIVEENGINEUPDATE* setup, ns::ErrorPtr* error,
                                            const std::vector<std::string>& arguments) {
    static constexpr const char* kSignature =
        "BOOL NativeEngineUpdateSetupAndRunWithError(NATIVEENGINEUPDATE *, NSError *__autoreleasing *)";
    LibraryLifetime::startOnFirstUse();
    TelemetryRecord record(kSignature);
    nativeTrace(std::string("[->] ") + kSignature);
    const auto code = getVerificationCode(arguments);
    // Refused before the listener exists, so this path has nothing to undo.
    if (!code || code->empty()) {
        updaterLog(oslog::Type::Error, "NativeEngineUpdateSetupAndRunWithError: Invalid Verification Code.");
        setError(error, updaterError(QV_E_CALL_FAILED, "Invalid Verification Code"));
        nativeTrace(std::string("[<-] ") + kSignature + " false");
        return false;
    }
    // Known before the listener serves: the agent may call (and unload) before the registration's reply.
    auto delegate = std::make_shared<EngineUpdateListener>(setup, onUpdaterMainThread());
    auto listener = ns::NSXPCListener::anonymousListener();
    listener->setDelegate(delegate);
    listener->resume();

    // Starts out as a failure that only the agent's answer replaces, so a missing proxy or a lost
    // reply ends in the error branch below.
    ns::Dictionary reply{{"Error", IPCService::kCommunicationFailed}};
    {
        IPCService service(serviceDescription("EngineSDKProtocolv1_0"));
        if (auto proxy = service.vendedService<EngineSDKProtocolv1_0>())
            proxy->registerUpdater(*code, listener->endpoint(),
                                   [&reply](ns::Dictionary answer) { reply = std::move(answer); });
        service.closeConnection();
    }
    auto found = reply.find("Error");
    // An answer without "Error" means success, and an "Error" with no integer value counts as 1.
    // So an empty answer gives 0 and registers the updater.
    const int64_t status = found == reply.end() ? 0 : found->second.int64Value().value_or(1);
    if (status != 0) {
        const std::string text = "There was a problem with registration: " + ns::Value(reply).description();
        updaterLog(oslog::Type::Error, "NativeEngineUpdateSetupAndRunWithError: " + text);
        setError(error, ns::Error::make(kEngineUpdaterErrorDomain, status, text));
        // The agent may already hold the endpoint, so the listener is shut before the failure is
        // reported.
        listener->invalidate();
        nativeTrace(std::string("[<-] ") + kSignature + " false");
        return false;
    }
    // Served until the agent unloads the updater: the listener and its delegate live as long as the process.
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    // Done before the run loop starts. If the main run loop is stopped, this function returns and
    // its local pointers go, but these owners keep the listener and delegate in service.
    kept->push_back(listener);
    kept->push_back(delegate);
    // Comes back only on the main thread, once its run loop is stopped, so true means registered
    // and served, not merely registered.
    runCurrentRunLoop();
    nativeTrace(std::string("[<-] ") + kSignature + " true");
    return true;
}

// The error is discarded, so a caller finds the reason for a 0 in the log alone. Here 1 means
// success, whereas engineUpdateSetupWith returns an error code.
uint32_t NativeEngineUpdateSetup(const NATIVEENGINEUPDATE* setup) {
    return NativeEngineUpdateSetupAndRunWithError(setup, nullptr) ? 1u : 0u;
}

uint32_t engineUpdateSetupWith(QVUpdatePluginProcs* procs, const std::vector<std::string>& arguments) {
    TelemetryRecord record(kEngineUpdateSetup);
    cframe::trace("[->]", kEngineUpdateSetup);
    ns::ErrorPtr error;
    // Both failures leave their cause in the same error variable, from which the single exit below
    // derives the trace text and the returned code.
    if (auto forwarder = EngineUpdateForwarder::initWithCallbacks(procs, &error)) {
        if (!NativeEngineUpdater::registerAndRun(forwarder, &error, arguments))
            updaterLog(oslog::Type::Error, "engineUpdateSetup: Error registering: " + cframe::errorText(error));
    } else {
        updaterLog(oslog::Type::Error,
                   "engineUpdateSetup: Error creating native callback forwarder: " + cframe::errorText(error));
    }
    cframe::trace("[<-]", kEngineUpdateSetup, cframe::errorText(error));
    return cframe::errorCode(error);
}

}  // namespace bxEngineSDK

// Blocks the calling thread when registration succeeds, so a C caller should have its other set-up
// done before the call.
uint32_t engineUpdateSetup(QVUpdatePluginProcs* procs) {
    return bxEngineSDK::engineUpdateSetupWith(procs, bxEngineSDK::OCEngineRegistration::Process::current().arguments);
}
