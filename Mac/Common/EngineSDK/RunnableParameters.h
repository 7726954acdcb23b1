// RunnableParameters: the record of one runnable task, shared by the running operation, its cancellation,
// the dispatcher and XPC readers, and sent to engines as a secure-coding value. The daemon and the engine
// SDK framework compile this one class.
//
// Every property sits behind the record's own lock. A reader that needs several properties together
// (history, encoding) takes one snapshot(); a writer that changes several at once uses update(), so no
// reader sees half of a change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCInterface.h"

class RunnableParameters {
public:
    enum EngineType : int64_t { kCommandLine = 1, kRPC = 2, kService = 3 };
    enum Status : int64_t {
        kUnknown = 0,
        kNotRunnable = 1,
        kCancelled = 2,
        kSucceeded = 3,
        kPending = 4,
        kRunning = 5,
        kFailed = 6,
        kCancelPending = 7,
    };

    // One consistent copy of every property; nullopt is nil.
    struct Values {
        std::optional<ns::UUID> jobId;
        std::optional<ns::UUID> engineId;
        std::optional<ns::UUID> operationId;
        std::optional<ns::UUID> taskId;
        std::optional<ns::URL> engineFolder;
        std::optional<std::string> engineName;
        int64_t engineType = 0;
        int64_t status = kUnknown;
        std::optional<ns::Data> engineData;
        std::optional<std::string> taskDescription;
        std::optional<std::string> resultDescription;
        std::optional<ns::Date> startTime;
        std::optional<ns::Date> endTime;
        bool localOnly = false;

        friend bool operator==(const Values&, const Values&) = default;
    };

    static constexpr std::string_view kClassName = "RunnableParameters";

    static std::shared_ptr<RunnableParameters> create();
    static std::shared_ptr<RunnableParameters> create(Values values);
    RunnableParameters();
    explicit RunnableParameters(Values values);
    RunnableParameters(const RunnableParameters&) = delete;
    RunnableParameters& operator=(const RunnableParameters&) = delete;

    Values snapshot() const;
    // Changes several properties as one step.
    void update(const std::function<void(Values&)>& change);

    std::optional<ns::UUID> jobId() const { return get(&Values::jobId); }
    void setJobId(std::optional<ns::UUID> v) { set(&Values::jobId, std::move(v)); }
    std::optional<ns::UUID> engineId() const { return get(&Values::engineId); }
    void setEngineId(std::optional<ns::UUID> v) { set(&Values::engineId, std::move(v)); }
    std::optional<ns::UUID> operationId() const { return get(&Values::operationId); }
    void setOperationId(std::optional<ns::UUID> v) { set(&Values::operationId, std::move(v)); }
    std::optional<ns::UUID> taskId() const { return get(&Values::taskId); }
    void setTaskId(std::optional<ns::UUID> v) { set(&Values::taskId, std::move(v)); }
    std::optional<ns::URL> engineFolder() const { return get(&Values::engineFolder); }
    void setEngineFolder(std::optional<ns::URL> v) { set(&Values::engineFolder, std::move(v)); }
    std::optional<std::string> engineName() const { return get(&Values::engineName); }
    void setEngineName(std::optional<std::string> v) { set(&Values::engineName, std::move(v)); }
    int64_t engineType() const { return get(&Values::engineType); }
    void setEngineType(int64_t v) { set(&Values::engineType, v); }
    int64_t status() const { return get(&Values::status); }
    void setStatus(int64_t v) { set(&Values::status, v); }
    std::optional<ns::Data> engineData() const { return get(&Values::engineData); }
    void setEngineData(std::optional<ns::Data> v) { set(&Values::engineData, std::move(v)); }
    std::optional<std::string> taskDescription() const { return get(&Values::taskDescription); }
    void setTaskDescription(std::optional<std::string> v) { set(&Values::taskDescription, std::move(v)); }
    std::optional<std::string> resultDescription() const { return get(&Values::resultDescription); }
    void setResultDescription(std::optional<std::string> v) { set(&Values::resultDescription, std::move(v)); }
    std::optional<ns::Date> startTime() const { return get(&Values::startTime); }
    void setStartTime(std::optional<ns::Date> v) { set(&Values::startTime, v); }
    std::optional<ns::Date> endTime() const { return get(&Values::endTime); }
    void setEndTime(std::optional<ns::Date> v) { set(&Values::endTime, v); }
    bool localOnly() const { return get(&Values::localOnly); }
    void setLocalOnly(bool v) { set(&Values::localOnly, v); }

    // "Unknown", "Not Runnable", "Cancelled", "Succeeded", "Pending", "Running", "Failed", "Cancel Pending"
    // for 0 to 7; "Invalid" for any other number.
    static std::string statusMessage(int64_t status);
    // The status of one of those texts (but "Unknown" and "Invalid") or of its lower-case form written
    // together ("cancelpending"); 0 for any other text.
    static int64_t statusFromString(std::string_view text);
    // An RPC or service engine's task that is pending or running.
    bool canCancel() const;

    // A coded object of class "RunnableParameters" whose coder keys are the property names; nil properties
    // are left out.
    ns::Value encode() const;
    // Null for another class or a property of the wrong kind; unknown keys are ignored.
    static std::shared_ptr<RunnableParameters> decode(const ns::Value& value);
    // Makes the class known to the XPC coder (once; every interface that carries the record calls it).
    static void registerForXPC();

private:
    template <class T>
    T get(T Values::*member) const {
        std::lock_guard lock(mutex_);
        return values_.*member;
    }
    template <class T, class U>
    void set(T Values::*member, U&& value) {
        std::lock_guard lock(mutex_);
        values_.*member = std::forward<U>(value);
    }

    mutable std::mutex mutex_;
    Values values_;
};

using RunnableParametersPtr = std::shared_ptr<RunnableParameters>;

namespace ns::xpc_detail {

// The record travels as a secure-coding object of its own class (nil allowed).
template <>
struct Codec<std::shared_ptr<RunnableParameters>> {
    static ClassSet classes() { return {std::string(RunnableParameters::kClassName)}; }
    static Value encode(const std::shared_ptr<RunnableParameters>& v) { return v ? v->encode() : Value(); }
    static std::optional<std::shared_ptr<RunnableParameters>> decode(const Value& v) {
        if (v.isEmpty()) return std::shared_ptr<RunnableParameters>();
        auto decoded = RunnableParameters::decode(v);
        if (!decoded) return std::nullopt;
        return decoded;
    }
};

}  // namespace ns::xpc_detail
