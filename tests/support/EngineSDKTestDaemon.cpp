/*
 * Puts a daemon core built on recording doubles behind anonymous listeners, one for each served
 * class in the published service table, so a test can talk to it as an engine would. The setters
 * write to one shared record under its lock, and the serving factories and delegates read it on
 * each call or accept, so a change takes effect without rebuilding anything. Clients come in
 * through connect or an endpoint, or by name after serveByName. A thread runs the main queue until
 * destruction, which stops it before closing listeners and connections and ending the core.
 */
#include "tests/support/EngineSDKTestDaemon.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "Frameworks/Dispatch/RunLoop.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Utility/LogManager.h"
#include "qvagentd/Daemon.h"
#include "qvagentd/DaemonParts.h"
#include "qvagentd/EngineSDK/EngineSDKV1_0.h"
#include "qvagentd/EngineSDK/EngineSDKV1_2.h"
#include "qvagentd/EngineSDK/EngineSDKV1_4.h"
#include "qvagentd/EngineSDK/EngineSDKV1_7.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "tests/support/FixedLog.h"

namespace enginesdktest {

// Key "k1" with manufacturer "acme" gives
// /usr/local/acme/BrellixAgent/Engines/k1/Contents/MacOS/engine. Without a manufacturer id that
// segment is empty and two slashes remain.
std::string enginePath(const std::string& manifestKey) {
    return "/usr/local/" + bxtest::programContext().configuration().manufacturerID().value_or("") +
           "/BrellixAgent/Engines/" + manifestKey + "/Contents/MacOS/engine";
}

// Accepts every connection with a new object of the factory and the peer the test chose. It keeps what it
// needs itself: a connection accepted while the daemon goes away must not reach the daemon object.
class EngineSDKTestDaemon::Delegate final : public ns::NSXPCListenerDelegate {
public:
    Delegate(std::shared_ptr<PeerRecords> records, ServingFactory factory, std::string protocolName)
        : records_(std::move(records)), factory_(std::move(factory)), protocolName_(std::move(protocolName)) {}

    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        ServingFactory::Instance instance = factory_.create();
        // A serving object without a security part has nowhere to put the peer record, so the
        // connection is refused.
        if (!instance.security) return false;
        std::shared_ptr<const XPCSecurity> peer;
        {
            // The path is read and the peer stored under one lock, so the order of the records is
            // the order in which connections got them.
            std::lock_guard lock(records_->lock);
            peer = XPCSecurity::madeUpPeer(true, false, protocolName_, records_->peerPath,
                                           bxtest::programContext().configuration().manufacturerID());
            records_->peers.push_back(peer);
        }
        instance.security->setSecurity(peer);
        connection->setExportedInterface(factory_.exportedInterface());
        instance.exportTo(*connection);
        // Resumed last: calls may arrive from here on, and they need the peer and the exported
        // object in place.
        connection->resume();
        return true;
    }

private:
    const std::shared_ptr<PeerRecords> records_;
    const ServingFactory factory_;
    const std::string protocolName_;
};

// Names must equal the table's serviceHandlerClass exactly. One that the table lacks gets no
// listener and no error here; looking it up later throws.
const std::vector<std::string>& EngineSDKTestDaemon::servedClasses() {
    static const std::vector<std::string> classes{"EngineSDKV1_0", "EngineSDKV1_1",   "EngineSDKV1_2", "EngineSDKV1_3",
                                                  "EngineSDKV1_4", "EngineSDKV1_5",   "EngineSDKV1_6", "EngineSDKV1_7",
                                                  "EventRequest",  "OperationRequest"};
    return classes;
}

// The recorder and the doubles are declared before the core, so they exist when this initializer
// uses them and outlive it as members. Bind comes last and replaces only the task dispatcher
// factory.
EngineSDKTestDaemon::EngineSDKTestDaemon()
    : core_(std::make_shared<qvagentd::qvagentd>(recorder_.Bind([this] {
          qvagentd::CoreServices services = doubles_.services();
          services.agentDownload = doubles_.agentDownload();
          return services;
      }()))) {
    PublishedFactories factories = qvagentd::servingFactories(core_);
    factories.engineSDKV1_2 =
        EngineSDKV1_2::servingFactory(std::make_shared<BuiltinEventReports>(), telemetry_.Manager());
    // The callbacks hold the shared record instead of this object, so a late call still reads live
    // memory.
    factories.engineSDKV1_4 = EngineSDKV1_4::servingFactory(
        core_,
        [records = peerRecords_] {
            std::lock_guard lock(records->lock);
            return EngineSDKV1_4::LogLevels{records->logLevel, records->persistenceLevel};
        },
        [records = peerRecords_](uint64_t& start, uint64_t& end) {
            std::lock_guard lock(records->lock);
            start = records->window.first;
            end = records->window.second;
        });
    // The platform's agent services but for the data folder, when a test set one.
    auto agent = std::make_shared<EngineAgentServices>(*EngineAgentServices::platform(*core_->services().context));
    // The capture copies the previous function before the assignment replaces it, so the fallback
    // reaches the platform's and not this lambda again.
    agent->dataFolder = [records = peerRecords_, platform = agent->dataFolder]() -> std::optional<std::string> {
        {
            std::lock_guard lock(records->lock);
            if (records->dataFolder) return records->dataFolder;
        }
        // Called after the lock is released, so a slow lookup does not hold up the setters.
        return platform ? platform() : std::nullopt;
    };
    factories.engineSDKV1_0 = EngineSDKV1_0::servingFactory(core_, EngineSDKV1_0::Parts::of(core_->services()), agent);
    // Shares the agent services with version 1.0, so one setDataFolder call covers both.
    factories.engineSDKV1_7 = EngineSDKV1_7::servingFactory(core_->services().agentDownload, agent);
    for (const auto& service : publishedServiceTable(std::move(factories))) {
        const std::string& name = service.serviceHandlerClass;
        if (std::find(servedClasses().begin(), servedClasses().end(), name) == servedClasses().end()) continue;
        if (!service.factory.exportedInterface)
            throw std::logic_error("the daemon object publishes no serving class for " + name);
        const ns::Value* protocol = nullptr;
        if (auto found = service.serviceInfo.find(kEngineServiceProtocolNameKey); found != service.serviceInfo.end())
            protocol = &found->second;
        // The peer's protocol name is the service info's string, or the class name when the key is
        // absent or holds another type.
        Served served{name, service.factory.exportedInterface(),
                      std::make_shared<Delegate>(peerRecords_, service.factory,
                                                 protocol && protocol->string() ? *protocol->string() : name),
                      ns::NSXPCListener::anonymousListener()};
        served.listener->setDelegate(served.delegate);
        // Throwing is possible only before the thread starts: a joinable thread destroyed with a
        // half-built object would end the process.
        if (!served.listener->resume()) throw std::runtime_error("the listener of " + name + " did not start");
        served_.push_back(std::move(served));
    }
    // The daemon's main queue runs on its main thread's run loop; here a thread of the test daemon runs it.
    // Slices end on their own, so another waiter on the main run loop cannot keep this one from stopping.
    mainQueue_ = std::thread([this] {
        while (!mainQueueStopping_.load()) dispatch::RunLoop::main().runFor(std::chrono::milliseconds(20));
    });
}

// Does nothing when the thread was never started or is already joined. Otherwise the join waits
// for the current slice of 20 ms, plus whatever work is running in it.
void EngineSDKTestDaemon::stopMainQueue() {
    if (!mainQueue_.joinable()) return;
    mainQueueStopping_.store(true);
    mainQueue_.join();
    // What the served classes queued last (connections they close) still runs.
    dispatch::RunLoop::main().runFor(std::chrono::milliseconds(0));
}

EngineSDKTestDaemon::~EngineSDKTestDaemon() {
    stopMainQueue();
    for (auto& listener : named_) listener->invalidate();
    for (auto& served : served_) served.listener->invalidate();
    std::vector<std::shared_ptr<ns::NSXPCConnection>> connections;
    {
        // Swapped out under the lock and invalidated outside it, so a handler that comes back to
        // this object cannot deadlock.
        std::lock_guard lock(lock_);
        connections.swap(connections_);
    }
    for (auto& connection : connections) connection->invalidate();
    core_->setTaskDispatchAllowed(false);
    core_->dispatcher().cancelAllJobs(30);
    core_->resetAgent();
    doubles_.dropControlLockCompletions();
}

// Both levels change under one lock, so a reader never sees a new level with an old persistence.
// An empty optional clears that level.
void EngineSDKTestDaemon::setLogLevels(std::optional<std::string> level, std::optional<std::string> persistence) {
    std::lock_guard lock(peerRecords_->lock);
    peerRecords_->logLevel = std::move(level);
    peerRecords_->persistenceLevel = std::move(persistence);
}

void EngineSDKTestDaemon::setMaintenanceWindow(uint64_t startTicks, uint64_t endTicks) {
    std::lock_guard lock(peerRecords_->lock);
    peerRecords_->window = {startTicks, endTicks};
}

void EngineSDKTestDaemon::setDataFolder(std::optional<std::string> folder) {
    std::lock_guard lock(peerRecords_->lock);
    peerRecords_->dataFolder = std::move(folder);
}

// Connections accepted earlier keep the record they were given.
void EngineSDKTestDaemon::setPeerPath(std::optional<std::string> path) {
    std::lock_guard lock(peerRecords_->lock);
    peerRecords_->peerPath = std::move(path);
}

std::vector<std::shared_ptr<const XPCSecurity>> EngineSDKTestDaemon::peers() const {
    std::lock_guard lock(peerRecords_->lock);
    return peerRecords_->peers;
}

// The list is filled in the constructor and never changed afterwards, so it is read without a lock
// and the reference stays valid as long as the daemon.
const EngineSDKTestDaemon::Served& EngineSDKTestDaemon::served(const std::string& className) const {
    for (const auto& served : served_)
        if (served.className == className) return served;
    throw std::invalid_argument("the test daemon does not serve " + className);
}

std::shared_ptr<const ns::NSXPCListenerEndpoint> EngineSDKTestDaemon::endpoint(const std::string& className) const {
    return served(className).listener->endpoint();
}

std::shared_ptr<ns::NSXPCInterface> EngineSDKTestDaemon::interface(const std::string& className) const {
    return served(className).interface;
}

std::shared_ptr<ns::NSXPCListenerDelegate> EngineSDKTestDaemon::delegate(const std::string& className) const {
    return served(className).delegate;
}

std::shared_ptr<ns::NSXPCConnection> EngineSDKTestDaemon::connect(const std::string& className) {
    const Served& listening = served(className);
    auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(listening.listener->endpoint());
    connection->setRemoteObjectInterface(listening.interface);
    connection->resume();
    std::lock_guard lock(lock_);
    connections_.push_back(connection);
    return connection;
}

// Reuses the delegates of the anonymous listeners. Prefix "acme.d" and suffix ".x" listen as
// "acme.d.x"; services without a string suffix are skipped. If one fails to start, those before it
// stay up until destruction. The list of named listeners has no lock, so call this from one
// thread.
void EngineSDKTestDaemon::serveByName(const std::string& prefix) {
    for (const auto& service : EngineService::publishedServices()) {
        const auto suffix = service.serviceInfo.find(kEngineServiceNameSuffixKey);
        if (suffix == service.serviceInfo.end() || !suffix->second.string()) continue;
        for (const auto& served : served_) {
            if (served.className != service.serviceHandlerClass) continue;
            auto listener = ns::NSXPCListener::listenerWithMachServiceName(prefix + *suffix->second.string());
            listener->setDelegate(served.delegate);
            if (!listener->resume())
                throw std::runtime_error("the named listener of " + served.className + " did not start");
            named_.push_back(std::move(listener));
        }
    }
}

void EngineSDKTestDaemon::dispatch(const std::vector<std::shared_ptr<DispatchOperation>>& operations,
                                   const ns::UUID& jobId) {
    core_->dispatcher().dispatch(operations, jobId);
}

// Job and task get different random ids, unlike a task that is its own job. The data is the
// string's bytes without a terminator: "abc" gives three.
RunnableParametersPtr makeTask(int64_t engineType, const ns::UUID& engineId, const std::string& engineData,
                               bool localOnly) {
    RunnableParameters::Values v;
    v.jobId = ns::UUID::random();
    v.taskId = ns::UUID::random();
    v.engineId = engineId;
    v.operationId = ns::UUID::random();
    v.engineType = engineType;
    v.engineFolder = ns::URL::fileURLWithPath("/made-up/engines/test");
    v.engineName = "test engine";
    v.engineData = ns::Data(engineData.begin(), engineData.end());
    v.status = RunnableParameters::kPending;
    v.localOnly = localOnly;
    v.taskDescription = "test task";
    return RunnableParameters::create(std::move(v));
}

void HeldOperation::dispatchTask() {
    // The record is updated before the held flag is set, so a test woken by waitUntilHeld finds
    // the status already there.
    runnableParams()->update([this](RunnableParameters::Values& v) {
        v.status = heldStatus_;
        if (heldStatus_ == RunnableParameters::kRunning) v.startTime = ns::Date::now();
    });
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    // The flag is checked first, so a release that came before the dispatch lets the task end at
    // once.
    changed_.wait(lock, [this] { return released_; });
    runnableParams()->setStatus(isCancelled() ? RunnableParameters::kCancelled : RunnableParameters::kSucceeded);
}

// The base class goes first, so the woken task sees itself cancelled; release alone ends it
// Succeeded.
void HeldOperation::cancel() {
    DispatchOperation::cancel();
    release();
}

// False after 30 seconds without a dispatch. The flag is never reset, so this stays true after the
// task has ended.
bool HeldOperation::waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_; });
}

// Also never reset: one release is enough, and repeating it changes nothing.
void HeldOperation::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

}  // namespace enginesdktest
