/*
 * Keeps one task's properties behind a mutex and turns them into a keyed coded object and back.
 * Encoding works from a copy taken under the lock, so the lock is free again while the dictionary
 * is built. Decoding fills a fresh set of values and makes a record only after each known field
 * has passed its kind check. Two tables translate between status numbers and texts, and both have
 * to stay in step with the Status enum.
 */
#include "Mac/Common/EngineSDK/RunnableParameters.h"

#include <array>

namespace {

// Indexed by the status number, so the order must follow the enum: entry 2 is "Cancelled" for
// kCancelled, entry 7 "Cancel Pending" for kCancelPending.
constexpr std::array<std::string_view, 8> kStatusTexts = {"Unknown", "Not Runnable", "Cancelled", "Succeeded",
                                                          "Pending", "Running",      "Failed",    "Cancel Pending"};

// The texts statusFromString reads, with their lower-case joined forms ("Unknown" is the fallback).
struct StatusName {
    std::string_view text;
    std::string_view joined;
    int64_t status;
};
constexpr std::array<StatusName, 7> kStatusNames = {{
    {"Cancelled", "cancelled", RunnableParameters::kCancelled},
    {"Cancel Pending", "cancelpending", RunnableParameters::kCancelPending},
    {"Failed", "failed", RunnableParameters::kFailed},
    {"Not Runnable", "notrunnable", RunnableParameters::kNotRunnable},
    {"Pending", "pending", RunnableParameters::kPending},
    {"Running", "running", RunnableParameters::kRunning},
    {"Succeeded", "succeeded", RunnableParameters::kSucceeded},
}};

constexpr std::string_view kJobId = "jobId", kEngineId = "engineId", kOperationId = "operationId", kTaskId = "taskId",
                           kEngineFolder = "engineFolder", kEngineName = "engineName", kEngineType = "engineType",
                           kStatus = "status", kEngineData = "engineData", kTaskDescription = "taskDescription",
                           kResultDescription = "resultDescription", kStartTime = "startTime", kEndTime = "endTime",
                           kLocalOnly = "localOnly";

// An empty optional adds no key, and take() leaves its target at nullopt when the key is absent,
// so nil survives the round trip without a marker value.
template <class T>
void put(ns::Dictionary& fields, std::string_view key, const std::optional<T>& value) {
    if (value) fields.emplace(std::string(key), ns::Value(*value));
}

// Reads one optional member of an exact kind; false when it is present with another kind.
template <class T>
bool take(const ns::Dictionary& fields, std::string_view key, const T* (ns::Value::*accessor)() const,
          std::optional<T>& out) {
    auto it = fields.find(key);
    // An absent key counts as success and leaves out at its default.
    if (it == fields.end()) return true;
    const T* v = (it->second.*accessor)();
    if (!v) return false;
    out = *v;
    return true;
}

// Needed beside take() because int64Value() hands back an optional, not a pointer. An absent key
// keeps the default, which is 0 for both the engine type and the status.
bool takeInteger(const ns::Dictionary& fields, std::string_view key, int64_t& out) {
    auto it = fields.find(key);
    if (it == fields.end()) return true;
    if (!it->second.isInteger()) return false;
    auto v = it->second.int64Value();
    // An integer that has no int64_t reading is refused, not cut to fit.
    if (!v) return false;
    out = *v;
    return true;
}

}  // namespace

RunnableParameters::RunnableParameters() = default;
RunnableParameters::RunnableParameters(Values values) : values_(std::move(values)) {}

std::shared_ptr<RunnableParameters> RunnableParameters::create() { return std::make_shared<RunnableParameters>(); }

std::shared_ptr<RunnableParameters> RunnableParameters::create(Values values) {
    return std::make_shared<RunnableParameters>(std::move(values));
}

RunnableParameters::Values RunnableParameters::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

// The callback runs with the lock held, and std::mutex is not recursive. It must work on the
// Values it is given and call no getter, setter or snapshot() of the same record. If it throws,
// the lock is released but the changes made so far stay.
void RunnableParameters::update(const std::function<void(Values&)>& change) {
    std::lock_guard lock(mutex_);
    change(values_);
}

std::string RunnableParameters::statusMessage(int64_t status) {
    // The range is checked before the cast, so -1 and 8 both give "Invalid" and never index the
    // table.
    if (status < 0 || status >= static_cast<int64_t>(kStatusTexts.size())) return "Invalid";
    return std::string(kStatusTexts[static_cast<size_t>(status)]);
}

// Both comparisons are exact: "Cancel Pending" and "cancelpending" give 7, while "cancel pending"
// matches neither column and gives 0.
int64_t RunnableParameters::statusFromString(std::string_view text) {
    for (const StatusName& name : kStatusNames)
        if (text == name.text || text == name.joined) return name.status;
    return kUnknown;
}

// Type and status are read under one lock, so they belong to the same moment, though the status
// may change once this returns. A task already in kCancelPending gives false.
bool RunnableParameters::canCancel() const {
    std::lock_guard lock(mutex_);
    return (values_.engineType == kRPC || values_.engineType == kService) &&
           (values_.status == kPending || values_.status == kRunning);
}

ns::Value RunnableParameters::encode() const {
    const Values v = snapshot();
    ns::Dictionary fields;
    put(fields, kJobId, v.jobId);
    put(fields, kEngineId, v.engineId);
    put(fields, kOperationId, v.operationId);
    put(fields, kTaskId, v.taskId);
    put(fields, kEngineFolder, v.engineFolder);
    put(fields, kEngineName, v.engineName);
    // Type, status and localOnly are not optional, so they are written even when 0 or false.
    fields.emplace(std::string(kEngineType), ns::Value(v.engineType));
    fields.emplace(std::string(kStatus), ns::Value(v.status));
    put(fields, kEngineData, v.engineData);
    put(fields, kTaskDescription, v.taskDescription);
    put(fields, kResultDescription, v.resultDescription);
    put(fields, kStartTime, v.startTime);
    put(fields, kEndTime, v.endTime);
    fields.emplace(std::string(kLocalOnly), ns::Value(v.localOnly));
    return ns::Value(ns::CodedObject{std::string(kClassName), std::move(fields)});
}

std::shared_ptr<RunnableParameters> RunnableParameters::decode(const ns::Value& value) {
    const ns::CodedObject* object = value.object();
    if (!object || object->className != kClassName) return nullptr;
    const ns::Dictionary& f = object->fields;
    Values v;
    // The chain stops at the first field of a wrong kind; the partly filled v is then dropped.
    bool ok = take(f, kJobId, &ns::Value::uuid, v.jobId) && take(f, kEngineId, &ns::Value::uuid, v.engineId) &&
              take(f, kOperationId, &ns::Value::uuid, v.operationId) && take(f, kTaskId, &ns::Value::uuid, v.taskId) &&
              take(f, kEngineFolder, &ns::Value::url, v.engineFolder) &&
              take<std::string>(f, kEngineName, &ns::Value::string, v.engineName) &&
              takeInteger(f, kEngineType, v.engineType) && takeInteger(f, kStatus, v.status) &&
              take<ns::Data>(f, kEngineData, &ns::Value::data, v.engineData) &&
              take<std::string>(f, kTaskDescription, &ns::Value::string, v.taskDescription) &&
              take<std::string>(f, kResultDescription, &ns::Value::string, v.resultDescription) &&
              take(f, kStartTime, &ns::Value::date, v.startTime) && take(f, kEndTime, &ns::Value::date, v.endTime);
    if (!ok) return nullptr;
    if (auto it = f.find(kLocalOnly); it != f.end()) {
        // The flag may arrive as a boolean or as an integer; other kinds fail the whole decode.
        if (!it->second.isBool() && !it->second.isInteger()) return nullptr;
        v.localOnly = it->second.boolValue().value_or(false);
    }
    return create(std::move(v));
}

void RunnableParameters::registerForXPC() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        // The check handed to the coder is the full decode, so an object with a wrongly typed
        // field fails there too.
        ns::registerSecureCodingClass(std::string(kClassName), [](const ns::CodedObject& object) {
            return decode(ns::Value(object)) != nullptr;
        });
    });
}
