#pragma once

// An operation-history file as the daemon leaves it after many tasks, written in one go (adding the records
// one by one would rewrite and sync the file once per record): the benchmarks' fixture.

#include <filesystem>
#include <functional>

#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/EngineSDK/RunnableParameters.h"
#include "qvagentd/dispatcher/OperationHistory.h"

namespace bxtest {

// `count` records, the i-th from `task(i)` under a fresh task id, keyed and shaped as the history keeps them.
inline bool writeOperationHistoryFile(const std::filesystem::path& file, int count,
                                      const std::function<RunnableParameters::Values(int)>& task) {
    ns::Dictionary root;
    for (int i = 0; i < count; ++i) {
        const ns::UUID id = ns::UUID::random();
        const auto v = task(i);
        const auto uuidText = [](const std::optional<ns::UUID>& u) { return ns::Value(u ? u->UUIDString() : ""); };
        root.emplace(
            id.UUIDString(),
            ns::Value(ns::Dictionary{
                {std::string(OperationHistory::kGroupID), uuidText(v.jobId)},
                {std::string(OperationHistory::kEngine), ns::Value(v.engineName.value_or(""))},
                {std::string(OperationHistory::kEngineID), uuidText(v.engineId)},
                {std::string(OperationHistory::kOperationID), uuidText(v.operationId)},
                {std::string(OperationHistory::kStartTime), ns::Value(v.startTime.value_or(ns::Date()))},
                {std::string(OperationHistory::kEndTime), ns::Value(v.endTime.value_or(ns::Date()))},
                {std::string(OperationHistory::kStatus), ns::Value(RunnableParameters::statusMessage(v.status))},
                {std::string(OperationHistory::kTaskDescription), ns::Value(v.taskDescription.value_or(""))},
                {std::string(OperationHistory::kResultDescription), ns::Value(v.resultDescription.value_or(""))},
                {std::string(OperationHistory::kTaskID), ns::Value(id.UUIDString())}}));
    }
    return ns::writePropertyListToFile(ns::Value(std::move(root)), file, nullptr, 0600);
}

}  // namespace bxtest
