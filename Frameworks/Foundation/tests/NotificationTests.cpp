#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "Frameworks/Foundation/DistributedNotificationCenter.h"
#include "Frameworks/Foundation/tests/TestSupport.h"
#include "tests/support/Child.h"
#include "tests/support/StoreRecords.h"
#include "tests/support/Stranger.h"

namespace {

using namespace std::chrono_literals;

// Collects what one observer received and lets the test wait for it.
class Inbox {
public:
    ns::DistributedNotificationCenter::Block block() {
        return [this](const ns::Notification& n) {
            std::lock_guard lock(m_);
            got_.push_back(n);
            cv_.notify_all();
        };
    }
    bool waitFor(size_t count, std::chrono::seconds timeout = 15s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return got_.size() >= count; });
    }
    std::vector<ns::Notification> received() {
        std::lock_guard lock(m_);
        return got_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<ns::Notification> got_;
};

// A notification folder as the daemon makes it (1777) inside a folder that other users may enter.
struct Folder {
    Folder() {
        chmod(dir.path().c_str(), 0755);
        mkdir(path().c_str(), 0700);
        chmod(path().c_str(), 01777);
    }
    std::filesystem::path path() const { return dir / "notifications"; }
    bxtest::TempDir dir;
};

// The helper program with its arguments; when the test runs as root the helper runs as "nobody", so that
// the notification crosses users.
bxtest::Launch helper(std::vector<std::string> args) {
    auto launch = bxtest::Launch::program(BX_NOTIFICATION_HELPER, std::move(args));
    if (geteuid() == 0) launch.as(65534);
    return launch;
}

}  // namespace

TEST(DistributedNotificationCenter, AnotherProcessPostsAndWeObserve) {
    Folder folder;
    ns::DistributedNotificationCenter center(folder.path());
    Inbox inbox;
    center.addObserverForName("com.example.bxlog.logConfigChanged", inbox.block());

    bxtest::Child poster(helper({"post", folder.path().string(), "com.example.bxlog.logConfigChanged", "4242"}));
    EXPECT_EQ(poster.wait(), 0);
    ASSERT_TRUE(inbox.waitFor(1));
    auto got = inbox.received();
    EXPECT_EQ(got[0].name, "com.example.bxlog.logConfigChanged");
    EXPECT_EQ(got[0].userInfo, (ns::Dictionary{{"pid", 4242}}));

    // The poster's own observers get its notifications too.
    ASSERT_TRUE(center.postNotificationName("com.example.bxlog.logConfigChanged"));
    ASSERT_TRUE(inbox.waitFor(2));
    EXPECT_TRUE(inbox.received()[1].userInfo.empty());
    // Nothing is left behind in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(DistributedNotificationCenter, AnotherProcessObservesWhatWePost) {
    Folder folder;
    ns::DistributedNotificationCenter center(folder.path());
    bxtest::Child observer(helper({"observe", folder.path().string(), "com.example.ping"}));
    ASSERT_EQ(observer.readLine(), "ready");
    ASSERT_TRUE(center.postNotificationName("com.example.other", {{"pid", 1}}));
    ns::ErrorPtr error;
    ASSERT_TRUE(center.postNotificationName("com.example.ping", {{"pid", static_cast<int64_t>(getpid())}}, &error))
        << error->description();
    EXPECT_EQ(observer.readLine(), std::to_string(getpid()));
    EXPECT_EQ(observer.wait(), 0);
}

TEST(DistributedNotificationCenter, RemovedObserversHearNothingMore) {
    Folder folder;
    ns::DistributedNotificationCenter center(folder.path());
    Inbox removed, kept, everything;
    auto token = center.addObserverForName("com.example.a", removed.block());
    center.addObserverForName("com.example.a", kept.block());
    center.addObserverForName("", everything.block());
    ASSERT_TRUE(token);

    ASSERT_TRUE(center.postNotificationName("com.example.a"));
    ASSERT_TRUE(kept.waitFor(1));
    ASSERT_TRUE(removed.waitFor(1));

    center.removeObserver(token);
    center.removeObserver(token);  // twice is harmless
    center.removeObserver({});
    ASSERT_TRUE(center.postNotificationName("com.example.a"));
    ASSERT_TRUE(center.postNotificationName("com.example.b"));
    // Delivery is in order on one thread: once the later ones arrived, the removed observer had its chance.
    ASSERT_TRUE(everything.waitFor(3));
    ASSERT_TRUE(kept.waitFor(2));
    EXPECT_EQ(removed.received().size(), 1u);
    EXPECT_EQ(kept.received().size(), 2u);
    auto all = everything.received();
    EXPECT_EQ(all.back().name, "com.example.b");
}

TEST(DistributedNotificationCenter, AnObserverMayRemoveItselfWhileCalled) {
    Folder folder;
    ns::DistributedNotificationCenter center(folder.path());
    Inbox after;
    int calls = 0;
    ns::NotificationObserverToken self;
    std::mutex m;
    {
        std::lock_guard lock(m);
        self = center.addObserverForName("com.example.once", [&](const ns::Notification&) {
            std::lock_guard l(m);
            ++calls;
            center.removeObserver(self);
        });
    }
    center.addObserverForName("com.example.once", after.block());
    ASSERT_TRUE(center.postNotificationName("com.example.once"));
    ASSERT_TRUE(center.postNotificationName("com.example.once"));
    ASSERT_TRUE(after.waitFor(2));
    std::lock_guard lock(m);
    EXPECT_EQ(calls, 1);
}

TEST(DistributedNotificationCenter, SizeAndNameAreBounded) {
    Folder folder;
    ns::DistributedNotificationCenter center(folder.path());
    ns::ErrorPtr error;
    EXPECT_FALSE(center.postNotificationName("com.example.big", {{"blob", ns::Data(300, 1)}}, &error));
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription().find("too large"), std::string::npos);
    error.reset();
    EXPECT_FALSE(center.postNotificationName("", {}, &error));
    EXPECT_TRUE(error);

    // Names with the characters the encoding escapes arrive intact, with typed user info.
    Inbox inbox;
    center.addObserverForName("a/b~c%d", inbox.block());
    ns::Dictionary info{{"pid", 7}, {"when", ns::Date::dateWithTimeIntervalSince1970(1e9)}, {"t", "x~/%"}};
    ASSERT_TRUE(center.postNotificationName("a/b~c%d", info));
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.received()[0].userInfo, info);
}

TEST(DistributedNotificationCenter, UnsafeFolderIsRefused) {
    bxtest::TempDir dir;
    auto open = dir / "open";
    mkdir(open.c_str(), 0700);
    chmod(open.c_str(), 0777);  // writable by all without the sticky bit
    ns::DistributedNotificationCenter center(open);
    ns::ErrorPtr error;
    EXPECT_FALSE(center.postNotificationName("com.example.x", {}, &error));
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription().find("sticky"), std::string::npos);

    std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
    ns::DistributedNotificationCenter linked(dir / "link");
    EXPECT_FALSE(linked.postNotificationName("com.example.x"));
}

TEST(DistributedNotificationCenter, ObserverWaitsForTheFolderToAppear) {
    bxtest::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    auto path = dir / "later";
    // An observer that cannot make the folder (another user's parent) waits for its creation.
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    bxtest::Child observer(helper({"observe", path.string(), "com.example.late"}));
    ASSERT_EQ(observer.readLine(), "ready");
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ns::DistributedNotificationCenter center(path);
    // The observer attaches once it sees the folder appear, so keep posting until it answers.
    std::atomic<bool> answered{false};
    std::thread poster([&] {
        for (int i = 0; i < 400 && !answered; ++i) {
            center.postNotificationName("com.example.late", {{"pid", 99}});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_EQ(observer.readLine(), "99");
    answered = true;
    poster.join();
    EXPECT_EQ(observer.wait(), 0);
}

namespace {

// A notification file name with raw (unescaped except NUL, "/", "%", "~") user information bytes.
std::string hostileName(const std::string& name, const std::string& info) {
    std::string out = "abcdefgh~" + name + "~";
    for (unsigned char c : info) {
        if (c == 0 || c == '/' || c == '%' || c == '~') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// A binary property list: a dictionary whose one key is UTF-16 holding U+0000 (libplist asserts on it).
std::string nulKeyPlist() {
    std::string b = "bplist00";
    b += std::string("\xD1\x01\x02", 3);     // dict {1: 2}
    b += std::string("\x61\x00\x00", 3);     // UTF-16 string of one unit, U+0000
    b += std::string("\x08", 1);             // false
    b += std::string("\x08\x0B\x0E", 3);     // offsets
    b += std::string(6, '\0') + "\x01\x01";  // offset and reference sizes
    for (uint64_t v : {3ull, 0ull, 15ull})
        for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
    return b;
}

// Arrays that each hold the next one three times: what libplist would build grows 3^levels.
std::string sharedReferencePlist(int levels) {
    std::string b = "bplist00";
    std::vector<uint8_t> offsets;
    for (int i = 0; i < levels; ++i) {
        offsets.push_back(static_cast<uint8_t>(b.size()));
        b += static_cast<char>(0xA3);
        b.append(3, static_cast<char>(i + 1));
    }
    offsets.push_back(static_cast<uint8_t>(b.size()));
    b += "\x58xxxxxxxx";
    const uint64_t table = b.size();
    for (uint8_t o : offsets) b.push_back(static_cast<char>(o));
    b += std::string(6, '\0') + "\x01\x01";
    for (uint64_t v : {uint64_t{offsets.size()}, uint64_t{0}, uint64_t{table}})
        for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
    return b;
}

}  // namespace

// Creates and removes files of the given names in the folder (arguments: the folder, the names).
BX_TEST_CHILD(PlantNotificationFiles) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string path = arguments[0] + "/" + arguments[i];
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return 1;
        ::close(fd);
        ::unlink(path.c_str());
    }
    return 0;
}

TEST(DistributedNotificationCenter, HostileNamesFromAnotherUserAreDroppedAndDeliveryGoesOn) {
    Folder folder;
    ns::DistributedNotificationCenter center(folder.path());
    Inbox inbox;
    center.addObserverForName("", inbox.block());
    const std::string names[] = {
        hostileName("com.example.a", nulKeyPlist()),
        hostileName("com.example.b", sharedReferencePlist(14)),
        hostileName("com.example.c", "bplist00 not a property list"),
        "no separators at all",
    };
    for (const auto& name : names) ASSERT_LE(name.size(), 255u);
    auto plant = bxtest::Launch::self("PlantNotificationFiles", {folder.path().string()});
    for (const auto& name : names) plant.argv.push_back(name);
    if (bxtest::canDropToStranger()) plant.as(bxtest::strangerUid());
    const auto planted = bxtest::run(plant);
    ASSERT_EQ(planted.status, 0) << planted.err;
    ASSERT_TRUE(center.postNotificationName("com.example.after", ns::Dictionary{{"pid", 7}}));
    ASSERT_TRUE(inbox.waitFor(1));
    const auto got = inbox.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "com.example.after");
    // The drops are logged (one line a second at most, so how many depends on the machine's pace).
    EXPECT_FALSE(bxtest::storeRecords([](const oslog::Record& record) {
                     return record.pid == ::getpid() &&
                            record.message.starts_with("Dropped a distributed notification that does not decode: ");
                 }).empty());
}

TEST(DistributedNotificationCenter, AFloodIsBoundedPerObserverAndTheLatestStillArrives) {
    Folder folder;
    ns::DistributedNotificationCenter center(folder.path());
    Inbox inbox;
    center.addObserverForName("com.example.flood", inbox.block());
    const int posted = 400;
    for (int i = 0; i < posted; ++i)
        ASSERT_TRUE(center.postNotificationName("com.example.flood", ns::Dictionary{{"n", i}}));
    // Everything held back is coalesced into the latest one, which arrives once the observer may take it.
    // Each look waits for one more than the last look saw, so a delivery between two looks is never missed.
    size_t seen = 0;
    for (;;) {
        ASSERT_TRUE(inbox.waitFor(seen + 1)) << "the latest notification never arrived after " << seen;
        const auto got = inbox.received();
        seen = got.size();
        if (got.back().userInfo == ns::Dictionary{{"n", posted - 1}}) break;
    }
    const auto got = inbox.received();
    EXPECT_LT(got.size(), static_cast<size_t>(posted));
    // In order, nothing twice.
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_LT(*ns::Value(got[i - 1].userInfo).int64ForKey("n"), *ns::Value(got[i].userInfo).int64ForKey("n"));
}
