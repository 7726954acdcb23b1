/*
 * Exercises file watching on real files in a temporary folder. A started monitor has a source;
 * when the file is deleted or replaced, it reports the delete and tries to watch the same path
 * again, which gives either a new source or a stopped monitor. Events and log lines arrive on
 * other threads, so the fixture collects both under one mutex and the tests wait for them with a
 * time limit. Tests that replace the file keep the old source to recognise the new one, and clear
 * the events between steps so that an earlier event cannot satisfy a later wait.
 */
#include "Mac/Common/Utility/FileMonitor.h"
#include "tests/support/TempDir.h"

#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace dispatch::vnode;

namespace {

class FileMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        bxtest::useFixedLog(std::string("test.filemonitor"), 3, false);
        // The callback holds a pointer to this fixture, so TearDown has to remove it before the
        // fixture is destroyed.
        bxtest::programContext().log().setCustomLoggingFacility([this](std::uint8_t, std::optional<std::string_view>,
                                                                       std::optional<std::string_view> category,
                                                                       std::string_view message) {
            std::lock_guard lock(mutex_);
            if (category && *category == "FileMonitor") lines_.emplace_back(message);
        });
        file_ = folder_ / "agent.settings.plist";
        // The file must exist before a monitor starts, since starting on a missing path fails.
        write(file_, "first");
    }
    void TearDown() override { bxtest::programContext().log().setCustomLoggingFacility(nullptr); }

    static void write(const fs::path& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
        std::ofstream(path, std::ios::binary | mode) << text;
    }
    // An atomic replacement, as the settings file is written: a sibling renamed over the file.
    void replace(const std::string& text) {
        // The sibling is in the same folder, so the rename stays within one file system and swaps
        // the file in one step. The path then names a new file, and the old one loses its name.
        write(folder_ / ".agent.settings.plist.tmp", text);
        fs::rename(folder_ / ".agent.settings.plist.tmp", file_);
    }

    std::shared_ptr<FileMonitor> monitor() {
        return FileMonitor::init(ns::URL::fileURLWithPath(file_.string()), [this](unsigned long flags) {
            std::lock_guard lock(mutex_);
            events_.push_back(flags);
            cv_.notify_all();
        });
    }
    // Waits for an event with all these bits; true when one came.
    bool waitForEvent(unsigned long bits, std::chrono::milliseconds timeout = 5s) {
        // The whole record is searched, so an event that arrived before the call counts too. The
        // bits must come together in one event: a kWrite and a separate kExtend do not satisfy
        // kWrite | kExtend.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (auto flags : events_)
                if ((flags & bits) == bits) return true;
            return false;
        });
    }
    void clearEvents() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Returns a copy, so the caller can loop over it while further events are still being added.
    std::vector<unsigned long> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Whether a line with the text was logged, waiting a while for it.
    bool logged(const std::string& text) {
        // 500 rounds of 10 ms give about 5 seconds. The lock is released before each sleep so that
        // the log callback can add lines. clearEvents leaves lines_ alone, so a line from an
        // earlier step of the same test also matches.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& line : lines_)
                    if (line.find(text) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Waits until the monitor watches with a source other than `old` (null: stopped).
    static bool waitForSource(const std::shared_ptr<FileMonitor>& m, const dispatch::SourcePtr& old, bool wantSource) {
        // When a source is wanted, it must be present and differ from the old one; when none is
        // wanted, the old one is ignored.
        for (int i = 0; i < 500; ++i) {
            auto s = m->source();
            if (wantSource ? (s && s != old) : !s) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Must stay declared before folder_, whose initializer reads its path.
    bxtest::TempDir temp_{"filemonitor"};
    fs::path folder_ = temp_.path(), file_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<unsigned long> events_;
    std::vector<std::string> lines_;
};

TEST_F(FileMonitorTest, ChangesCallTheBlockWithTheirBits) {
    auto m = monitor();
    EXPECT_FALSE(m->source());
    ASSERT_TRUE(m->monitorStart());
    ASSERT_TRUE(m->source());

    write(file_, " more", std::ios::app);
    EXPECT_TRUE(waitForEvent(kWrite | kExtend));
    clearEvents();

    fs::permissions(file_, fs::perms::owner_read, fs::perm_options::replace);
    EXPECT_TRUE(waitForEvent(kAttrib));
    for (auto flags : events()) EXPECT_FALSE(flags & kDelete);  // the file is still there
    clearEvents();

    // The second name raises the file's link count from 1 to 2 without touching its content.
    fs::create_hard_link(file_, folder_ / "second-name");
    EXPECT_TRUE(waitForEvent(kLink));
    EXPECT_TRUE(logged("triggering function with flags "));
    m->monitorStop();
}

TEST_F(FileMonitorTest, ReplaceByRenameIsADeleteAndTheNewFileIsWatched) {
    auto m = monitor();
    ASSERT_TRUE(m->monitorStart());
    auto first = m->source();
    // Another process holding the old file open must not delay the delete.
    int holder = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);

    replace("second");
    EXPECT_TRUE(waitForEvent(kDelete));
    // The append below has to fall within the new watch, so wait until the source is no longer the
    // first one.
    ASSERT_TRUE(waitForSource(m, first, true));
    EXPECT_TRUE(logged("Restarting watcher"));
    close(holder);
    clearEvents();

    // This goes to the file that was renamed into place, so the event shows that the watch follows
    // the path and not the old file, which the holder had kept open.
    write(file_, "third", std::ios::app);
    EXPECT_TRUE(waitForEvent(kWrite));
    clearEvents();

    // And again: every replacement is followed.
    auto second = m->source();
    replace("fourth");
    EXPECT_TRUE(waitForEvent(kDelete));
    ASSERT_TRUE(waitForSource(m, second, true));
    clearEvents();
    write(file_, "fifth", std::ios::app);
    EXPECT_TRUE(waitForEvent(kWrite));
    m->monitorStop();
}

// Replacements in quick succession, as a store writes one key after another: some call of the block reads
// the file's final content, however the second replacement falls against the watch's restart.
TEST_F(FileMonitorTest, AReplacementBeforeTheRestartedWatchIsStillReported) {
    // Calls may come after the monitor stopped and run side by side: they hold what they write to.
    struct Reads {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::string> texts;
    };
    // The block shares ownership of the record and copies the path, so a late call does not depend
    // on this test's locals or on the fixture.
    auto reads = std::make_shared<Reads>();
    auto m = FileMonitor::init(ns::URL::fileURLWithPath(file_.string()), [reads, file = file_](unsigned long) {
        // The file is read before the lock is taken, so calls running side by side wait only for
        // the insert.
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::lock_guard lock(reads->mutex);
        reads->texts.insert(text);
        reads->changed.notify_all();
    });
    ASSERT_TRUE(m->monitorStart());
    // Many rounds let the second replacement land at different moments of the restart. Each text
    // carries its round number, so round 3 waits for "second 3" and cannot be satisfied by a text
    // read in an earlier round.
    for (int round = 0; round < 40; ++round) {
        const std::string last = "second " + std::to_string(round);
        replace("first " + std::to_string(round));
        replace(last);
        std::unique_lock lock(reads->mutex);
        ASSERT_TRUE(reads->changed.wait_for(lock, 5s, [&] { return reads->texts.count(last) == 1; })) << last;
    }
    m->monitorStop();
}

TEST_F(FileMonitorTest, DeleteWithoutReplacementStopsWatching) {
    auto m = monitor();
    ASSERT_TRUE(m->monitorStart());
    fs::remove(file_);
    EXPECT_TRUE(waitForEvent(kDelete));
    EXPECT_TRUE(logged("Restarting watcher"));
    EXPECT_TRUE(logged("Could not start event monitor for file " +
                       ns::URL::fileURLWithPath(file_.string()).absoluteString() + " "));
    // The failed restart must leave no source behind, which is how a stopped monitor is
    // recognised.
    EXPECT_TRUE(waitForSource(m, nullptr, false));
    // A file that appears later is not picked up: there is no retry.
    clearEvents();
    write(file_, "back");
    // Absence cannot be waited for, so a fixed pause gives a wrong event time to show up.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(m->source());
}

TEST_F(FileMonitorTest, StartOnAMissingFileFails) {
    // No block is needed here, because the monitor never starts.
    auto m = FileMonitor::init(ns::URL::fileURLWithPath((folder_ / "missing").string()), nullptr);
    EXPECT_FALSE(m->monitorStart());
    EXPECT_FALSE(m->source());
    EXPECT_TRUE(logged("Could not start event monitor for file "));
}

TEST_F(FileMonitorTest, NeverHoldsTheWatchedFileOpen) {
    auto m = monitor();
    ASSERT_TRUE(m->monitorStart());
    // The links in /proc/self/fd hold resolved paths, so the watched path is resolved as well
    // before comparing.
    const auto target = fs::canonical(file_);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // A descriptor may be closed while the folder is being listed; its link then cannot be
        // read and is passed over.
        auto link = fs::read_symlink(entry.path(), error);
        EXPECT_FALSE(!error && link == target) << entry.path();
    }
    m->monitorStop();
}

TEST_F(FileMonitorTest, StopEndsTheWatchAndReleasesTheMonitor) {
    auto m = monitor();
    ASSERT_TRUE(m->monitorStart());
    std::weak_ptr<FileMonitor> weak = m;
    // From here the test holds only a weak reference, so the events that follow prove that the
    // monitor lives on by itself.
    m.reset();
    ASSERT_FALSE(weak.expired());  // a started monitor keeps itself alive

    write(file_, "x", std::ios::app);
    EXPECT_TRUE(waitForEvent(kWrite));

    auto held = weak.lock();
    held->monitorStop();
    held->monitorStop();  // nothing the second time
    EXPECT_FALSE(held->source());
    // The last strong reference of the test has to go before the wait, or the monitor could not
    // expire.
    held.reset();
    // The monitor may be released a little after monitorStop returns, so the check allows about 5
    // seconds.
    for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired());

    clearEvents();
    write(file_, "y", std::ios::app);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(events().empty());
}

TEST_F(FileMonitorTest, CanBeStartedAgainAfterStop) {
    auto m = monitor();
    ASSERT_TRUE(m->monitorStart());
    m->monitorStop();
    // Stopping is not final: a second start on the same object must set up a working watch, which
    // the append below confirms.
    ASSERT_TRUE(m->monitorStart());
    write(file_, "again", std::ios::app);
    EXPECT_TRUE(waitForEvent(kWrite));
    m->monitorStop();
    EXPECT_EQ(FileMonitor::logCategory(), "FileMonitor");
}

}  // namespace
