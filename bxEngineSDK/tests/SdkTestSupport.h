#pragma once
// What the framework's tests share: a double of one engine SDK interface, the daemon's services published
// under the names the framework looks them up by for the length of a test, the daemon's log-level answers,
// and waits.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
#include "tests/support/EngineServiceName.h"
#include "tests/support/OwnDomainListener.h"
#include "tests/support/StoreRecords.h"
#include "tests/support/TestBundle.h"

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

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Serves one object of protocol P to every connection of the listeners it is the delegate of.
template <class P>
class Served {
public:
    Served(std::shared_ptr<P> object, std::shared_ptr<ns::NSXPCInterface> interface)
        : delegate_(std::make_shared<Delegate>(std::move(object), std::move(interface))) {}
    std::shared_ptr<ns::NSXPCListenerDelegate> delegate() const { return delegate_; }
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
};

// The framework's calls over the protocol whose connection failed since the mark: each logs one line.
inline size_t failedCalls(std::string_view protocol, const bxtest::StoreMark& since) {
    return ownLogLines("XPC error for " + bxtest::engineServiceName(protocol) + ": ", since);
}
// The same over any protocol.
inline size_t failedCalls(const bxtest::StoreMark& since) {
    return ownLogLines("XPC error for " + bxEngineSDK::IPCService::formServiceName(""), since);
}

// The daemon's services as the framework finds them: each protocol's service published under the name the
// framework forms for it, in an XPC domain of its own (this process's and its children's while it lives),
// served through the protocol's delegate. A protocol left out has no service, as with the daemon stopped.
// The connections the services accept are counted by protocol.
class PublishedServices {
public:
    using Delegates = std::map<std::string, std::shared_ptr<ns::NSXPCListenerDelegate>, std::less<>>;
    explicit PublishedServices(Delegates delegates) : delegates_(std::move(delegates)) { publish(); }
    PublishedServices(const PublishedServices&) = delete;
    PublishedServices& operator=(const PublishedServices&) = delete;

    // The protocols of the connections accepted, in order.
    std::vector<std::string> accepted() const {
        std::lock_guard lock(record_->mutex);
        return record_->accepted;
    }
    // How many were accepted for one protocol.
    size_t acceptedFor(const std::string& protocol) const {
        std::lock_guard lock(record_->mutex);
        return size_t(std::count(record_->accepted.begin(), record_->accepted.end(), protocol));
    }

    // The daemon stopped while it lives: no name is published; at its end they are published again.
    class Stopped {
    public:
        explicit Stopped(PublishedServices& services) : services_(services) { services_.listeners_.clear(); }
        ~Stopped() { services_.publish(); }
        Stopped(const Stopped&) = delete;
        Stopped& operator=(const Stopped&) = delete;

    private:
        PublishedServices& services_;
    };

private:
    struct Record {
        std::mutex mutex;
        std::vector<std::string> accepted;
    };
    class Counting final : public ns::NSXPCListenerDelegate {
    public:
        Counting(std::shared_ptr<Record> record, std::string protocol,
                 std::shared_ptr<ns::NSXPCListenerDelegate> served)
            : record_(std::move(record)), protocol_(std::move(protocol)), served_(std::move(served)) {}
        bool shouldAcceptNewConnection(ns::NSXPCListener& listener,
                                       std::shared_ptr<ns::NSXPCConnection> connection) override {
            {
                std::lock_guard lock(record_->mutex);
                record_->accepted.push_back(protocol_);
            }
            return served_->shouldAcceptNewConnection(listener, std::move(connection));
        }

    private:
        const std::shared_ptr<Record> record_;
        const std::string protocol_;
        const std::shared_ptr<ns::NSXPCListenerDelegate> served_;
    };

    void publish() {
        for (const auto& [protocol, delegate] : delegates_)
            listeners_.push_back(std::make_unique<bxtest::OwnDomainListener>(
                bxtest::engineServiceName(protocol), std::make_shared<Counting>(record_, protocol, delegate)));
    }

    bxtest::TemporaryDomain domain_;
    const Delegates delegates_;
    const std::shared_ptr<Record> record_ = std::make_shared<Record>();
    std::vector<std::unique_ptr<bxtest::OwnDomainListener>> listeners_;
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
