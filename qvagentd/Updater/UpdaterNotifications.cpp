/*
 * Finds the updater program in an engine's package, checks its signature, starts it and waits
 * until it registers its XPC listener. informEngines spreads the installed engines over a few
 * workers; informSingleEngine then takes one engine through findUpdaterBinary, loadEngineUpdater
 * and the calls. A start is known by a random code handed to the process, and updateRunning brings
 * that code back with the endpoint. The registry of awaited and running updaters is used on the
 * serial queue_, while each start has a Wait with its own mutex. Blocks on queue_ lock that mutex,
 * so a thread holding it must not enter queue_->sync.
 */
#include "qvagentd/Updater/UpdaterNotifications.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "Common/AgentKit/policy/EngineSignerInfo.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/net/DownloadRequest.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/SignatureValidation/SignatureValidation.h"
#include "Mac/Common/Utility/BundleInformation.h"
#include "Mac/Common/Utility/CommandLine.h"

// The macros log the place that uses them, which a function would hide.
#define NOTIFY_LOG(level, ...) writeToLog(BXLogCategoryUpdater, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define NOTIFY_TRACE(marker, ...) \
    writeTraceToLog(BXLogCategoryUpdater, marker, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace fs = std::filesystem;

// One start's wait: signalled by the registry when its code registers and by the starter when the process
// ends, so a registration is noticed at once and nothing polls.
struct UpdaterNotifications::Wait {
    // Guards the fields below; changed is signalled after one of them was set under it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<UpdaterEngineCalls>> registrations;  // not yet looked at
    // Set once the process's run has returned, and not cleared again.
    bool ended = false;
    bool stopped = false;                  // the daemon's stop: no registration is waited for any more
    std::shared_ptr<CommandLine> process;  // while it runs and nobody took it over

    void registered(std::shared_ptr<UpdaterEngineCalls> calls) {
        {
            // The lock ends before the notification, so the woken starter does not run straight
            // into a held mutex.
            std::lock_guard lock(mutex);
            registrations.push_back(std::move(calls));
        }
        changed.notify_all();
    }
    void end() {
        {
            // Both fields change under one lock, so the starter cannot see an ended process that
            // still looks as if it had to be terminated.
            std::lock_guard lock(mutex);
            ended = true;
            process.reset();
        }
        changed.notify_all();
    }
};

namespace {

// Checks the parts before the object takes them. postEvent is not required here, since
// informEngines tests it before use.
UpdaterNotificationsParts required(UpdaterNotificationsParts parts) {
    const auto require = [](bool given, const char* what) {
        if (!given) throw std::invalid_argument(std::string("The engine updaters' notifications have no ") + what);
    };
    require(bool(parts.hasPolicy), "policy");
    require(bool(parts.signerInfo), "signers");
    require(bool(parts.signatureValid), "signature check");
    require(bool(parts.enginesFolder), "engines folder");
    require(bool(parts.installedEngines), "installed engines");
    // With 0, informEngines would start no worker and return at once without informing an engine.
    require(parts.informConcurrency > 0, "concurrency");
    return parts;
}

// lstat does not follow links, so a symbolic link to a folder answers false.
bool isFolder(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder's items in the listing's order; none for a folder that cannot be read.
std::vector<fs::path> itemsOf(const fs::path& folder) {
    std::vector<fs::path> items;
    std::error_code error;
    // The error_code forms do not throw. A failure in the middle of the listing ends the loop and
    // keeps the items found so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        items.push_back(it->path());
    return items;
}

// This text is what the process gets as its --verification argument and what the log lines name it
// by.
std::string nameOf(const ns::UUID& code) { return code.UUIDString(); }

}  // namespace

UpdaterNotificationsParts UpdaterNotificationsParts::platform() {
    UpdaterNotificationsParts parts;
    parts.hasPolicy = [] { return ak::policy::CPolicyStore::HasPolicy(); };
    parts.signerInfo = [](const std::string& key) -> std::optional<ak::policy::CSignerInfo> {
        auto info = ak::policy::EngineSignerInfo::GetSignerInfoForEngine(key);
        if (!info) return std::nullopt;
        return *info;
    };
    parts.signatureValid = [](const fs::path& item, const ak::policy::CSignerInfo& signer) {
        return IsSignatureValid(ns::URL::fileURLWithPath(item.string()), signer.trustAnySigner, signer.subjects);
    };
    // This and the next member satisfy the constructor's check but give nothing: until the caller
    // replaces them, findUpdaterBinary finds no updater and informEngines has no engine to inform.
    parts.enginesFolder = []() -> std::optional<fs::path> { return std::nullopt; };
    parts.installedEngines = [] { return std::vector<std::string>{}; };
    return parts;
}

// The registry is a separate shared object because blocks queued on queue_ hold it instead of this
// object, and so can still run after the destructor.
UpdaterNotifications::UpdaterNotifications(UpdaterNotificationsParts parts)
    : parts_(required(std::move(parts))),
      queue_(dispatch::Queue::createSerial(kQueueLabel)),
      registry_(std::make_shared<Registry>()) {}

UpdaterNotifications::~UpdaterNotifications() = default;

// ---- the registry ----

void UpdaterNotifications::updateRunning(const ns::UUID& code,
                                         std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint, pid_t peer) {
    NOTIFY_TRACE(BXTraceFunctionMarkerEnter, "%@", nameOf(code));
    // Where the updater listens stays out of the log: a reader could reach the updater through it.
    NOTIFY_LOG(BXLogLevelInfo, "[<>] %@, %@", nameOf(code), endpoint ? "<NSXPCListenerEndpoint>" : "(null)");
    auto calls = std::make_shared<UpdaterEngineCalls>(std::move(endpoint), nameOf(code), peer, parts_.callLimits);
    // Queued without waiting, so the registering side is not held up by other work on the queue.
    queue_->async([registry = registry_, code, calls = std::move(calls), peer]() mutable {
        // A code is accepted while the loadEngineUpdater that made it still waits. One that is
        // unknown, or whose start is over, ends here.
        const auto wait = registry->awaited.find(code);
        if (wait == registry->awaited.end()) {
            NOTIFY_LOG(BXLogLevelWarning,
                       "Dropped the registration of updater %@ from process %d: no start waits for it", nameOf(code),
                       static_cast<int>(peer));
            return;
        }
        // Entered before the peer's process has been checked; loadEngineUpdater confirms or
        // removes the entry once it has compared the pids.
        registry->runningUpdaters[code] = calls;
        NOTIFY_LOG(BXLogLevelInfo, "[<>] Running updaters: %u",
                   static_cast<unsigned>(registry->runningUpdaters.size()));
        wait->second->registered(std::move(calls));
    });
    NOTIFY_TRACE(BXTraceFunctionMarkerLeave, "%@", nameOf(code));
}

std::shared_ptr<UpdaterEngineCalls> UpdaterNotifications::runningUpdaterForVerificationCode(const ns::UUID& code) {
    std::shared_ptr<UpdaterEngineCalls> found;
    // Being synchronous on a serial queue, this sees a registration whose updateRunning returned
    // earlier. Called from a block on queue_ it would deadlock.
    queue_->sync([&] {
        const auto it = registry_->runningUpdaters.find(code);
        if (it != registry_->runningUpdaters.end()) found = it->second;
    });
    return found;
}

void UpdaterNotifications::stop() {
    std::vector<std::shared_ptr<Wait>> waits;
    // The flag is set and the waits are collected in one block on the queue. A start therefore
    // either entered its wait before and is woken below, or comes later and is refused.
    queue_->sync([&] {
        registry_->stopping = true;
        for (const auto& [code, wait] : registry_->awaited) waits.push_back(wait);
    });
    for (const auto& wait : waits) {
        {
            // Set under the wait's mutex, so a starter that has just tested its condition but does
            // not sleep yet cannot miss the signal.
            std::lock_guard lock(wait->mutex);
            wait->stopped = true;
        }
        wait->changed.notify_all();
    }
}

std::size_t UpdaterNotifications::runningUpdaterCount() {
    std::size_t count = 0;
    // Zero means that no start is under way and no updater is registered. During its start a
    // registered updater stands in both maps, so the sum is not a count of processes.
    queue_->sync([&] { count = registry_->runningUpdaters.size() + registry_->awaited.size(); });
    return count;
}

// With calls, enters them under the code; with null, closes the start: the running entry and the
// wait both go. The change happens later on queue_, so the old entry can still be found for a
// moment after the return.
void UpdaterNotifications::setRunningUpdaterAsync(std::shared_ptr<UpdaterEngineCalls> calls, const ns::UUID& code) {
    NOTIFY_TRACE(BXTraceFunctionMarkerEnter, "%@", nameOf(code));
    queue_->async([registry = registry_, calls = std::move(calls), code]() mutable {
        if (calls) {
            registry->runningUpdaters[code] = std::move(calls);
        } else {
            registry->runningUpdaters.erase(code);
            const auto wait = registry->awaited.find(code);
            if (wait != registry->awaited.end()) {
                // Registrations that came after the start stopped looking are dropped here, never silently.
                std::vector<std::shared_ptr<UpdaterEngineCalls>> late;
                {
                    std::lock_guard lock(wait->second->mutex);
                    // Taken out in one swap, so the lock is not held while the lines are logged.
                    late.swap(wait->second->registrations);
                }
                for (const auto& dropped : late)
                    NOTIFY_LOG(BXLogLevelWarning,
                               "Dropped the registration of updater %@ from process %d: no start waits for it",
                               nameOf(code), static_cast<int>(dropped->peer()));
                registry->awaited.erase(wait);
            }
        }
        NOTIFY_LOG(BXLogLevelInfo, "[<>] Running updaters: %u",
                   static_cast<unsigned>(registry->runningUpdaters.size()));
    });
    NOTIFY_TRACE(BXTraceFunctionMarkerLeave, "%@", nameOf(code));
}

// ---- finding the updater ----

bool UpdaterNotifications::isFileOrBundle(const fs::path& item, bool checkBundle, bool checkFile) {
    // Answers for the item itself, since lstat does not follow links: a symbolic link does not
    // count as a regular file. With checkFile false a plain file goes on to the bundle tests.
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0) {
        NOTIFY_LOG(BXLogLevelError, "Unable to retrieve file information for %@ because %@", item.string(),
                   std::string(std::strerror(errno)));
        return false;
    }
    if (checkFile && S_ISREG(info.st_mode)) return true;
    return checkBundle && (bundleinfo::isApplication(item) || bundleinfo::isPackage(item));
}

// Tries three ways in order: an item named "Updater", an item whose information says it is one,
// and an item that names its updater. The first hit is the only candidate: when its signature
// fails, the answer is none and the later ways are not tried.
std::optional<fs::path> UpdaterNotifications::findUpdaterBinary(const std::string& manifestKey) {
    NOTIFY_TRACE(BXTraceFunctionMarkerEnter, "%@", manifestKey);
    if (!parts_.hasPolicy()) {
        NOTIFY_TRACE(BXTraceFunctionMarkerLeave, "Policy is missing, unable to run run engine updaters.");
        return std::nullopt;
    }
    const auto engines = parts_.enginesFolder();
    // A key that is no plain name would lead out of the engines folder.
    if (!engines || !pk::IsPlainFileName(manifestKey)) {
        NOTIFY_TRACE(BXTraceFunctionMarkerLeave, "Updater path: %@", "not found");
        return std::nullopt;
    }
    const fs::path package = *engines / manifestKey;
    std::optional<fs::path> updater;
    std::optional<fs::path> bundle;

    const fs::path byName = package / "Updater";
    std::error_code error;
    // A folder named "Updater" is passed over, and the search goes on through the package's items.
    if (fs::symlink_status(byName, error).type() != fs::file_type::not_found && !error && !isFolder(byName)) {
        NOTIFY_TRACE(BXTraceFunctionMarkerInside, "Found updater by name");
        updater = byName;
    }
    // Left empty when the name already matched, so neither loop below has anything to do.
    const auto items = updater ? std::vector<fs::path>{} : itemsOf(package);
    for (const auto& item : items) {
        if (!isFileOrBundle(item, true, true)) continue;
        // An item without this entry compares unequal and is passed over.
        if (bundleinfo::textFor(bundleinfo::infoDictionaryForPath(item), "BrellixEngineType") == "Updater") {
            NOTIFY_TRACE(BXTraceFunctionMarkerInside, "Found updater for BrellixEngineType");
            updater = item;
            break;
        }
    }
    for (const auto& item : updater ? std::vector<fs::path>{} : items) {
        // Kept apart from the plain file case because it decides both where the named updater lies
        // and what has to be signed.
        const bool isBundle = isFileOrBundle(item, true, false);
        if (!isBundle && !isFileOrBundle(item, false, true)) continue;
        const auto name = bundleinfo::textFor(bundleinfo::infoDictionaryForPath(item), "EngineUpdaterExecutable");
        if (!name) continue;
        // A name, never a path: the updater stays inside the bundle or beside the program.
        if (!pk::IsPlainFileName(*name)) {
            NOTIFY_LOG(BXLogLevelError, "Ignoring updater name '%@' of %@: not a plain file name", *name,
                       item.string());
            continue;
        }
        if (isBundle) {
            updater = bundleinfo::auxiliaryExecutable(item, *name);
            bundle = item;
        } else {
            // A plain program names a file beside it: "helper" named by <package>/tool gives
            // <package>/helper. No bundle is set, so the signature check below applies to helper
            // itself and not to the program naming it.
            updater = item.parent_path() / *name;
        }
        NOTIFY_TRACE(BXTraceFunctionMarkerInside, "Found updater for EngineUpdaterExecutable: %@%@%@",
                     updater->string(), bundle ? " in bundle " : "", bundle ? bundle->string() : "");
        break;
    }
    if (!updater) {
        NOTIFY_TRACE(BXTraceFunctionMarkerLeave, "Updater path: %@", "not found");
        return std::nullopt;
    }

    // With a bundle, the bundle is checked first and then the program inside it; without one, the
    // updater is the thing checked.
    const fs::path validated = bundle ? *bundle : *updater;
    const auto signer = parts_.signerInfo(manifestKey);
    bool valid = false;
    // Without signer information valid stays false, so an updater whose engine has no known signer
    // is not started.
    if (signer) {
        NOTIFY_TRACE(BXTraceFunctionMarkerInside, "Validating updater executable signature in %@", validated.string());
        // A bundle's signature covers its main program only: its auxiliary updater, which runs as root,
        // must carry a valid signature of its own.
        valid = parts_.signatureValid(validated, *signer) && (!bundle || parts_.signatureValid(*updater, *signer));
    } else {
        NOTIFY_LOG(BXLogLevelWarning, "Found updater for %@, but no signing info.", manifestKey);
    }
    if (!valid) {
        NOTIFY_LOG(BXLogLevelError, "Ignoring updater for %@ at %@, because code signature is not valid for %@",
                   manifestKey, updater->string(), validated.string());
        NOTIFY_TRACE(BXTraceFunctionMarkerLeave, "Updater path: %@", "not found");
        return std::nullopt;
    }
    NOTIFY_TRACE(BXTraceFunctionMarkerLeave, "Updater path: %@", updater->string());
    return updater;
}

// ---- starting the updater ----

std::shared_ptr<UpdaterEngineCalls> UpdaterNotifications::loadEngineUpdater(const fs::path& updater) {
    // Starts the program on a background thread and waits until a registration from that very
    // process arrives, the process ends, the agent stops or the time is up. A returned object
    // stands for a process that is still running, and the caller has to unload it; on null the
    // process has ended or was told to.
    NOTIFY_TRACE(BXTraceFunctionMarkerEnter, "%@", updater.string());
    // For a bundle, Engine.app becomes Engine.app/Contents/MacOS/Engine; a plain file is run as it
    // is.
    const fs::path executable =
        isFileOrBundle(updater, true, false) ? updater / "Contents/MacOS" / updater.stem() : updater;
    const ns::UUID code = ns::UUID::random();
    const std::string codeText = nameOf(code);
    auto wait = std::make_shared<Wait>();
    bool refused = false;
    // The code is entered before the process exists. Entered later, a quick registration would
    // find no wait and be dropped. The stop flag is read in the same block, so stop() cannot slip
    // in between the test and the entry.
    queue_->sync([&] {
        refused = registry_->stopping;
        if (!refused) registry_->awaited[code] = wait;
    });
    if (refused) {
        NOTIFY_LOG(BXLogLevelInfo, "Not starting updater %@: the agent is stopping", executable.string());
        NOTIFY_TRACE(BXTraceFunctionMarkerLeave, "%@", "(null)");
        return nullptr;
    }

    auto process = std::make_shared<CommandLine>();
    {
        // Must come before the run is queued: stored afterwards, it could follow end() and make a
        // finished process look like a running one.
        std::lock_guard lock(wait->mutex);
        wait->process = process;
    }
    const auto started = std::chrono::steady_clock::now();
    // Occupies its thread until the process exits. It holds the wait and the process but not this
    // object, so an updater taken over by the caller can go on after this method has returned.
    dispatch::Queue::global(dispatch::Priority::background)->async([wait, process, executable, codeText] {
        NOTIFY_LOG(BXLogLevelInfo, "Dispatching updater with code %@: %@", codeText, fs::absolute(executable).string());
        const int32_t status = process->run(ns::URL::fileURLWithPath(executable.string()),
                                            std::vector<std::string>{"--verification", codeText});
        const std::string out = process->standardOutResult().value_or("");
        const std::string err = process->errorOutResult().value_or("");
        if (status == 0)
            NOTIFY_LOG(BXLogLevelInfo, "Updater result for %@: %@", codeText, out.empty() ? "<no output>" : out);
        else
            NOTIFY_LOG(BXLogLevelError, "Updater error (%d) for %@: %@", status, codeText,
                       !err.empty() ? err : (!out.empty() ? out : std::string("<no output>")));
        // Comes after the output is logged and wakes a starter that is still waiting.
        wait->end();
    });

    // Counted from before the run was queued, so time spent waiting for a free background thread
    // uses up part of the wait.
    const auto deadline = started + parts_.registrationWait;
    std::shared_ptr<UpdaterEngineCalls> found;
    bool ended = false;
    for (;;) {
        std::vector<std::shared_ptr<UpdaterEngineCalls>> registrations;
        {
            std::unique_lock lock(wait->mutex);
            wait->changed.wait_until(lock, deadline,
                                     [&] { return !wait->registrations.empty() || wait->ended || wait->stopped; });
            // Taken even when the process has ended meanwhile, so a registration that came just
            // before the end is still examined.
            registrations.swap(wait->registrations);
            ended = wait->ended;
            // A stop wins over a registration that arrived with it: the loop ends without a
            // result, and the process, still held by the wait, is terminated below.
            if (wait->stopped) break;
        }
        if (!registrations.empty()) {
            // The registering process must be the one started with the code (an exec keeps its pid). Its pid
            // is published right after the spawn, which the child's registration follows: at most a moment.
            for (int i = 0; i < 1000 && !process->task(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto task = process->task();
            // Without a task the pid is -1, which matches no registration because the comparison
            // asks for a peer above 0.
            const pid_t startedAs = task ? task->processIdentifier() : -1;
            for (auto& calls : registrations) {
                // The first registration with the right pid is taken. Others in the same batch are
                // dropped with a log line, even when they come from the same process.
                if (!found && calls->peer() > 0 && calls->peer() == startedAs) {
                    found = std::move(calls);
                    continue;
                }
                NOTIFY_LOG(BXLogLevelWarning,
                           "Dropped the registration of updater %@ from process %d: it was started as process %d",
                           codeText, static_cast<int>(calls->peer()), static_cast<int>(startedAs));
            }
            // Corrects the entry made by updateRunning, which holds the latest registration
            // whoever sent it: the confirmed one replaces it, or it is removed.
            queue_->sync([&] {
                if (found)
                    registry_->runningUpdaters[code] = found;
                else
                    registry_->runningUpdaters.erase(code);
            });
            if (found) {
                NOTIFY_LOG(BXLogLevelInfo, "Updater %@ responded after %.2f seconds: %@", codeText,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), codeText);
                std::lock_guard lock(wait->mutex);
                // An empty process without ended is the sign, read after the loop, that the
                // updater was taken over and must not be terminated.
                wait->process.reset();  // left running: the caller unloads it
                break;
            }
        }
        // When the registrations were all from other processes, the loop waits again for the right
        // one, up to the same deadline.
        if (ended || std::chrono::steady_clock::now() >= deadline) break;
    }

    std::shared_ptr<CommandLine> stillRunning;
    {
        // The two fields are read together and decide the outcome: a process still held has to be
        // terminated, ended means it is gone, and neither means it was taken over. An updater that
        // exits right after being taken over counts as ended and gives null.
        std::lock_guard lock(wait->mutex);
        stillRunning = wait->process;
        ended = wait->ended;
    }
    std::shared_ptr<UpdaterEngineCalls> answer;
    if (stillRunning) {
        NOTIFY_LOG(BXLogLevelWarning, "Terminating updater %@ @ %@ because it did not respond in time", codeText,
                   executable.string());
        // A stop can come between the start's log line and its spawn, when a signal finds no process yet: it
        // is sent again until the process has ended (bounded, for one that ignores it).
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::unique_lock lock(wait->mutex);
        // Sends the signal about every 100 ms for at most 10 seconds, so roughly 100 times. The
        // lock is released around terminate, and wait_for releases it too, so that end() can set
        // the flag that finishes the loop.
        while (!wait->ended && std::chrono::steady_clock::now() < giveUp) {
            lock.unlock();
            stillRunning->terminate();
            lock.lock();
            wait->changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return wait->ended; });
        }
    } else if (ended) {
        NOTIFY_LOG(BXLogLevelWarning, "Updater %@ @ %@ terminated before registering", codeText, executable.string());
    } else {
        answer = found;
    }
    // Done for each outcome, success included: the registry needs the code during the start only,
    // and from here on the returned pointer keeps the calls alive.
    setRunningUpdaterAsync(nullptr, code);
    NOTIFY_TRACE(BXTraceFunctionMarkerLeave, "%@", answer ? answer->description() : std::string("(null)"));
    return answer;
}

// ---- informing engines ----

void UpdaterNotifications::informSingleEngine(const std::string& manifestKey, int32_t mode) {
    // Blocks through the start and both calls and reports nothing back: an engine without a usable
    // updater, or whose updater does not register, is passed over.
    NOTIFY_TRACE(BXTraceFunctionMarkerEnter, "%@, %d", manifestKey, mode);
    if (const auto updater = findUpdaterBinary(manifestKey)) {
        if (auto calls = loadEngineUpdater(*updater)) {
            calls->prepareBinary(static_cast<uint32_t>(mode));
            // Needed after each successful start, because loadEngineUpdater leaves the process
            // running.
            calls->unload();
        }
    }
    NOTIFY_TRACE(BXTraceFunctionMarkerLeave, nullptr);
}

// Returns after the workers have gone through the whole list, so its time depends on the slowest
// updaters.
void UpdaterNotifications::informEngines(int32_t mode) {
    NOTIFY_TRACE(BXTraceFunctionMarkerEnter, "%d", mode);
    // The event goes out before the first updater is started, and also when no engine is
    // installed.
    if (mode == 2 && parts_.postEvent)
        parts_.postEvent(ns::Dictionary{{"eventType", ns::Value(uint64_t{1})}, {"what", ns::Value(uint64_t{8})}});
    const std::vector<std::string> keys = parts_.installedEngines();
    // Each engine blocks a pool thread for its updater's start and calls: a few workers share the list
    // instead of one blocked thread per engine.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t next = 0;
        std::size_t running = 0;
    };
    auto shared = std::make_shared<Shared>();
    // With 7 engines and a concurrency of 3, three workers start; with 2 engines, two. With none,
    // running is 0 and the wait below returns at once.
    const std::size_t workers = std::min(keys.size(), parts_.informConcurrency);
    // Set to the full number before the first worker is queued. Counted up by the workers
    // themselves, it could still be 0 when the wait below looks, and the method would return too
    // early.
    shared->running = workers;
    // Keeps this object alive for the workers. It must be owned by a shared_ptr, or
    // shared_from_this throws.
    auto self = shared_from_this();
    for (std::size_t i = 0; i < workers; ++i)
        dispatch::Queue::global()->async([self, shared, keys, mode] {
            for (;;) {
                std::size_t index;
                {
                    std::lock_guard lock(shared->mutex);
                    // Read and advanced under the lock, so no two workers get the same engine. A
                    // worker stops at the first index past the end: 7 engines and 3 workers leave
                    // next at 10.
                    index = shared->next++;
                }
                if (index >= keys.size()) break;
                NOTIFY_TRACE(BXTraceFunctionMarkerInside, "Dispatch to Updater: %@", keys[index]);
                self->informSingleEngine(keys[index], mode);
            }
            {
                // Counted down under the mutex the waiting thread tests with, so it cannot miss
                // the last worker's signal.
                std::lock_guard lock(shared->mutex);
                --shared->running;
            }
            shared->done.notify_all();
        });
    NOTIFY_TRACE(BXTraceFunctionMarkerInside, "Wait for group to finish");
    std::unique_lock lock(shared->mutex);
    shared->done.wait(lock, [&] { return shared->running == 0; });
    lock.unlock();
    NOTIFY_TRACE(BXTraceFunctionMarkerLeave, nullptr);
}
