// The policy model built from committed containers: every part in its place, the mandatory parts that
// leave no model, the optional parts that fail alone.
#include <gtest/gtest.h>

#include "Common/PlatformKit/core/Url.h"
#include "tests/support/PolicyContainerTest.h"

namespace {

using namespace policytest;

// The Guids here are in upper case and without braces, the form in which the model's lines print
// them, so one constant serves both as input and as expected output.
constexpr const char* kAgentId = "5D3C2B1A-0F9E-4D8C-8B7A-6A5B4C3D2E1F";
constexpr const char* kPolicyId = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* kEngineA = "11111111-2222-3333-4444-555555555555";
constexpr const char* kEngineB = "AAAAAAAA-2222-3333-4444-555555555555";
constexpr const char* kRouteA = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
constexpr const char* kRouteB = "7F9619FF-8B86-D011-B42D-00CF4FC964FF";
constexpr const char* kContentA = "0A1B2C3D-0000-4000-8000-00000000ABCD";
constexpr const char* kContentB = "0A1B2C3D-0000-4000-8000-00000000BCDE";

class PolicyModelTest : public PolicyContainerTest {};

// Both device types get the same minimum level and levels, so the expected REBOOT line does not
// depend on which of the two is read.
std::string RebootV2(const std::string& levels) {
    std::string document = "<agentRebootSettings>";
    for (const char* deviceType : {"workstation", "server"})
        document += std::string("<rebootSettings deviceType=\"") + deviceType + "\" minimumLevel=\"5\">" + levels +
                    "</rebootSettings>";
    return document + "</agentRebootSettings>";
}
// The criticality is put in unchecked, so a test can pass "x" to get a level that cannot be read.
std::string Level(const std::string& criticality) {
    return "<level criticality=\"" + criticality + "\"><rebootOptions/></level>";
}
// Neither device type sets anything, so a model read from this shows the legacy defaults: levels
// 100, 200 and 300.
const std::string kLegacyReboot = "<agentRebootSettings><server/><workstation/></agentRebootSettings>";

// The identifier is left to the caller: without a documentId the route is refused.
std::string HttpRoute(const std::string& attributes) {
    return "<routes><route type=\"Http\" uri=\"https://r.example.com/in\" verb=\"Post\" " + attributes + "/></routes>";
}
// The bracketed placeholders are filled in when the model is built, from the console id, the agent
// id and the policy's id. Without a contentId the source is refused.
std::string HttpSource(const std::string& attributes) {
    return "<sources><source type=\"Http\" uri=\"https://c.example.com/[tenantId]/[agentId]/[policyId]\" "
           "timeToLive=\"PT1H\" " +
           attributes + "/></sources>";
}

TEST_F(PolicyModelTest, AFullContainerBecomesAModelWithEveryPart) {
    // The agent id has to be known before the model is built, since it becomes part of the content
    // source URIs.
    Run(std::string("set\tagentId\t") + kAgentId);
    Run("reset");
    Parts parts =
        MandatoryParts(EngineXml(kEngineA, "inventory") + EngineXml(kEngineB, "scanner"), "loggingLevel=\"Errors\"",
                       "<agentCommunications manifestUri=\"https://dl.example.com/manifest.svc\"/>");
    // The policy element lies below a root, between other content, and its version is in braces;
    // the model's line prints the version without them.
    parts["policyInformation.xml"] =
        BytesOf(std::string("<?xml version=\"1.0\"?><root><policy other=\"x\" id=\"") + kPolicyId +
                "\" console=\"console-7\" ver=\"42\" name=\"Workstations\" "
                "version=\"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4E}\"/><trailer/></root>");
    parts["vendor.xml"] =
        BytesOf("<vendor><signerInfo trustAnySigner=\"false\"><signer subject=\"CN=Vendor\"/></signerInfo></vendor>");
    // The unknown element between the two capabilities is skipped. The second has no versionName
    // or versionId, which gives an empty field and an all-zero Guid in its line.
    parts["capabilityVersions.xml"] = BytesOf(
        "<capabilities><capability type=\"policy\" versionName=\"v2\" "
        "versionId=\"12345678-1234-1234-1234-123456789ABC\" version=\"-3\"/><other/>"
        "<capability type=\"tasks\" version=\"7\"/></capabilities>");
    parts["agentRebootSettingsV2.xml"] = BytesOf(RebootV2(Level("7") + Level("9")));
    // Routes and sources are read in the order the container lists them; a refused one is left out.
    parts["customResultRoutes/1.xml"] = BytesOf(HttpRoute(std::string("documentId=\"") + kRouteA + "\""));
    // No documentId: this route is left out, while the routes before and after it stay.
    parts["customResultRoutes/2.xml"] = BytesOf(HttpRoute(""));
    parts["customResultRoutes/3.xml"] = BytesOf(HttpRoute(std::string("documentId=\"") + kRouteB + "\""));
    parts["agentManagedContentSources/a.xml"] = BytesOf(HttpSource(std::string("contentId=\"") + kContentA + "\""));
    parts["agentManagedContentSources/b.xml"] = BytesOf(HttpSource(""));
    parts["agentManagedContentSources/c.xml"] = BytesOf(HttpSource(std::string("contentId=\"") + kContentB + "\""));
    // A section that the model does not read. It repeats route B's id, so reading it by mistake
    // would add another ROUTE line to the expected ones.
    parts["otherSection/1.xml"] = BytesOf(HttpRoute(std::string("documentId=\"") + kRouteB + "\""));
    Commit(parts);

    // The log of the build has to be taken from this first request: Results below sends the
    // command again and is answered from the cached model.
    const auto lines = Run("policy");
    // Tenant, agent and policy in the order of the placeholders. The URI holds no content id, so
    // both accepted sources end up with the same one.
    const std::string contentUri =
        std::string("https://c.example.com/") + kConsoleId + "/" + kAgentId + "/" + kPolicyId;
    // The whole output is compared, so the order of the lines counts, as does the absence of the
    // refused route and source. The REBOOT line gives the minimum level first, then the
    // criticality of each level.
    const std::vector<std::string> expected = {
        std::string("INFO\t") + kPolicyId + "\t42\tWorkstations\tconsole-7\t0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4E",
        "SETTINGS\tErrors\thttps://dl.example.com/manifest.svc",
        std::string("ENGINES\t") + kEngineA + "=inventory\t" + kEngineB + "=scanner",
        "VENDOR\tNO\tCN=Vendor",
        "CAPABILITY\tpolicy\tv2\t12345678-1234-1234-1234-123456789ABC\t-3",
        "CAPABILITY\ttasks\t\t00000000-0000-0000-0000-000000000000\t7",
        std::string("ROUTE\t") + kRouteA + "\t1",
        std::string("ROUTE\t") + kRouteB + "\t1",
        std::string("SOURCE\t") + kContentA + "\t" + contentUri,
        std::string("SOURCE\t") + kContentB + "\t" + contentUri,
        "REBOOT\t5\t7\t9",
    };
    EXPECT_EQ(Results("policy"), expected);
    EXPECT_TRUE(Logged(lines, "Reading agent reboot settings v2 (agentRebootSettingsV2.xml)"));
    EXPECT_TRUE(Logged(lines, "Found agent managed content sources."));
    // The log calls a source by its file name within the section, not by its contentId, so even a
    // source without one can be named.
    EXPECT_TRUE(Logged(lines, "Loading source for content id: 'b.xml'"));
    EXPECT_TRUE(Logged(lines, "Error reading managed content source b.xml: ", "missing content identifier"));
    EXPECT_TRUE(Logged(lines, "Added content source for content id 'c.xml'."));
    EXPECT_FALSE(Logged(lines, "Added content source for content id 'b.xml'."));
    // The refused route and source do not stop the container from being a policy.
    EXPECT_EQ(Result("haspolicy"), "YES");
}

// With no vendor part any signer is trusted (YES), and with no reboot part the minimum level is
// 4294967295, the largest unsigned 32-bit value, with no levels after it. The manifest address is
// printed through CUrl, so the test does not fix how an empty URL is written.
TEST_F(PolicyModelTest, TheMandatoryPartsAloneGiveTheDefaults) {
    Commit(MandatoryParts());
    const std::vector<std::string> expected = {
        "INFO\t00000000-0000-0000-0000-0000000000A1\t1\tBase\t\t00000000-0000-0000-0000-000000000000",
        std::string("SETTINGS\tNormal\t") + pk::CUrl("").ToString(),
        "ENGINES",
        "VENDOR\tYES",
        "REBOOT\t4294967295",
    };
    EXPECT_EQ(Results("policy"), expected);
}

TEST_F(PolicyModelTest, WithoutAConsoleIdTheSourcesGetAnEmptyTenant) {
    // A console certificate whose name is no GUID: the agent id is still there, the tenant is empty.
    Run(std::string("set\tagentId\t") + kAgentId);
    Run("reset");
    const Signer console = MakeSigner(m_root, "Console Authority", 52, {0x44});
    ASSERT_EQ(Result("setconsole\t" + Base64Of(console.certificate)), "");
    // Containers are signed with m_console, so it has to follow the certificate just set: a
    // container that the current console did not sign is no policy.
    m_console = console;
    Parts parts = MandatoryParts();
    parts["agentManagedContentSources/a.xml"] = BytesOf(HttpSource(std::string("contentId=\"") + kContentA + "\""));
    Commit(parts);
    const auto lines = Run("policy");
    EXPECT_TRUE(Logged(lines, "Unable to determine agent or console Id: ", "Invalid console id: 'Console Authority'"));
    // The empty tenant leaves its slash behind, hence the two slashes after the host; the agent id
    // and the policy id still take their own places.
    EXPECT_EQ(Lines("policy", "SOURCE"),
              std::vector<std::string>{std::string("SOURCE\t") + kContentA + "\thttps://c.example.com//" + kAgentId +
                                       "/00000000-0000-0000-0000-0000000000A1"});
}

// A part that leaves no model: GetPolicy throws its failure, HasPolicy says why, nothing is cached, and the
// committed container stays as it is.
struct RefusalCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    const char* part;
    const char* content;  // nullptr: the part is left out
    const char* failure;  // how the client reports the failure
};

// GoogleTest finds this through the argument's namespace and prints the case by name instead of
// dumping the bytes of its pointers.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class PolicyRefusalTest : public PolicyContainerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PolicyRefusalTest, NoModelIsBuilt) {
    const RefusalCase& c = GetParam();
    // Starts from a set of parts that would give a model and changes just one, so the failure can
    // only come from that part.
    Parts parts = MandatoryParts(EngineXml(kEngineA, "inventory"));
    if (c.content)
        parts[c.part] = BytesOf(c.content);
    else
        parts.erase(c.part);
    Commit(parts);
    // Taken before the first request, to show later that neither failing call touched the file.
    const Bytes committed = ReadFile(m_data / "Policy.zip");

    const std::string failure = Result("policy");
    // A search limited to position 0 makes this a prefix test: the answer itself must be the
    // exception.
    EXPECT_EQ(failure.rfind("THROW ", 0), 0u) << failure;
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    // HasPolicy turns the exception that GetPolicy lets through into NO and logs its text.
    const auto lines = Run("haspolicy");
    EXPECT_EQ(Results("haspolicy"), std::vector<std::string>{"NO"});
    EXPECT_TRUE(Logged(lines, "Error accessing policy: ", c.failure));
    EXPECT_EQ(ReadFile(m_data / "Policy.zip"), committed);

    // Nothing was cached: a good container committed now is read at the next request.
    ASSERT_EQ(Result("setpolicy\t" + Container(MandatoryParts())), "YES");
    EXPECT_EQ(Result("haspolicy"), "YES");
}

// The vendor part may be missing, but once present it must be valid: a bad one leaves no model,
// unlike bad capability or reboot parts. Logging levels are matched by case, so "verbose" is
// refused although "Verbose" is a level. Turning off trust in any signer without naming one is
// refused as well.
INSTANTIATE_TEST_SUITE_P(
    Parts, PolicyRefusalTest,
    ::testing::Values(
        RefusalCase{"NoPolicyInformation", "policyInformation.xml", nullptr, "policyInformation.xml"},
        RefusalCase{"NoAgentSettings", "agentSettings.xml", nullptr, "agentSettings.xml"},
        RefusalCase{"NoEngines", "engines.xml", nullptr, "engines.xml"},
        RefusalCase{"PolicyElementMissing", "policyInformation.xml", "<information id=\"1\"/>",
                    "Reader must be positioned on an element or attribute"},
        RefusalCase{"PolicyIdNoGuid", "policyInformation.xml", "<policy id=\"policy-1\"/>",
                    "Invalid Guid format for argument value: 'policy-1'"},
        RefusalCase{"PolicyInformationNotWellFormed", "policyInformation.xml", "<policy id=\"\"/><tail>",
                    "Failed to read"},
        RefusalCase{"LoggingLevelUnknown", "agentSettings.xml", "<agentSettings loggingLevel=\"verbose\"/>", "verbose"},
        RefusalCase{"EnginesNotWellFormed", "engines.xml", "<engines><engine id=\"x\"></engines>", "Failed to read"},
        RefusalCase{"VendorWithoutSignerInfo", "vendor.xml", "<vendor/>", "Unexpected element"},
        RefusalCase{"VendorTrustsNoSigner", "vendor.xml", "<signerInfo trustAnySigner=\"false\"></signerInfo>",
                    "Trusted signer filter is specified without any valid entries"}),
    [](const auto& info) { return std::string(info.param.name); });

// A bad capability part costs only its own list: the INFO line shows that the model is still
// built. In the last case nothing is refused, so both capabilities count, even the one without
// attributes.
TEST_F(PolicyModelTest, CapabilityVersionsThatCannotBeReadLeaveAnEmptyList) {
    struct Case {
        const char* content;
        const char* trace;
        size_t capabilities;
    };
    for (const Case& c : {Case{"<capabilities><capability type=\"a\"/><capability versionId=\"nope\"/></capabilities>",
                               "Unable to read capability versions. Error: ", 0},
                          Case{"<capabilities/>", "Empty capabilities element.", 0},
                          Case{"<versions/>", "Unable to read capability versions. Error: ", 0},
                          Case{"<capabilities><capability/><capability type=\"a\"/></capabilities>",
                               "Capability element without attributes.", 2}}) {
        Parts parts = MandatoryParts();
        parts["capabilityVersions.xml"] = BytesOf(c.content);
        Commit(parts);
        const auto lines = Run("policy");
        EXPECT_TRUE(Logged(lines, c.trace)) << c.content;
        EXPECT_EQ(Lines("policy", "CAPABILITY").size(), c.capabilities) << c.content;
        EXPECT_EQ(Lines("policy", "INFO").size(), 1u) << c.content;
    }
}

TEST_F(PolicyModelTest, OnlyOneRebootPartIsReadAndABadOneKeepsWhatItRead) {
    struct Case {
        const char* name;
        std::string v2;  // empty: no V2 part
        // The legacy part is in the container either way: true gives a readable one, false one
        // whose root is never closed.
        bool legacy;
        const char* reboot;
        const char* trace;
    };
    // In the third case level 7 is read before "x" fails, so the result is 5 and 7. The legacy
    // part beside it is readable but is not used as a fallback, or the line would show 100, 200
    // and 300. A broken legacy part leaves just the default minimum level.
    for (const Case& c : {Case{"V2 wins", RebootV2(Level("7")), true, "REBOOT\t5\t7",
                               "Reading agent reboot settings v2 (agentRebootSettingsV2.xml)"},
                          Case{"legacy alone", "", true, "REBOOT\t4294967295\t100\t200\t300",
                               "Reading legacy agent reboot settings (agentRebootSettings.xml)."},
                          Case{"bad V2 keeps its start", RebootV2(Level("7") + Level("x")), true, "REBOOT\t5\t7",
                               "Unable to read agent reboot settings v2. Error: "},
                          Case{"bad legacy", "", false, "REBOOT\t4294967295", nullptr}}) {
        Parts parts = MandatoryParts();
        if (!c.v2.empty()) parts["agentRebootSettingsV2.xml"] = BytesOf(c.v2);
        parts["agentRebootSettings.xml"] = BytesOf(c.legacy ? kLegacyReboot : "<agentRebootSettings>");
        Commit(parts);
        const auto lines = Run("policy");
        EXPECT_EQ(Lines("policy", "REBOOT"), std::vector<std::string>{c.reboot}) << c.name;
        // The last case has no trace of its own here; its message is checked under the legacy
        // condition below.
        if (c.trace) {
            EXPECT_TRUE(Logged(lines, c.trace)) << c.name;
        }
        if (!c.legacy) {
            EXPECT_TRUE(Logged(lines, "Unable to read legacy agent reboot settings. Error: ")) << c.name;
        }
        EXPECT_EQ(Lines("policy", "INFO").size(), 1u) << c.name;
    }
}

}  // namespace
