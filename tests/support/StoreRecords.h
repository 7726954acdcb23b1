#pragma once
// The records of a unified-log store (by default the one this test program writes to, which every test
// program of the build shares): both generations of every user's file, read as the log tool reads them, so
// that a rotation by another program while a test reads loses none of its records.

#include <filesystem>
#include <functional>
#include <vector>

#include "Frameworks/Log/Log.h"
#include "Frameworks/Log/Show.h"

namespace bxtest {

// The records the filter picks, oldest first.
inline std::vector<oslog::Record> storeRecords(const std::function<bool(const oslog::Record&)>& pick,
                                               const std::filesystem::path& folder = oslog::Store::shared().folder()) {
    std::vector<oslog::Record> picked;
    oslog::visitStoreRecords(folder, [&](const oslog::Record& record) {
        if (pick(record)) picked.push_back(record);
        return true;
    });
    return picked;
}

}  // namespace bxtest
