#pragma once
// What the framework's tests share: serving a double of one engine SDK interface on an anonymous listener,
// the class factory pointed at listeners for the length of a test, and the daemon's log-level answers.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "Frameworks/Log/Log.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocolv1_2.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "bxEngineSDK/IPCService.h"
#include "bxEngineSDK/ServiceDescriptions.h"
#include "tests/support/StoreRecords.h"

namespace sdktest {

// The C functions take their input texts as char * and only read them.
inline char* cText(const char* text) { return const_cast<char*>(text); }

// How many records of this process written to the log store since the mark contain the text.
inline size_t ownLogLines(const std::string& text, const bxtest::StoreMark& since) {
    size_t count = 0;
    since.recordsSince([&](const oslog::Record& record) {
        if (record.pid == ::getpid() && record.message.find(text) != std::string::npos) ++count;
        return false;
    });
    return count;
}

// Serves one object of protocol P on an anonymous listener, to every connection.
template <class P>
class Served {
public:
    Served(std::shared_ptr<P> object, std::shared_ptr<ns::NSXPCInterface> interface)
        : delegate_(std::make_shared<Delegate>(std::move(object), std::move(interface))) {
        listener_->setDelegate(delegate_);
        listener_->resume();
    }
    ~Served() { listener_->invalidate(); }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint() const { return listener_->endpoint(); }
    // Connections accepted so far.
    int accepted() const { return delegate_->accepted(); }

private:
    class Delegate final : public ns::NSXPCListenerDelegate {
    public:
        Delegate(std::shared_ptr<P> object, std::shared_ptr<ns::NSXPCInterface> interface)
            : object_(std::move(object)), interface_(std::move(interface)) {}
        bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
            {
                std::lock_guard lock(mutex_);
                ++accepted_;
            }
            connection->setExportedInterface(interface_);
            connection->setExportedObject<P>(object_);
            connection->resume();
            return true;
        }
        int accepted() const {
            std::lock_guard lock(mutex_);
            return accepted_;
        }

    private:
        std::shared_ptr<P> object_;
        std::shared_ptr<ns::NSXPCInterface> interface_;
        mutable std::mutex mutex_;
        int accepted_ = 0;
    };
    std::shared_ptr<Delegate> delegate_;
    std::shared_ptr<ns::NSXPCListener> listener_ = ns::NSXPCListener::anonymousListener();
};

// Points the framework's connections at listeners by protocol name while it lives; a protocol without one
// gets a connection to a listener that is gone (the daemon stopped). Records the service names formed.
class ReplacedFactory {
public:
    using Endpoints = std::map<std::string, std::shared_ptr<const ns::NSXPCListenerEndpoint>, std::less<>>;
    explicit ReplacedFactory(Endpoints endpoints) : state_(std::make_shared<State>()) {
        state_->endpoints = std::move(endpoints);
        previous_ = bxEngineSDK::IPCService::replaceConnectionFactory(
            [state = state_](const ns::Dictionary& description, std::string& serviceName) {
                serviceName = bxEngineSDK::IPCService::formServiceName(
                    bxEngineSDK::descriptionText(description, "Service Name Suffix"));
                const std::string protocol = bxEngineSDK::descriptionText(description, "Protocol Name");
                std::lock_guard lock(state->mutex);
                state->made.push_back(protocol);
                auto found = state->endpoints.find(protocol);
                return ns::NSXPCConnection::connectionWithListenerEndpoint(
                    found != state->endpoints.end() ? found->second : gone());
            });
    }
    ~ReplacedFactory() { bxEngineSDK::IPCService::replaceConnectionFactory(std::move(previous_)); }
    ReplacedFactory(const ReplacedFactory&) = delete;
    ReplacedFactory& operator=(const ReplacedFactory&) = delete;

    // The protocols connections were made for, in order.
    std::vector<std::string> made() const {
        std::lock_guard lock(state_->mutex);
        return state_->made;
    }
    // How many were made for one protocol.
    size_t madeFor(const std::string& protocol) const {
        std::lock_guard lock(state_->mutex);
        return size_t(std::count(state_->made.begin(), state_->made.end(), protocol));
    }

    // The endpoint of a listener that no longer listens.
    static std::shared_ptr<const ns::NSXPCListenerEndpoint> gone() {
        static const auto endpoint = [] {
            auto listener = ns::NSXPCListener::anonymousListener();
            listener->resume();
            auto e = listener->endpoint();
            listener->invalidate();
            return e;
        }();
        return endpoint;
    }

private:
    struct State {
        mutable std::mutex mutex;
        Endpoints endpoints;
        std::vector<std::string> made;
    };
    std::shared_ptr<State> state_;
    bxEngineSDK::IPCService::ConnectionFactory previous_;
};

// Version 1.4 as far as the log levels go.
class LogLevels final : public EngineSDKProtocolv1_4 {
public:
    LogLevels(std::optional<std::string> level, std::optional<std::string> persistence)
        : level_(std::move(level)), persistence_(std::move(persistence)) {}
    void getSchedules(uint32_t, ValueReply reply) override { reply({}, {}); }
    void getScheduleNextTrigger(const std::string&, ValueReply reply) override { reply({}, {}); }
    void getNextMaintenanceWindow(WindowReply reply) override { reply({}, {}, {}); }
    void getLogLevels(LogLevelsReply reply) override { reply(level_, persistence_); }

private:
    std::optional<std::string> level_, persistence_;
};

// Version 1.2: records every submission.
class RecordingTelemetry final : public EngineSDKProtocolv1_2 {
public:
    struct Event {
        std::string key, name;
        ns::Value data;
    };
    void SubmitAppInsightsEvent(const std::optional<std::string>& key, const std::string& name, const ns::Value& data,
                                Reply reply) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back({key.value_or(std::string()), name, data});
        }
        reply({}, {});
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace sdktest
