// The control protocol's status text and agent-state handlers.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qvagentd/ControlService/AgentCtlStatusText.h"
#include "qvagentd/ControlService/tests/AgentCtlTestSupport.h"

namespace {

// Checks the status report at three depths: the engine lines alone, the whole text built from
// fixed inputs against golden files, and the live handlers of a control object. The helpers here
// build the fixed inputs, so the golden comparisons depend on nothing from the machine, while the
// handler tests look only at parts of the text that hold on every machine. Golden files are read
// in binary mode so that their line ends are compared as stored. A file that cannot be opened
// fails the test by name and yields an empty text.
std::string StatusGolden(const std::string& name) {
    std::ifstream file(std::string(AGENTCTL_GOLDEN_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The key also serves as the last argument, so a package is told apart by key and version alone.
InstallationHistoryRecord StatusPackage(const std::string& key, const std::string& version, bool installed = true) {
    return InstallationHistoryRecord::recordWithManifestKey(key, version, ns::Date(), installed, key);
}

// The policy's engines by manifest key.
std::function<std::vector<ak::policy::CEngine>(const std::string&)> StatusPolicyEngines(
    std::map<std::string, std::vector<std::string>> descriptions) {
    // The map is captured by value because the returned function is used after this call's
    // argument is gone.
    return [descriptions](const std::string& key) {
        std::vector<ak::policy::CEngine> engines;
        const auto found = descriptions.find(key);
        // A key without descriptions gives no engines, which is how a package outside the policy
        // ends up without a line.
        if (found == descriptions.end()) return engines;
        for (const std::string& description : found->second) {
            ak::policy::CEngine engine;
            engine.description = description;
            engine.manifestKey = key;
            engines.push_back(engine);
        }
        return engines;
    };
}

ak::AgentState::Platform StatusPlatform() {
    ak::AgentState::Platform platform;
    platform.osName = "macOS";
    platform.description = "Agent for Mac";
    platform.version = "6.2.0.118";
    platform.sdkVersion = "2.4";
    return platform;
}

TEST(XPCAgentCtlStatus, WithoutAPolicyNoEnginesAreListed) {
    agentctl::StatusTextInputs inputs;
    // The status is optional and starts out unset, so it needs a value before its members can be
    // written through the arrow.
    inputs.status = ak::AgentState::Status{};
    inputs.status->agentId = "6B0F3C1E-2D4A-4E55-9A77-0C1D2E3F4A5B";
    inputs.status->registrationState = "Unregistered";
    inputs.platform = StatusPlatform();
    EXPECT_EQ(agentctl::statusText(inputs), StatusGolden("status-no-policy.txt"));
}

TEST(XPCAgentCtlStatus, APolicyListsItsInstalledEnginesSorted) {
    agentctl::StatusTextInputs inputs;
    inputs.status = ak::AgentState::Status{};
    inputs.status->agentId = "6B0F3C1E-2D4A-4E55-9A77-0C1D2E3F4A5B";
    inputs.status->registrationState = "Registered";
    inputs.status->policyName = "Workstations";
    inputs.status->lastCheckinTime = pk::CUtcDateTime::FromRoundTripString("2026-03-04T05:06:07.0000000Z");
    inputs.status->consoleId = pk::CGuid("3AE8D7B3-AFBD-4124-8CBE-E8B90C8B3064");
    inputs.status->maintenanceWindow =
        ak::AgentState::TimePeriod{pk::CUtcDateTime::FromRoundTripString("2026-03-05T01:00:00.0000000Z"),
                                   pk::CUtcDateTime::FromRoundTripString("2026-03-05T03:30:00.0000000Z")};
    inputs.platform = StatusPlatform();
    inputs.platform->manufacturer = "Brellix";
    inputs.platform->manufacturerId = "com.brellix";
    inputs.appleSilicon = true;
    inputs.translated = true;
    // Five packages come down to three lines: platform is the key to leave out, and the two equal
    // alpha 2.0 records fold into one. What remains, in order, is "Alpha engine [2.0 - alpha]",
    // "Alpha engine [2.1 - alpha]" and "beta engine [1.0 - zeta]".
    inputs.engineLines = agentctl::statusEngineLines(
        {StatusPackage("zeta", "1.0"), StatusPackage("platform", "6.2"), StatusPackage("alpha", "2.0"),
         StatusPackage("alpha", "2.0"), StatusPackage("alpha", "2.1")},
        StatusPolicyEngines({{"zeta", {"beta engine"}}, {"alpha", {"Alpha engine"}}, {"platform", {"Agent"}}}),
        std::string("platform"));
    inputs.diagnostics = {"Check-in (error code: 5) : Connection refused"};
    EXPECT_EQ(agentctl::statusText(inputs), StatusGolden("status-engines.txt"));
}

TEST(XPCAgentCtlStatus, EngineLinesAreUniqueAndSortedWithoutLetterCase) {
    struct Case {
        const char* name;
        InstallationHistory::Records installed;
        std::vector<std::string> expected;
    };
    // Package c has two engines, so a single installed record of it gives two lines.
    const auto engines = StatusPolicyEngines(
        {{"a", {"b-engine"}}, {"b", {"A-engine"}}, {"c", {"C-engine", "c2"}}, {"platform", {"Agent"}}});
    // A line reads description [version - key], and uniqueness is judged on that whole line, so
    // two versions of one package both stay. In the last case plain byte order would put
    // "C-engine" before "b-engine"; ignoring case puts it after, and "c2" follows "C-engine"
    // because the hyphen sorts before the digit.
    const Case cases[] = {
        {"only the platform package", {StatusPackage("platform", "1")}, {}},
        {"a package the policy does not name", {StatusPackage("unknown", "1")}, {}},
        {"an equal line once", {StatusPackage("a", "1"), StatusPackage("a", "1")}, {"b-engine [1 - a]"}},
        {"two versions twice",
         {StatusPackage("a", "1"), StatusPackage("a", "2")},
         {"b-engine [1 - a]", "b-engine [2 - a]"}},
        {"case-insensitive order",
         {StatusPackage("a", "1"), StatusPackage("c", "1"), StatusPackage("b", "1")},
         {"A-engine [1 - b]", "b-engine [1 - a]", "C-engine [1 - c]", "c2 [1 - c]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(agentctl::statusEngineLines(c.installed, engines, std::string("platform")), c.expected);
    }
}

TEST(XPCAgentCtlStatus, TheHandlerAnswersTheTextOfThisMachine) {
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::OtherUser);
    const ns::Dictionary reply =
        bxtest::callAgentCtlDictionary([&](AgentCtlProtocol::DictionaryReply r) { ctl->getStatus(r); });
    ASSERT_EQ(bxtest::agentCtlStatus(reply), 0) << bxtest::agentCtlDescription(reply).value_or("");
    const std::string text = bxtest::agentCtlDescription(reply).value_or("");
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // text begins with a line break.
    EXPECT_EQ(text.rfind("\n", 0), 0u);
    EXPECT_NE(text.find("\nStatus:\n  Agent id:           "), std::string::npos);
    EXPECT_NE(text.find("\nDiagnostics:\n"), std::string::npos);
#if defined(__x86_64__)
    EXPECT_NE(text.find("Architecture: Intel\n\n"), std::string::npos);
#endif
}

// Parsing runs with exceptions off, so malformed text gives a discarded value and absent data
// gives null. Neither is an object, so the caller's is_object check catches both.
nlohmann::json StatusStateJson(const std::optional<ns::Data>& data) {
    if (!data) return nullptr;
    return nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
}

TEST(XPCAgentCtlStatus, AgentStateAnswersTheTopicsAsked) {
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::OtherUser);
    const auto call = [&](ns::Value topics) {
        return bxtest::callAgentCtl<std::optional<ns::Data>, ns::ErrorPtr>(
            [&](AgentCtlProtocol::DataReply r) { ctl->getAgentState(topics, r); });
    };
    struct Case {
        const char* name;
        ns::Value topics;
        std::vector<std::string> members;  // the root's keys in order
    };
    // These are ten keys: metadata, which is there even when no topic is asked for, and nine
    // others, as many as getAgentStateTopics lists in the test below.
    const std::vector<std::string> all = {"certification", "commSettings",   "diagnostics",  "metadata",  "platform",
                                          "rebootControl", "rebootSettings", "resultQueues", "scheduler", "status"};
    // Nil and an empty list differ: nil asks for everything, an empty list for nothing beyond the
    // metadata. Names match without regard to case, and "all" makes an unknown name beside it
    // harmless.
    const Case cases[] = {
        {"nil", ns::Value(), all},
        {"empty list", ns::Value(ns::Array{}), {"metadata"}},
        {"letter case of a name", ns::Value(ns::Array{ns::Value("Status")}), {"metadata", "status"}},
        {"all with an unknown name", ns::Value(ns::Array{ns::Value("all"), ns::Value("bogus")}), all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [data, error] = call(c.topics);
        ASSERT_FALSE(error) << error->localizedDescription();
        const nlohmann::json document = StatusStateJson(data);
        ASSERT_TRUE(document.is_object());
        // The JSON object iterates its keys in alphabetical order, so the expected lists are
        // written that way.
        std::vector<std::string> members;
        for (const auto& [key, value] : document.items()) members.push_back(key);
        EXPECT_EQ(members, c.members);
    }
    // Without "all" one unknown name fails the whole request: the valid "status" beside it brings
    // no partial data.
    const auto [data, error] = call(ns::Value(ns::Array{ns::Value("status"), ns::Value("bogus")}));
    EXPECT_FALSE(data);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "getAgentState");
    EXPECT_NE(error->localizedDescription().find("Invalid topic: 'bogus'"), std::string::npos);
}

TEST(XPCAgentCtlStatus, TopicsAreSorted) {
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::OtherUser);
    const auto [names, error] = bxtest::callAgentCtl<ns::Value, ns::ErrorPtr>(
        [&](AgentCtlProtocol::NamesReply r) { ctl->getAgentStateTopics(r); });
    ASSERT_FALSE(error);
    // The array is dereferenced in the loop below, so a reply of another kind must end the test
    // here.
    ASSERT_TRUE(names.array());
    std::vector<std::string> texts;
    for (const ns::Value& name : *names.array()) texts.push_back(name.string() ? *name.string() : "");
    EXPECT_EQ(texts.size(), 9u);
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "status"), texts.end());
}

}  // namespace
