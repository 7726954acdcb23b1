// The input as "dispatchHistory.plist": read by a new history, sorted, collapsed and formatted both ways;
// then one record is added, and a new history over the files must read it back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/dispatcher/OperationHistory.h"
#include "tests/support/FixedLog.h"

namespace {
std::string g_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    bxtest::useFixedLog(std::string("com.example.historyfuzz"), 3, false);
    bxtest::programContext().log().setCustomLoggingFacility(
        [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
    char pattern[] = "/tmp/operation-history-fuzz.XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    g_file = std::string(pattern) + "/dispatchHistory.plist";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::error_code ignored;
    std::filesystem::remove(g_file + ".journal", ignored);  // the last input's saves
    {
        std::ofstream file(g_file, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    OperationHistory history(g_file);
    const auto records = history.getHistoriesMatching(nullptr);
    const auto collapsed = history.getCoalescedHistoriesMatching(nullptr);
    (void)OperationHistory::formatAsText(records, 7);
    (void)OperationHistory::formatAsText(collapsed, 0);
    (void)OperationHistory::formatAsJSON(collapsed);

    RunnableParameters::Values v;
    v.status = RunnableParameters::kRunning;
    v.startTime = ns::Date::dateWithTimeIntervalSince1970(1700000000);
    const ns::UUID task = ns::UUID::random();
    if (history.addHistory(RunnableParameters(v), task)) {
        const auto saved = OperationHistory(g_file).getHistoriesMatching([&](const OperationHistory::Record& r) {
            return OperationHistory::valueOrEmptyString(r.contains("taskID") ? &r.at("taskID") : nullptr) ==
                   task.UUIDString();
        });
        if (saved.size() != 1) std::abort();
    }
    return 0;
}
