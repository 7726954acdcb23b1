/*
 * Gets, extends and releases reboot locks kept by the agent, and asks it for reboots, for C++ and
 * C callers. The C functions go through OCRebootManager, which turns handles into OCRebootLock
 * objects and errors into codes; OCRebootLock and OCReboot reach the agent through rebootCall(),
 * with a new connection per message. A prevent lock arrives in the reply itself. A control lock
 * arrives later, over an anonymous listener whose request stays in a pending table until the
 * outcome or a refusal. Handles are looked up in a process-wide list before their memory is read.
 */
#include "bxEngineSDK/RebootLocks.h"

#include <cstddef>
#include <cstdlib>
#include <map>
#include <utility>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "bxEngineSDK/CFrame.h"
#include "bxEngineSDK/CInterface.h"
#include "bxEngineSDK/EngineRegistration.h"
#include "bxEngineSDK/IPCService.h"
#include "bxEngineSDK/LibraryLifetime.h"
#include "bxEngineSDK/NativeLogging.h"
#include "bxEngineSDK/ServiceDescriptions.h"
#include "bxEngineSDK/Telemetry.h"

// The handle the C interface hands out: 16 bytes, its kind first and the lock's strong reference at 8.
struct QVRebootLockHandleBlock {
    uint32_t kind;
    uint32_t reserved;
    // A shared_ptr on the heap, because the block itself comes from malloc and runs no constructor
    // or destructor. allocRebootHandle() makes it with new, and releaseRebootLock() must delete it
    // before freeing the block, or the handle's reference would never be dropped.
    std::shared_ptr<bxEngineSDK::OCRebootLock>* lock;
};
// Fixes the layout at build time: 4 bytes of kind, 4 reserved and an 8-byte pointer make 16, with
// the lock at offset 4 + 4 = 8. With 4-byte pointers the size would be 12 and the build would stop
// here.
static_assert(sizeof(QVRebootLockHandleBlock) == 16 && offsetof(QVRebootLockHandleBlock, lock) == 8);

namespace bxEngineSDK {
namespace {

// Looked up on the proxy before sending: an agent that lacks the message with a criticality gets
// the one without it, so its requests still go through.
constexpr const char* kControlSelector =
    "acquireRebootControlLockWithReason:criticality:lifeTime:timeout:requestID:engineEndpoint:reply:";
constexpr const char* kRequestSelector = "requestRebootWithReason:criticality:reply:";
// Returned where a failure has no code of its own to report, such as a call that was never
// answered.
constexpr uint32_t kGenericFailure = 0x80004005u;

void rebootLog(oslog::Type type, const std::string& line) {
    oslog::write(NativeLogging::shared().nativeSDKLog(), type, line);
}

std::string rebootText(const ns::ErrorPtr& error) { return error ? error->description() : std::string("(null)"); }
std::string rebootText(const std::optional<ns::UUID>& id) { return id ? id->UUIDString() : std::string("(null)"); }
// Seconds since 1970 with the six decimals of std::to_string, such as "1700000000.000000"; a value
// that holds no date prints as "(null)".
std::string rebootText(const ns::Value& date) {
    return date.date() ? std::to_string(date.date()->timeIntervalSince1970()) : std::string("(null)");
}

// One version 1.5 message on its own connection, spoken as `declaration` declares it (null: the framework's
// own): `send(proxy)` when a proxy could be made; then closed.
template <class Send>
void rebootCall(std::shared_ptr<ns::NSXPCInterface> declaration, Send&& send) {
    // `send` is skipped when no proxy could be made, which is why callers that report errors fill
    // in a no-answer error beforehand. Callers also capture their result variables by reference
    // and read them right after this returns, so a reply has to run before then.
    LibraryLifetime::startOnFirstUse();
    const ns::Dictionary description = serviceDescription("EngineSDKProtocolv1_5");
    IPCService service(description, declaration ? std::move(declaration) : interfaceForDescription(description));
    if (auto proxy = service.vendedService<EngineSDKProtocolv1_5>()) send(proxy);
    service.closeConnection();
}
template <class Send>
void rebootCall(Send&& send) {
    rebootCall(nullptr, std::forward<Send>(send));
}

// Requests waiting for the agent's outcome: each keeps its listener and the listener's delegate alive.
struct RebootPendingRequest {
    // The local references in acquireRebootControlLock() end when it returns, while the outcome
    // may come much later; until then this entry is what the agent's connection back depends on.
    std::shared_ptr<ns::NSXPCListener> listener;
    std::shared_ptr<RebootLockRequestCompletion> delegate;
};
struct RebootPendingRequests {
    std::mutex mutex;
    // Keyed by the request id sent to the agent, which comes back with the outcome and so finds
    // the entry to remove. Touched only under the mutex.
    std::map<ns::UUID, RebootPendingRequest> requests;
};
RebootPendingRequests& rebootPending() {
    // Never deleted, so a connection's thread that is still running while the process exits finds
    // the table and its mutex intact.
    static auto* requests = new RebootPendingRequests;
    return *requests;
}

// Called once the outcome or the refusal has been handed on. The entry is moved out under the
// mutex and ended after the mutex is free, so the table is not locked while a listener is torn
// down. An id that is not in the table, such as one removed already, changes nothing.
void removeRebootPending(const ns::UUID& requestId) {
    RebootPendingRequest request;
    {
        std::lock_guard lock(rebootPending().mutex);
        auto found = rebootPending().requests.find(requestId);
        if (found == rebootPending().requests.end()) return;
        request = std::move(found->second);
        rebootPending().requests.erase(found);
    }
    // Not on the listener's own connection's thread: the listener ends elsewhere.
    if (request.listener)
        dispatch::Queue::global()->async(
            [listener = std::move(request.listener), delegate = std::move(request.delegate)] {
                listener->invalidate();
                (void)delegate;  // held until the listener has ended
            });
}

// The C handles: a list changed and searched only on its serial queue.
struct RebootHandleNode {
    QVRebootLockHandle handle;
    RebootHandleNode* next;
};
struct RebootHandleRegistry {
    // Takes the place of a mutex: reads and changes both go through sync() on this queue. A block
    // running on it must not call the registry methods again, since sync() onto the serial queue
    // one is already on does not return.
    std::shared_ptr<dispatch::Queue> queue =
        dispatch::Queue::createSerial("com.brellix.cloud.agent.nativesdk.rebootlocks");
    RebootHandleNode* first = nullptr;
};
RebootHandleRegistry& rebootHandles() {
    static auto* made = new RebootHandleRegistry;
    return *made;
}

// Moves one strong reference into a new block and registers the block last, when its fields are
// complete, because registration is what makes the other C functions accept the address.
QVRebootLockHandle allocRebootHandle(std::shared_ptr<OCRebootLock> lock) {
    auto* handle = static_cast<QVRebootLockHandle>(std::malloc(sizeof(QVRebootLockHandleBlock)));
    // The reference passed in is dropped on this return; if it was the last one, ~OCRebootLock()
    // asks the agent to release the lock.
    if (!handle) return nullptr;
    handle->kind = 0;
    handle->reserved = 0;
    handle->lock = new std::shared_ptr<OCRebootLock>(std::move(lock));
    OCRebootManager::rememberLockHandle(handle);
    return handle;
}

// The lock behind a registered handle, or null (the caller answers 6).
std::shared_ptr<OCRebootLock> rebootLockOf(QVRebootLockHandle handle) {
    // The order of the tests matters: the registry compares addresses only, and handle->lock may
    // be read only after the address was recognised. A pointer that is not registered is refused
    // without its memory being touched.
    if (!handle || !OCRebootManager::isValidLockHandle(handle) || !handle->lock) return nullptr;
    // A copy, so the lock object lasts for the caller's whole operation even when the handle's own
    // reference is deleted during it, as in releaseRebootLock().
    return *handle->lock;
}

}  // namespace

// ---- OCRebootLock ----

OCRebootLock::OCRebootLock(std::optional<ns::UUID> lockID, std::string lockType)
    : lockID_(std::move(lockID)), lockType_(std::move(lockType)) {}

// Gives the lock back when the last reference goes without an explicit release. This is a call to
// the agent, so dropping a reference can take as long as the answer does. After an answered
// releaseLock() the id is empty and nothing is sent.
OCRebootLock::~OCRebootLock() {
    if (!lockID()) return;
    try {
        if (auto error = releaseLock())
            rebootLog(oslog::Type::Error, "-[OCRebootLock dealloc]: error releasing lock: " + rebootText(error));
    } catch (...) {
        // A destructor passes nothing on; the agent ends the lock when its lifetime runs out.
    }
}

// A copy taken under the mutex, because the reply to a release may reset the id at any moment. The
// methods below work on such a copy and do not hold mutex_ while calling the agent, since
// releaseLock()'s reply takes it itself.
std::optional<ns::UUID> OCRebootLock::lockID() const {
    std::lock_guard lock(mutex_);
    return lockID_;
}

std::string OCRebootLock::lockType() const {
    std::lock_guard lock(mutex_);
    return lockType_;
}

std::string OCRebootLock::description() const { return "{" + lockType() + " " + rebootText(lockID()) + "}"; }

// Put into the result variable before a message is sent. It stands when no proxy could be made or
// the reply did not run; a reply replaces it, with null on success.
ns::ErrorPtr OCRebootLock::noAnswerError() {
    return ns::Error::make(kErrorDomain, kNoAnswerCode,
                           ns::Dictionary{{std::string(ns::NSLocalizedDescriptionKey), kNoAnswerText}});
}

// Given without asking the agent when the id is already gone, as for a second releaseLock() or an
// extendLifeTime() after a release.
ns::ErrorPtr OCRebootLock::releasedError() {
    return ns::Error::make(
        kErrorDomain, kReleasedCode,
        ns::Dictionary{{std::string(ns::NSLocalizedDescriptionKey), "The reboot lock was released"}});
}

// An entry is removed only after its completion has run, so a count read inside a completion can
// still include that request.
size_t OCRebootLock::pendingRequests() {
    std::lock_guard lock(rebootPending().mutex);
    return rebootPending().requests.size();
}

void OCRebootLock::acquireRebootControlLock(const std::string& reason, double lifeTime, double timeout,
                                            Completion completion) {
    acquireRebootControlLock(reason, kDefaultCriticality, lifeTime, timeout, std::move(completion));
}

// Returns once the agent has taken or refused the request; the lock itself comes later, through
// the delegate's callback. The listener and its table entry are in place before the message goes
// out, because the outcome may arrive before this method is done. On a refusal, or without an
// answer, the completion runs here, on the calling thread, with null and the error.
void OCRebootLock::acquireRebootControlLock(const std::string& reason, uint32_t criticality, double lifeTime,
                                            double timeout, Completion completion,
                                            std::shared_ptr<ns::NSXPCInterface> declaration) {
    static constexpr const char* kMethod =
        "+[OCRebootLock acquireRebootControlLockWithReason:criticality:lifeTime:timeout:completion:]";
    LibraryLifetime::startOnFirstUse();
    const ns::UUID requestId = ns::UUID::random();
    auto delegate = std::make_shared<RebootLockRequestCompletion>();
    // Runs when the agent reports the outcome over the listener. The lock id decides between
    // success and failure, not the error: with an id the completion gets a lock object even if an
    // error came along.
    delegate->setCallback([completion](const ns::UUID& request, const std::optional<ns::UUID>& lockId,
                                       const ns::Value& expiration, const ns::ErrorPtr& error) {
        std::shared_ptr<OCRebootLock> lock;
        ns::ErrorPtr handed = error;
        if (lockId) lock = std::make_shared<OCRebootLock>(lockId, kControlLock);
        // OCRebootManager tells errors apart by this domain and passes their code to the C caller,
        // so domain and code have to survive the copy.
        if (error && error->domain() == kLockResultDomain)
            handed = ns::Error::make(error->domain(), error->code(), error->userInfo());
        // The engine waits for the outcome, not for its log line: the line follows the procedure.
        if (completion) completion(lock, handed);
        if (lockId)
            rebootLog(oslog::Type::Info, std::string(kMethod) + " [" + request.UUIDString() +
                                             "]: successfully acquired reboot control lock " + lockId->UUIDString() +
                                             " with expiration time " + rebootText(expiration));
        else
            rebootLog(oslog::Type::Error, std::string(kMethod) + " [" + request.UUIDString() +
                                              "]: failed to acquire reboot control lock: " + rebootText(error));
        // Comes last, because it drops the table's hold on the delegate whose callback is running
        // here. The id is the one the agent sent back, equal to the key the request was stored
        // under.
        removeRebootPending(request);
    });
    // An anonymous listener is registered under no service name; the agent can connect only
    // through the endpoint sent along with the request.
    auto listener = ns::NSXPCListener::anonymousListener();
    listener->setDelegate(delegate);
    listener->resume();
    {
        std::lock_guard lock(rebootPending().mutex);
        rebootPending().requests[requestId] = RebootPendingRequest{listener, delegate};
    }
    ns::ErrorPtr error = noAnswerError();
    rebootCall(std::move(declaration), [&](const std::shared_ptr<EngineSDKProtocolv1_5>& proxy) {
        // A null answer means that the request was accepted, not that the lock is held: the
        // outcome is still to come over the listener.
        auto reply = [&error](ns::ErrorPtr answer) { error = std::move(answer); };
        if (ns::proxyRespondsToSelector(proxy, kControlSelector)) {
            proxy->acquireRebootControlLock(reason, criticality, lifeTime, timeout, requestId, listener->endpoint(),
                                            reply);
        } else {
            // The older message has no place for a criticality, so the caller's value is dropped
            // and only this line tells of it.
            rebootLog(oslog::Type::Info, std::string(kMethod) + ": agent does not yet support reboot criticalities");
            proxy->acquireRebootControlLock(reason, lifeTime, timeout, requestId, listener->endpoint(), reply);
        }
    });
    // From here on the outcome callback calls the completion and removes the table entry; doing
    // either here as well would cut off or repeat the outcome.
    if (!error) return;
    rebootLog(oslog::Type::Error, std::string(kMethod) + " [" + requestId.UUIDString() +
                                      "]: failed to acquire reboot control lock: " + rebootText(error));
    if (completion) completion(nullptr, error);
    removeRebootPending(requestId);
}

// The id comes in the reply itself, so no listener is needed and the lock is ready on return. Id
// and error are taken separately: an answer with both gives the caller a lock and an error.
std::shared_ptr<OCRebootLock> OCRebootLock::acquireRebootPreventLock(double lifeTime, ns::ErrorPtr* out) {
    static constexpr const char* kMethod = "+[OCRebootLock acquireRebootPreventLockWithLifeTime:error:]";
    std::shared_ptr<OCRebootLock> lock;
    ns::ErrorPtr error = noAnswerError();
    rebootCall([&](const std::shared_ptr<EngineSDKProtocolv1_5>& proxy) {
        proxy->acquireRebootPreventLock(lifeTime, [&](std::optional<ns::UUID> id, ns::Value date, ns::ErrorPtr answer) {
            if (id) {
                rebootLog(oslog::Type::Info, std::string(kMethod) + ": successfully acquired reboot prevent lock " +
                                                 id->UUIDString() + " with expiration time " + rebootText(date));
                lock = std::make_shared<OCRebootLock>(id, kPreventLock);
            }
            error = std::move(answer);
        });
    });
    if (error)
        rebootLog(oslog::Type::Error,
                  std::string(kMethod) + ": failed to acquire reboot prevent lock: " + rebootText(error));
    // Written on success too, as null, so that an earlier error in the caller's variable does not
    // linger.
    if (out) *out = error;
    return lock;
}

// Any reply clears the id, even one with an error, so a second call gets releasedError() and the
// destructor sends nothing. Without a reply the id stays, and the destructor tries once more.
ns::ErrorPtr OCRebootLock::releaseLock() {
    const auto id = lockID();
    if (!id) return releasedError();
    ns::ErrorPtr error = noAnswerError();
    rebootCall([&](const std::shared_ptr<EngineSDKProtocolv1_5>& proxy) {
        proxy->releaseRebootLock(*id, [&](ns::ErrorPtr answer) {
            error = std::move(answer);
            std::lock_guard lock(mutex_);
            lockID_.reset();
        });
    });
    return error;
}

// True only for an answer without an error; without an answer `out` gets the no-answer error. A
// failure leaves the id in place, so the lock can still be extended or released afterwards.
bool OCRebootLock::extendLifeTime(double lifeTime, ns::ErrorPtr* out) {
    static constexpr const char* kMethod = "-[OCRebootLock extendLifeTime:error:]";
    const auto id = lockID();
    if (!id) {
        if (out) *out = releasedError();
        return false;
    }
    bool extended = false;
    ns::ErrorPtr error = noAnswerError();
    rebootCall([&](const std::shared_ptr<EngineSDKProtocolv1_5>& proxy) {
        proxy->renewRebootLock(*id, lifeTime, [&](ns::Value date, ns::ErrorPtr answer) {
            if (!answer) {
                extended = true;
                error = nullptr;
                rebootLog(oslog::Type::Info, std::string(kMethod) + ": successfully extended reboot lock " +
                                                 id->UUIDString() + ": new expiration time is " + rebootText(date));
            } else {
                error = std::move(answer);
            }
        });
    });
    if (error)
        rebootLog(oslog::Type::Error, std::string(kMethod) + ": failed to extended reboot lock " + id->UUIDString() +
                                          ": " + rebootText(error));
    if (out) *out = error;
    return extended;
}

// nullopt stands for three cases the caller cannot tell apart: a lock already released, no answer,
// and an answer without a date. An error is only logged, and a date that came with it is still
// returned.
std::optional<ns::Date> OCRebootLock::expirationTime() {
    static constexpr const char* kMethod = "-[OCRebootLock expirationTime]";
    TelemetryRecord record(kMethod);
    const auto id = lockID();
    if (!id) return std::nullopt;
    std::optional<ns::Date> date;
    rebootCall([&](const std::shared_ptr<EngineSDKProtocolv1_5>& proxy) {
        proxy->getExpirationTimeForRebootLock(*id, [&](ns::Value value, ns::ErrorPtr error) {
            if (value.date()) date = *value.date();
            if (error)
                rebootLog(oslog::Type::Error, std::string(kMethod) +
                                                  ": error fetching expiration time for reboot lock " +
                                                  id->UUIDString() + ": " + rebootText(error));
        });
    });
    return date;
}

// ---- OCReboot ----

uint32_t OCReboot::requestReboot(const std::string& reason, std::optional<ns::Date>* estimated, uint32_t* result) {
    return requestReboot(reason, OCRebootLock::kDefaultCriticality, estimated, result);
}

uint32_t OCReboot::requestReboot(const std::string& reason, uint32_t criticality, std::optional<ns::Date>* estimated,
                                 uint32_t* result, std::shared_ptr<ns::NSXPCInterface> declaration) {
    static constexpr const char* kMethod =
        "+[OCReboot requestRebootWithReason:criticality:estimatedRebootTime:rebootResult:]";
    // The values of an unanswered request: result 4, no time, the no-answer error and
    // kGenericFailure. They reach the caller unchanged when no proxy could be made; a reply
    // replaces all four.
    uint32_t rebootResult = 4;
    std::optional<ns::Date> time;
    ns::ErrorPtr error = OCRebootLock::noAnswerError();
    uint32_t code = kGenericFailure;
    rebootCall(std::move(declaration), [&](const std::shared_ptr<EngineSDKProtocolv1_5>& proxy) {
        auto reply = [&](uint64_t answered, ns::Value date, ns::ErrorPtr answer) {
            rebootResult = uint32_t(answered);
            time = date.date() ? std::optional<ns::Date>(*date.date()) : std::nullopt;
            error = std::move(answer);
            // 0 is kept for an answer without an error. An error whose own code is 0 would look
            // like success to a C caller, so it becomes kGenericFailure, while a code such as 5 is
            // passed on as it is.
            code = !error ? 0u : (cframe::errorCode(error) ? cframe::errorCode(error) : kGenericFailure);
        };
        if (ns::proxyRespondsToSelector(proxy, kRequestSelector)) {
            proxy->requestReboot(reason, criticality, reply);
        } else {
            rebootLog(oslog::Type::Info, std::string(kMethod) + ": agent does not yet support reboot criticalities");
            proxy->requestReboot(reason, reply);
        }
    });
    if (error) rebootLog(oslog::Type::Info, std::string(kMethod) + ": scheduling reboot failed: " + rebootText(error));
    // Both outputs may be null, and both are written on failure too, the time as nullopt when the
    // agent named no date.
    if (estimated) *estimated = time;
    if (result) *result = rebootResult;
    return code;
}

// ---- RebootLockRequestCompletion ----

void RebootLockRequestCompletion::setCallback(Callback callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
}

// Returns a copy so that mutex_ is free again while the callback runs, as that calls into the
// engine's code and may take a while.
RebootLockRequestCompletion::Callback RebootLockRequestCompletion::callback() const {
    std::lock_guard lock(mutex_);
    return callback_;
}

// Each connection to the listener is checked by the effective user id it reports, and a refused
// one is never resumed or given the object that takes outcomes.
bool RebootLockRequestCompletion::shouldAcceptNewConnection(ns::NSXPCListener&,
                                                            std::shared_ptr<ns::NSXPCConnection> connection) {
    const uid_t uid = connection->effectiveUserIdentifier();
    if (!OCEngineRegistration::peerMayConnect(uid)) {
        rebootLog(oslog::Type::Error,
                  "Refused a connection to a reboot lock request's listener from uid " + std::to_string(uid));
        return false;
    }
    // Interface and object are set before resume(), since messages can be delivered as soon as the
    // connection runs. shared_from_this() needs this object to be owned by a shared_ptr, which is
    // how acquireRebootControlLock() makes it.
    connection->setExportedInterface(RebootLockRequestProtocolInterface());
    connection->setExportedObject<RebootLockRequestProtocol>(shared_from_this());
    connection->resume();
    return true;
}

void RebootLockRequestCompletion::acquireRebootLockRequestCompleted(const ns::UUID& requestId,
                                                                    const std::optional<ns::UUID>& lockId,
                                                                    const ns::Value& expiration,
                                                                    const ns::ErrorPtr& error) {
    // Called on the copy, outside the mutex; with no callback set the outcome is dropped.
    if (auto call = callback()) call(requestId, lockId, expiration, error);
}

// ---- OCRebootManager ----

void OCRebootManager::rememberLockHandle(QVRebootLockHandle handle) {
    // The new node goes to the front and duplicates are not looked for: allocRebootHandle()
    // registers each block once, and forgetLockHandle() removes one node per call.
    rebootHandles().queue->sync([handle] {
        rebootHandles().first = new RebootHandleNode{handle, rebootHandles().first};
    });
}

bool OCRebootManager::forgetLockHandle(QVRebootLockHandle handle) {
    bool found = false;
    rebootHandles().queue->sync([handle, &found] {
        // Walks over the links rather than the nodes, so the first node needs no case of its own.
        // In a list of nodes 1, 2, 3, removing 1 rewrites `first` and removing 2 rewrites the
        // `next` of 1.
        for (RebootHandleNode** at = &rebootHandles().first; *at; at = &(*at)->next) {
            if ((*at)->handle != handle) continue;
            RebootHandleNode* gone = *at;
            *at = gone->next;
            delete gone;
            found = true;
            return;
        }
    });
    return found;
}

// Compares addresses and does not look behind the pointer, so it may be asked about a value that
// points to no handle at all.
bool OCRebootManager::isValidLockHandle(QVRebootLockHandle handle) {
    bool found = false;
    rebootHandles().queue->sync([handle, &found] {
        for (RebootHandleNode* node = rebootHandles().first; node && !found; node = node->next)
            found = node->handle == handle;
    });
    return found;
}

uint32_t OCRebootManager::acquireRebootControlLock(const QVAcquireRebootControlRequest2* request,
                                                   std::shared_ptr<ns::NSXPCInterface> declaration) {
    // A missing completion is refused because the outcome has no other way to the caller; a null
    // reason could not be made into the string passed on below.
    if (!request || !request->completion || !request->reason) return QV_INVALID_PARAMETER;
    // Copied out because the request belongs to the caller and may be gone when the outcome
    // arrives. What userData points to must last until the procedure has run.
    const QVRebootControlLockProc procedure = request->completion;
    void* const userData = request->userData;
    OCRebootLock::acquireRebootControlLock(
        request->reason, request->criticality, double(request->lifeTime), double(request->timeout),
        [procedure, userData](std::shared_ptr<OCRebootLock> lock, ns::ErrorPtr error) {
            if (lock) {
                procedure(allocRebootHandle(std::move(lock)), QV_SUCCESS, userData);
                return;
            }
            // An error of the lock result domain keeps its own code; anything else, such as an
            // unanswered request or an outcome with neither lock nor error, is reported as
            // QV_INVALID_HANDLE.
            const bool final = error && error->domain() == OCRebootLock::kLockResultDomain;
            procedure(nullptr, final ? cframe::errorCode(error) : QV_INVALID_HANDLE, userData);
            if (error)
                cframe::log(oslog::Type::Error,
                            "+[OCRebootManager acquireRebootControlLock:]: error acquiring lock: " + rebootText(error));
        },
        std::move(declaration));
    // Says only that the parameters were usable. A refusal or an agent that cannot be reached is
    // told through the procedure, which may already have run by now.
    return QV_SUCCESS;
}

uint32_t OCRebootManager::acquireRebootPreventLockWithLifeTime(double lifeTime, QVRebootLockHandle* out) {
    if (!out) return QV_INVALID_PARAMETER;
    ns::ErrorPtr error;
    auto lock = OCRebootLock::acquireRebootPreventLock(lifeTime, &error);
    // The lock decides: an error that came along with it was logged by acquireRebootPreventLock()
    // and is not reported here. Without a lock the caller's handle is set to null.
    if (lock) {
        *out = allocRebootHandle(std::move(lock));
        return QV_SUCCESS;
    }
    *out = nullptr;
    if (!error) return kGenericFailure;
    cframe::log(
        oslog::Type::Error,
        "+[OCRebootManager acquireRebootPreventLockWithLifeTime:lock:]: error acquiring lock: " + rebootText(error));
    return cframe::errorCode(error);
}

uint32_t OCRebootManager::releaseRebootLock(QVRebootLockHandle handle) {
    // This reference keeps the lock object alive for the agent call below, after the handle's own
    // reference is deleted.
    auto lock = rebootLockOf(handle);
    if (!lock) return QV_INVALID_HANDLE;
    delete handle->lock;
    handle->lock = nullptr;
    // Unregistered before the block is freed: malloc may give the same address out again, and a
    // leftover node would then vouch for memory that is no handle.
    forgetLockHandle(handle);
    std::free(handle);
    // The handle is gone whatever the agent answers.
    if (auto error = lock->releaseLock()) {
        cframe::log(oslog::Type::Error,
                    "+[OCRebootManager releaseRebootLock:]: error releasing lock: " + rebootText(error));
        return cframe::errorCode(error);
    }
    return QV_SUCCESS;
}

uint32_t OCRebootManager::extendRebootLock(QVRebootLockHandle handle, double lifeTime) {
    auto lock = rebootLockOf(handle);
    if (!lock) return QV_INVALID_HANDLE;
    ns::ErrorPtr error;
    if (lock->extendLifeTime(lifeTime, &error)) return QV_SUCCESS;
    cframe::log(oslog::Type::Error,
                "+[OCRebootManager extendRebootLock:lifeTime:]: error extending lock lifetime: " + rebootText(error));
    return error ? cframe::errorCode(error) : kGenericFailure;
}

// The handle is checked before the pointer, so a bad handle together with a null pointer gives
// QV_INVALID_HANDLE. The output is written on success only.
uint32_t OCRebootManager::getRebootLockExpirationTime(QVRebootLockHandle handle, uint64_t* expirationTime) {
    auto lock = rebootLockOf(handle);
    if (!lock) return QV_INVALID_HANDLE;
    if (!expirationTime) return QV_INVALID_PARAMETER;
    auto date = lock->expirationTime();
    if (!date) return kGenericFailure;
    *expirationTime = ticksOfDate(*date);
    return QV_SUCCESS;
}

uint32_t OCRebootManager::requestRebootWithReason(const char* reason, uint32_t criticality,
                                                  uint64_t* estimatedRebootTime, QVRebootResult* rebootResult,
                                                  std::shared_ptr<ns::NSXPCInterface> declaration) {
    if (!reason) return QV_REBOOT_WITHOUT_REASON;
    std::optional<ns::Date> estimated;
    uint32_t result = 4;
    const uint32_t code = OCReboot::requestReboot(reason, criticality, &estimated, &result, std::move(declaration));
    // The time is written only for a successful request, as 0 when the agent named no date. The
    // result is written either way and stays 4 when no answer came. A null reason returns before
    // either is touched.
    if (code == 0 && estimatedRebootTime) *estimatedRebootTime = estimated ? ticksOfDate(*estimated) : 0;
    if (rebootResult) *rebootResult = QVRebootResult(result);
    return code;
}

}  // namespace bxEngineSDK

// ---- the C functions ----

uint32_t AcquireRebootControlLock(const QVAcquireRebootControlRequest* request) {
    bxEngineSDK::cframe::Call call("uint32_t AcquireRebootControlLock(const QVAcquireRebootControlRequest *)");
    // Needed here because the fields are copied next; the manager's own null check sees only the
    // address of the local copy.
    if (!request) return call.returnsEarly(QV_INVALID_PARAMETER, "NULL request");
    QVAcquireRebootControlRequest2 withCriticality{};
    withCriticality.reason = request->reason;
    withCriticality.criticality = bxEngineSDK::OCRebootLock::kDefaultCriticality;
    withCriticality.lifeTime = request->lifeTime;
    withCriticality.timeout = request->timeout;
    withCriticality.completion = request->completion;
    withCriticality.userData = request->userData;
    return call.returns(bxEngineSDK::OCRebootManager::acquireRebootControlLock(&withCriticality));
}

uint32_t AcquireRebootControlLock2(const QVAcquireRebootControlRequest2* request) {
    bxEngineSDK::cframe::Call call("uint32_t AcquireRebootControlLock2(const QVAcquireRebootControlRequest2 *)");
    // A null request is passed on as it is: the manager answers it with QV_INVALID_PARAMETER.
    return call.returns(bxEngineSDK::OCRebootManager::acquireRebootControlLock(request));
}

uint32_t AcquireRebootPreventLock(uint32_t lifeTime, QVRebootLockHandle* lock) {
    bxEngineSDK::cframe::Call call("uint32_t AcquireRebootPreventLock(uint32_t, QVRebootLockHandle *)");
    // A double holds each uint32_t value exactly, so the conversion loses nothing.
    return call.returns(bxEngineSDK::OCRebootManager::acquireRebootPreventLockWithLifeTime(double(lifeTime), lock));
}

uint32_t ReleaseRebootLock(QVRebootLockHandle lock) {
    bxEngineSDK::cframe::Call call("uint32_t ReleaseRebootLock(QVRebootLockHandle)");
    if (!lock) return call.returnsEarly(QV_INVALID_HANDLE, "NULL lock handle");
    return call.returns(bxEngineSDK::OCRebootManager::releaseRebootLock(lock));
}

uint32_t ExtendRebootLockLifeTime(QVRebootLockHandle lock, uint32_t lifeTime) {
    bxEngineSDK::cframe::Call call("uint32_t ExtendRebootLockLifeTime(QVRebootLockHandle, uint32_t)");
    if (!lock) return call.returnsEarly(QV_INVALID_HANDLE, "NULL lock handle");
    return call.returns(bxEngineSDK::OCRebootManager::extendRebootLock(lock, double(lifeTime)));
}

uint32_t GetRebootLockExpirationTime(QVRebootLockHandle lock, uint64_t* expirationTime) {
    bxEngineSDK::cframe::Call call("uint32_t GetRebootLockExpirationTime(QVRebootLockHandle, uint64_t *)");
    if (!lock) return call.returnsEarly(QV_INVALID_HANDLE, "NULL lock handle");
    return call.returns(bxEngineSDK::OCRebootManager::getRebootLockExpirationTime(lock, expirationTime));
}

uint32_t RequestReboot(QVNullTerminatedString reason, uint64_t* estimatedRebootTime,
                       enum QVRebootResult* rebootResult) {
    bxEngineSDK::cframe::Call call("uint32_t RequestReboot(QVNullTerminatedString, uint64_t *, enum QVRebootResult *)");
    // The same path as RequestReboot2(), so an agent that knows criticalities is sent the default
    // one explicitly.
    return call.returns(bxEngineSDK::OCRebootManager::requestRebootWithReason(
        reason, bxEngineSDK::OCRebootLock::kDefaultCriticality, estimatedRebootTime, rebootResult));
}

uint32_t RequestReboot2(QVNullTerminatedString reason, enum QVRebootCriticalityType criticality,
                        uint64_t* estimatedRebootTime, enum QVRebootResult* rebootResult) {
    bxEngineSDK::cframe::Call call(
        "uint32_t RequestReboot2(QVNullTerminatedString, enum QVRebootCriticalityType, uint64_t *, enum QVRebootResult "
        "*)");
    return call.returns(bxEngineSDK::OCRebootManager::requestRebootWithReason(reason, uint32_t(criticality),
                                                                              estimatedRebootTime, rebootResult));
}
