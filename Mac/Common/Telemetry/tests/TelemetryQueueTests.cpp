// The telemetry file behind its serial queue.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Common/PlatformKit/core/Convert.h"
#include "Frameworks/Dispatch/Semaphore.h"
#include "Mac/Common/Telemetry/TelemetryQueue.h"
#include "tests/support/TempDir.h"

namespace {

// Takes the bytes as they are, with no UTF-8 check, so a test can also build a line that holds
// invalid text.
std::string Base64(const std::string& text) {
    return pk::CConvert::ToBase64String(std::vector<uint8_t>(text.begin(), text.end()));
}

class TelemetryQueueTest : public ::testing::Test {
protected:
    // Reads the file directly, past the queue, so a queued write shows here for certain only after
    // a read or a flush has waited for it.
    std::string Content() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void Put(const std::string& content) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << content;
    }
    using Texts = std::vector<std::string>;

    // The order of these members matters: the path needs the folder and the queue needs the path.
    // Destruction runs in reverse, so the queue goes before its folder.
    bxtest::TempDir folder_{"telemetry-queue"};
    std::string path_ = (folder_.path() / "Telemetry.txt").string();
    TelemetryQueue queue_{path_};
};

TEST_F(TelemetryQueueTest, WritesComeBackInOrderAndOnlyADestructiveReadRemovesTheFile) {
    EXPECT_TRUE(queue_.read(true).empty());
    queue_.write(R"({"a":1})");
    queue_.write(R"({"b":"ü"})");
    EXPECT_EQ(queue_.read(false), (Texts{R"({"a":1})", R"({"b":"ü"})"}));
    EXPECT_EQ(Content(), Base64(R"({"a":1})") + "\n" + Base64(R"({"b":"ü"})") + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(queue_.read(true).size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_TRUE(queue_.read(true).empty());
    queue_.write("{}");
    EXPECT_EQ(queue_.read(true), (Texts{"{}"}));
}

TEST_F(TelemetryQueueTest, LinesThatDoNotDecodeAreSkipped) {
    // These two bytes encode to well-formed Base64 but are not UTF-8, so this line tests the check
    // of the decoded text, not the decoder.
    const std::string invalidUtf8 = Base64("\xff\xfe");
    Put(Base64("one") + "\n\n" + "not*base64\n" + invalidUtf8 + "\n" + Base64("two") + "\n" + Base64("three"));
    EXPECT_EQ(queue_.read(false), (Texts{"one", "two", "three"}));
}

TEST_F(TelemetryQueueTest, ALineTornByACrashCostsOnlyItself) {
    const std::string line = Base64(R"({"long":"enough to be torn"})");
    Put(Base64("before") + "\n" + line.substr(0, line.size() / 2 + 1));
    queue_.write("after");
    EXPECT_EQ(queue_.read(true), (Texts{"before", "after"}));
}

TEST_F(TelemetryQueueTest, TheFileIsBounded) {
    // Each 20-byte text takes 29 bytes in the file: two lines make 58, within the bound of 64, and
    // a third would make 87.
    TelemetryQueue small(path_, 64);
    small.write(std::string(20, 'a'));  // 28 Base64 characters and a line feed
    small.write(std::string(20, 'b'));
    small.write(std::string(20, 'c'));
    EXPECT_EQ(small.read(false), (Texts{std::string(20, 'a'), std::string(20, 'b')}));
    Put(Base64(std::string(20, 'x')) + "\n" + Base64(std::string(40, 'y')) + "\n");  // grown past the bound
    EXPECT_EQ(small.read(true), (Texts{std::string(20, 'x')}));
}

TEST_F(TelemetryQueueTest, SomethingElseInThePlaceOfTheFileIsNotTrusted) {
    const std::string target = (folder_.path() / "elsewhere").string();
    { std::ofstream(target) << Base64("planted") << "\n"; }
    std::filesystem::create_symlink(target, path_);
    queue_.write("lost");
    EXPECT_TRUE(queue_.read(true).empty());
    // is_symlink looks at the link itself, so this shows that the destructive read removed the
    // link, while the checks below show its target unchanged.
    EXPECT_FALSE(std::filesystem::is_symlink(path_));
    std::ifstream in(target);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, Base64("planted"));
}

TEST_F(TelemetryQueueTest, FlushWaitsForEarlierWritesOrGivesUpAfterItsTime) {
    queue_.write("x");
    queue_.flushWithTimeout(60);
    EXPECT_EQ(Content(), Base64("x") + "\n");

    auto release = dispatch::Semaphore::create(0);
    // Holds the serial queue, so nothing queued after it can run and the flush below can end only
    // by its time-out.
    queue_.queue()->addOperation([release] { release->wait(); });
    const auto start = std::chrono::steady_clock::now();
    queue_.flushWithTimeout(0.2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // Must come before the read, which has no time-out and would wait forever behind the blocked
    // operation.
    release->signal();
    EXPECT_EQ(queue_.read(false), (Texts{"x"}));
}

}  // namespace
