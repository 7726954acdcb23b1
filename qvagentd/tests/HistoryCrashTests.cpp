// A writer killed at any moment leaves each history file whole: the old history or the new one.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Frameworks/Foundation/PropertyList.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/dispatcher/OperationHistory.h"
#include "tests/support/Child.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kRounds = 12;

// The writer program, its "saved" lines read from its output.
class Writer {
public:
    Writer(const std::string& kind, const std::string& target, long first, std::vector<std::string> more = {})
        : child_(bxtest::Launch::program(BX_HISTORY_WRITER, [&] {
              std::vector<std::string> arguments{kind, target, std::to_string(first)};
              arguments.insert(arguments.end(), more.begin(), more.end());
              return arguments;
          }())) {}
    ~Writer() { kill(); }
    // The number on the writer's next line; -1 when it ended.
    long next() {
        const std::string line = child_.readLine();
        return line.empty() ? -1 : std::atol(line.c_str());
    }
    void kill() {
        child_.signal(SIGKILL);
        child_.wait();
    }

private:
    bxtest::Child child_;
};

std::string numbered(long n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08ld", n);
    return buf;
}

class HistoryCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        const unsigned seed = std::random_device{}();
        random_.seed(seed);
        RecordProperty("seed", std::to_string(seed));
        std::printf("seed %u\n", seed);
    }

    // Runs rounds of a writer killed after a random number of saved records and a random moment more;
    // `count` reads the file back (nullopt when it is not a whole history) and answers how many records it
    // holds, checking that they are exactly the records 0 … n-1.
    void run(const std::string& kind, const std::string& target, const std::function<std::optional<long>()>& count) {
        long records = 0;
        for (int round = 0; round < kRounds; ++round) {
            Writer writer(kind, target, records);
            const long saved = std::uniform_int_distribution<long>(1, 5)(random_);
            long last = -1;
            for (long i = 0; i < saved; ++i) {
                last = writer.next();
                ASSERT_EQ(last, records + i) << "round " << round << ": the writer stopped";
            }
            // Somewhere inside one of the next writes.
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random_)));
            writer.kill();
            const std::optional<long> now = count();
            ASSERT_TRUE(now) << "round " << round << ": the file is not a whole history";
            EXPECT_GE(*now, last + 1) << "round " << round << ": a saved record is missing";
            records = *now;
        }
    }

    bxtest::TempDir dir_{"history-crash"};
    std::mt19937 random_;
};

// The records a new history reads from the file and its journal (what the daemon's next start has), when
// they are exactly the records 0 … n-1 the writer numbered: n; nullopt otherwise.
std::optional<long> operationRecords(const std::filesystem::path& file) {
    std::set<std::string> descriptions;
    const auto records = OperationHistory(file).getHistoriesMatching(nullptr);
    for (const auto& record : records) {
        const auto d = record.find("taskDescription");
        EXPECT_TRUE(record.size() == 10 && d != record.end() && d->second.string());
        if (d != record.end() && d->second.string()) descriptions.insert(*d->second.string());
    }
    const long n = static_cast<long>(records.size());
    for (long i = 0; i < n; ++i)
        if (!descriptions.count(numbered(i))) return std::nullopt;
    return n;
}

TEST_F(HistoryCrashTest, TheOperationHistoryIsAlwaysWhole) {
    const auto file = dir_.path() / "dispatchHistory.plist";
    run("operation", file.string(), [&] { return operationRecords(file); });
}

// Killed at each step of a save (its journal entry written, synced; the file replaced by a fold, the
// journal emptied), the writer loses no record it reported saved, the history holds the one it was saving
// or not at all, and a writer after it goes on from there.
TEST_F(HistoryCrashTest, AKillAtEachStepOfASaveLosesNoSavedRecord) {
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"entry-written", "1048576"}, {"entry-synced", "1048576"}, {"entry-written", "0"},
        {"entry-synced", "0"},        {"file-replaced", "0"},      {"journal-emptied", "0"}};
    for (const auto& [step, fold] : steps) {
        bxtest::TempDir dir("history-crash-step");
        const auto file = dir.path() / "dispatchHistory.plist";
        const std::string name = step + ", folding from " + fold + " bytes";
        {
            Writer writer("operation", file.string(), 0, {step, fold});
            EXPECT_EQ(writer.next(), 0) << name;
            EXPECT_EQ(writer.next(), 1) << name;
            EXPECT_EQ(writer.next(), -1) << name << ": it was not ended at the step";
        }
        const auto afterKill = operationRecords(file);
        ASSERT_TRUE(afterKill) << name << ": the history is not whole";
        EXPECT_GE(*afterKill, 2) << name;
        EXPECT_LE(*afterKill, 3) << name;
        {
            Writer writer("operation", file.string(), *afterKill);
            for (long i = 0; i < 3; ++i) EXPECT_EQ(writer.next(), *afterKill + i) << name;
        }
        const auto later = operationRecords(file);
        ASSERT_TRUE(later) << name << ": the history is not whole after more records";
        EXPECT_GE(*later, *afterKill + 3) << name;
    }
}

TEST_F(HistoryCrashTest, TheInstallationHistoryFileIsAlwaysWhole) {
    const auto file = dir_.path() / "Installation History(v2).plist";
    run("installation", dir_.path().string(), [&]() -> std::optional<long> {
        auto records = InstallationHistory::readHistory(file);
        if (!records) return std::nullopt;
        for (size_t i = 0; i < records->size(); ++i)
            if ((*records)[i].version != numbered(static_cast<long>(i))) return std::nullopt;
        return static_cast<long>(records->size());
    });
}

}  // namespace
