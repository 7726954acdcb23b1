// The file transfer queue in process, over a temporary folder, a recording import client, fake timers and a
// fixed clock: file names and their order, what a pass sends, keeps and drops, the retry timer, stopping in
// the middle of a folder, and what a killed writer may leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "Common/AgentKit/results/FileTransferQueue.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/io/File.h"
#include "tests/support/FakeTimers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceLines.h"
#include "tests/support/Wait.h"

namespace queue_tests {

namespace fs = std::filesystem;
using namespace ak::results;
using Bytes = std::vector<uint8_t>;

const pk::CGuid kEngine("00112233-4455-6677-8899-AABBCCDDEEFF");
// No test adds a route for this type, so its results take the default route; kCustomType gets a
// route of its own where a test adds one.
const pk::CGuid kDefaultType("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
const pk::CGuid kCustomType("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
constexpr const char* kQueueId = "FF5CDA65-434E-41f7-8DF9-BEBBD24429CA";
// 2026-01-01T00:00:00Z
const pk::CUtcDateTime kNow(int64_t(1767225600) * pk::CUtcDateTime::TicksPerSecond);

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A file that cannot be opened reads as empty text, just like an empty one, so a match with
// non-empty text also proves that the file exists.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary: the file is flushed and closed before the function returns, so a
// queue started next sees the whole text.
void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The directory iterator promises no order, so the names are sorted to compare with a fixed list.
// Temporaries and instance id files are listed too, which lets a test prove that nothing else was
// left behind.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every upload the queue asked for, and what each upload does.
struct Uploads {
    struct Call {
        std::string file;  // name only
        std::string instanceId;
        std::string body;
    };
    // Uploads arrive on the queue's worker while the test's thread asks for counts, so the methods
    // below take this lock for every access to the fields.
    std::mutex mutex;
    std::vector<Call> calls;
    std::map<std::string, int> attempts;
    // Given the file name and how many calls came before; throws to fail the upload.
    std::function<void(const std::string& name, size_t index)> behaviour;

    // The call is noted before the behaviour runs, so an upload that fails counts in calls and
    // attempts like one that succeeds.
    void Record(const std::string& path, const std::string& instanceId) {
        const std::string name = fs::path(path).filename().string();
        size_t index = 0;
        std::function<void(const std::string&, size_t)> act;
        {
            std::lock_guard lock(mutex);
            index = calls.size();
            // The content is read now because the queue removes the file once it is delivered.
            calls.push_back({name, instanceId, ReadText(path)});
            ++attempts[name];
            // Copied under the lock and run after it is released: a behaviour may block, as the
            // one that waits for a Stop does, and the test must still be able to count calls or
            // set another behaviour meanwhile.
            act = behaviour;
        }
        if (act) act(name, index);
    }
    // Applies from the next Record on; one that has already left the lock still runs the behaviour
    // it copied.
    void SetBehaviour(std::function<void(const std::string& name, size_t index)> act) {
        std::lock_guard lock(mutex);
        behaviour = std::move(act);
    }
    size_t Count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    // Returns a copy, so a test can walk the calls while the worker adds more.
    std::vector<Call> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // The highest count for one file name: 1 means that no file was tried again, 0 that nothing
    // was tried. Names are kept without their folder, so equal names in two routes' folders would
    // be added together.
    int MostAttempts() {
        std::lock_guard lock(mutex);
        int most = 0;
        for (const auto& [name, count] : attempts) most = std::max(most, count);
        return most;
    }
    // Counts distinct names, where Count() counts every call: one file tried twice adds 1 here and
    // 2 there.
    size_t FilesAttempted() {
        std::lock_guard lock(mutex);
        return attempts.size();
    }
};

// The calls live in the shared Uploads and not in the client, so they outlast whatever clients the
// queue asks makeClient for.
class RecordingClient final : public IResultImportClient {
public:
    explicit RecordingClient(std::shared_ptr<Uploads> uploads) : uploads_(std::move(uploads)) {}
    // Returning means delivered. A behaviour that throws passes through to the queue, where the
    // type of the error decides whether the file is kept or dropped.
    void SendResult(const std::string& filePath, const std::string& instanceId) override {
        uploads_->Record(filePath, instanceId);
    }

private:
    std::shared_ptr<Uploads> uploads_;
};

class RecordingMqtt final : public pk::mqtt::IMqttClient {
public:
    void PublishResult(const std::string& topic, const uint8_t* bytes, size_t count) override {
        std::lock_guard lock(mutex);
        // The bytes are copied because they belong to a local buffer of the sending route.
        published.emplace_back(topic, std::string(reinterpret_cast<const char*>(bytes), count));
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> published;
};

// With this error the queue keeps the file and arms its retry. A plain CResultImportError makes it
// drop the file, as QueuedIsWhatIsLeftAfterEachPass expects.
[[noreturn]] void FailTransiently() {
    throw CResultImportTransientError("Failed to send result", "SendResult", __FILE__, __LINE__);
}

class FileTransferQueueTest : public ::testing::Test {
protected:
    // The default route's files are the magic and the result; clients record into m_uploads.
    CFileTransferQueueServices Services() {
        CFileTransferQueueServices services;
        // Hands out a copy made under the lock, so the queue never walks the list while AddRoute
        // changes it.
        services.customRoutes = [this] {
            std::lock_guard lock(m_routesMutex);
            return m_routes;
        };
        // The document is the eight bytes QVBHDR01 and then the data: "r1" is queued as
        // "QVBHDR01r1". The ids are left out, so a test can work out each body from its text
        // alone.
        services.wrapForUpload = [](const pk::CGuid&, const pk::CGuid&, const std::string&, const Bytes& data) {
            Bytes document = ToBytes("QVBHDR01");
            document.insert(document.end(), data.begin(), data.end());
            return document;
        };
        services.makeClient = [this](const CFileTransferQueueConfig&, const ak::policy::CCustomResultRoute* route,
                                     pk::mqtt::IMqttClient* mqtt) -> std::unique_ptr<IResultImportClient> {
            // Lets a test fail the making of a client, which happens inside the worker's pass. It
            // has no lock: a test may change it only before Start or while the worker waits for
            // its retry.
            if (m_makeClientFailure) m_makeClientFailure();
            // A null route is the default one. An MQTT route needs a client here, so the queue
            // must not ask for such a route's client when it was made without one.
            if (route && route->type == ak::policy::ResultRouteType::Mqtt)
                return std::make_unique<RecordingMqttRoute>(*mqtt, m_uploads);
            return std::make_unique<RecordingClient>(m_uploads);
        };
        services.timerRunner = m_timers.Factory();
        // The clock stands still, so every file falls into the same second and only the counter
        // tells the names apart. That is what lets FileName(n) predict them.
        services.now = [] { return kNow; };
        services.counter = m_counter;
        return services;
    }

    // Publishes through the queue's MQTT client and records the call.
    class RecordingMqttRoute final : public IResultImportClient {
    public:
        RecordingMqttRoute(pk::mqtt::IMqttClient& mqtt, std::shared_ptr<Uploads> uploads)
            : mqtt_(mqtt), uploads_(std::move(uploads)) {}
        void SendResult(const std::string& filePath, const std::string& instanceId) override {
            // Recorded first, so a behaviour that throws leaves nothing published.
            uploads_->Record(filePath, instanceId);
            const auto bytes = pk::io::CFile::Read(filePath);
            mqtt_.PublishResult("topic", bytes.data(), bytes.size());
        }

    private:
        pk::mqtt::IMqttClient& mqtt_;
        std::shared_ptr<Uploads> uploads_;
    };

    // Makes the queue without starting it, so results sent before Start are only written and a
    // test can arrange the folder first. Several tests write into DefaultFolder() right after this
    // call and rely on Create having made it. Equal waits make the retry delay exact.
    std::shared_ptr<CFileTransferQueue> MakeQueue(uint64_t minWait = 30, uint64_t maxWait = 30,
                                                  pk::mqtt::IMqttClient* mqtt = nullptr) {
        return CFileTransferQueue::Create(CFileTransferQueueConfig({}, kQueueId, minWait, maxWait, Base()), mqtt,
                                          Services());
    }
    // The tests add their routes before they make the queue.
    void AddRoute(std::shared_ptr<const ak::policy::CCustomResultRoute> route) {
        std::lock_guard lock(m_routesMutex);
        m_routes.push_back(std::move(route));
    }
    static std::shared_ptr<const ak::policy::CCustomResultRoute> HttpRoute(const pk::CGuid& type) {
        return std::make_shared<ak::policy::CCustomUrlResultRoute>(type, std::vector<ak::policy::CRelyingParty>{},
                                                                   pk::web::HTTPVerb::POST, ak::policy::RouteHeaders{});
    }

    std::string Base() const { return (m_dir.path() / "FTQ").string(); }
    fs::path DefaultFolder() const { return m_dir.path() / "FTQ" / kQueueId; }
    fs::path CustomFolder() const { return m_dir.path() / "FTQ" / kCustomType.ToString('D'); }
    // Counts results alone: the extension of "x-1.dat.tmp" is ".tmp" and that of an instance id
    // file ".instance", so neither is counted.
    static size_t DatFiles(const fs::path& folder) {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(folder)) count += entry.path().extension() == ".dat";
        return count;
    }
    // The name of the n-th file written in this test's second.
    static std::string FileName(int counter, const std::string& extension = ".dat") {
        // The second is padded to twenty digits but the counter is not, so text order differs from
        // counting order: "-1.dat" comes before "-10.dat", since a dot sorts before a digit, and
        // "-10.dat" before "-2.dat".
        return "00000000001767225600-" + std::to_string(counter) + extension;
    }
    // The runner the fixture's factory made first. A test that makes several queues gets the first
    // one's timer.
    std::shared_ptr<bxtest::FakeTimers::Runner> Timer() { return m_timers.Runners().at(0); }

    bxtest::TraceLines m_lines;
    bxtest::TempDir m_dir{"ftq"};
    bxtest::FakeTimers m_timers;
    std::shared_ptr<Uploads> m_uploads = std::make_shared<Uploads>();
    // Held by pointer so that a test can put a new counter in its place: queues already made keep
    // the one they were given, which is how a restarted process is played.
    std::shared_ptr<std::atomic<int64_t>> m_counter = std::make_shared<std::atomic<int64_t>>(0);
    std::function<void()> m_makeClientFailure;
    std::mutex m_routesMutex;
    CFileTransferQueueServices::Routes m_routes;
};

TEST_F(FileTransferQueueTest, NamesCountWithinTheSecondAndTheirTextOrderIsTheSendingOrder) {
    auto queue = MakeQueue();
    // Eleven results bring in two-digit counters, where text order leaves counting order: 1, 10,
    // 11, 2 and so on to 9.
    for (int i = 1; i <= 11; ++i) queue->SendData(kDefaultType, ToBytes("r" + std::to_string(i)), kEngine, "");
    EXPECT_EQ(Names(DefaultFolder()).front(), FileName(1));
    EXPECT_TRUE(fs::exists(DefaultFolder() / FileName(2)));
    EXPECT_TRUE(fs::exists(DefaultFolder() / FileName(10)));
    EXPECT_EQ(fs::status(DefaultFolder() / FileName(1)).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);

    queue->Start();
    ASSERT_TRUE(bxtest::waitUntil([&] { return m_uploads->Count() == 11; }));
    std::vector<std::string> order;
    for (const auto& call : m_uploads->Calls()) order.push_back(call.file);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_LT(std::find(order.begin(), order.end(), FileName(10)), std::find(order.begin(), order.end(), FileName(2)));
    EXPECT_EQ(m_uploads->Calls()[0].body, "QVBHDR01r1");
    // A file goes only after its upload has returned, so all eleven calls can be recorded while
    // the last file is still there. Hence a second wait.
    ASSERT_TRUE(bxtest::waitUntil([&] { return DatFiles(DefaultFolder()) == 0; }));
}

TEST_F(FileTransferQueueTest, ANameAnEarlierRunLeftIsNeverReplacedNorLendsItsInstanceId) {
    // A restart within the same second: the counter starts again at 1.
    auto queue = MakeQueue();
    // Number 1 is taken by a result and number 2 by an instance id alone. Both must be passed
    // over, so the two new results get 3 and 4.
    WriteText(DefaultFolder() / FileName(1), "QVBHDR01earlier");
    WriteText(DefaultFolder() / FileName(2, ".instance"), "orphan");  // its result was never committed
    queue->SendData(kDefaultType, ToBytes("new"), kEngine, "");
    queue->SendData(kDefaultType, ToBytes("with id"), kEngine, "id-4");

    EXPECT_EQ(ReadText(DefaultFolder() / FileName(1)), "QVBHDR01earlier");
    // Had "new" taken number 2, it would have been sent with the orphan's instance id.
    EXPECT_FALSE(fs::exists(DefaultFolder() / FileName(2)));
    EXPECT_EQ(ReadText(DefaultFolder() / FileName(3)), "QVBHDR01new");
    EXPECT_EQ(ReadText(DefaultFolder() / FileName(4)), "QVBHDR01with id");
    EXPECT_EQ(ReadText(DefaultFolder() / FileName(4, ".instance")), "id-4");

    // Starting removes the orphan; the earlier result goes out first and without an instance id.
    queue->Start();
    // Three uploads: the earlier result under number 1 and the new ones under 3 and 4.
    ASSERT_TRUE(bxtest::waitUntil([&] { return m_uploads->Count() == 3; }));
    const auto calls = m_uploads->Calls();
    EXPECT_EQ(calls[0].file, FileName(1));
    EXPECT_EQ(calls[0].instanceId, "");
    EXPECT_EQ(calls[1].file, FileName(3));
    EXPECT_EQ(calls[1].instanceId, "");
    EXPECT_EQ(calls[2].instanceId, "id-4");
}

// A restart within the second of a burst: the new process's counter meets more taken names than any fixed
// number of attempts, on both routes, with and without instance ids. Every result is kept, none replaces
// another, and each keeps its own instance id.
TEST_F(FileTransferQueueTest, MoreResultsInOneSecondThanAnyNameBoundAcrossARestartAreAllKept) {
    AddRoute(HttpRoute(kCustomType));
    constexpr int kEach = 1200;  // more than the 1,000 names the queue once tried before refusing a result
    // Writes 2,400 results a run, the first 1,200 to the default route and the rest to the custom
    // one. Every third, counted from 0, has an instance id made of its own text, so a mix-up
    // between results would show.
    auto publish = [&](CFileTransferQueue& queue, const std::string& run) {
        for (int i = 0; i < 2 * kEach; ++i) {
            const std::string text = run + "-" + std::to_string(i);
            queue.SendData(i < kEach ? kDefaultType : kCustomType, ToBytes(text), kEngine, i % 3 ? "" : "id " + text);
        }
    };
    // The queue is a temporary that goes at the end of this statement without having been started,
    // so its files stay unsent, as after a process that ended.
    publish(*MakeQueue(), "first");
    // The restarted process: a counter of its own that starts again at 1, the same second on the clock.
    m_counter = std::make_shared<std::atomic<int64_t>>(0);
    auto restarted = MakeQueue();
    // The counter starts again while numbers 1 to 1,200 of the default folder are taken by the
    // first run, so the first result meets 1,200 used names before a free one.
    publish(*restarted, "second");
    // Each folder holds 1,200 results of each run; a replaced file would make the count smaller.
    EXPECT_EQ(DatFiles(DefaultFolder()), size_t(2 * kEach));
    EXPECT_EQ(DatFiles(CustomFolder()), size_t(2 * kEach));

    restarted->Start();
    // 4,800 uploads: seconds of a sanitized build's CPU, so the guard is against a stall, not a deadline.
    ASSERT_TRUE(bxtest::waitWhileProgressing([&] { return m_uploads->Count() == size_t(4 * kEach); },
                                             [&] { return m_uploads->Count(); }));
    std::map<std::string, std::string> sent;  // body (the route's bytes) -> instance id
    for (const auto& call : m_uploads->Calls()) {
        // Takes the eight bytes of the magic off, so bodies of both routes compare with the text
        // given to SendData.
        const std::string body = call.body.rfind("QVBHDR01", 0) == 0 ? call.body.substr(8) : call.body;
        // Each text names its run and index and is unique, so an insertion that fails means that a
        // result was sent twice.
        EXPECT_TRUE(sent.emplace(body, call.instanceId).second) << body;
    }
    for (const std::string run : {"first", "second"}) {
        for (int i = 0; i < 2 * kEach; ++i) {
            const std::string text = run + "-" + std::to_string(i);
            const auto found = sent.find(text);
            ASSERT_NE(found, sent.end()) << text;
            EXPECT_EQ(found->second, i % 3 ? "" : "id " + text);
        }
    }
}

// Temporaries of an earlier run under the names this run takes: a plain file with wider permissions and a
// link to a file elsewhere. Neither is written through: the result's file is made anew, owner-only.
TEST_F(FileTransferQueueTest, ALeftTemporaryIsNeitherReusedNorFollowed) {
    auto queue = MakeQueue();
    const fs::path outside = m_dir.path() / "outside";
    WriteText(outside, "untouched");
    WriteText(DefaultFolder() / (FileName(1) + ".tmp"), "stale");
    // The wide permissions are the trap: a result written into this old file would keep them and
    // fail the 0600 check below.
    fs::permissions(DefaultFolder() / (FileName(1) + ".tmp"), fs::perms(0666));
    // Opening this name for writing without removing it first would follow the link and overwrite
    // the file outside the queue's folder.
    fs::create_symlink(outside, DefaultFolder() / (FileName(2) + ".tmp"));

    queue->SendData(kDefaultType, ToBytes("one"), kEngine, "");
    queue->SendData(kDefaultType, ToBytes("two"), kEngine, "");
    EXPECT_EQ(ReadText(DefaultFolder() / FileName(1)), "QVBHDR01one");
    EXPECT_EQ(ReadText(DefaultFolder() / FileName(2)), "QVBHDR01two");
    // The status is that of the entry itself, not of a link's target, so a link renamed into place
    // would not pass for a result file.
    for (const int n : {1, 2})
        EXPECT_EQ(fs::symlink_status(DefaultFolder() / FileName(n)).permissions(), fs::perms(0600)) << n;
    EXPECT_EQ(ReadText(outside), "untouched");
    // The exact list also proves that neither old temporary was left beside the results.
    EXPECT_EQ(Names(DefaultFolder()), (std::vector<std::string>{FileName(1), FileName(2)}));
}

// A temporary that cannot be made fails the call with the reason; nothing is queued under that name.
TEST_F(FileTransferQueueTest, ATemporaryThatCannotBeMadeFailsTheCall) {
    auto queue = MakeQueue();
    const fs::path blocked = DefaultFolder() / (FileName(1) + ".tmp");
    fs::create_directory(blocked);
    // A directory with something in it cannot be removed by a plain remove, so the name stays
    // blocked when the queue clears away an old temporary.
    fs::create_directory(blocked / "inside");  // not removable as a file
    try {
        queue->SendData(kDefaultType, ToBytes("r"), kEngine, "");
        FAIL() << "SendData took the result";
    } catch (const pk::CInvalidOperationException& e) {
        // A reverse search from position 0 finds the text only at the very start, so this checks
        // the beginning of the message. The system's reason after it is looked for separately.
        EXPECT_EQ(e.GetErrorMessage().rfind("Error creating result queue file(s) '" + blocked.string() +
                                                "' for result type " + kDefaultType.ToString('D') + ": ",
                                            0),
                  0u)
            << e.GetErrorMessage();
        EXPECT_NE(e.GetErrorMessage().find("Is a directory"), std::string::npos) << e.GetErrorMessage();
    }
    EXPECT_EQ(DatFiles(DefaultFolder()), 0u);
    // The next result takes the next name.
    queue->SendData(kDefaultType, ToBytes("next"), kEngine, "");
    // The failed call used up number 1, so the directory in the way blocks one name and not the
    // results after it.
    EXPECT_EQ(ReadText(DefaultFolder() / FileName(2)), "QVBHDR01next");
}

TEST_F(FileTransferQueueTest, AResultIsListedOnlyOnceItsInstanceIdIsInPlace) {
    std::vector<std::string> seen;
    auto services = Services();
    // Runs between the two renames of one SendData and notes the folder as a pass would find it
    // then. With the result renamed first, a pass or a kill at this point would leave a result
    // listed without its instance id.
    services.betweenRenames = [&](const std::string& dataPath) { seen = Names(fs::path(dataPath).parent_path()); };
    auto queue = CFileTransferQueue::Create(CFileTransferQueueConfig({}, kQueueId, 30, 30, Base()), nullptr, services);
    queue->SendData(kDefaultType, ToBytes("r"), kEngine, "abc");
    // Between the renames a pass would list no ".dat": the result is committed by its own rename.
    EXPECT_EQ(seen, (std::vector<std::string>{FileName(1) + ".tmp", FileName(1, ".instance")}));
    EXPECT_EQ(Names(DefaultFolder()), (std::vector<std::string>{FileName(1), FileName(1, ".instance")}));

    queue->Start();
    ASSERT_TRUE(bxtest::waitUntil([&] { return m_uploads->Count() == 1; }));
    EXPECT_EQ(m_uploads->Calls()[0].instanceId, "abc");
    // Delivery removes the instance id file along with the result; an id left behind would make
    // the folder non-empty.
    ASSERT_TRUE(bxtest::waitUntil([&] { return Names(DefaultFolder()).empty(); }));
}

TEST_F(FileTransferQueueTest, AThreeByteInstanceIdIsItsOwnFileUntilDelivery) {
    auto queue = MakeQueue();
    // The id is an "a" and the two UTF-8 bytes of an accented e: two characters but three bytes,
    // which must come back unchanged from the file and in the upload.
    queue->SendData(kDefaultType, ToBytes("r"), kEngine, "a\xC3\xA9");
    EXPECT_EQ(ReadText(DefaultFolder() / FileName(1, ".instance")), "a\xC3\xA9");
    queue->Start();
    ASSERT_TRUE(bxtest::waitUntil([&] { return Names(DefaultFolder()).empty(); }));
    ASSERT_EQ(m_uploads->Count(), 1u);
    EXPECT_EQ(m_uploads->Calls()[0].instanceId, "a\xC3\xA9");
}

TEST_F(FileTransferQueueTest, DefaultRouteFilesWithoutTheMagicAreDroppedUnsent) {
    // The magic one byte short, an empty file, a wrong first byte, and the right letters in the
    // wrong case: the check must compare all eight bytes exactly and cope with files shorter than
    // that.
    const std::vector<std::string> contents = {"QVBHDR0", "", "XVBHDR01 and more", "qvbhdr01"};
    auto queue = MakeQueue();
    for (size_t i = 0; i < contents.size(); ++i) WriteText(DefaultFolder() / FileName(int(i) + 1), contents[i]);
    WriteText(DefaultFolder() / FileName(9), "QVBHDR01");  // exactly the magic: well-formed enough to send
    queue->Start();
    ASSERT_TRUE(bxtest::waitUntil([&] { return DatFiles(DefaultFolder()) == 0; }));
    // The statistics may follow the removal of the file, so they get a wait of their own before
    // the counts are read.
    ASSERT_TRUE(bxtest::waitUntil([&] { return queue->GetResultQueues().values[0].lastSent.has_value(); }));
    ASSERT_EQ(m_uploads->Count(), 1u);
    EXPECT_EQ(m_uploads->Calls()[0].file, FileName(9));
    const auto detail = queue->GetResultQueues().values[0];
    // Dropped files count as removed and the delivered one as sent: four and one, although all
    // five have left the folder.
    EXPECT_EQ(detail.removed, contents.size());
    EXPECT_EQ(detail.sent, 1u);
    for (size_t i = 0; i < contents.size(); ++i)
        EXPECT_EQ(
            m_lines.CountContaining("File '" + (DefaultFolder() / FileName(int(i) + 1)).string() + "' is invalid."),
            1u);
}

TEST_F(FileTransferQueueTest, ATransientFailureArmsOneRetryWithinTheWaits) {
    struct Case {
        uint64_t minWait, maxWait;
    };
    // Equal waits, a wide range, and the narrowest range there is, where 1 and 2 leave a single
    // possible delay.
    for (const auto& c : {Case{30, 30}, Case{30, 1800}, Case{1, 2}}) {
        SCOPED_TRACE(std::to_string(c.minWait) + "/" + std::to_string(c.maxWait));
        // Each case has its own timers, because the fixture's first runner would stay that of the
        // first case's queue.
        bxtest::FakeTimers timers;
        auto services = Services();
        services.timerRunner = timers.Factory();
        m_uploads->SetBehaviour([](const std::string&, size_t) { FailTransiently(); });
        auto queue = CFileTransferQueue::Create(CFileTransferQueueConfig({}, kQueueId, c.minWait, c.maxWait, Base()),
                                                nullptr, services);
        queue->SendData(kDefaultType, ToBytes("r"), kEngine, "");
        queue->Start();
        const auto timer = timers.Runners().at(0);
        for (int round = 0; round < 20; ++round) {
            ASSERT_TRUE(bxtest::waitUntil([&] { return timer->Current().has_value(); }));
            const auto arming = *timer->Current();
            EXPECT_EQ(arming.kind, bxtest::FakeTimers::Arming::Kind::Elapsed);
            // No interval means that the timer does not repeat: each further retry has to be armed
            // by another failed pass.
            EXPECT_EQ(arming.intervalSeconds, 0);
            EXPECT_GE(arming.delaySeconds, double(c.minWait));
            // The upper wait itself is excluded when the two differ: 30 and 1800 allow 30 to 1799
            // seconds, 1 and 2 only 1. Equal waits give just that wait.
            EXPECT_LE(arming.delaySeconds, double(c.maxWait == c.minWait ? c.minWait : c.maxWait - 1));
            timer->Fire();
        }
        // The last firing starts one more pass. Waiting for its arming lets that pass end before
        // Stop, which makes the count below exact.
        ASSERT_TRUE(bxtest::waitUntil([&] { return timer->Current().has_value(); }));
        queue->Stop();
        // Stop takes the armed retry back, so nothing is due for a stopped queue.
        EXPECT_FALSE(timer->Current().has_value());
        // One arming a failed pass: 20 firings, 21 passes.
        EXPECT_EQ(timer->Armings().size(), 21u);
        // The result is still there after 21 failed attempts: a transient failure never uses it
        // up.
        EXPECT_EQ(DatFiles(DefaultFolder()), 1u);
        // The next case must not find this result. The counter is not reset, so that case's file
        // gets another number.
        fs::remove_all(DefaultFolder());
        fs::create_directories(DefaultFolder());
    }
}

TEST_F(FileTransferQueueTest, AnMqttRouteDropsFilesOlderThanItsTimeToLiveUnpublished) {
    AddRoute(std::make_shared<ak::policy::CCustomMqttResultRoute>(kCustomType, "results/[instanceId]", 3600));
    RecordingMqtt mqtt;
    auto queue = MakeQueue(30, 30, &mqtt);
    queue->SendData(kCustomType, ToBytes("old"), kEngine, "");
    queue->SendData(kCustomType, ToBytes("fresh"), kEngine, "");
    // Only the first file is aged: 7,200 seconds, at 10,000,000 ticks each, is past the route's
    // 3,600. The date comes from the real clock, as the other file's own date does, and not from
    // the fixed kNow.
    pk::io::CFile::SetModificationDate((CustomFolder() / FileName(1)).string(),
                                       pk::CUtcDateTime::Now() - pk::CUtcDateTime::Ticks(int64_t(7200) * 10'000'000));
    queue->Start();
    // Both files leave the folder, one dropped for its age and one published, so the counts below
    // have to tell the two apart.
    ASSERT_TRUE(bxtest::waitUntil([&] { return DatFiles(CustomFolder()) == 0; }));
    ASSERT_TRUE(bxtest::waitUntil([&] { return queue->GetResultQueues().values.at(1).lastSent.has_value(); }));
    ASSERT_EQ(mqtt.published.size(), 1u);
    EXPECT_EQ(mqtt.published[0].second, "fresh");  // custom routes queue the bytes unchanged
    const auto detail = queue->GetResultQueues().values.at(1);
    // Entry 0 is the default route and entry 1 the first custom one. With an MQTT client the
    // destination is the topic as the policy writes it, its placeholder not filled in.
    EXPECT_EQ(detail.resultType, "Mqtt");
    EXPECT_EQ(detail.destination, "results/[instanceId]");
    EXPECT_EQ(detail.removed, 1u);
    EXPECT_EQ(detail.sent, 1u);
}

TEST_F(FileTransferQueueTest, AnMqttRouteWithoutAClientKeepsItsFiles) {
    AddRoute(std::make_shared<ak::policy::CCustomMqttResultRoute>(kCustomType, "t", 0));
    auto queue = MakeQueue();
    queue->SendData(kCustomType, ToBytes("kept"), kEngine, "");
    queue->Start();
    ASSERT_TRUE(bxtest::waitUntil(
        [&] { return m_lines.Count("There are results with type mqtt, but there is no mqtt client available") >= 1; }));
    // Stopped before the files are counted, so no pass is still under way when the folder is read.
    queue->Stop();
    EXPECT_EQ(DatFiles(CustomFolder()), 1u);
    EXPECT_EQ(m_uploads->Count(), 0u);
    EXPECT_FALSE(Timer()->Current().has_value());  // nothing will change by retrying
}

TEST_F(FileTransferQueueTest, AStopInAFolderOfAHundredEndsAfterTheFileInProgress) {
    AddRoute(HttpRoute(kCustomType));
    auto queue = MakeQueue();
    // The file with number n holds the text of n - 1, because the loop counts from 0 and the names
    // from 1.
    for (int i = 0; i < 100; ++i) queue->SendData(kCustomType, ToBytes(std::to_string(i)), kEngine, "");
    std::thread stopper;
    std::atomic<bool> stopping{false};
    m_uploads->SetBehaviour([&](const std::string&, size_t index) {
        // The index is the number of calls before this one, so this is the fifth upload.
        if (index != 4) return;
        // The behaviour runs on the worker, so Stop needs a thread of its own: it would otherwise
        // have to wait for the very upload it was called from.
        stopper = std::thread([&] { queue->Stop(); });
        // Set after the thread object is in place, so the test's thread, which waits for this
        // flag, finds something to join.
        stopping = true;
        // Stop traces while it holds the state lock in which it sets the stop flag; once QueueInvoke gets
        // that lock the flag is set.
        ASSERT_TRUE(bxtest::waitUntil([&] { return m_lines.Count("Shutting down the queue manager.") == 1; }));
        queue->QueueInvoke();
    });
    queue->Start();
    ASSERT_TRUE(bxtest::waitUntil([&] { return stopping.load(); }));
    stopper.join();
    EXPECT_FALSE(queue->IsRunning());
    // Files go out in text order, so the five sent are numbers 1, 10, 100, 11 and 12.
    EXPECT_EQ(m_uploads->Count(), 5u);
    // The fifth upload was in progress when Stop came; it still counts as delivered and its file
    // goes, which leaves 95.
    EXPECT_EQ(DatFiles(CustomFolder()), 95u);
    EXPECT_EQ(ReadText(CustomFolder() / FileName(6)), "5");  // the raw bytes of the first one left
}

TEST_F(FileTransferQueueTest, AFolderOfTemporariesIsEmptyAndTheyAreRemovedAtStart) {
    auto queue = MakeQueue();
    WriteText(DefaultFolder() / (FileName(1) + ".tmp"), "QVBHDR01half");
    WriteText(DefaultFolder() / (FileName(1, ".instance") + ".tmp"), "id");
    queue->Start();
    // Checked without a wait: the temporaries must be gone by the time Start returns, not at some
    // later pass.
    EXPECT_TRUE(Names(DefaultFolder()).empty());
    queue->Stop();
    // The first temporary begins with the magic, so only its name keeps it from being sent.
    EXPECT_EQ(m_uploads->Count(), 0u);
    EXPECT_EQ(queue->GetResultQueues().values[0].queued, 0u);
}

TEST_F(FileTransferQueueTest, AZeroWaitIsRefused) {
    // Zero is refused as either wait, even when the other is valid, and when both are zero.
    for (const auto& [minWait, maxWait] : {std::pair<uint64_t, uint64_t>{0, 30}, {30, 0}, {0, 0}}) {
        try {
            CFileTransferQueueConfig({}, kQueueId, minWait, maxWait, Base());
            // Records a failure without leaving the test, so the remaining pairs are still tried.
            ADD_FAILURE() << minWait << "/" << maxWait;
        } catch (const pk::CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParameterName(), "value");
            EXPECT_EQ(e.GetActualValue(), "0");
            EXPECT_EQ(e.GetFunctionName(), "CFileTransferQueueConfig");
        }
    }
}

TEST_F(FileTransferQueueTest, ATimerThatFindsNoRunningQueueIsTracedAndIgnored) {
    auto queue = MakeQueue();
    queue->Start();
    {
        auto other = MakeQueue();
        // The other queue is alive, yet it is not the one asked, so the expiry counts as having
        // found no queue.
        queue->Invoke(other.get());  // another queue's context
    }
    EXPECT_EQ(m_lines.Count("Unable to find queue on timer expiration."), 1u);
    queue->Stop();
    // Calls the timer's function although Stop has taken the arming back, as happens when an
    // expiry and a Stop cross.
    Timer()->InvokeNow();  // an expiry already under way when the queue stopped
    EXPECT_EQ(m_lines.Count("Unable to find queue on timer expiration."), 2u);
    // A destroyed queue's timer calls nothing.
    const auto timer = Timer();
    queue.reset();
    // The runner outlives the queue here. Its function must notice that the queue is gone and do
    // nothing; the count staying at 2 shows that not even the trace is written.
    timer->InvokeNow();
    EXPECT_EQ(m_lines.Count("Unable to find queue on timer expiration."), 2u);
}

TEST_F(FileTransferQueueTest, TheWorkerOutlivesAFailedPass) {
    m_makeClientFailure = [] { throw std::runtime_error("no client today"); };
    auto queue = MakeQueue();
    queue->SendData(kDefaultType, ToBytes("first"), kEngine, "");
    queue->Start();
    ASSERT_TRUE(bxtest::waitUntil(
        [&] { return m_lines.Count("Error occurred while processing the result queue: no client today") == 1; }));
    ASSERT_TRUE(bxtest::waitUntil([&] { return Timer()->Current().has_value(); }));  // the retry is armed
    // Changed while the worker has nothing to do until the timer fires, so no pass reads it at the
    // same time.
    m_makeClientFailure = nullptr;
    Timer()->Fire();
    ASSERT_TRUE(bxtest::waitUntil([&] { return m_uploads->Count() == 1; }));
    // The retry alone does not prove that the worker still takes new work, so a second result
    // follows without any timer.
    queue->SendData(kDefaultType, ToBytes("second"), kEngine, "");
    ASSERT_TRUE(bxtest::waitUntil([&] { return m_uploads->Count() == 2; }));
    EXPECT_EQ(m_uploads->Calls()[1].body, "QVBHDR01second");
}

TEST_F(FileTransferQueueTest, QueuedIsWhatIsLeftAfterEachPass) {
    AddRoute(HttpRoute(kCustomType));
    auto queue = MakeQueue();
    for (int i = 0; i < 3; ++i) queue->SendData(kCustomType, ToBytes("r"), kEngine, "");
    // One of the three is refused for good, the others wait.
    m_uploads->SetBehaviour([](const std::string& name, size_t) {
        // This error is final, so the file is dropped in the first pass and the later passes find
        // the other two alone.
        if (name == FileName(1)) throw CResultImportError("rejected", "SendResult", __FILE__, __LINE__);
        FailTransiently();
    });
    queue->Start();
    for (size_t pass = 1; pass <= 3; ++pass) {
        // An armed retry marks the end of the pass, so the statistics and the folder hold still
        // while they are compared.
        ASSERT_TRUE(bxtest::waitUntil([&] { return Timer()->Current().has_value(); }));
        const auto detail = queue->GetResultQueues().values.at(1);
        EXPECT_EQ(detail.queued, DatFiles(CustomFolder()));
        EXPECT_EQ(detail.queued, 2u);
        // Stays at 1 through all three rounds: the count adds up over passes and the dropped file
        // is counted once.
        EXPECT_EQ(detail.removed, 1u);
        EXPECT_FALSE(detail.success);
        Timer()->Fire();
        // The first pass makes three calls and each later one two, so the totals are 5, 7 and 9.
        // Waiting for them shows that the fired pass has run before the next round looks for its
        // arming.
        ASSERT_TRUE(bxtest::waitUntil([&] { return m_uploads->Count() == 3 + 2 * pass; }));
    }
}

TEST_F(FileTransferQueueTest, NewResultsDoNotResendARouteThatWaitsForItsRetry) {
    m_uploads->SetBehaviour([](const std::string&, size_t) { FailTransiently(); });
    AddRoute(HttpRoute(kCustomType));
    auto queue = MakeQueue(60, 60);
    // Started before anything is queued, so the results arrive while the worker is already sending
    // and failing.
    queue->Start();
    for (int i = 0; i < 1000; ++i) queue->SendData(kDefaultType, ToBytes("r"), kEngine, "");
    // Another route's result still goes out at once.
    m_uploads->SetBehaviour([](const std::string& name, size_t) {
        // The routes share one counter: after 1,000 default results the custom one gets number
        // 1,001, the only upload let through.
        if (name.find("-1001.dat") == std::string::npos) FailTransiently();
    });
    queue->SendData(kCustomType, ToBytes("other route"), kEngine, "");
    ASSERT_TRUE(bxtest::waitUntil([&] { return DatFiles(CustomFolder()) == 0; }));
    // The default route's pass may still be going: it ends with its retry armed, each file tried once.
    ASSERT_TRUE(bxtest::waitUntil([&] { return !Timer()->Armings().empty(); }));
    // A new result on a waiting route must not start another pass over it, so no file has been
    // tried twice despite a thousand calls.
    EXPECT_EQ(m_uploads->MostAttempts(), 1);
    ASSERT_EQ(Timer()->Armings().size(), 1u);

    // The retry sends every file once more.
    Timer()->Fire();
    // Results that came while the route was waiting may get their first attempt only now. With
    // them all 1,000 default files and the custom one have been tried.
    ASSERT_TRUE(bxtest::waitUntil([&] { return m_uploads->FilesAttempted() == 1001u; }));
    ASSERT_TRUE(bxtest::waitUntil([&] { return Timer()->Current().has_value(); }));
    // Two passes over the default route allow two attempts for a file at most.
    EXPECT_EQ(m_uploads->MostAttempts(), 2);
    EXPECT_EQ(Timer()->Armings().size(), 2u);
}

TEST_F(FileTransferQueueTest, StatisticsNameEveryRouteInPolicyOrder) {
    AddRoute(HttpRoute(kCustomType));
    const pk::CGuid mqttType("11111111-2222-3333-4444-555555555555");
    AddRoute(std::make_shared<ak::policy::CCustomMqttResultRoute>(mqttType, "topic/a", 10));
    // The value 9 is cast in as a route type the queue does not know; it must leave no entry and
    // not disturb the others.
    AddRoute(std::make_shared<ak::policy::CCustomResultRoute>(pk::CGuid("99999999-2222-3333-4444-555555555555"),
                                                              static_cast<ak::policy::ResultRouteType>(9)));
    auto queue = CFileTransferQueue::Create(
        CFileTransferQueueConfig({ak::policy::CRelyingParty(pk::CUrl("https://a.example/rs"), pk::CUrl("https://s/")),
                                  ak::policy::CRelyingParty(pk::CUrl("https://b.example/x/y"), pk::CUrl("https://s/"))},
                                 kQueueId, 30, 30, Base()),
        nullptr, Services());
    // Until Start the queue reports the lowest date as its start time, and afterwards the clock's.
    EXPECT_EQ(queue->GetResultQueues().startTime, pk::CUtcDateTime::MinValue());
    queue->Start();
    const auto queues = queue->GetResultQueues();
    EXPECT_EQ(queues.startTime, kNow);
    ASSERT_EQ(queues.values.size(), 3u);  // no entry for the unknown type
    EXPECT_EQ(queues.values[0].resultType, "Http");
    EXPECT_EQ(queues.values[0].destination, "/rs,/x/y");
    EXPECT_EQ(queues.values[0].queueName, DefaultFolder().string());
    EXPECT_EQ(queues.values[1].queueName, CustomFolder().string());
    EXPECT_EQ(queues.values[2].resultType, "Mqtt");
    EXPECT_EQ(queues.values[2].destination, "/rs,/x/y");  // no client: the queue's relying parties
}

}  // namespace queue_tests
