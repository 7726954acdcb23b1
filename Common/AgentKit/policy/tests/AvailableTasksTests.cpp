// The tasks an administrator may start: the built-in tasks by registration state, then the operations the
// policy offers for its own engines, in a stable order; and how "serializationInformation.xml" is read.
#include <gtest/gtest.h>

#include "Common/AgentKit/policy/AvailableTasks.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/PolicyContainerTest.h"

// Named so that the file compiles with the other files of its test program in one unit.
namespace available_tasks_tests {

namespace {

using namespace policytest;
using ak::policy::ReadOfferedOperations;

// Checks the task list from two sides: ReadOfferedOperations is called directly on XML built in
// memory, and the "tasks" command of the fixture's client is asked for its lines. The client keeps
// the registration and the committed policy from one command to the next, so the tests set them up
// with Register and Commit before they read the results. The same small XML builders feed both
// sides, and the expected lines are put together from the same names and ids.
constexpr const char* kTasksAgentId = "5D3C2B1A-0F9E-4D8C-8B7A-6A5B4C3D2E1F";
constexpr const char* kTasksEngineA = "11111111-2222-3333-4444-555555555555";
constexpr const char* kTasksEngineB = "AAAAAAAA-2222-3333-4444-555555555555";
constexpr const char* kUpdater = "B443F8A1-8AF5-4F43-8537-467648FECC4C";

// A line holds, between tabs, the name, the task data id, the operation id and the engine id, then
// YES. The first literal is wrapped in std::string because two C strings cannot be joined with +.
const std::string kUninstall = std::string(
                                   "TASK\tUninstall\ttasks/F6FE3FEC-61D1-48A3-BA0E-C2B7039FD4A9.txt\t"
                                   "AB88C5A0-D945-4374-BB4E-B06921E70315\t") +
                               kUpdater + "\tYES";
const std::string kCheckIn = std::string(
                                 "TASK\tCheckin\ttasks/3AE8D7B3-AFBD-4124-8CBE-E8B90C8B3064.txt\t"
                                 "9D77C15B-2685-4223-8C50-17E989367EB0\t") +
                             kUpdater + "\tYES";
// Shares its operation id and engine with kCheckIn; only the name and the task data id tell the
// two lines apart.
const std::string kCheckInUpdateAll =
    std::string(
        "TASK\tCheckin and Update all\ttasks/3B71457B-43E3-41F9-ABED-C7D44435DC0E.txt\t"
        "9D77C15B-2685-4223-8C50-17E989367EB0\t") +
    kUpdater + "\tYES";

// Derives the other values from the name: "scan" gives policyName "scan.txt" and operationId
// "OP-scan". The text goes in unescaped, so names must be plain XML attribute text, and `more`
// must hold complete attributes.
std::string Operation(const std::string& name, const std::string& engine, const std::string& more = "") {
    return "<operation name=\"" + name + "\" policyName=\"" + name + ".txt\" operationId=\"OP-" + name +
           "\" engineId=\"" + engine + "\" " + more + "/>";
}
// Puts an empty schedules element ahead of the operations, so the reader has to get past a sibling
// before it finds them.
std::string Serialization(const std::string& operations) {
    return "<?xml version=\"1.0\"?><serializationInformation><schedules/><operations>" + operations +
           "</operations></serializationInformation>";
}
// Lets exceptions through to the caller; the Refusals test depends on that.
std::vector<ak::policy::TaskParameter> Offered(const std::string& document) {
    return ReadOfferedOperations(BytesOf(document));
}

// Four operations go in and three come out: only "Mine" matches a built-in task in both task data
// and engine.
TEST(OfferedOperationsTest, EveryAttributeAndTheBuiltInTasksLeftOut) {
    const auto offered = Offered(Serialization(
        Operation("scan", kTasksEngineA, "userVisible=\"0\" other=\"x\"") +
        "<note><operation name=\"deep\" policyName=\"d\" "
        "operationId=\"o\" engineId=\"e\"/></note>" +
        // The built-in check-in, its task-data name in another letter case, and the engine's in lower case.
        "<operation name=\"Mine\" policyName=\"3ae8d7b3-afbd-4124-8cbe-e8b90c8b3064.TXT\" operationId=\"o\" "
        "engineId=\"b443f8a1-8af5-4f43-8537-467648fecc4c\"/>" +
        // The same task data on another engine is no built-in task.
        "<operation name=\"Other\" policyName=\"3AE8D7B3-AFBD-4124-8CBE-E8B90C8B3064.txt\" operationId=\"o\" "
        "engineId=\"" +
        kTasksEngineA + "\"/>"));
    // Must stop the test on a mismatch, because the lines below index up to offered[2].
    ASSERT_EQ(offered.size(), 3u);
    EXPECT_EQ(offered[0].name, "scan");
    // The reader puts "tasks/" in front of the policyName "scan.txt".
    EXPECT_EQ(offered[0].taskDataId, "tasks/scan.txt");
    EXPECT_EQ(offered[0].operationId, "OP-scan");
    EXPECT_EQ(offered[0].engineId, kTasksEngineA);
    // "0" reads as false, and the unknown attribute `other` does no harm.
    EXPECT_FALSE(offered[0].userVisible);
    EXPECT_EQ(offered[1].name, "deep");
    // Without a userVisible attribute an operation counts as visible. This one also sits inside a
    // note element, so operations are found below the first level too.
    EXPECT_TRUE(offered[1].userVisible);
    EXPECT_EQ(offered[2].name, "Other");
}

TEST(OfferedOperationsTest, Refusals) {
    struct Case {
        std::string document;
        std::string failure;
    };
    // An absent attribute is named in the message, a bad userVisible value is quoted in it, and a
    // document cut off in the middle of a tag fails as a read error.
    for (const Case& c : {
             Case{"<?xml version=\"1.0\"?><!-- c --><operations/>", "No serialization information available"},
             Case{"", "Failed to read"},
             Case{"<serializationInformation/>", "Unexpected element"},
             Case{Serialization("<operation name=\"a\" operationId=\"o\" engineId=\"e\"/>"),
                  "Attribute 'policyName' not found"},
             Case{Serialization("<operation policyName=\"a\" operationId=\"o\" engineId=\"e\"/>"),
                  "Attribute 'name' not found"},
             Case{Serialization(Operation("a", kTasksEngineA, "userVisible=\"yes\"")), "yes"},
             Case{"<serializationInformation><operations><operation", "Failed to read"},
         }) {
        try {
            Offered(c.document);
            ADD_FAILURE() << c.document;
        } catch (const pk::CException& e) {
            // Looks for a part of the message only, as the full text may say more.
            EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << c.document << ": " << e.what();
        }
    }
    // An empty operations element is a valid empty offer, whereas a root without that element was
    // refused above.
    EXPECT_TRUE(Offered("<serializationInformation><operations/></serializationInformation>").empty());
}

class AvailableTasksTest : public PolicyContainerTest {
protected:
    // The agent id and an agent certificate for the mode: self-issued (provisional) or issued (registered).
    void Register(bool issued) {
        auto spec = testpki::specFor(kTasksAgentId);
        spec.serial = {0x51};
        const testpki::Key key = testpki::rsaKey(1024, 41);
        // With no issuer passed, the certificate is signed with its own key, which gives the
        // provisional mode.
        const testpki::Cert certificate =
            issued ? testpki::makeCert(spec, key, &TestRoot()) : testpki::makeCert(spec, key);
        ASSERT_EQ(Result("setslot\tCertificate-Agent\t" + Base64Of(certificate)), "YES");
        Run(std::string("set\tagentId\t") + kTasksAgentId);
        // Comes after both the certificate and the agent id are set; the tests ask for tasks only
        // after it.
        Run("reset");
    }

    // Engines B then A; the offered operations in another order.
    Parts PolicyWithOperations(const std::string& operations) {
        // The engines stand in neither alphabetical order nor the order of the operations, so a
        // result that follows them cannot come about by chance.
        Parts parts = MandatoryParts(EngineXml(kTasksEngineB, "scanner") + EngineXml(kTasksEngineA, "inventory"));
        parts["serializationInformation.xml"] = BytesOf(Serialization(operations));
        return parts;
    }
};

TEST_F(AvailableTasksTest, UnregisteredAgentsGetOnlyUninstallEvenWithAPolicy) {
    Commit(PolicyWithOperations(Operation("scan", kTasksEngineA)));
    EXPECT_EQ(Results("tasks"), std::vector<std::string>{kUninstall});
    // An agent id without a certificate is no registration either.
    Run(std::string("set\tagentId\t") + kTasksAgentId);
    Run("reset");
    EXPECT_EQ(Results("tasks"), std::vector<std::string>{kUninstall});
}

TEST_F(AvailableTasksTest, RegisteredAgentsWithoutAPolicyGetTheBuiltInTasks) {
    // The second round writes the same certificate slot again, and both modes must give the same
    // list.
    for (const bool issued : {false, true}) {
        Register(issued);
        // The extra parentheses keep the macro from splitting its arguments at the commas inside
        // the braces.
        EXPECT_EQ(Results("tasks"), (std::vector<std::string>{kUninstall, kCheckIn, kCheckInUpdateAll})) << issued;
    }
}

TEST_F(AvailableTasksTest, OfferedOperationsFollowThePolicysEngines) {
    Register(false);
    // Seven operations go in and four come out: "hidden" is not visible, "gone" names an engine
    // the policy lacks, and "Again" is the built-in check-in under another name.
    Commit(PolicyWithOperations(
        Operation("a1", kTasksEngineA) + Operation("b1", kTasksEngineB) +
        Operation("hidden", kTasksEngineA, "userVisible=\"false\"") +
        Operation("b2", "aaaaaaaa-2222-3333-4444-555555555555", "userVisible=\"1\"") +
        Operation("gone", "99999999-2222-3333-4444-555555555555") + Operation("a2", kTasksEngineA) +
        "<operation name=\"Again\" policyName=\"3ae8d7b3-afbd-4124-8cbe-e8b90c8b3064.txt\" operationId=\"o\" "
        "engineId=\"" +
        kUpdater + "\"/>"));
    const auto task = [](const std::string& name, const std::string& engine) {
        return "TASK\t" + name + "\ttasks/" + name + ".txt\tOP-" + name + "\t" + engine + "\tYES";
    };
    // Built-in tasks come first, then engine B's operations before engine A's, as in the policy,
    // with document order kept inside an engine. The lower-case id of "b2" still matches engine B,
    // and is listed as the operation wrote it.
    const std::vector<std::string> expected = {kUninstall,
                                               kCheckIn,
                                               kCheckInUpdateAll,
                                               task("b1", kTasksEngineB),
                                               task("b2", "aaaaaaaa-2222-3333-4444-555555555555"),
                                               task("a1", kTasksEngineA),
                                               task("a2", kTasksEngineA)};
    EXPECT_EQ(Results("tasks"), expected);
    EXPECT_EQ(Results("tasks"), expected);  // the same list every time
}

TEST_F(AvailableTasksTest, ASelfClosedOperationsElementOffersNothingAndAMissingPartFails) {
    Register(true);
    Parts parts = PolicyWithOperations("");
    parts["serializationInformation.xml"] =
        BytesOf("<serializationInformation><operations/></serializationInformation>");
    Commit(parts);
    EXPECT_EQ(Results("tasks"), (std::vector<std::string>{kUninstall, kCheckIn, kCheckInUpdateAll}));

    // Commit accepts the container without this part; the failure shows up only when the tasks are
    // asked for.
    parts.erase("serializationInformation.xml");
    Commit(parts);
    const std::string failure = Result("tasks");
    // rfind with position 0 can match only at the start, so this tests the prefix. The client
    // reports the exception as a result line and does not throw into the test.
    EXPECT_EQ(failure.rfind("THROW Opc Part '", 0), 0u) << failure;
    EXPECT_NE(failure.find("serializationInformation.xml"), std::string::npos) << failure;
}

}  // namespace

}  // namespace available_tasks_tests
