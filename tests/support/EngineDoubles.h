#pragma once

// An engine as the daemon sees it, inside a test: an anonymous listener that serves the callback protocols
// and records what reaches it (events, operation requests), with waits on what arrives.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"

namespace bxtest {

class RecordingEngine : public std::enable_shared_from_this<RecordingEngine>, public ns::NSXPCListenerDelegate {
public:
    struct Operation {
        std::string operationId;
        std::string jobId;
        std::optional<ns::Data> data;
    };

    // Listening once made; the listener ends with the engine.
    static std::shared_ptr<RecordingEngine> start() {
        auto engine = std::make_shared<RecordingEngine>();
        engine->listener_ = ns::NSXPCListener::anonymousListener();
        engine->listener_->setDelegate(engine);
        if (!engine->listener_->resume()) return nullptr;
        return engine;
    }
    ~RecordingEngine() override {
        if (listener_) listener_->invalidate();
    }

    std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint() const { return listener_->endpoint(); }
    // Stops taking new connections (the engine "ended" for the next one to connect).
    void stop() { listener_->invalidate(); }

    std::vector<ns::Dictionary> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Operation> operations() const {
        std::lock_guard lock(mutex_);
        return operations_;
    }
    bool waitForEvents(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }
    bool waitForOperations(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return operations_.size() >= count; });
    }
    // Closes every accepted connection: the daemon side sees the engine go away.
    void dropConnections() {
        std::vector<std::shared_ptr<ns::NSXPCConnection>> connections;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (auto& connection : connections) connection->invalidate();
    }

    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        auto self = shared_from_this();
        // The daemon talks to one listener through either protocol: each connection names its own.
        auto served = std::make_shared<Served>(self);
        connection->setExportedInterface(OCAgentToEngineProtocolInterface());
        connection->setExportedObject<OCAgentToEngineProtocol>(served);
        connection->resume();
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        return true;
    }

private:
    class Served : public OCAgentToEngineProtocol {
    public:
        explicit Served(std::weak_ptr<RecordingEngine> engine) : engine_(std::move(engine)) {}
        void doOperation(const std::string& operationId, const std::string& jobId,
                         const std::optional<ns::Data>& data) override {
            if (auto e = engine_.lock()) e->record(Operation{operationId, jobId, data});
        }
        void doNotification(const ns::Value& event) override {
            if (auto e = engine_.lock(); e && event.dictionary()) e->record(*event.dictionary());
        }

    private:
        std::weak_ptr<RecordingEngine> engine_;
    };

    void record(Operation operation) {
        std::lock_guard lock(mutex_);
        operations_.push_back(std::move(operation));
        changed_.notify_all();
    }
    void record(ns::Dictionary event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    std::shared_ptr<ns::NSXPCListener> listener_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ns::Dictionary> events_;
    std::vector<Operation> operations_;
    std::vector<std::shared_ptr<ns::NSXPCConnection>> connections_;
};

}  // namespace bxtest
