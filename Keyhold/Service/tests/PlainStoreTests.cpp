/*
 * Checks a file-backed key-value store and the lower-casing of keys. The fixture gives the store a
 * property list path in a temporary directory; the tests then compare the returned status or value
 * with what is really on disk, read back separately. Some tests write to that path first, to put
 * damaged contents or a blocking file in the store's way. The lower-casing test needs no store and
 * runs a table of strings through lowercasedKey.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Frameworks/Foundation/PropertyList.h"
#include "Keyhold/Service/KeyValueManager.h"
#include "Keyhold/Service/Keyhold.h"
#include "Keyhold/Service/tests/ServiceTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using keyholdtest::readFile;
using keyholdtest::writeFile;

// Members are built in declaration order: file_ comes from dir_ and store_ from file_, so
// reordering them would use a member before it exists.
class PlainStoreTest : public ::testing::Test {
protected:
    // The log capture is shared by the whole process, so lines left by earlier tests are dropped
    // here; its first use also installs the capture.
    void SetUp() override { keyholdtest::LogCapture::shared().take(); }
    bxtest::TempDir dir_{"keyhold-plain"};
    fs::path file_ = dir_.path() / "Data/agent.settings.plist";
    KeyValueManager store_{ns::URL::fileURLWithPath(file_.string())};
};

TEST_F(PlainStoreTest, SetWithoutDataFolderCreatesItAndAFileHoldingJustThatKey) {
    // Without this check, a successful set would not show that the store made the folder itself.
    ASSERT_FALSE(fs::exists(file_.parent_path()));
    EXPECT_EQ(store_.setValue(ns::Value("Verbose"), "loglevel"), KeyValueManager::kSuccess);
    EXPECT_EQ(ns::dictionaryWithContentsOfFile(file_), (ns::Dictionary{{"loglevel", ns::Value("Verbose")}}));
    EXPECT_EQ(readFile(file_).rfind("<?xml", 0), 0u);  // an XML property list
}

TEST_F(PlainStoreTest, DamagedFileReadsNothingRemovesWithStatusOneAndIsReplacedBySet) {
    // The first text is no property list at all; the second is one, but its root is an array
    // instead of a dictionary. Both must count as unreadable.
    for (const std::string& damaged : {std::string("not a property list"), std::string("<plist><array/></plist>")}) {
        SCOPED_TRACE(damaged);
        writeFile(file_, damaged);
        EXPECT_EQ(store_.valueForKey("loglevel"), std::nullopt);
        EXPECT_EQ(store_.remove("loglevel"), KeyValueManager::kUnreadable);
        // Compared before the set below, which replaces the file: a failed remove must leave the
        // damaged bytes alone.
        EXPECT_EQ(readFile(file_), damaged);
        EXPECT_EQ(store_.setValue(ns::Value("v"), "key"), KeyValueManager::kSuccess);
        EXPECT_EQ(ns::dictionaryWithContentsOfFile(file_), (ns::Dictionary{{"key", ns::Value("v")}}));
    }
}

TEST_F(PlainStoreTest, StatusesOfRemoveAndRemoveAll) {
    EXPECT_EQ(store_.remove("absent"), KeyValueManager::kUnreadable);  // no file yet
    ASSERT_EQ(store_.setValue(ns::Value("1"), "a"), KeyValueManager::kSuccess);
    ASSERT_EQ(store_.setValue(ns::Value("2"), "b"), KeyValueManager::kSuccess);
    // A rewrite with equal contents would leave the bytes the same, so the modification time is
    // kept as well.
    const fs::file_time_type written = fs::last_write_time(file_);
    const std::string before = readFile(file_);
    EXPECT_EQ(store_.remove("absent"), KeyValueManager::kKeyNotFound);
    EXPECT_EQ(readFile(file_), before);
    EXPECT_EQ(fs::last_write_time(file_), written);  // not rewritten
    EXPECT_EQ(store_.remove("a"), KeyValueManager::kSuccess);
    EXPECT_EQ(store_.valueForKey("a"), std::nullopt);
    EXPECT_EQ(store_.valueForKey("b"), ns::Value("2"));
    EXPECT_EQ(store_.removeAll(), KeyValueManager::kSuccess);
    // After removeAll the file is expected to remain, holding an empty dictionary.
    EXPECT_EQ(ns::dictionaryWithContentsOfFile(file_), ns::Dictionary{});
}

TEST_F(PlainStoreTest, UnwritableFileGivesStatusThreeAndLogsTheWriteError) {
    // The settings "folder" is a file: neither the folder nor the settings file can be made.
    writeFile(dir_.path() / "Data", "a file");
    EXPECT_EQ(store_.setValue(ns::Value("v"), "k"), KeyValueManager::kWriteFailed);
    EXPECT_EQ(store_.removeAll(), KeyValueManager::kWriteFailed);
    // Searched before the store without a URL is used, so the line must come from the writes
    // above. matching() also empties the capture.
    EXPECT_FALSE(keyholdtest::LogCapture::shared().matching("-[KeyValueManager setValue:forKey:] error").empty());
    KeyValueManager nowhere{std::nullopt};
    EXPECT_EQ(nowhere.setValue(ns::Value("v"), "k"), KeyValueManager::kWriteFailed);
    EXPECT_EQ(nowhere.valueForKey("k"), std::nullopt);
    EXPECT_EQ(nowhere.remove("k"), KeyValueManager::kUnreadable);
}

TEST_F(PlainStoreTest, KeysAndValuesAreStoredAsGivenAndAnyPropertyListValueComesBack) {
    const ns::Value values[] = {ns::Value("a <b> & \"c\""), ns::Value(int64_t(-5)), ns::Value(true),
                                ns::Value(ns::Array{ns::Value("x")})};
    // One key serves all four values, so a set must also replace a value of another type. The
    // markup characters in the key have to survive the XML.
    for (const auto& value : values) {
        ASSERT_EQ(store_.setValue(value, "Mixed Key <&>"), KeyValueManager::kSuccess);
        EXPECT_EQ(store_.valueForKey("Mixed Key <&>"), value);
    }
    EXPECT_EQ(store_.valueForKey("mixed key <&>"), std::nullopt);  // the store itself does not fold case
}

TEST(KeyLowerCasing, FullUnicodeLowerCasing) {
    // The strings are UTF-8 bytes. "A\xFF" and "B" are separate literals because a hex escape
    // takes in all hex digits that follow, and B is one.
    struct Case {
        std::string key, lower;
    } cases[] = {
        {"LogLevel", "loglevel"},
        {"already lower", "already lower"},
        {"\xC3\x84RGER", "\xC3\xA4rger"},                                          // ÄRGER
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                                   // İ: i with a combining dot above
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ: sigma inside a word
        {"\xCE\xA3", "\xCF\x83"},                                                  // Σ alone is no word end
        {"A\xFF"
         "B",
         "A\xFF"
         "B"},  // not UTF-8: left as it is
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(lowercasedKey(c.key), c.lower) << c.key;
}

}  // namespace
