/*
 * Keeps results on disk as files until an import client has accepted them. SendData writes a
 * result to the folder of its route, commits it by a rename and wakes the worker thread, whose
 * passes run from Run through ProcessQueue to SendFiles. Files that were sent or cannot be sent
 * are deleted; a transient failure keeps them, puts the folder in back-off and arms a timer, whose
 * expiry asks for a pass over every route. Results may be queued while no worker runs: the first
 * pass after Start picks them up. m_stateMutex guards the wake and timer flags, m_statisticsMutex
 * the counts.
 */
#include "Common/AgentKit/results/FileTransferQueue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/results/ResultHeader.h"
#include "Common/AgentKit/results/ResultImportClientAzureBlob.h"
#include "Common/AgentKit/results/ResultImportClientHttp.h"
#include "Common/AgentKit/results/ResultImportClientMqtt.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/MemoryScope.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/io/Directory.h"
#include "Common/PlatformKit/io/File.h"

// The level is tested before the arguments are evaluated, so a disabled trace costs no formatting.
// It expands to a bare if, so use it as a statement of its own and not directly before an else.
#define FTQ_TRACE(level, letter, ...) \
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::level)) pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__)

namespace ak::results {

namespace {

// A file of the default route must begin with these bytes, or SendFiles drops it. The size leaves
// out the terminating zero of the array.
constexpr char kMagic[] = "QVBHDR01";
constexpr size_t kMagicSize = 8;
// Stands for "never expires". SendFiles also uses it as the upper limit when it checks that a time
// to live can be converted to ticks.
constexpr int64_t kNoTimeToLive = std::numeric_limits<int64_t>::max();

// Takes only the path of each URI, so the statistics show "/a,/b" without hosts.
std::string JoinPaths(const std::vector<policy::CRelyingParty>& parties) {
    std::string joined;
    for (const auto& party : parties) {
        if (!joined.empty()) joined += ",";
        joined += party.rpUri.GetPath();
    }
    return joined;
}

// Takes the number stored in RouteStatistics: 1 for the default route, otherwise the numeric value
// of the policy's route type.
std::string RouteTypeText(uint32_t type) {
    switch (type) {
        case 1:
            return "Http";
        case 2:
            return "Mqtt";
        case 3:
            return "AzureBlob";
        default:
            return "Unknown";
    }
}

// Cuts at the last dot of the whole path, so the file name must have an extension, as queue files
// do: "5-7.dat" becomes "5-7.instance". With no dot anywhere, the extension is simply appended.
std::string ReplaceExtension(const std::string& path, const std::string& extension) {
    return path.substr(0, path.rfind('.')) + extension;
}

// The length test comes first because the subtraction would wrap around for a text shorter than
// the ending.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Writes the bytes to a new file. An owner-only file is created so (never widened first, then narrowed);
// the other gets the default permissions. Plain calls: a stream object and a chmod by path cost as much as
// the write itself.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, bool ownerOnly) {
    // Reads errno at the moment of the call, so nothing that may change errno can stand between
    // the failed step and this call.
    const auto fail = [&path](const char* step) {
        throw std::runtime_error(pk::CString::Format("%s \"%s\": %s", step, path, std::strerror(errno)));
    };
    // O_EXCL refuses an existing name, so the bytes never land in a file whose permissions someone
    // else chose, and the mode below is the one that takes effect.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    const mode_t mode = ownerOnly ? 0600 : 0666;
    int fd = ::open(path.c_str(), flags, mode);
    // A temporary of that name left by an earlier run: its permissions are not ours to keep.
    if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) fail("Cannot create");
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal arrived before any byte was written, so the same range is tried again.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in for it. The code is saved
            // because close may overwrite errno before the message is built.
            const int code = written < 0 ? errno : EIO;
            ::close(fd);
            errno = code;
            fail("Cannot write");
        }
        // A write may take only part of the data. If 4 of 10 bytes went out, the next call starts
        // at byte 4 and asks for the remaining 6.
        done += static_cast<size_t>(written);
    }
    // Some write errors show up only on close, so its result counts too. An interrupted close is
    // not repeated, because the descriptor number may already belong to another thread's file.
    if (::close(fd) != 0 && errno != EINTR) fail("Cannot write");
}

// The highest counter a file of the folder holds for that second ("<seconds>-<counter>.<anything>"); 0 for none.
int64_t HighestCounterOnDisk(const std::string& folder, int64_t seconds) {
    // Must match the format used by MakeQueueFileName, padding and dash included, or names already
    // on disk would be overlooked.
    const std::string prefix = pk::CString::Format("%020lld-", static_cast<long long>(seconds));
    int64_t highest = 0;
    // Only the start of each name is compared, so temporaries and companions hold their counter
    // just as a ".dat" does: "<seconds>-7.instance.tmp" counts as 7.
    for (const auto& path : pk::io::CDirectory::GetFiles(folder, "")) {
        const size_t start = path.rfind('/') + 1;
        if (path.compare(start, prefix.size(), prefix) != 0) continue;
        int64_t value = 0;
        bool digits = false;
        for (size_t at = start + prefix.size(); at < path.size() && path[at] >= '0' && path[at] <= '9'; ++at) {
            // Stops while value * 10 + 9 still fits into int64_t, so a foreign file with a very
            // long number cannot cause an overflow.
            if (value > (std::numeric_limits<int64_t>::max() - 9) / 10) break;
            value = value * 10 + (path[at] - '0');
            digits = true;
        }
        if (digits) highest = std::max(highest, value);
    }
    return highest;
}

// A file shorter than eight bytes, or one that cannot be opened, gives a short count and so reads
// as having no magic.
bool HasMagic(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char start[kMagicSize] = {};
    in.read(start, kMagicSize);
    return in.gcount() == static_cast<std::streamsize>(kMagicSize) && std::memcmp(start, kMagic, kMagicSize) == 0;
}

// Removes the temporaries still named when it ends.
class TemporaryFiles {
public:
    // An empty entry means that the file was renamed and is no longer this object's to remove.
    // Errors are caught because the destructor also runs while another exception is in flight,
    // where a second one would end the process.
    ~TemporaryFiles() {
        for (const auto& path : m_paths) {
            if (path.empty()) continue;
            try {
                if (pk::io::CFile::Exists(path)) pk::io::CFile::Delete(path, false);
            } catch (const std::exception& e) {
                FTQ_TRACE(Error, 'E', "Error cleaning up temp result queue files: %s", e.what());
            }
        }
    }
    // SendData uses the first entry for the result and the second for its instance id.
    std::string m_paths[2];
};

}  // namespace

// ---- configuration ----

CFileTransferQueueConfig::CFileTransferQueueConfig(std::vector<policy::CRelyingParty> relyingParties,
                                                   std::string queueId, uint64_t minRetryWait, uint64_t maxRetryWait,
                                                   std::string baseQueueDirectory)
    : m_relyingParties(std::move(relyingParties)),
      m_queueId(std::move(queueId)),
      m_minRetryWait(minRetryWait),
      m_maxRetryWait(maxRetryWait),
      m_baseQueueDirectory(std::move(baseQueueDirectory)) {
    // Only zero is refused. A maximum below the minimum is accepted, and EnterDisconnectedState
    // then waits exactly the minimum.
    for (const uint64_t value : {minRetryWait, maxRetryWait})
        if (value == 0)
            throw pk::CArgumentOutOfRangeException("value", std::to_string(value), "A retry wait must not be 0.",
                                                   "CFileTransferQueueConfig", __FILE__, __LINE__);
}

// The fallback is worked out on every call. The queue stores its default folder once, at
// construction, but asks again for the folders of custom routes.
std::string CFileTransferQueueConfig::GetBaseQueueDirectory() const {
    if (!m_baseQueueDirectory.empty()) return m_baseQueueDirectory;
    return CAgentEnvironment::GetDefault()->dataDirectory + "/FTQ";
}

// ---- the agent's services ----

CFileTransferQueueServices CFileTransferQueueServices::Agent() {
    return Agent(std::make_shared<CSenderFacts>(CSenderFacts::Sources::Agent()));
}

CFileTransferQueueServices CFileTransferQueueServices::Agent(std::shared_ptr<CSenderFacts> sender) {
    // One counter for the whole process, so two queues made with these services do not hand out
    // the same name. It starts at 0 in each process, which is why SendData must cope with names
    // left by an earlier run.
    static const auto processCounter = std::make_shared<std::atomic<int64_t>>(0);
    CFileTransferQueueServices services;
    // The policy is read again on every call, so a changed policy takes effect without making the
    // services anew. Two calls within one operation may therefore return different routes.
    services.customRoutes = [] {
        Routes routes;
        std::shared_ptr<const policy::CPolicy> policy;
        try {
            policy = policy::CPolicyStore::GetPolicy();
        } catch (const std::exception&) {
            return routes;  // no policy: no custom route
        }
        for (const auto& route : policy->customResultRoutes)
            routes.emplace_back(policy, route.get());  // shares the model's lifetime
        return routes;
    };
    // The current sender facts are fetched for each result, so a header describes the sender at
    // the time of queueing, not at the time of upload.
    services.wrapForUpload = [sender = std::move(sender), seam = CUploadSeam::System()](
                                 const pk::CGuid& engineId, const pk::CGuid& documentTypeId,
                                 const std::string& instanceId, const std::vector<uint8_t>& data) {
        return CResultHeader::AddHeaderForUpload(*sender->Current(), seam, engineId, documentTypeId, instanceId, data);
    };
    services.makeClient = [](const CFileTransferQueueConfig& config, const policy::CCustomResultRoute* route,
                             pk::mqtt::IMqttClient* mqtt) -> std::unique_ptr<IResultImportClient> {
        // No route means the default one, which uploads to the relying parties of the queue's own
        // configuration.
        if (!route)
            return std::make_unique<CResultImportClientHttp>(config.GetRelyingParties(),
                                                             CResultImportClientHttp::DefaultTokenProvider);
        switch (route->type) {
            case policy::ResultRouteType::Http: {
                const auto& http = route->ToConcreteType<policy::CCustomUrlResultRoute>();
                return std::make_unique<CResultImportClientHttp>(http.relyingParties, http.verb, http.headers,
                                                                 CResultImportClientHttp::DefaultTokenProvider);
            }
            case policy::ResultRouteType::Mqtt:
                // Without an MQTT client this falls through to the exception below. ProcessQueue
                // already skips such a route before it asks for a client.
                if (mqtt)
                    return std::make_unique<CResultImportClientMqtt>(
                        route->ToConcreteType<policy::CCustomMqttResultRoute>().topic, *mqtt);
                break;
            case policy::ResultRouteType::AzureBlob: {
                // The route's service asked with each token service of the file transfer settings in turn.
                const auto& azure = route->ToConcreteType<policy::CCustomAzureResultRoute>();
                std::vector<policy::CRelyingParty> parties;
                // The address is the same for every entry and only the token service differs: two
                // configured parties give two entries for azure.url, one with each stsUri.
                for (const auto& party : config.GetRelyingParties()) parties.emplace_back(azure.url, party.stsUri);
                return std::make_unique<CResultImportClientAzureBlob>(
                    std::move(parties), azure.headers, CResultImportClientAzureBlob::DefaultTokenProvider);
            }
        }
        // ProcessQueue catches this exception type around its call, so the folder goes into
        // back-off with its files untouched. Another type would end the whole pass.
        throw pk::CInvalidOperationException(
            pk::CString::Format("No result import client for route type %d in this agent; the results stay queued.",
                                static_cast<int>(route->type)),
            "MakeClient", __FILE__, __LINE__);
    };
    services.now = [] { return pk::CUtcDateTime::Now(); };
    services.counter = processCounter;
    return services;
}

// ---- queue ----

std::shared_ptr<CFileTransferQueue> CFileTransferQueue::Create(const CFileTransferQueueConfig& config,
                                                               pk::mqtt::IMqttClient* mqttClient,
                                                               CFileTransferQueueServices services) {
    return std::shared_ptr<CFileTransferQueue>(new CFileTransferQueue(config, mqttClient, std::move(services)));
}

// Prepares the folders but starts no thread. The timer gets this queue as its context, which
// Invoke compares later. Its initialiser reads m_services, so the class must declare m_services
// before m_timer, as members are initialised in the order of declaration. The MQTT client is kept
// as a plain pointer and has to outlive the queue.
CFileTransferQueue::CFileTransferQueue(const CFileTransferQueueConfig& config, pk::mqtt::IMqttClient* mqttClient,
                                       CFileTransferQueueServices services)
    : m_config(config),
      m_defaultFolder(config.GetBaseQueueDirectory() + "/" + config.GetQueueId()),
      m_mqttClient(mqttClient),
      m_services(std::move(services)),
      m_timer(this, this, m_services.timerRunner ? m_services.timerRunner() : pk::CreatePlatformTimerRunner()) {
    pk::io::CDirectory::Create(m_defaultFolder);
    // Instance id files are written with default permissions, so it is the folder's owner-only
    // mode that keeps other users from them.
    pk::io::CDirectory::MakeOwnerOnly(m_defaultFolder, true);
    FTQ_TRACE(Verbose, 'V', "Queue directory default route: %s.", m_defaultFolder);
    for (const auto& route : m_services.customRoutes()) {
        const std::string folder = GetQueueDirectory(false, route->documentId);
        pk::io::CDirectory::Create(folder);
        pk::io::CDirectory::MakeOwnerOnly(folder, true);
        m_madeFolders.insert(folder);
        FTQ_TRACE(Verbose, 'V', "Queue directory custom route [%s]: %s.", route->documentId.ToString('D'), folder);
    }
}

// The worker has to be joined before its thread object is destroyed, or the process would end.
// Nothing may leave a destructor, hence the catch for everything.
CFileTransferQueue::~CFileTransferQueue() {
    try {
        Stop();
    } catch (const std::exception& e) {
        FTQ_TRACE(Error, 'E', "Exception while stopping the queue: %s", e.what());
    } catch (...) {
        FTQ_TRACE(Error, 'E', "Exception while stopping the queue");
    }
}

// The seconds are padded to 20 digits, so sorting by text puts earlier seconds first. This says
// nothing about counters within one second, which are not padded.
std::vector<std::string> CFileTransferQueue::QueueFiles(const std::string& folder) {
    auto files = pk::io::CDirectory::GetFiles(folder, "dat");
    std::sort(files.begin(), files.end());
    return files;
}

void CFileTransferQueue::RemoveStaleFiles(const std::string& folder) {
    // Left by a process killed while writing: half-written temporaries, and companions whose result was
    // never committed (they would lend their instance id to the next result of that name).
    for (const auto& path : pk::io::CDirectory::GetFiles(folder, "")) {
        // A temporary companion ends in ".instance.tmp", so the first test covers it. A finished
        // companion is kept only while the ".dat" of the same name exists.
        const bool stale = EndsWith(path, ".tmp") ||
                           (EndsWith(path, ".instance") && !pk::io::CFile::Exists(ReplaceExtension(path, ".dat")));
        if (!stale) continue;
        // Caught per file, so that one that cannot be deleted does not keep the others from being
        // cleaned up or the queue from starting.
        try {
            pk::io::CFile::Delete(path, false);
        } catch (const std::exception& e) {
            FTQ_TRACE(Error, 'E', "Failed to delete file '%s' from queue: %s.", path, e.what());
        }
    }
}

// Calling it on a running queue does nothing. The statistics are built anew, so the sent and
// removed counts begin at zero after each start, while the queued counts come from the files found
// on disk.
void CFileTransferQueue::Start() {
    std::lock_guard lock(m_stateMutex);
    if (m_running) return;
    FTQ_TRACE(Verbose, 'V', "Starting the queue manager.");

    std::vector<RouteStatistics> statistics;
    RemoveStaleFiles(m_defaultFolder);
    statistics.push_back(RouteStatistics{1, JoinPaths(m_config.GetRelyingParties()), m_defaultFolder, std::nullopt,
                                         false, 0, 0, QueueFiles(m_defaultFolder).size()});
    for (const auto& route : m_services.customRoutes()) {
        RouteStatistics entry;
        entry.type = static_cast<uint32_t>(route->type);
        entry.folder = GetQueueDirectory(false, route->documentId);
        switch (route->type) {
            case policy::ResultRouteType::Http:
                entry.destination = JoinPaths(route->ToConcreteType<policy::CCustomUrlResultRoute>().relyingParties);
                break;
            case policy::ResultRouteType::Mqtt:
                entry.destination = m_mqttClient ? route->ToConcreteType<policy::CCustomMqttResultRoute>().topic
                                                 : JoinPaths(m_config.GetRelyingParties());
                break;
            case policy::ResultRouteType::AzureBlob:
                entry.destination = JoinPaths(m_config.GetRelyingParties());
                break;
            default:
                // Continues the loop over the routes, not the switch: a route of unknown type gets
                // no statistics entry, and its folder is not cleaned.
                continue;
        }
        RemoveStaleFiles(entry.folder);
        entry.queued = QueueFiles(entry.folder).size();
        statistics.push_back(std::move(entry));
    }
    {
        // Here m_statisticsMutex is taken while m_stateMutex is held. Code that holds the
        // statistics lock must therefore not take the state lock, or the two could block each
        // other.
        std::lock_guard statisticsLock(m_statisticsMutex);
        m_statisticsStart = m_services.now();
        m_statistics = std::move(statistics);
    }

    // The flags are reset before the thread exists, or the new worker would see the stop request
    // of the previous run and leave at once. m_backingOff is otherwise used by the worker alone
    // and has no lock; it can be cleared here because no worker is running.
    m_stopRequested = false;
    m_wakeRequested = false;
    m_retryDue = false;
    m_backingOff.clear();
    m_worker = std::thread([this] { Run(); });
    m_running = true;
}

void CFileTransferQueue::Stop() {
    std::unique_lock lock(m_stateMutex);
    // A second caller returns at once while the first is still waiting for the worker, so its
    // return does not prove that the worker has ended.
    if (!m_running || m_stopping) return;
    FTQ_TRACE(Verbose, 'V', "Shutting down the queue manager.");
    m_stopping = true;
    try {
        m_timer.CancelAndWait();
    } catch (const std::exception&) {
    }
    m_timerArmed = false;
    // Set under the lock that the worker's wait uses, so the request cannot slip in between its
    // test and its sleep.
    m_stopRequested = true;
    m_wake.notify_all();
    // The worker needs this mutex to leave its wait, so joining while holding it would never
    // finish. During the gap m_running is still true, which makes Start return, and m_stopping
    // turns away other callers of Stop.
    lock.unlock();
    if (m_worker.joinable()) m_worker.join();
    lock.lock();
    m_running = false;
    m_stopping = false;
}

// Stays true during a stop until the worker has been joined.
bool CFileTransferQueue::IsRunning() const {
    std::lock_guard lock(m_stateMutex);
    return m_running;
}

void CFileTransferQueue::QueueInvoke() {
    std::lock_guard lock(m_stateMutex);
    // The flag outlasts the notification, so a request made during a pass is not lost and leads to
    // one more pass. Several requests made meanwhile merge into one.
    m_wakeRequested = true;
    m_wake.notify_all();
}

void CFileTransferQueue::Invoke(void* context) {
    {
        // The timer belongs to this queue and its destructor waits for a running expiry; what is left to
        // refuse is a context that is not this queue, or an expiry that was under way when Stop ran.
        std::lock_guard lock(m_stateMutex);
        // m_retryDue makes the next pass cover the folders in back-off too, and clearing
        // m_timerArmed lets a further failure arm the timer again. The sending itself stays on the
        // worker thread.
        if (context == this && m_running && !m_stopping) {
            m_timerArmed = false;
            m_retryDue = true;
            m_wakeRequested = true;
            m_wake.notify_all();
            return;
        }
    }
    FTQ_TRACE(Error, 'E', "Unable to find queue on timer expiration.");
}

// A custom route's folder depends only on the base directory and the document type, so the writer
// and the worker find the same folder without sharing a route object.
std::string CFileTransferQueue::GetQueueDirectory(bool defaultRoute, const pk::CGuid& documentTypeId) const {
    if (defaultRoute) return m_defaultFolder;
    return m_config.GetBaseQueueDirectory() + "/" + documentTypeId.ToString('D');
}

// Each call uses up a counter value, so concurrent callers get different names. Second 1700000000
// with counter 5 gives "/00000000001700000000-5.dat".
std::string CFileTransferQueue::MakeQueueFileName(bool defaultRoute, const pk::CGuid& documentTypeId) const {
    const int64_t seconds = m_services.now().GetTicks() / pk::CUtcDateTime::TicksPerSecond;
    const int64_t counter = ++*m_services.counter;
    return GetQueueDirectory(defaultRoute, documentTypeId) +
           pk::CString::Format("/%020lld-%lld.dat", static_cast<long long>(seconds), static_cast<long long>(counter));
}

void CFileTransferQueue::SkipTakenNames(bool defaultRoute, const pk::CGuid& documentTypeId,
                                        const std::string& takenName) const {
    // The taken name's second: "<folder>/<20 digits>-<counter>.dat".
    const size_t start = takenName.rfind('/') + 1;
    // The 20 characters are the padded seconds, and the leading zeros do not change the value. The
    // second is read from the name because the clock may have moved on since.
    const int64_t seconds = std::stoll(takenName.substr(start, 20));
    const int64_t highest = HighestCounterOnDisk(GetQueueDirectory(defaultRoute, documentTypeId), seconds);
    auto& counter = *m_services.counter;
    // Raises the counter but never lowers it. A failed exchange reloads current, and the loop ends
    // once another thread has gone as far. With the counter at 2 and 9 on disk it becomes 9, so
    // the next name gets at least 10.
    for (int64_t current = counter.load(); current < highest && !counter.compare_exchange_weak(current, highest);) {
    }
}

// Looks at the routes on every call, so a result follows the policy in force when it is queued.
// Without a policy there are no routes, and everything takes the default one.
bool CFileTransferQueue::UsesDefaultRoute(const pk::CGuid& documentTypeId) const {
    for (const auto& route : m_services.customRoutes())
        if (route->documentId == documentTypeId) return false;
    return true;
}

// Works in three steps: write temporaries, rename them to a free name, wake the worker. A normal
// return means that the result is on disk, not that it was sent. If a file cannot be written, the
// caller gets an exception and the temporaries are removed.
void CFileTransferQueue::SendData(const pk::CGuid& documentTypeId, const std::vector<uint8_t>& data,
                                  const pk::CGuid& engineId, const std::string& instanceId) {
    const bool defaultRoute = UsesDefaultRoute(documentTypeId);
    // Only the default route gets the upload header, whose first bytes SendFiles checks. Data for
    // a custom route is stored exactly as given.
    const std::vector<uint8_t> wrapped =
        defaultRoute ? m_services.wrapForUpload(engineId, documentTypeId, instanceId, data) : std::vector<uint8_t>();
    const std::vector<uint8_t>& payload = defaultRoute ? wrapped : data;

    // A route the policy gained after this queue was made (one that writes between a reload's Stop and Start
    // may be older than the new policy): its folder is made first.
    if (!defaultRoute) {
        const std::string folder = GetQueueDirectory(false, documentTypeId);
        // The set is only read here and not extended, so concurrent senders can use it without a
        // lock. The price is that the folder is set up again for each result of such a route.
        if (!m_madeFolders.count(folder)) {
            pk::io::CDirectory::Create(folder);
            pk::io::CDirectory::MakeOwnerOnly(folder, true);
        }
    }
    std::string name = MakeQueueFileName(defaultRoute, documentTypeId);
    const bool hasInstance = !instanceId.empty();
    // The names are entered before the files are written, so that a half-written file is removed
    // as well when an exception leaves this method. Emptying an entry gives up that claim.
    TemporaryFiles temporaries;
    std::string& dataTemp = temporaries.m_paths[0];
    std::string& instanceTemp = temporaries.m_paths[1];
    dataTemp = name + ".tmp";
    if (hasInstance) instanceTemp = ReplaceExtension(name, ".instance") + ".tmp";

    try {
        WriteFile(dataTemp, payload, true);
        if (hasInstance) WriteFile(instanceTemp, std::vector<uint8_t>(instanceId.begin(), instanceId.end()), false);
    } catch (const std::exception& e) {
        throw pk::CInvalidOperationException(
            pk::CString::Format("Error creating result queue file(s) '%s' for result type %s: %s", dataTemp,
                                documentTypeId.ToString('D'), e.what()),
            "SendData", __FILE__, __LINE__);
    }

    // Names are never reused: a name a file of an earlier run holds (a restart within the same second, a
    // clock set back) sends the counter past every name of that second on disk, so that names never run
    // out and the next one is free. The companion goes first, so that a listed ".dat" always has its
    // instance id; the ".dat" rename commits the result.
    for (bool first = true;; first = false) {
        // The temporaries keep their first name through all rounds; only the name they are to be
        // renamed to changes.
        if (!first) {
            SkipTakenNames(defaultRoute, documentTypeId, name);
            name = MakeQueueFileName(defaultRoute, documentTypeId);
        }
        const std::string instanceName = ReplaceExtension(name, ".instance");
        // Without an id, a companion of that name would lend its id: the name is passed over. With one, the
        // companion's own no-replace rename checks its name, and a taken ".dat" name must not get our
        // companion even for a moment. Otherwise the ".dat" rename alone keeps a taken name.
        if (pk::io::CFile::Exists(hasInstance ? name : instanceName)) continue;
        if (hasInstance) {
            // False means that another file took the name since the check, so the round starts
            // over with both temporaries still in place.
            if (!pk::io::CFile::MoveIfAbsent(instanceTemp, instanceName)) continue;
            instanceTemp.clear();
            // When set, this is called at the one point where the companion already has its final
            // name and the result does not, so a caller can act between the two renames.
            if (m_services.betweenRenames) m_services.betweenRenames(name);
        }
        try {
            // From this rename on the worker can list and send the file, so it must already be
            // complete and its companion in place.
            if (pk::io::CFile::MoveIfAbsent(dataTemp, name)) {
                dataTemp.clear();
                break;
            }
        } catch (...) {
            if (hasInstance) instanceTemp = instanceName;  // the guard removes the uncommitted companion
            throw;
        }
        if (hasInstance) {
            // The ".dat" name was taken after all. The companion must leave it, or the result that
            // holds the name would be sent with this one's instance id. Back under a temporary
            // name, it is ready for the next round and covered by the guard again.
            pk::io::CFile::Move(instanceName, ReplaceExtension(name, ".instance") + ".tmp", true, false);
            instanceTemp = ReplaceExtension(name, ".instance") + ".tmp";
        }
    }
    // Comes after the commit: woken earlier, the worker could finish its pass before the file is
    // visible and leave it until the next wake-up.
    QueueInvoke();
}

// ---- worker ----

void CFileTransferQueue::Run() {
    // The first pass runs without waiting for a request, so results left on disk by an earlier run
    // go out right after the start.
    bool everyRoute = true;
    for (;;) {
        {
            // Covers a single pass and ends before the wait, so nothing tied to it is held while
            // the worker sleeps.
            pk::memory::CMemoryScope scope;
            try {
                ProcessQueue(everyRoute);
            } catch (const std::exception& e) {
                // The worker stays: the next result or the retry timer runs another pass.
                FTQ_TRACE(Error, 'E', "Error occurred while processing the result queue: %s", e.what());
                if (!m_stopRequested) EnterDisconnectedState();
            } catch (...) {
                FTQ_TRACE(Error, 'E', "Error occurred while processing the result queue: unknown error");
                if (!m_stopRequested) EnterDisconnectedState();
            }
        }
        std::unique_lock lock(m_stateMutex);
        // The condition covers requests made while the pass was running, and also wake-ups without
        // a cause.
        m_wake.wait(lock, [this] { return m_wakeRequested || m_stopRequested; });
        // A stop takes precedence over a pending request. Unsent files stay on disk for the next
        // start.
        if (m_stopRequested) return;
        m_wakeRequested = false;
        // Read and cleared under the lock. Only a timer expiry leads to a pass over every route; a
        // new result alone leaves folders in back-off untouched.
        everyRoute = std::exchange(m_retryDue, false);
    }
}

void CFileTransferQueue::ProcessQueue(bool everyRoute) {
    FTQ_TRACE(Verbose, 'V', "Processing queue.");
    // A route in back-off waits for its timer: new results of other routes must not re-send its folder.
    if (everyRoute || m_backingOff.empty()) {
        m_backingOff.clear();
        {
            std::lock_guard lock(m_stateMutex);
            try {
                m_timer.CancelAndWait();
            } catch (const std::exception&) {
            }
            // Lets a failure in this pass arm the timer anew; while the flag is set,
            // EnterDisconnectedState leaves the timer alone.
            m_timerArmed = false;
        }
        FTQ_TRACE(Verbose, 'V', "Queue entered connected state.");
        FTQ_TRACE(Verbose, 'V', "Stopped connection retry timer.");
    }

    // Reflects only the folders tried in this pass. One skipped for back-off does not count as a
    // failure, as its retry is already pending.
    bool success = true;
    auto sendFolder = [&](const std::string& folder, const policy::CCustomResultRoute* route) {
        if (m_backingOff.count(folder)) return;
        const auto files = QueueFiles(folder);
        if (files.empty()) return;
        int64_t timeToLive = kNoTimeToLive;
        if (route) {
            switch (route->type) {
                case policy::ResultRouteType::Http:
                case policy::ResultRouteType::AzureBlob:
                    break;
                case policy::ResultRouteType::Mqtt:
                    if (!m_mqttClient) {
                        FTQ_TRACE(Error, 'E',
                                  "There are results with type mqtt, but there is no mqtt client available");
                        // The files stay, and the folder does not go into back-off: the client is
                        // given at construction, so waiting would not bring one.
                        return;
                    }
                    // Only MQTT routes have a time to live. Results of the other routes wait for
                    // as long as it takes.
                    timeToLive = route->ToConcreteType<policy::CCustomMqttResultRoute>().ttl;
                    break;
                default:
                    FTQ_TRACE(Error, 'E', "Custom result type for document type %s is unknown",
                              route->documentId.ToString('D'));
                    success = false;
                    // The files are kept and tried again with the retry timer, in case a later
                    // policy gives the route a known type.
                    m_backingOff.insert(folder);
                    return;
            }
        }
        bool sent = false;
        try {
            auto client = m_services.makeClient(m_config, route, m_mqttClient);
            FileSendState state;
            // Stays false when makeClient throws, so a missing client is handled like a failed
            // upload, but without a statistics update. An exception of another type ends the pass
            // and is handled in Run.
            sent = SendFiles(files, route == nullptr, *client, state, timeToLive);
            UpdateStatistics(folder, sent, state);
        } catch (const pk::CInvalidOperationException& e) {
            FTQ_TRACE(Error, 'E', "%s", e.GetErrorMessage());
        }
        if (!sent) {
            success = false;
            m_backingOff.insert(folder);
        }
    };

    sendFolder(m_defaultFolder, nullptr);
    if (m_stopRequested) return;
    for (const auto& route : m_services.customRoutes()) {
        if (m_stopRequested) return;
        sendFolder(GetQueueDirectory(false, route->documentId), route.get());
    }
    // Called once after all folders, so one failing route does not keep the others from being
    // tried, and a single timer serves them all.
    if (!success && !m_stopRequested) EnterDisconnectedState();
}

// Returns false only if a file met a transient error and has to be tried again. Dropped files
// count as removed, not as failures, because a retry could not help them. After a transient error
// the remaining files are still tried.
bool CFileTransferQueue::SendFiles(const std::vector<std::string>& files, bool checkHeader, IResultImportClient& client,
                                   FileSendState& state, int64_t timeToLiveSeconds) {
    FTQ_TRACE(Verbose, 'V', "Sending %lu queued results via %s route.", static_cast<unsigned long>(files.size()),
              checkHeader ? "default" : "custom");
    state.total = files.size();
    bool success = true;
    for (const auto& file : files) {
        // A stop between two files gives the result so far; the rest stay queued.
        if (m_stopRequested) return success;
        FTQ_TRACE(Verbose, 'V', "Processing queued file '%s'.", file);
        try {
            // The last test keeps the multiplication by the ticks per second within int64_t.
            // Values that fail any of these tests, negative ones included, mean that the file does
            // not expire.
            if (timeToLiveSeconds != kNoTimeToLive && timeToLiveSeconds >= 0 &&
                timeToLiveSeconds < kNoTimeToLive / pk::CUtcDateTime::TicksPerSecond) {
                const int64_t age = (pk::CUtcDateTime::Now() - pk::io::CFile::GetModificationDate(file)).count();
                // With a time to live of 60, a file aged exactly 60 seconds is still sent and
                // anything older is dropped.
                if (age > timeToLiveSeconds * pk::CUtcDateTime::TicksPerSecond) {
                    FTQ_TRACE(Verbose, 'V', "File '%s' exceeded its TTL and will be dropped", file);
                    DeleteQueueFile(file);
                    ++state.removed;
                    continue;
                }
            }
            if (checkHeader && !HasMagic(file)) {
                FTQ_TRACE(Warning, 'W', "File '%s' is invalid.", file);
                DeleteQueueFile(file);
                ++state.removed;
                continue;
            }
            std::string instanceId;
            const std::string instanceFile = ReplaceExtension(file, ".instance");
            if (pk::io::CFile::Exists(instanceFile)) {
                // An unreadable companion does not hold up the result, which is then sent with an
                // empty instance id.
                try {
                    const auto bytes = pk::io::CFile::Read(instanceFile);
                    instanceId.assign(bytes.begin(), bytes.end());
                } catch (const pk::CInvalidOperationException& e) {
                    FTQ_TRACE(Error, 'E', "Unable to read result instance file '%s' due to error: '%s'.", instanceFile,
                              e.GetErrorMessage());
                } catch (const std::exception& e) {
                    FTQ_TRACE(Error, 'E', "Unable to read result instance file '%s': %s.", instanceFile, e.what());
                } catch (...) {
                    FTQ_TRACE(Error, 'E', "Unable to read result instance file '%s'. Unknown error.", instanceFile);
                }
            }
            // Failure is reported by exception alone, so reaching the next line means that the
            // file was sent and may be deleted.
            client.SendResult(file, instanceId);
            DeleteQueueFile(file);
            ++state.sent;
        } catch (const CResultImportTransientError& e) {
            FTQ_TRACE(Error, 'E', "Upload of file '%s' failed: %s", file, e.GetErrorMessage());
            // The file stays on disk for the retry. This handler has to stand before the general
            // one, which deletes the file.
            success = false;
        } catch (const std::exception& e) {
            const auto* known = dynamic_cast<const pk::CException*>(&e);
            FTQ_TRACE(Error, 'E', "Upload of file '%s' failed: %s.", file, known ? known->GetErrorMessage() : e.what());
            // Every other error is taken as permanent. Keeping the file would make each later pass
            // fail on it again.
            DeleteQueueFile(file);
            ++state.removed;
        }
    }
    return success;
}

// The result goes first. If the process ends in between, a lone companion is left, which
// RemoveStaleFiles clears at the next start; the other order could leave a result without its
// instance id. Errors are only traced, so a file that could not be deleted is listed again in the
// next pass.
void CFileTransferQueue::DeleteQueueFile(const std::string& path) {
    FTQ_TRACE(Verbose, 'V', "Removing file '%s' from queue.", path);
    try {
        pk::io::CFile::Delete(path, true);
        pk::io::CFile::Delete(ReplaceExtension(path, ".instance"), false);
    } catch (const std::exception& e) {
        FTQ_TRACE(Error, 'E', "Failed to delete file '%s' from queue: %s.", path, e.what());
    }
}

// Picks a random wait from the minimum up to, but not including, the maximum: 10 and 60 give 10 to
// 59 seconds. This spreads the retries of many agents. Waits above 2147483 seconds are cut to that
// value so that the milliseconds fit the timer.
void CFileTransferQueue::EnterDisconnectedState() {
    FTQ_TRACE(Verbose, 'V', "Queue entered disconnected state.");
    const uint64_t minimum = m_config.GetMinRetryWait();
    const uint64_t maximum = m_config.GetMaxRetryWait();
    uint64_t wait = minimum;
    // Without this test, equal limits would make the unsigned subtraction below wrap around to a
    // huge range.
    if (maximum > minimum) {
        thread_local std::mt19937_64 generator{std::random_device{}()};
        wait += std::uniform_int_distribution<uint64_t>(0, maximum - minimum - 1)(generator);
    }
    // The timer counts in 32-bit milliseconds: about 24 days at most.
    const uint64_t milliseconds = std::min<uint64_t>(wait, std::numeric_limits<int32_t>::max() / 1000) * 1000;
    {
        std::lock_guard lock(m_stateMutex);
        if (m_timerArmed || m_stopRequested) return;  // a route's earlier failure already set the retry
        m_timer.ChangeElapsed(static_cast<int32_t>(milliseconds), -1);
        // Set only after the timer accepted the time. Had that call thrown, the flag would
        // otherwise block every later attempt to arm it.
        m_timerArmed = true;
    }
    FTQ_TRACE(Verbose, 'V', "Started connection retry thread. Will retry in %lu seconds.",
              static_cast<unsigned long>(wait));
}

// Finds the entry by its folder. A route that had no entry at Start, such as one the policy gained
// later, is sent but not counted here.
void CFileTransferQueue::UpdateStatistics(const std::string& folder, bool success, const FileSendState& state) {
    // What is left after the pass: files are counted, never assumed.
    const uint64_t left = QueueFiles(folder).size();
    // Taken only after the folder has been listed, so readers of the statistics do not wait for
    // the disk.
    std::lock_guard lock(m_statisticsMutex);
    for (auto& entry : m_statistics) {
        if (entry.folder != folder) continue;
        entry.lastSent = m_services.now();
        entry.success = success;
        // Sent and removed add up since Start, while the time, the outcome and the queued count
        // describe the latest pass alone.
        entry.sent += state.sent;
        entry.removed += state.removed;
        entry.queued = left;
        return;
    }
}

// Copies everything under the lock, so the caller gets figures that belong together. The queued
// counts date from Start or from the folder's last counted pass; results added since then are not
// included.
CFileTransferQueue::ResultQueues CFileTransferQueue::GetResultQueues() const {
    std::lock_guard lock(m_statisticsMutex);
    ResultQueues queues;
    queues.startTime = m_statisticsStart;
    for (const auto& entry : m_statistics)
        queues.values.push_back(AgentState::QueueDetail{RouteTypeText(entry.type), entry.destination, entry.folder,
                                                        entry.lastSent, entry.success, entry.sent, entry.removed,
                                                        entry.queued});
    return queues;
}

}  // namespace ak::results
