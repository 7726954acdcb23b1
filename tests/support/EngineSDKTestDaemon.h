#pragma once
// The engine SDK test daemon: the daemon core with recording doubles of its services (the real dispatcher
// and job manager; the agent download double as its agent download), a thread that runs the main queue, and
// the serving classes the daemon object publishes for engines on anonymous listeners.
// The listeners' delegate skips the peer check and attaches a made-up peer record: the program at the
// path the test set, so that its manifest key is the one a real engine there would have.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <utility>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/EngineSDK/RunnableParameters.h"
#include "qvagentd/Publication/EngineService.h"
#include "qvagentd/dispatcher/DispatchOperation.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/TelemetryRecorder.h"

namespace enginesdktest {

// The path of a program in the engines folder under `manifestKey`.
std::string enginePath(const std::string& manifestKey);

class EngineSDKTestDaemon {
public:
    // The classes served: the engine SDK's versions with serving classes and the two request services. Each
    // is the daemon object's, but versions 1.2 and 1.4 answer from what the test set here.
    static const std::vector<std::string>& servedClasses();

    EngineSDKTestDaemon();
    // Withdraws the listeners, then ends the core as the daemon object does.
    ~EngineSDKTestDaemon();
    EngineSDKTestDaemon(const EngineSDKTestDaemon&) = delete;
    EngineSDKTestDaemon& operator=(const EngineSDKTestDaemon&) = delete;

    qvagentd::qvagentd& core() const { return *core_; }
    const std::shared_ptr<qvagentd::qvagentd>& coreHandle() const { return core_; }
    bxtest::CoreServiceDoubles& doubles() { return doubles_; }
    // The platform side of the dispatcher: the jobs handed to it, as converted.
    bxtest::DispatchRecorder& recorder() { return recorder_; }

    // Where version 1.2 stores the events it adds (the platform's queue is left alone).
    bxtest::TelemetryRecorder& telemetry() { return telemetry_; }
    // What version 1.4 answers for the log levels (nil and nil until set) and for the maintenance window (the
    // tick counts; none until set, which answers "not set").
    void setLogLevels(std::optional<std::string> level, std::optional<std::string> persistence);
    void setMaintenanceWindow(uint64_t startTicks, uint64_t endTicks);

    // The data folder the download calls of versions 1.0 and 1.7 write below (none: the platform's).
    void setDataFolder(std::optional<std::string> folder);

    // The executable the peers of connections accepted from now on are (none: a tool in the agent's bin).
    void setPeerPath(std::optional<std::string> path);
    // The peer records attached so far, in order.
    std::vector<std::shared_ptr<const XPCSecurity>> peers() const;

    // The endpoint of the class's listener, and the interface its clients speak.
    std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint(const std::string& className) const;
    std::shared_ptr<ns::NSXPCInterface> interface(const std::string& className) const;
    // The class's listeners' delegate, for a listener of the test's own that serves the class as well
    // (accepted connections get the same peers).
    std::shared_ptr<ns::NSXPCListenerDelegate> delegate(const std::string& className) const;
    // A connection to the class's listener, resumed; closed with the daemon.
    std::shared_ptr<ns::NSXPCConnection> connect(const std::string& className);
    // A synchronous proxy on a new connection; an XPC failure lands in `error`.
    template <class P>
    std::shared_ptr<P> proxy(const std::string& className, ns::ErrorPtr* error) {
        return connect(className)->synchronousRemoteObjectProxyWithErrorHandler<P>(
            [error](ns::ErrorPtr e) { *error = std::move(e); });
    }

    // Serves every class a second time under its mach service name with this prefix (the suffix the daemon
    // publishes it with), so that an engine program of its own reaches it; the framework outside the agent's
    // folders asks for "<mock manufacturer>.qvagentd<suffix>". Accepted connections get the same peers.
    void serveByName(const std::string& prefix);

    // Queues the operations as one job of the real dispatcher.
    void dispatch(const std::vector<std::shared_ptr<DispatchOperation>>& operations, const ns::UUID& jobId);

private:
    class Delegate;
    // What the served objects read and the listeners record: shared with them, as a call or a connection
    // may still arrive while the daemon goes away.
    struct PeerRecords {
        std::mutex lock;
        std::optional<std::string> peerPath;
        std::vector<std::shared_ptr<const XPCSecurity>> peers;
        std::optional<std::string> logLevel;
        std::optional<std::string> persistenceLevel;
        std::pair<uint64_t, uint64_t> window{0, 0};
        std::optional<std::string> dataFolder;
    };
    struct Served {
        std::string className;
        std::shared_ptr<ns::NSXPCInterface> interface;
        std::shared_ptr<Delegate> delegate;
        std::shared_ptr<ns::NSXPCListener> listener;
    };
    const Served& served(const std::string& className) const;
    void stopMainQueue();

    bxtest::MemoryConfigurationStore store_;
    bxtest::TelemetryRecorder telemetry_;
    bxtest::DispatchRecorder recorder_;
    bxtest::CoreServiceDoubles doubles_;
    std::shared_ptr<qvagentd::qvagentd> core_;
    mutable std::mutex lock_;
    const std::shared_ptr<PeerRecords> peerRecords_ = std::make_shared<PeerRecords>();
    std::vector<Served> served_;
    std::vector<std::shared_ptr<ns::NSXPCListener>> named_;
    std::vector<std::shared_ptr<ns::NSXPCConnection>> connections_;
    std::atomic<bool> mainQueueStopping_{false};
    std::thread mainQueue_;
};

// A task of a test engine as the dispatcher keeps it, Pending.
RunnableParametersPtr makeTask(int64_t engineType, const ns::UUID& engineId, const std::string& engineData,
                               bool localOnly = false);

// A task whose record takes the held status (Running, with a start time, unless told otherwise) while the operation stays on
// its job's queue until released or cancelled; it then ends Succeeded or Cancelled.
class HeldOperation final : public DispatchOperation {
public:
    explicit HeldOperation(RunnableParametersPtr parameters, int64_t heldStatus = RunnableParameters::kRunning)
        : DispatchOperation(std::move(parameters)), heldStatus_(heldStatus) {}
    void dispatchTask() override;
    void cancel() override;
    // True once the record has the held status.
    bool waitUntilHeld();
    void release();

protected:
    bool endsWhenCancelledFirst() const override { return true; }

private:
    const int64_t heldStatus_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

}  // namespace enginesdktest
