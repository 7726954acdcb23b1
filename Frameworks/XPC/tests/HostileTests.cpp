// What another local account can try against the stand-in: squatting domain names, holding silent
// connections, sending frames that are not messages.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Frameworks/Log/Log.h"
#include "Frameworks/XPC/XPCTransport.h"
#include "Frameworks/XPC/XPCWire.h"
#include "Frameworks/XPC/tests/TestProtocol.h"
#include "Frameworks/XPC/tests/TestSupport.h"
#include "tests/support/Processes.h"
#include "tests/support/StoreRecords.h"

namespace {

// Accounts nobody has: the attacker and its victim of these tests.
constexpr uid_t kVictim = 54321;
constexpr uid_t kAttacker = 54322;

class XPCHostileTest : public ::testing::Test {
protected:
    void SetUp() override { registerTestThing(); }

    static void skipUnlessRootWithFreeUids() {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run children as other users";
        if (::getpwuid(kVictim) || ::getpwuid(kAttacker)) GTEST_SKIP() << "the test's uids belong to accounts here";
    }

    std::shared_ptr<ns::NSXPCListener> publish(const std::string& name, std::shared_ptr<TestDelegate> delegate) {
        auto listener = ns::NSXPCListener::listenerWithMachServiceName(name);
        listener->setDelegate(delegate);
        ns::ErrorPtr error;
        EXPECT_TRUE(listener->resume(&error)) << (error ? error->description() : "");
        return listener;
    }

    static std::shared_ptr<ns::NSXPCConnection> connectPrivileged(const std::string& name) {
        auto c = ns::NSXPCConnection::connectionWithMachServiceName(name, ns::NSXPCConnectionPrivileged);
        c->setRemoteObjectInterface(TestProtocolInterface());
        c->resume();
        return c;
    }

    static std::optional<std::string> echo(const std::shared_ptr<ns::NSXPCConnection>& c, const std::string& text) {
        std::optional<std::string> reply;
        c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([](ns::ErrorPtr error) {
             ADD_FAILURE() << "echo failed: " << (error ? error->description() : "");
         })->echo(text, [&](std::string s) { reply = s; });
        return reply;
    }

    // The user-domain parent as root leaves it, without the folders root reserves for accounts.
    void makeUserParent() {
        ASSERT_EQ(::mkdir((domain_.root() + "/user").c_str(), 01733), 0);
        ASSERT_EQ(::chmod((domain_.root() + "/user").c_str(), 01733), 0);
    }

    static std::string peer() { return testPeerPath(); }
    static std::string uid(uid_t u) { return std::to_string(u); }

    TemporaryDomain domain_;
};

TEST_F(XPCHostileTest, ClientRefusesASquattedUserDomainAndRootGivesTheNameBack) {
    skipUnlessRootWithFreeUids();
    makeUserParent();
    const std::string name = "com.brellix.test.victim";
    Child attacker({peer(), "as", uid(kAttacker), "squat", ns::xpc::userDomainFolder(kVictim), name});
    ASSERT_EQ(attacker.readLine(), "ready");

    // The victim's client does not talk to the socket another user put at its name.
    Child victimClient({peer(), "as", uid(kVictim), "user-call", name});
    EXPECT_EQ(victimClient.readLine(), "error 4099");
    EXPECT_EQ(victimClient.wait(), 0);

    // Root hands the name to its user; the squatter's folder is moved aside, not opened.
    std::string error;
    ASSERT_TRUE(ns::xpc::prepareUserDomain(kVictim, error)) << error;
    struct stat st {};
    ASSERT_EQ(::lstat(ns::xpc::userDomainFolder(kVictim).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kVictim);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    Child victimService({peer(), "as", uid(kVictim), "serve-named", name});
    ASSERT_EQ(victimService.readLine().rfind("ready ", 0), 0u);
    Child victimAgain({peer(), "as", uid(kVictim), "user-call", name});
    EXPECT_EQ(victimAgain.readLine(), "ok hello");
    EXPECT_EQ(victimAgain.wait(), 0);

    // The attacker never had a connection.
    attacker.wait();
    EXPECT_EQ(attacker.readLine(), "");
}

// A uid without an account has no folder reserved: its name can be taken first, and then its owner asks
// root (the keeper in the system domain) for it back instead of being denied.
TEST_F(XPCHostileTest, AUserWithoutAnAccountGetsItsSquattedDomainBackFromRoot) {
    skipUnlessRootWithFreeUids();
    makeUserParent();
    const std::string name = "com.brellix.test.noaccount";
    Child attacker({peer(), "as", uid(kAttacker), "squat", ns::xpc::userDomainFolder(kVictim), name});
    ASSERT_EQ(attacker.readLine(), "ready");
    {
        // Without a root process to ask, the victim is told why it cannot publish.
        Child victim({peer(), "as", uid(kVictim), "serve-named", name});
        const std::string line = victim.readLine();
        EXPECT_NE(line.find("no root process can give the name back"), std::string::npos) << line;
    }

    // Root publishes in the system domain, as the daemon does; from then on it keeps the user domains.
    auto listener = publish("com.brellix.test.keeper", std::make_shared<TestDelegate>());
    Child victimService({peer(), "as", uid(kVictim), "serve-named", name});
    ASSERT_EQ(victimService.readLine().rfind("ready ", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::lstat(ns::xpc::userDomainFolder(kVictim).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kVictim);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    Child victimClient({peer(), "as", uid(kVictim), "user-call", name});
    EXPECT_EQ(victimClient.readLine(), "ok hello");
    EXPECT_EQ(victimClient.wait(), 0);

    // The attacker asking gets only its own folder; its squatted socket was never connected to.
    Child attackerAsks({peer(), "as", uid(kAttacker), "serve-named", "com.brellix.test.own"});
    ASSERT_EQ(attackerAsks.readLine().rfind("ready ", 0), 0u);
    ASSERT_EQ(::lstat(ns::xpc::userDomainFolder(kVictim).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kVictim);
    attacker.wait();
    EXPECT_EQ(attacker.readLine(), "");
}

TEST_F(XPCHostileTest, RootReclaimsItsOwnSquattedUserDomain) {
    skipUnlessRootWithFreeUids();
    makeUserParent();
    Child attacker({peer(), "as", uid(kAttacker), "squat", ns::xpc::userDomainFolder(0), "com.brellix.test.root"});
    ASSERT_EQ(attacker.readLine(), "ready");
    std::string error;
    ASSERT_TRUE(ns::xpc::prepareUserDomain(0, error)) << error;
    struct stat st {};
    ASSERT_EQ(::lstat(ns::xpc::userDomainFolder(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(ns::xpc::userDomainFolder(0) + "/com.brellix.test.root"));
}

TEST_F(XPCHostileTest, SilentConnectionsAreCappedAndClosedWhileTalkingOnesStay) {
    skipUnlessRootWithFreeUids();
    const ScopedConnectionLimits restore;
    auto& limits = ns::xpc::connectionLimits();
    limits.perPeerUid = 50;
    limits.silentTimeout = std::chrono::milliseconds(1000);

    auto delegate = std::make_shared<TestDelegate>();
    auto listener = publish("com.brellix.test.limits", delegate);
    auto talking = connectPrivileged("com.brellix.test.limits");
    ASSERT_EQ(echo(talking, "first"), "first");
    // A real client whose first call comes late is no silent peer: it spoke when it connected.
    auto late =
        ns::NSXPCConnection::connectionWithMachServiceName("com.brellix.test.limits", ns::NSXPCConnectionPrivileged);
    late->setRemoteObjectInterface(TestProtocolInterface());
    auto interrupted = std::make_shared<std::atomic<bool>>(false);
    late->setInterruptionHandler([interrupted] { *interrupted = true; });
    late->resume();

    Child attacker({peer(), "as", uid(kAttacker), "silent", listener->endpoint()->socketPath(), "2000"});
    std::string opened = attacker.readLine();
    ASSERT_EQ(opened.rfind("opened ", 0), 0u) << opened;
    const std::string all = "closed " + opened.substr(7);

    // While the attacker holds its share, other users and root are served.
    Child other({peer(), "whoami", "com.brellix.test.limits", "65534"});
    EXPECT_NE(other.readLine().find(" 65534"), std::string::npos);
    EXPECT_EQ(echo(connectPrivileged("com.brellix.test.limits"), "root"), "root");

    // Every silent connection ends: those over the cap at once, the rest after the silent time.
    std::string line;
    do line = attacker.readLine();
    while (!line.empty() && line != all);
    EXPECT_EQ(line, all);

    // The connections that spoke outlived the silent time and still work, uninterrupted.
    EXPECT_EQ(echo(talking, "still"), "still");
    EXPECT_EQ(echo(late, "late"), "late");
    EXPECT_FALSE(*interrupted);
    late->invalidate();
}

// The exported objects a listener's connections have let go of.
struct ReleasedServices {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    bool waitFor(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return count >= n; });
    }
};

class ReleaseCountingService final : public TestService {
public:
    ReleaseCountingService(std::weak_ptr<ns::NSXPCConnection> c, std::shared_ptr<ReleasedServices> released)
        : TestService(std::move(c)), released_(std::move(released)) {}
    ~ReleaseCountingService() override {
        std::lock_guard lock(released_->mutex);
        ++released_->count;
        released_->changed.notify_all();
    }

private:
    std::shared_ptr<ReleasedServices> released_;
};

class ReleaseCountingDelegate final : public TestDelegate {
public:
    explicit ReleaseCountingDelegate(std::shared_ptr<ReleasedServices> released) : released_(std::move(released)) {}
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> c) override {
        c->setExportedInterface(TestProtocolInterface());
        c->setExportedObject<TestProtocol>(std::make_shared<ReleaseCountingService>(c, released_));
        c->resume();
        return true;
    }

private:
    std::shared_ptr<ReleasedServices> released_;
};

// Each connection that ends gives its user's share back and lets its exported object go, so a user who opens
// a connection per call never runs into the cap, however many calls it makes.
TEST_F(XPCHostileTest, EachConnectionsEndGivesItsUsersShareBack) {
    skipUnlessRootWithFreeUids();
    const ScopedConnectionLimits restore;
    auto& limits = ns::xpc::connectionLimits();
    limits.perPeerUid = 2;

    auto released = std::make_shared<ReleasedServices>();
    auto delegate = std::make_shared<ReleaseCountingDelegate>(released);
    auto listener = publish("com.brellix.test.cycles", delegate);
    constexpr int kCycles = 6;
    Child client({peer(), "as", uid(kAttacker), "cycles", "com.brellix.test.cycles", std::to_string(kCycles)});
    for (int i = 1; i <= kCycles; ++i) {
        ASSERT_EQ(client.readLine(), "ok cycle") << "cycle " << i;
        // The end of this connection has been handled (its object released) before the next one comes; a
        // share that was not given back would refuse the third.
        ASSERT_TRUE(released->waitFor(i)) << "cycle " << i;
        client.writeLine("next");
    }
    EXPECT_EQ(client.wait(), 0);
}

TEST_F(XPCHostileTest, FramesThatAreNotMessagesEndOnlyTheirConnection) {
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = publish("com.brellix.test.frames", delegate);
    auto kept = connectPrivileged("com.brellix.test.frames");
    ASSERT_EQ(echo(kept, "before"), "before");
    const std::vector<std::pair<const char*, std::string>> frames = {
        {"binary property list",
         std::string("bplist00\xd1\x01\x02\x51\x61\x51\x62\x08\x0b\x0d\x00\x00\x00\x00\x00\x00\x01"
                     "\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                     "\x00\x00\x00\x00\x00\x0f",
                     42)},
        {"unknown kind", std::string("\x09", 1)},
        {"call with trailing bytes", std::string("\x01\x01\x01s\x01\x00\x00", 7)},
        {"argument count past the end", std::string("\x01\x01\x01s\x01\x05", 6)},
        {"string length of 2^63", std::string("\x01\x01\x01s\x01\x01\x07\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 17)},
        {"nil in an array", std::string("\x01\x01\x01s\x01\x01\x0c\x01\x00", 9)},
        {"NUL in a string", std::string("\x01\x01\x01s\x01\x01\x07\x01\x00", 9)},
    };
    for (const auto& [what, payload] : frames) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, listener->endpoint()->socketPath().c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << what;
        std::string frame = {char(payload.size() >> 24), char(payload.size() >> 16), char(payload.size() >> 8),
                             char(payload.size())};
        frame += payload;
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size())) << what;
        // The listener closes this connection: read to the end.
        char buffer[256];
        while (::read(fd, buffer, sizeof(buffer)) > 0) {
        }
        ::close(fd);
        EXPECT_EQ(echo(kept, what), what);  // the open connection was never disturbed
    }
}

// The property lists that crashed or stalled services when messages were property lists, written to a
// root service's socket by another user's client that is not the stand-in's codec.
TEST_F(XPCHostileTest, HostilePropertyListsFromAnotherUserEndOnlyTheirConnection) {
    skipUnlessRootWithFreeUids();
    // A dictionary whose key is a UTF-16 string holding U+0000.
    std::string nulKey = "bplist00";
    nulKey += std::string("\xD1\x01\x02\x61\x00\x00\x08\x08\x0B\x0E", 10);
    nulKey += std::string(6, '\0') + "\x01\x01";
    for (uint64_t v : {3ull, 0ull, 15ull})
        for (int s = 56; s >= 0; s -= 8) nulKey.push_back(static_cast<char>(v >> s));
    // Arrays that each hold the next one three times: 3^40 copies once expanded.
    std::string shared = "bplist00";
    std::string offsets;
    for (int i = 0; i < 40; ++i) {
        offsets.push_back(static_cast<char>(shared.size()));
        shared += static_cast<char>(0xA3);
        shared.append(3, static_cast<char>(i + 1));
    }
    offsets.push_back(static_cast<char>(shared.size()));
    shared += "\x58xxxxxxxx";
    const uint64_t table = shared.size();
    shared += offsets + std::string(6, '\0') + "\x01\x01";
    for (uint64_t v : {uint64_t{offsets.size()}, uint64_t{0}, table})
        for (int s = 56; s >= 0; s -= 8) shared.push_back(static_cast<char>(v >> s));

    const bxtest::StoreMark mark;
    auto delegate = std::make_shared<TestDelegate>();
    auto listener = publish("com.brellix.test.plists", delegate);
    auto kept = connectPrivileged("com.brellix.test.plists");
    ASSERT_EQ(echo(kept, "before"), "before");
    for (const std::string& payload : {nulKey, shared}) {
        std::string hex;
        for (unsigned char c : payload) {
            hex += "0123456789abcdef"[c >> 4];
            hex += "0123456789abcdef"[c & 15];
        }
        Child attacker({peer(), "as", uid(kAttacker), "raw-frame", listener->endpoint()->socketPath(), hex});
        EXPECT_EQ(attacker.readLine(), "closed") << payload.size() << " bytes";
        EXPECT_EQ(attacker.wait(), 0);
        // The service goes on: the open connection and a new one are served.
        EXPECT_EQ(echo(kept, "after"), "after");
        EXPECT_EQ(echo(connectPrivileged("com.brellix.test.plists"), "new"), "new");
    }
    // The refusal is logged with the sender and the reason (one line per ten seconds: the first frame's).
    const bool logged =
        !mark.recordsSince([](const oslog::Record& record) {
                 return record.pid == ::getpid() &&
                        record.message.rfind("XPC connection of uid " + uid(kAttacker) + " (pid ", 0) == 0 &&
                        record.message.find("closed: it sent a frame that is not a message (") != std::string::npos;
             })
             .empty();
    EXPECT_TRUE(logged);
}

TEST_F(XPCHostileTest, LargeFramesInProgressStayWithinTheProcessBudgetAndAllFinish) {
    const ScopedConnectionLimits restore;
    auto& limits = ns::xpc::connectionLimits();
    limits.bufferedBytes = 6u * 1024 * 1024;  // one 4 MiB frame at a time

    auto delegate = std::make_shared<TestDelegate>();
    auto listener = publish("com.brellix.test.budget", delegate);
    const std::string path = listener->endpoint()->socketPath();
    std::string big(4u * 1024 * 1024, 'a');
    ns::xpc::Message message;
    message.kind = ns::xpc::MessageKind::Call;
    message.id = 1;
    message.selector = "echo:withReply:";
    message.wantsReply = true;
    message.arguments = {ns::Value(big)};
    auto payload = *ns::xpc::encodeMessage(message);
    std::string frame = {char(payload.size() >> 24), char(payload.size() >> 16), char(payload.size() >> 8),
                         char(payload.size())};
    frame.append(payload.begin(), payload.end());

    // Three raw clients send their 4 MiB calls at once and read the replies.
    std::atomic<int> echoed{0};
    std::atomic<bool> running{true};
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i)
        clients.emplace_back([&] {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
            if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) return;
            for (;;) {  // the accept frame, then the reply
                auto read = readRawMessage(fd);
                if (!read) break;
                auto& reply = *read;
                if (reply && reply->kind == ns::xpc::MessageKind::Reply) {
                    if (reply->arguments.size() == 1 && reply->arguments[0] == ns::Value(big)) ++echoed;
                    break;
                }
            }
            ::close(fd);
        });
    // Small calls keep flowing meanwhile, and the budget is never exceeded.
    size_t most = 0;
    std::thread watcher([&] {
        while (running) most = std::max(most, ns::xpc::bufferedBytes());
    });
    auto small = connectPrivileged("com.brellix.test.budget");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(echo(small, "small"), "small");
    for (auto& t : clients) t.join();
    running = false;
    watcher.join();
    EXPECT_EQ(echoed, 3);
    EXPECT_LE(most, limits.bufferedBytes);
    EXPECT_EQ(ns::xpc::bufferedBytes(), 0u);
}

// Another user opens 64 connections and sends what used to hold the root service's memory and threads,
// never reading a reply: decoding bombs, calls whose replies it never reads. The service stays small,
// keeps its threads, answers root within 5 s meanwhile, and lets go of every byte once the
// connections end; connections that never read their replies are closed.
class XPCFloodTest : public XPCHostileTest, public ::testing::WithParamInterface<const char*> {};

// Counts the attacker's connections that have not ended yet.
class AttackerCountingDelegate : public TestDelegate {
public:
    bool shouldAcceptNewConnection(ns::NSXPCListener& listener,
                                   std::shared_ptr<ns::NSXPCConnection> connection) override {
        if (connection->effectiveUserIdentifier() == kAttacker) {
            ++accepted;
            ++*open;
            connection->setInvalidationHandler([open = open] { --*open; });
        }
        return TestDelegate::shouldAcceptNewConnection(listener, std::move(connection));
    }
    std::atomic<int> accepted{0};
    // Shared with the handlers, which may run after the delegate is gone.
    std::shared_ptr<std::atomic<int>> open = std::make_shared<std::atomic<int>>(0);
};

TEST_P(XPCFloodTest, AnotherUsersFloodLeavesTheServiceSmallAndRootServed) {
    skipUnlessRootWithFreeUids();
    const std::string kind = GetParam();
    const ScopedConnectionLimits restore;
    auto& limits = ns::xpc::connectionLimits();
    limits.writeTimeout = std::chrono::milliseconds(2000);

    auto delegate = std::make_shared<AttackerCountingDelegate>();  // the listener holds it weakly
    auto listener = publish("com.brellix.test.flood", delegate);
    auto root = connectPrivileged("com.brellix.test.flood");
    ASSERT_EQ(echo(root, "before"), "before");
    const bxtest::ProcessSize before = bxtest::processSizeOf("self");
    ASSERT_GT(before.threads, 0u);
    const size_t heapBefore = bxtest::heapInUseBytes();

    std::atomic<bool> running{true};
    std::atomic<size_t> mostHeap{0}, mostThreads{0}, mostHeld{0}, mostOthers{0};
    std::atomic<long> slowestRootMs{0};
    std::atomic<int> rootFailures{0};
    std::thread watcher([&] {
        auto rootNow = connectPrivileged("com.brellix.test.flood");
        while (running) {
            const bxtest::ProcessSize now = bxtest::processSizeOf("self");
            mostHeap = std::max(mostHeap.load(), bxtest::heapInUseBytes());
            mostThreads = std::max<size_t>(mostThreads, now.threads);
            mostHeld = std::max(mostHeld.load(), ns::xpc::heldBytesOf(kAttacker));
            mostOthers = std::max(mostOthers.load(), ns::xpc::heldBytesOf(uid_t(-1)));
            const auto start = std::chrono::steady_clock::now();
            if (echo(rootNow, "root") != "root") ++rootFailures;
            const long took =
                long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                         .count());
            slowestRootMs = std::max(slowestRootMs.load(), took);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    Child attacker({peer(), "as", uid(kAttacker), "flood", listener->endpoint()->socketPath(), "64", kind});
    const std::string sent = attacker.readLine();
    EXPECT_EQ(sent.rfind("sent ", 0), 0u) << sent;
    // Held past the time a non-reading peer is given.
    std::this_thread::sleep_for(limits.writeTimeout + std::chrono::milliseconds(1500));
    attacker.closeInput();
    const std::string closed = attacker.readLine();
    EXPECT_EQ(attacker.wait(), 0);
    running = false;
    watcher.join();

    // One frame's charge past the user's share at most (a uid holding nothing may always take one).
    const size_t oneFrame = ns::xpc::frameCharge(2u * 1024 * 1024);
    EXPECT_LE(mostHeld.load(), limits.heldPerUid + oneFrame);
    EXPECT_LE(mostOthers.load(), limits.heldByOthers + oneFrame);
    // The heap in use, not the resident size: the sanitizer's quarantine of freed blocks would count.
    EXPECT_LE(mostHeap.load(), heapBefore + 160u * 1024 * 1024) << "bytes before: " << heapBefore;
    EXPECT_LE(mostThreads.load(), before.threads + 64);
    EXPECT_EQ(rootFailures.load(), 0);
    // Root's bound holds on a machine with cores to spare; the decoding the flood costs is CPU, and on
    // one loaded past its cores (as when the suite runs beside builds) every call slows alike.
    double load[1] = {0};
    if (::getloadavg(load, 1) == 1 && load[0] < double(std::thread::hardware_concurrency()))
        EXPECT_LT(slowestRootMs.load(), 5000);
    else
        EXPECT_LT(slowestRootMs.load(), 30000);
    // The calls were refused or answered; the peers with replies waiting that they never read were let
    // go (the others had stopped being read, holding nothing more).
    if (kind == "echo") {
        ASSERT_EQ(closed.rfind("closed ", 0), 0u) << closed;
        EXPECT_GT(std::stoi(closed.substr(7)), 0) << closed;
    }
    EXPECT_EQ(echo(root, "after"), "after");
    // Every connection of the attacker ends and every byte goes. A connection that waited for room ends
    // only after its frames are handled (what a peer sent before its end is delivered), one at a time as
    // room comes: until the last has, the next case's attacker (the same uid) would find its share taken.
    EXPECT_GT(delegate->accepted.load(), 0);
    const auto gone = [&delegate] {
        return *delegate->open == 0 && ns::xpc::heldBytesOf(kAttacker) == 0 &&
               ns::xpc::bufferedBytesOf(kAttacker) == 0 && ns::xpc::heldBytesOf(uid_t(-1)) == 0;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!gone() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(*delegate->open, 0);
    EXPECT_EQ(ns::xpc::heldBytesOf(kAttacker), 0u);
    EXPECT_EQ(ns::xpc::bufferedBytesOf(kAttacker), 0u);
    EXPECT_EQ(ns::xpc::heldBytesOf(uid_t(-1)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, XPCFloodTest, ::testing::Values("bomb", "nulls", "echo"));

// Four connections of one user each send half of a 64 MiB frame and stop: the user takes at most its
// share of the large-frame budget, other users and root still connect and send large calls, and the
// frames in progress are closed at their deadline.
TEST_F(XPCHostileTest, UnfinishedLargeFramesHoldOnlyTheirUsersShareUntilTheirDeadline) {
    skipUnlessRootWithFreeUids();
    const ScopedConnectionLimits restore;
    auto& limits = ns::xpc::connectionLimits();
    limits.frameTimeout = std::chrono::milliseconds(1500);

    auto delegate = std::make_shared<TestDelegate>();  // the listener holds it weakly
    auto listener = publish("com.brellix.test.halves", delegate);
    Child attacker({peer(), "as", uid(kAttacker), "flood", listener->endpoint()->socketPath(), "4", "half"});
    const std::string sent = attacker.readLine();
    EXPECT_EQ(sent.rfind("sent ", 0), 0u) << sent;
    // One 64 MiB frame is in progress (a uid holding nothing may take one); the others wait.
    EXPECT_LE(ns::xpc::bufferedBytesOf(kAttacker), 64u * 1024 * 1024);

    // Another user connects and makes a large call meanwhile; so does root.
    Child victim({peer(), "as", uid(kVictim), "whoami", "com.brellix.test.halves", uid(kVictim)});
    EXPECT_NE(victim.readLine().find(" " + uid(kVictim)), std::string::npos);
    const std::string big(1u * 1024 * 1024, 'b');
    EXPECT_EQ(echo(connectPrivileged("com.brellix.test.halves"), big), big);

    // The unfinished frames end at their deadline, and their budget with them.
    std::this_thread::sleep_for(limits.frameTimeout * 4 + std::chrono::milliseconds(2000));
    attacker.closeInput();
    EXPECT_EQ(attacker.readLine(), "closed 4");
    EXPECT_EQ(attacker.wait(), 0);
    EXPECT_EQ(ns::xpc::bufferedBytesOf(kAttacker), 0u);
}

}  // namespace
