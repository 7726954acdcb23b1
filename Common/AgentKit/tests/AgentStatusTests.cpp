// The agent status diagnostics kept in the low-integrity store.
#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>

#include "Common/AgentKit/AgentStatus.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "tests/support/MemoryConfigurationStore.h"

namespace ak::diagnostics {
namespace {

using Type = DiaFailureType;

// Runs the update, clear, remove and read calls of AgentStatus against an in-memory store and
// checks what is left under each diagnostic's name. Each call gets the store as its last argument,
// and the fixture holds the one store that a test's calls share, so later expectations depend on
// the calls before them. Writes go in by type, while the checks read back by name through
// diagnosticsMap, as value lists, as text lines, or as the compressed state text. That state text
// is decoded here with zlib to see the JSON inside.
class AgentStatusTest : public ::testing::Test {
protected:
    // The name comes from diagnosticsMap.at, so a type outside the table throws here too.
    // Existence is asked first, which keeps an absent entry apart from one stored as an empty
    // string.
    qvstd::optional<std::string> Stored(Type type) {
        auto& store = store_.Low();
        const std::string& name = diagnosticsMap.at(type).name;
        if (!store.ValueExists(name)) return {};
        return store.GetValue(name);
    }
    bxtest::MemoryConfigurationStore store_;
};

// Two kinds of entry are driven here: DIA_DSAUTH collects distinct values in a list joined by
// semicolons, and DIA_MQTT_NOT_CONNECTED holds a single value, where the first one written stays.
TEST_F(AgentStatusTest, UpdatesAndClearsFollowTheEntryKind) {
    struct Step {
        bool update;
        Type type;
        const char* value;
        const char* stored;  // null: absent
    };
    // The rows run in order on one store, so each starts from what the previous one left. For the
    // list, "a", "a", "b" gives "a;b"; clearing "" or the unknown "c" changes nothing, clearing
    // "a" leaves "b", and clearing "b" removes the entry itself. For the single value, clearing ""
    // removes whatever is there, while a non-empty text removes it only when it matches: "y"
    // leaves "x" in place.
    const Step steps[] = {
        {true, Type::DIA_DSAUTH, "", nullptr},
        {true, Type::DIA_DSAUTH, "a", "a"},
        {true, Type::DIA_DSAUTH, "a", "a"},
        {true, Type::DIA_DSAUTH, "b", "a;b"},
        {false, Type::DIA_DSAUTH, "", "a;b"},
        {false, Type::DIA_DSAUTH, "c", "a;b"},
        {false, Type::DIA_DSAUTH, "a", "b"},
        {false, Type::DIA_DSAUTH, "b", nullptr},
        {false, Type::DIA_DSAUTH, "b", nullptr},
        {true, Type::DIA_MQTT_NOT_CONNECTED, "{\"first\":1}", "{\"first\":1}"},
        {true, Type::DIA_MQTT_NOT_CONNECTED, "{\"second\":2}", "{\"first\":1}"},
        {false, Type::DIA_MQTT_NOT_CONNECTED, "", nullptr},
        {true, Type::DIA_MQTT_NOT_CONNECTED, "x", "x"},
        {false, Type::DIA_MQTT_NOT_CONNECTED, "y", "x"},
        {false, Type::DIA_MQTT_NOT_CONNECTED, "x", nullptr},
    };
    // Counts the rows so that a failure message tells which step broke; the same type and value
    // occur in several rows.
    int i = 0;
    for (const Step& step : steps) {
        if (step.update)
            AgentStatus::UpdateDiagnostics(step.type, step.value, store_.Low());
        else
            AgentStatus::ClearDiagnostics(step.type, step.value, store_.Low());
        const auto stored = Stored(step.type);
        // A null expectation means the entry must be gone, not empty. The assertion stops the test
        // before an empty optional is dereferenced.
        if (step.stored) {
            ASSERT_TRUE(stored) << "step " << i;
            EXPECT_EQ(*stored, step.stored) << "step " << i;
        } else {
            EXPECT_FALSE(stored) << "step " << i;
        }
        ++i;
    }
}

TEST_F(AgentStatusTest, RemoveAndATypeOutsideTheTable) {
    AgentStatus::UpdateDiagnostics(Type::DIA_MANIFEST_INVALID, "m", store_.Low());
    AgentStatus::UpdateDiagnostics(Type::DIA_COMPONENT_INSTALL, "c", store_.Low());
    // DIA_DSAUTH was never written, so this also shows that removing an absent entry is harmless,
    // while DIA_COMPONENT_INSTALL, which is not in the list, must survive.
    AgentStatus::RemoveDiagnostics({Type::DIA_MANIFEST_INVALID, Type::DIA_DSAUTH}, store_.Low());
    EXPECT_FALSE(Stored(Type::DIA_MANIFEST_INVALID));
    EXPECT_TRUE(Stored(Type::DIA_COMPONENT_INSTALL));
    // 11 and 0 have no entry in the table. All three calls must report that with std::out_of_range
    // instead of ignoring the type.
    EXPECT_THROW(AgentStatus::UpdateDiagnostics(static_cast<Type>(11), "x", store_.Low()), std::out_of_range);
    EXPECT_THROW(AgentStatus::ClearDiagnostics(static_cast<Type>(0), "x", store_.Low()), std::out_of_range);
    EXPECT_THROW(AgentStatus::RemoveDiagnostics({static_cast<Type>(11)}, store_.Low()), std::out_of_range);
}

TEST_F(AgentStatusTest, ValuesAndTheirTextLines) {
    EXPECT_TRUE(AgentStatus::GetDiagnosticValues(store_.Low()).empty());
    EXPECT_TRUE(AgentStatus::GetFormattedDiagnosticValues(store_.Low()).empty());
    AgentStatus::UpdateDiagnostics(Type::DIA_MQTT_NOT_CONNECTED, "{}", store_.Low());
    AgentStatus::UpdateDiagnostics(Type::DIA_DSAUTH, "source one", store_.Low());
    // Written straight to the store to get an entry that exists with an empty value. It shows up
    // among the diagnostic values below but gets no text line.
    store_.Low().SetValue("DIA_ENGINES_MISSING", "");
    AgentStatus::UpdateDiagnostics(Type::DIA_MANIFEST_DOWNLOAD, "not a date", store_.Low());

    // The result is ordered by code and not by time of writing: 1070 was stored first and comes
    // last.
    EXPECT_EQ(AgentStatus::GetDiagnosticValues(store_.Low()),
              (std::vector<AgentStatus::DiagnosticValue>{{"DIA_DSAUTH", 1000, "source one"},
                                                         {"DIA_MANIFEST_DOWNLOAD", 1010, "not a date"},
                                                         {"DIA_ENGINES_MISSING", 1040, ""},
                                                         {"DIA_MQTT_NOT_CONNECTED", 1070, "{}"}}));
    // Three lines for four values, because the empty 1040 entry is left out. Text that does not
    // parse as a date is printed as it was stored.
    EXPECT_EQ(AgentStatus::GetFormattedDiagnosticValues(store_.Low()),
              (std::vector<std::string>{"DIA_DSAUTH (error code: 1000) : source one",
                                        "DIA_MANIFEST_DOWNLOAD (error code: 1010) : not a date",
                                        "DIA_MQTT_NOT_CONNECTED (error code: 1070) : {}"}));

    // The earlier text is taken out first so that the date stored next stands alone in the entry.
    AgentStatus::ClearDiagnostics(Type::DIA_MANIFEST_DOWNLOAD, "", store_.Low());
    const auto time = pk::CUtcDateTime::FromRoundTripString("2024-05-06T07:08:09.1000000Z");
    AgentStatus::UpdateDiagnostics(Type::DIA_MANIFEST_DOWNLOAD, time.ToDotNetRoundTripString(), store_.Low());
    // Index 1 is the 1010 line, after 1000. A stored UTC date is shown in local time, and the
    // expected text is built with the same conversion, so the check holds in whatever time zone
    // the test runs.
    EXPECT_EQ(AgentStatus::GetFormattedDiagnosticValues(store_.Low())[1],
              "DIA_MANIFEST_DOWNLOAD (error code: 1010) : " + time.ToLocalTime().ToDotNetRoundTripString());
}

// Decompresses into a fixed buffer of 4096 bytes. uncompress reads size as the room available and
// sets it to the length produced, to which the string is then cut. Longer output makes it fail,
// and that ends in the same exception as damaged data.
std::string Inflate(const std::vector<uint8_t>& data) {
    std::string out(4096, '\0');
    uLongf size = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, data.data(), data.size()) != Z_OK)
        throw std::runtime_error("not a zlib stream");
    out.resize(size);
    return out;
}

TEST_F(AgentStatusTest, TheStateInfoIsBase64OfAZlibStreamOfTheCodes) {
    EXPECT_EQ(AgentStatus::GetAgentStateInfo(store_.Low()), "");
    // An entry with an empty value counts as no diagnostic, so the result is still an empty string
    // and not a compressed empty object.
    store_.Low().SetValue("DIA_DSAUTH", "");
    EXPECT_EQ(AgentStatus::GetAgentStateInfo(store_.Low()), "");

    AgentStatus::UpdateDiagnostics(Type::DIA_COMPONENT_DOWNLOAD, "pkg/1", store_.Low());
    const std::string one = AgentStatus::GetAgentStateInfo(store_.Low());
    EXPECT_EQ(one.find('\n'), std::string::npos);
    // Compared as raw text, which fixes the form exactly: the code is a string key and the slash
    // in "pkg/1" is escaped.
    EXPECT_EQ(Inflate(pk::CConvert::FromBase64String(one)), R"({"1020":"pkg\/1"})");

    AgentStatus::UpdateDiagnostics(Type::DIA_MANIFEST_DOWNLOAD, "2024-01-01T00:00:00.0000000Z", store_.Low());
    // Parsed this time, so the check does not depend on key order. The empty DIA_DSAUTH entry is
    // still in the store, yet only two members are expected, and the date stays in its stored UTC
    // form, unlike in the text lines.
    const pk::CJsonObject two(Inflate(pk::CConvert::FromBase64String(AgentStatus::GetAgentStateInfo(store_.Low()))));
    EXPECT_EQ(two.Size(), 2u);
    EXPECT_EQ(two.at("1010").as_string(), "2024-01-01T00:00:00.0000000Z");
    EXPECT_EQ(two.at("1020").as_string(), "pkg/1");
}

}  // namespace
}  // namespace ak::diagnostics
