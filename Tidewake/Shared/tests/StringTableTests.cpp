/*
 * Writes small string tables into temporary language folders and checks which one StringTable
 * picks and what it returns for a key. The first test goes through lists of preferred languages,
 * including unusable ones that must fall back to English. The second passes raw bytes and expects
 * an error for unusable input, then reads a binary table.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Frameworks/Foundation/PropertyList.h"
#include "Tidewake/Shared/StringTable.h"
#include "tests/support/TempDir.h"

namespace {

using tidewake::StringTable;

// The opening shared by the XML tables; writeTable adds the body and the closing plist tag.
const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Makes <language>.lproj/Localizable.strings, the layout that forLanguages reads. The stream is a
// temporary, so the file is flushed and closed at the end of the statement, before a test opens
// it.
void writeTable(const std::filesystem::path& resources, const std::string& language, const std::string& body) {
    std::filesystem::create_directories(resources / (language + ".lproj"));
    std::ofstream(resources / (language + ".lproj") / "Localizable.strings") << kHead << body << "</plist>\n";
}

TEST(StringTable, TheFirstLanguageTheBundleHasElseEnglish) {
    bxtest::TempDir resources;
    writeTable(resources.path(), "en", "<dict><key>title</key><string>Restart required</string></dict>");
    writeTable(resources.path(), "de",
               "<dict><key>title</key><string>Neustart erforderlich</string>"
               "<key>count</key><integer>3</integer><key>ok</key><string>OK &amp; weiter</string></dict>");
    // A well-formed property list with an array at its root: the file exists and parses, yet it
    // cannot serve as a table.
    writeTable(resources.path(), "fr", "<array><string>pas un dictionnaire</string></array>");

    // The list asked for, then the language that must be reported as chosen and the title found in
    // its table.
    struct Case {
        std::vector<std::string> preferred;
        std::string language, title;
    };
    const Case cases[] = {
        {{"de", "en"}, "de", "Neustart erforderlich"},
        {{"ja", "de"}, "de", "Neustart erforderlich"},
        {{}, "en", "Restart required"},
        // A language that is no plain name is passed over, never a path.
        {{"../en.lproj/..", "en"}, "en", "Restart required"},
        // A table that cannot be read is passed over too.
        {{"fr"}, "en", "Restart required"},
    };
    for (const auto& c : cases) {
        ns::ErrorPtr error;
        std::string chosen;
        const auto table = StringTable::forLanguages(resources.path(), c.preferred, &error, &chosen);
        ASSERT_TRUE(table) << (error ? error->description() : "");
        EXPECT_EQ(chosen, c.language);
        EXPECT_EQ(table->localizedString("title", "fallback"), c.title);
        // A key that the table lacks gives back the caller's fallback.
        EXPECT_EQ(table->localizedString("none", "fallback"), "fallback");
    }
    const auto german = StringTable::forLanguages(resources.path(), {"de"}, nullptr);
    ASSERT_TRUE(german);
    EXPECT_EQ(german->localizedString("ok", ""), "OK & weiter");
    // Members that are not texts are left out.
    EXPECT_FALSE(german->contains("count"));
    // The file holds title, count and ok; without the integer two remain.
    EXPECT_EQ(german->size(), 2u);
}

TEST(StringTable, TablesThatCannotBeReadAreErrors) {
    bxtest::TempDir resources;
    ns::ErrorPtr error;
    // The folder is empty, so the English fallback has no table either and the call must fail.
    EXPECT_FALSE(StringTable::forLanguages(resources.path(), {"en"}, &error));
    ASSERT_TRUE(error);

    // The last entry is one byte over the limit, the smallest size that must be refused for its
    // length.
    const std::pair<const char*, ns::Data> cases[] = {
        {"not a property list", ns::Data{'h', 'e', 'l', 'l', 'o'}},
        {"empty", ns::Data{}},
        {"too large", ns::Data(tidewake::kMaxStringTableSize + 1, ' ')},
    };
    for (const auto& [what, bytes] : cases) {
        // Cleared for each case, so that an error left by the one before cannot satisfy the check.
        error = nullptr;
        EXPECT_FALSE(StringTable::fromData(bytes, &error)) << what;
        EXPECT_TRUE(error) << what;
    }
    // A binary table reads as well as an XML one.
    const auto binary = ns::PropertyListSerialization::dataWithPropertyList(
        ns::Value(ns::Dictionary{{"title", ns::Value("Binary")}}), ns::PropertyListFormat::Binary);
    ASSERT_TRUE(binary);
    const auto table = StringTable::fromData(*binary, &error);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->localizedString("title", ""), "Binary");
}

}  // namespace
