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

#include "Frameworks/Foundation/PropertyList.h"
#include "qvagentd/InstallationHistory.h"
#include "tests/support/Child.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kRounds = 12;

// The writer program, its "saved" lines read from its output.
class Writer {
public:
    Writer(const std::string& kind, const std::string& target, long first)
        : child_(bxtest::Launch::program(BX_HISTORY_WRITER, {kind, target, std::to_string(first)})) {}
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

TEST_F(HistoryCrashTest, TheOperationHistoryFileIsAlwaysWhole) {
    const auto file = dir_.path() / "dispatchHistory.plist";
    run("operation", file.string(), [&]() -> std::optional<long> {
        auto history = ns::dictionaryWithContentsOfFile(file);
        if (!history) return std::nullopt;
        std::set<std::string> descriptions;
        for (const auto& [taskId, record] : *history) {
            const ns::Value* d = record.find("taskDescription");
            const ns::Value* id = record.find("taskID");
            EXPECT_TRUE(record.dictionary() && record.dictionary()->size() == 10 && d && d->string() && id &&
                        *id == ns::Value(taskId));
            if (d && d->string()) descriptions.insert(*d->string());
        }
        const long n = static_cast<long>(history->size());
        for (long i = 0; i < n; ++i)
            if (!descriptions.count(numbered(i))) return std::nullopt;
        return n;
    });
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
