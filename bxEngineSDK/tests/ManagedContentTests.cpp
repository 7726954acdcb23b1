// Managed content for engines, in process against the engine SDK test daemon with the scripted managed
// content double: the class methods, the C functions and their stream handles.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Mac/Common/Bridge/GuidConversions.h"
#include "bxEngineSDK/CInterface.h"
#include "bxEngineSDK/ManagedContent.h"
#include "bxEngineSDK/bxEngineSDK.h"
#include "bxEngineSDK/tests/SdkTestSupport.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/TempDir.h"

namespace sdkmanagedcontent {

namespace fs = std::filesystem;
using ak::ManagedContent::CManagedContentResult;
using ak::ManagedContent::ManagedContentState;
using namespace std::chrono_literals;

constexpr uint64_t kTicksAt1970 = 621'355'968'000'000'000ULL;
// 2024-01-01T00:00:00Z as ticks since 1970, and as ticks since year 1.
constexpr int64_t kNewYear2024 = 17'040'672'000'000'000LL;
constexpr uint64_t kNewYear2024Ticks = 638'396'640'000'000'000ULL;

std::string bytesOfSize(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 131 + i / 7) & 0xFF);
    return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Whether this process holds a descriptor of the file (also of one removed from its folder).
bool openHere(const fs::path& path) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        const std::string target = fs::read_symlink(entry.path(), linkError).string();
        if (!linkError && target.rfind(path.string(), 0) == 0) return true;
    }
    return false;
}

CManagedContentResult fileResult(int32_t state, const std::string& path, bool managed) {
    CManagedContentResult result;
    result.state = static_cast<ManagedContentState>(state);
    result.contentFilePath = path;
    result.managedFile = managed;
    return result;
}

QVGuid guidOf(const ns::UUID& id) {
    QVGuid guid{};
    std::memcpy(guid.bytes, id.bytes().data(), sizeof guid.bytes);
    return guid;
}

// Everything a C stream read delivers, in reads of `chunk` bytes.
std::string readAll(QVStreamHandle handle, size_t chunk, uint32_t* code) {
    std::string all;
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
        uint64_t count = 99;
        *code = QVStreamRead(handle, buffer.data(), buffer.size(), &count);
        if (*code != QV_SUCCESS || count == 0) break;
        all.append(reinterpret_cast<const char*>(buffer.data()), count);
    }
    return all;
}

std::string readAll(bxEngineSDK::FileInputStream& stream) {
    std::string all;
    uint8_t buffer[4096];
    for (ssize_t count; (count = stream.read(buffer, sizeof buffer)) > 0;)
        all.append(reinterpret_cast<const char*>(buffer), size_t(count));
    return all;
}

class SdkManagedContent : public ::testing::Test {
protected:
    // An item the double answers with a file of these bytes in the test's folder.
    fs::path Script(const ns::UUID& id, const std::string& bytes, bool managed, int32_t state = 0) {
        const fs::path path = folder_.path() / (id.UUIDString() + "-" + std::to_string(++files_) + ".dat");
        writeFile(path, bytes);
        daemon_.doubles().answerContent(convertNativeToX(id), fileResult(state, path.string(), managed));
        return path;
    }

    bxtest::TempDir folder_;
    int files_ = 0;
    enginesdktest::EngineSDKTestDaemon daemon_;
    sdktest::PublishedServices services_{{{"EngineSDKProtocolv1_6", daemon_.delegate("EngineSDKV1_6")}}};
};

// An item the daemon reports missing, without a file: status 2, no stream, success.
TEST_F(SdkManagedContent, AMissingItemWithoutAFileHasStatusTwoAndNoStream) {
    const ns::UUID id = ns::UUID::random();
    QVAgentManagedContentResult record{7, 7, 7, reinterpret_cast<QVStreamHandle>(&record)};
    const QVGuid guid = guidOf(id);
    EXPECT_EQ(GetAgentManagedContent(&guid, &record), 0u);
    EXPECT_EQ(record.status, 2);
    EXPECT_EQ(record.content, nullptr);
    EXPECT_EQ(record.contentDateTimeTicks, 0u);
    EXPECT_EQ(record.expirationDateTimeTicks, 0u);
    const auto asked = daemon_.doubles().contentRequests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], convertNativeToX(id));
}

// A copy made for the request has left its folder when the call returns, yet its stream reads every byte;
// the cache's own file stays where it is. Both forms of the call.
TEST_F(SdkManagedContent, ACopyIsRemovedAtOnceAndStillReadsAllItsBytes) {
    const std::string bytes = bytesOfSize(200'000);
    for (const bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "the cache's file" : "a copy");
        const ns::UUID id = ns::UUID::random();
        const fs::path path = Script(id, bytes, managed, 1);
        ns::ErrorPtr error;
        const auto result = bxEngineSDK::OCManagedContent::getContentWithId(id, &error);
        EXPECT_FALSE(error);
        ASSERT_TRUE(result);
        EXPECT_EQ(fs::exists(path), managed);
        EXPECT_EQ(result->status(), 1);
        ASSERT_TRUE(result->content());
        EXPECT_EQ(readAll(*result->content()), bytes);

        const fs::path again = Script(id, bytes, managed);
        QVAgentManagedContentResult record{};
        const QVGuid guid = guidOf(id);
        ASSERT_EQ(GetAgentManagedContent(&guid, &record), 0u);
        EXPECT_EQ(fs::exists(again), managed);
        ASSERT_TRUE(record.content);
        uint32_t code = 1;
        EXPECT_EQ(readAll(record.content, 65536, &code), bytes);
        EXPECT_EQ(code, 0u);
        // At the end: success with a count of 0, again.
        uint8_t byte = 0;
        uint64_t count = 5;
        EXPECT_EQ(QVStreamRead(record.content, &byte, 1, &count), 0u);
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(openHere(again));
        EXPECT_EQ(QVStreamClose(record.content), 0u);
        EXPECT_FALSE(openHere(again));
    }
}

// The daemon's times reach the record as ticks; the class's ticks of the epoch and of no date.
TEST_F(SdkManagedContent, TimesAreTicksSinceYearOne) {
    EXPECT_EQ(bxEngineSDK::OCManagedContentResult::ticksOf(ns::Date::dateWithTimeIntervalSince1970(0)), kTicksAt1970);
    EXPECT_EQ(bxEngineSDK::OCManagedContentResult::ticksOf(std::nullopt), 0u);
    // 1/256 s is 39,062.5 ticks exactly: halves round away from zero on both sides of the epoch.
    EXPECT_EQ(bxEngineSDK::OCManagedContentResult::ticksOf(ns::Date::dateWithTimeIntervalSince1970(1.0 / 256)),
              kTicksAt1970 + 39'063);
    EXPECT_EQ(bxEngineSDK::OCManagedContentResult::ticksOf(ns::Date::dateWithTimeIntervalSince1970(-1.0 / 256)),
              kTicksAt1970 - 39'063);
    const bxEngineSDK::OCManagedContentResult epoch(0, nullptr, ns::Date::dateWithTimeIntervalSince1970(0),
                                                    std::nullopt);
    EXPECT_EQ(epoch.contentDateTimeTicks(), 621355968000000000ULL);
    EXPECT_EQ(epoch.expirationDateTimeTicks(), 0u);
    EXPECT_EQ(epoch.description().rfind("OCManagedContentResult{current, (null), ", 0), 0u) << epoch.description();
    EXPECT_EQ(epoch.description().substr(epoch.description().size() - 9), ", (null)}") << epoch.description();

    const ns::UUID id = ns::UUID::random();
    CManagedContentResult result = fileResult(0, "", true);
    result.contentDateTime = pk::CUtcDateTime(kNewYear2024);
    result.expirationDateTime = pk::CUtcDateTime(kNewYear2024 + 36'000'000'000LL);
    daemon_.doubles().answerContent(convertNativeToX(id), result);
    QVAgentManagedContentResult record{};
    const QVGuid guid = guidOf(id);
    ASSERT_EQ(GetAgentManagedContent(&guid, &record), 0u);
    EXPECT_EQ(record.status, 0);
    EXPECT_EQ(record.contentDateTimeTicks, kNewYear2024Ticks);
    EXPECT_EQ(record.expirationDateTimeTicks, kNewYear2024Ticks + 36'000'000'000ULL);
}

// The daemon's errors pass as the call's error and, in C, its code, with the record untouched; a daemon
// that cannot be reached is ("ManagedContent", -6265) and 0xFFFFE787.
TEST_F(SdkManagedContent, ErrorsPassThroughAndAnUnreachableDaemonIsTheCommunicationError) {
    struct Case {
        uint32_t kind, platformCode, expected;
    };
    for (const Case& c : {Case{1, 0, 2}, Case{2, 0, 1}, Case{3, 5, 0x80004005}, Case{1000, 0xC0000022, 0xC0000022}}) {
        SCOPED_TRACE(c.kind);
        const ns::UUID id = ns::UUID::random();
        CManagedContentResult result;
        result.errorDetails = CManagedContentResult::ErrorDetails{c.kind, c.platformCode, "no content for you"};
        daemon_.doubles().answerContent(convertNativeToX(id), result);
        QVAgentManagedContentResult record{7, 7, 7, nullptr};
        const QVGuid guid = guidOf(id);
        EXPECT_EQ(GetAgentManagedContent(&guid, &record), c.expected);
        EXPECT_EQ(record.status, 7);
        EXPECT_EQ(record.contentDateTimeTicks, 7u);
        ns::ErrorPtr error;
        EXPECT_FALSE(bxEngineSDK::OCManagedContent::getContentWithId(id, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "ManagedContent");
        EXPECT_EQ(uint32_t(error->code()), c.expected);
        EXPECT_EQ(error->localizedDescription(), "no content for you");
    }

    sdktest::PublishedServices::Stopped unreachable(services_);
    ns::ErrorPtr error;
    EXPECT_FALSE(bxEngineSDK::OCManagedContent::getContentWithId(ns::UUID::random(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "ManagedContent");
    EXPECT_EQ(error->code(), -6265);
    EXPECT_EQ(error->localizedDescription(), "Communication with the agent via XPC failed");
    QVAgentManagedContentResult record{7, 7, 7, nullptr};
    const QVGuid guid = guidOf(ns::UUID::random());
    EXPECT_EQ(GetAgentManagedContent(&guid, &record), 0xFFFFE787u);
    EXPECT_EQ(record.status, 7);
}

// The completion runs once with the daemon's answer, and once with the connection's error when the
// connection fails.
TEST_F(SdkManagedContent, TheCompletionFormIsCalledOnce) {
    struct Completion {
        std::mutex mutex;
        std::condition_variable called;
        int calls = 0;
        bxEngineSDK::OCManagedContentResultPtr result;
        ns::ErrorPtr error;
        bxEngineSDK::OCManagedContent::Completion block() {
            return [this](bxEngineSDK::OCManagedContentResultPtr r, ns::ErrorPtr e) {
                std::lock_guard lock(mutex);
                ++calls;
                result = std::move(r);
                error = std::move(e);
                called.notify_all();
            };
        }
        // Waits for the first call, then long enough for a second to show.
        int wait() {
            std::unique_lock lock(mutex);
            called.wait_for(lock, 30s, [this] { return calls > 0; });
            lock.unlock();
            std::this_thread::sleep_for(200ms);
            lock.lock();
            return calls;
        }
    };
    const std::string bytes = bytesOfSize(1000);
    const ns::UUID id = ns::UUID::random();
    const fs::path path = Script(id, bytes, false);
    Completion answered;
    bxEngineSDK::OCManagedContent::getContentWithId(id, answered.block());
    EXPECT_EQ(answered.wait(), 1);
    EXPECT_FALSE(answered.error);
    ASSERT_TRUE(answered.result);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(answered.result->content());
    EXPECT_EQ(readAll(*answered.result->content()), bytes);

    const ns::UUID missing = ns::UUID::random();
    CManagedContentResult notFound;
    notFound.errorDetails = CManagedContentResult::ErrorDetails{1, 0, "content item not found"};
    daemon_.doubles().answerContent(convertNativeToX(missing), notFound);
    Completion refused;
    bxEngineSDK::OCManagedContent::getContentWithId(missing, refused.block());
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_FALSE(refused.result);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code(), 2);

    sdktest::PublishedServices::Stopped unreachable(services_);
    Completion failed;
    bxEngineSDK::OCManagedContent::getContentWithId(id, failed.block());
    EXPECT_EQ(failed.wait(), 1);
    EXPECT_FALSE(failed.result);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->domain(), ns::NSCocoaErrorDomain);
}

// The argument checks of the C functions: nothing is asked or read.
TEST_F(SdkManagedContent, NullArgumentsAnswerInvalidParameter) {
    EXPECT_EQ(GetAgentManagedContent(nullptr, nullptr), 87u);
    EXPECT_TRUE(daemon_.doubles().contentRequests().empty());

    const ns::UUID id = ns::UUID::random();
    Script(id, "twelve bytes", false);
    QVAgentManagedContentResult record{};
    const QVGuid guid = guidOf(id);
    ASSERT_EQ(GetAgentManagedContent(&guid, &record), 0u);
    uint8_t buffer[16];
    uint64_t count = 42;
    EXPECT_EQ(QVStreamRead(record.content, buffer, 0, &count), 87u);
    EXPECT_EQ(count, 42u);
    EXPECT_EQ(QVStreamRead(record.content, nullptr, sizeof buffer, &count), 87u);
    EXPECT_EQ(count, 42u);
    EXPECT_EQ(QVStreamRead(nullptr, buffer, sizeof buffer, &count), 87u);
    EXPECT_EQ(count, 42u);
    EXPECT_EQ(QVStreamClose(nullptr), 87u);
    // The stream is where it was: nothing was read.
    EXPECT_EQ(QVStreamRead(record.content, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(QVStreamRead(record.content, buffer, sizeof buffer, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(QVStreamClose(record.content), 0u);
}

// A found item with no record to fill is answered 0 and nothing is handed out: the copy's stream is closed.
TEST_F(SdkManagedContent, WithoutARecordAFoundItemHandsNothingOut) {
    const ns::UUID id = ns::UUID::random();
    const fs::path path = Script(id, bytesOfSize(5000), false);
    const QVGuid guid = guidOf(id);
    EXPECT_EQ(GetAgentManagedContent(&guid, nullptr), 0u);
    EXPECT_EQ(daemon_.doubles().contentRequests().size(), 1u);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(openHere(path));
}

// Handles are looked up before use: a closed handle, a block of another kind and a block the library never
// handed out answer 6, and nothing is read or freed (the sanitizer build sees any use of freed memory).
TEST_F(SdkManagedContent, OnlyLiveHandlesAreReadOrClosed) {
    const ns::UUID id = ns::UUID::random();
    const std::string bytes = bytesOfSize(3000);
    Script(id, bytes, true);
    QVAgentManagedContentResult record{};
    const QVGuid guid = guidOf(id);
    ASSERT_EQ(GetAgentManagedContent(&guid, &record), 0u);
    const QVStreamHandle handle = record.content;
    ASSERT_TRUE(handle);
    uint8_t buffer[100];
    uint64_t count = 0;

    // Kind 2: refused and left alone; back to kind 1 it reads on.
    int32_t kind = 2;
    std::memcpy(reinterpret_cast<void*>(handle), &kind, sizeof kind);
    EXPECT_EQ(QVStreamClose(handle), 6u);
    EXPECT_EQ(QVStreamRead(handle, buffer, sizeof buffer, &count), 6u);
    kind = 1;
    std::memcpy(reinterpret_cast<void*>(handle), &kind, sizeof kind);
    ASSERT_EQ(QVStreamRead(handle, buffer, sizeof buffer, &count), 0u);
    EXPECT_EQ(count, sizeof buffer);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), count), bytes.substr(0, count));

    // A forged block of kind 1 that names some other object.
    struct Forged {
        int32_t kind;
        void* object;
    };
    auto* forged = static_cast<Forged*>(std::malloc(sizeof(Forged)));
    forged->kind = 1;
    forged->object = &record;
    const auto forgedHandle = reinterpret_cast<QVStreamHandle>(forged);
    EXPECT_EQ(QVStreamRead(forgedHandle, buffer, sizeof buffer, &count), 6u);
    EXPECT_EQ(QVStreamClose(forgedHandle), 6u);
    std::free(forged);  // still ours: the library did not free it

    EXPECT_EQ(QVStreamClose(handle), 0u);
    EXPECT_EQ(QVStreamClose(handle), 6u);
    count = 42;
    EXPECT_EQ(QVStreamRead(handle, buffer, sizeof buffer, &count), 6u);
    EXPECT_EQ(count, 42u);
    ns::ErrorPtr error;
    EXPECT_FALSE(bxEngineSDK::streamOfHandle(handle, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "QVStream");
    EXPECT_EQ(error->code(), 6);
}

// A stream whose reads fail (a folder named as the content) answers 0x80004005; a file that cannot be
// opened gives a stream that fails the same way.
TEST_F(SdkManagedContent, AFailedReadIsAGeneralFailure) {
    const fs::path folder = folder_.path() / "a folder";
    fs::create_directory(folder);
    for (const fs::path& path : {folder, folder_.path() / "no such file"}) {
        SCOPED_TRACE(path.string());
        const ns::UUID id = ns::UUID::random();
        daemon_.doubles().answerContent(convertNativeToX(id), fileResult(0, path.string(), true));
        QVAgentManagedContentResult record{};
        const QVGuid guid = guidOf(id);
        ASSERT_EQ(GetAgentManagedContent(&guid, &record), 0u);
        ASSERT_TRUE(record.content);
        uint8_t buffer[64];
        uint64_t count = 42;
        EXPECT_EQ(QVStreamRead(record.content, buffer, sizeof buffer, &count), 0x80004005u);
        EXPECT_EQ(count, 42u);
        EXPECT_EQ(QVStreamClose(record.content), 0u);
    }
}

}  // namespace sdkmanagedcontent
