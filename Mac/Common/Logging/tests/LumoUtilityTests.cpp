#include "Mac/Common/Logging/LumoUtility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/Logging/tests/TestSupport.h"

namespace fs = std::filesystem;
using logtest::TempDir;

namespace {

const ns::Dictionary kSample{{"name", "agent"}, {"count", 3}, {"on", true}, {"list", ns::Array{"a", "b"}}};

// One utility for the whole program, as a program's context holds one.
LumoUtility& lumo() {
    static LumoUtility utility;
    return utility;
}

void writeBytes(const fs::path& p, const ns::Data& bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

TEST(LumoUtility, ReadsXmlAndBinaryDictionaries) {
    TempDir tmp;
    for (auto format : {ns::PropertyListFormat::XML, ns::PropertyListFormat::Binary}) {
        fs::path file = tmp.path() / "sample.plist";
        auto bytes = ns::PropertyListSerialization::dataWithPropertyList(ns::Value(kSample), format);
        ASSERT_TRUE(bytes);
        writeBytes(file, *bytes);
        ns::ErrorPtr error;
        auto read = lumo().dictionaryReadFrom(ns::URL::fileURLWithPath(file.string()), &error);
        ASSERT_TRUE(read) << (error ? error->description() : "");
        EXPECT_EQ(ns::Value(*read), ns::Value(kSample));
        EXPECT_FALSE(error);
    }
}

TEST(LumoUtility, RefusesWhatIsNotADictionaryFile) {
    TempDir tmp;
    auto array =
        ns::PropertyListSerialization::dataWithPropertyList(ns::Value(ns::Array{"x"}), ns::PropertyListFormat::XML);
    writeBytes(tmp.path() / "array.plist", *array);
    std::ofstream(tmp.path() / "garbage.plist") << "not a property list";
    const struct {
        const char* what;
        ns::URL url;
    } cases[] = {
        {"array root", ns::URL::fileURLWithPath((tmp.path() / "array.plist").string())},
        {"malformed", ns::URL::fileURLWithPath((tmp.path() / "garbage.plist").string())},
        {"missing", ns::URL::fileURLWithPath((tmp.path() / "missing.plist").string())},
        {"not a file URL", *ns::URL::URLWithString("https://example.com/a.plist")},
    };
    for (const auto& c : cases) {
        ns::ErrorPtr error;
        EXPECT_FALSE(lumo().dictionaryReadFrom(c.url, &error)) << c.what;
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->domain(), ns::NSCocoaErrorDomain) << c.what;
        // Without an out-error the failure is still just an absent result.
        EXPECT_FALSE(lumo().dictionaryReadFrom(c.url, nullptr)) << c.what;
    }
}

TEST(LumoUtility, WritesXmlAndReplacesTheFileWhole) {
    TempDir tmp;
    fs::path file = tmp.path() / "out.plist";
    auto url = ns::URL::fileURLWithPath(file.string());
    ASSERT_TRUE(lumo().dictionaryWriteTo(url, ns::Dictionary{{"old", "value"}}, nullptr));
    std::ifstream before(file, std::ios::binary);  // a reader that opened the old file keeps it whole
    struct stat oldStat {};
    ASSERT_EQ(::stat(file.c_str(), &oldStat), 0);

    ns::ErrorPtr error;
    ASSERT_TRUE(lumo().dictionaryWriteTo(url, kSample, &error));
    EXPECT_FALSE(error);
    EXPECT_NE(logtest::readText(file).find("<?xml"), std::string::npos) << "written as XML";
    EXPECT_EQ(ns::Value(*lumo().dictionaryReadFrom(url, nullptr)), ns::Value(kSample));
    struct stat newStat {};
    ASSERT_EQ(::stat(file.c_str(), &newStat), 0);
    EXPECT_NE(oldStat.st_ino, newStat.st_ino) << "replaced by rename, not rewritten in place";
    std::stringstream old;
    old << before.rdbuf();
    EXPECT_NE(old.str().find("<key>old</key>"), std::string::npos);
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 1) << "no temporary sibling left behind";
}

TEST(LumoUtility, WriteFailureGivesFalseAndTheError) {
    TempDir tmp;
    ns::ErrorPtr error;
    auto url = ns::URL::fileURLWithPath((tmp.path() / "no-such-folder" / "x.plist").string());
    EXPECT_FALSE(lumo().dictionaryWriteTo(url, kSample, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), ns::NSCocoaErrorDomain);
}

TEST(LumoUtility, ReportingVariantsLogTheirFailures) {
    auto& capture = logtest::sharedCapture();
    TempDir tmp;
    capture.take();
    auto missing = ns::URL::fileURLWithPath((tmp.path() / "missing.plist").string());
    EXPECT_FALSE(lumo().dictionaryReadFrom(missing));
    EXPECT_FALSE(
        lumo().dictionaryWriteTo(ns::URL::fileURLWithPath((tmp.path() / "none" / "x.plist").string()), kSample));
    auto lines = capture.take();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.category, "LumoUtility");
        EXPECT_EQ(line.type, static_cast<std::uint8_t>(oslog::Type::Error));
        EXPECT_EQ(line.message.rfind("E /", 0), 0u) << line.message;
        EXPECT_NE(line.message.find("Error Domain=NSCocoaErrorDomain"), std::string::npos) << line.message;
    }
    EXPECT_NE(lines[0].message.find(" -[LumoUtility dictionaryReadFrom:] error: "), std::string::npos);
    EXPECT_NE(lines[1].message.find(" -[LumoUtility dictionaryWriteTo:dictionary:] error: "), std::string::npos);

    // Success and an absent error log nothing.
    fs::path ok = tmp.path() / "ok.plist";
    EXPECT_TRUE(lumo().dictionaryWriteTo(ns::URL::fileURLWithPath(ok.string()), kSample));
    EXPECT_TRUE(lumo().dictionaryReadFrom(ns::URL::fileURLWithPath(ok.string())));
    LumoUtility::reportError(nullptr, "f");
    EXPECT_TRUE(capture.take().empty());
}

TEST(LumoUtility, FileAccessRunsOnOneSerialQueue) {
    auto queue = lumo().dictionaryQueue();
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->label(), "com.brellix.agent.lumo");
    EXPECT_EQ(queue->kind(), dispatch::Queue::Kind::serial);
    EXPECT_EQ(lumo().dictionaryQueue(), queue);

    // Many threads writing and reading one file never see a partial file.
    TempDir tmp;
    auto url = ns::URL::fileURLWithPath((tmp.path() / "shared.plist").string());
    ASSERT_TRUE(lumo().dictionaryWriteTo(url, kSample, nullptr));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                ns::Dictionary d = kSample;
                d["writer"] = t;
                if (!lumo().dictionaryWriteTo(url, d, nullptr)) ++failures;
                auto read = lumo().dictionaryReadFrom(url, nullptr);
                if (!read || read->size() != kSample.size() + 1) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(LumoUtility, StripPEMArmor) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"-----BEGIN CERTIFICATE-----\nMIIB\nCgA=\n-----END CERTIFICATE-----\n", "MIIBCgA="},
        {"-----BEGIN CERTIFICATE REQUEST-----\r\nMIIC\r\nAAA=\r\n-----END CERTIFICATE REQUEST-----\r\n", "MIICAAA="},
        {"-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\nB\n"
         "-----END CERTIFICATE-----",
         "AB"},
        {"QUJD", "QUJD"},
        {"", ""},
        // Other labels are not armour this removes.
        {"-----BEGIN PRIVATE KEY-----\nX\n", "-----BEGIN PRIVATE KEY-----X"},
    };
    for (const auto& c : cases) EXPECT_EQ(LumoUtility::stripPEMArmor(c.in), c.out) << c.in;
    EXPECT_EQ(LumoUtility::stripPEMArmor("-----BEGIN CERTIFICATE REQUEST-----x").find("REQUEST"), std::string::npos);
}
