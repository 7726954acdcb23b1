// Conversion against a real signed policy committed in a test bundle: engines of each execution type with
// and without access rules, task data parts in UTF-8 and UTF-16LE, and the built-in tasks under a policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/Ids.h"
#include "tests/support/PolicyContainerTest.h"

namespace {

namespace fs = std::filesystem;

// Ids are compared as text with what the client prints, so their letters have to stay in upper
// case.
constexpr const char* kCommandLineEngine = "C0000000-0000-4000-8000-000000000001";
constexpr const char* kRpcEngine = "C0000000-0000-4000-8000-000000000002";
constexpr const char* kServiceEngine = "C0000000-0000-4000-8000-000000000003";
// Its package folder exists but stays empty, so conversion fails on the program and not on the
// folder.
constexpr const char* kMissingProgramEngine = "C0000000-0000-4000-8000-000000000004";
constexpr const char* kEscapingEngine = "C0000000-0000-4000-8000-000000000005";
// Never written into the policy, which is what makes it an invalid engine.
constexpr const char* kUnknownEngine = "C0000000-0000-4000-8000-0000000000FF";
// Five engines list this same operation id, so an operation is identified only together with its
// engine.
constexpr const char* kOpen = "0A000000-0000-4000-8000-000000000001";
constexpr const char* kNoRemote = "0A000000-0000-4000-8000-000000000002";
constexpr const char* kElevated = "0A000000-0000-4000-8000-000000000003";
// No engine lists this operation.
constexpr const char* kUnlisted = "0A000000-0000-4000-8000-000000000009";
// The same string serves as the part's name in the policy and as the task data id sent to the
// client.
constexpr const char* kUtf8Part = "tasks/5CA11111-0000-4000-8000-000000000001.txt";
constexpr const char* kUtf16Part = "tasks/5CA11111-0000-4000-8000-000000000002.txt";
constexpr const char* kOddUtf16Part = "tasks/5CA11111-0000-4000-8000-000000000003.txt";

// UTF-16LE of "-naïve 𝄞" (a surrogate pair at its end), and of "-x" with one byte too many.
const std::vector<uint8_t> kUtf16Bytes = {'-', 0,   'n', 0,   'a', 0,    0xEF, 0,    'v',
                                          0,   'e', 0,   ' ', 0,   0x34, 0xD8, 0x1E, 0xDD};
// Two whole code units, 2D 00 and 78 00, then a lone 41 that cannot form a third.
const std::vector<uint8_t> kOddUtf16Bytes = {'-', 0, 'x', 0, 'A'};

// Commits one policy with six engines before each test, then converts tasks through the test
// client and compares the fields it prints as text.
class PolicyConversionTest : public policytest::PolicyContainerTest {
protected:
    PolicyConversionTest() : PolicyContainerTest(DISPATCH_TEST_CLIENT) {}

    // The fields of a converted task, as the client prints them.
    struct Runnable {
        // The order must match the client's output, because Convert fills the members by position.
        // All of them are strings, so two swapped names would still compile and only show up as
        // wrong values.
        std::string error, operationId, type, prefix, path, description, data, trustAnySigner, signers, manifestKey,
            localOnly, taskId, engineId;
    };

    // The base class is set up first, and m_root is read only after that. The folders and programs
    // are on disk before any task is converted, because conversion looks for an engine's program
    // there.
    void SetUp() override {
        PolicyContainerTest::SetUp();
        m_engines = m_root / "Engines";
        // Each engine except the updater gets its package folder, even those whose program cannot
        // be resolved.
        for (const char* folder : {"inventory/bin", "rpcpkg/rpc", "svcpkg", "gone", "escape"})
            fs::create_directories(m_engines / folder);
        // The temporary stream closes at the end of the statement, so each file is complete before
        // the client looks for it. Two bytes of content are enough, as nothing here runs the
        // programs.
        for (const char* program : {"inventory/bin/tool", "rpcpkg/rpc/engine"})
            std::ofstream(m_engines / program) << "#!";
        Run("set\tenginesDirectory\t" + m_engines.string());
        Run("reset");

        // Only the command line engine gets this element. Engines without it are expected to come
        // out with trustAnySigner "1" and an empty signer list.
        const std::string signers = "<signerInfo trustAnySigner=\"false\"><signer subject=\"CN=One\"/></signerInfo>";
        // The first engine carries three operations, one open and two with an access rule, so the
        // caller checks can vary the operation while everything else stays the same.
        const std::string engines =
            ConversionEngine(kCommandLineEngine, "inventory",
                             "executionType=\"CommandLine\" executionPrefix=\"bin/tool\" description=\"Inventory\"",
                             "<operations>" + Operation(kOpen, "Scan", "") +
                                 Operation(kNoRemote, "Collect", "<access disableRemote=\"true\"/>") +
                                 Operation(kElevated, "Repair", "<access requireElevation=\"true\"/>") +
                                 "</operations>" + signers) +
            ConversionEngine(kRpcEngine, "rpcpkg",
                             "executionType=\"RPCV1\" executionPrefix=\"rpc/engine\" description=\"Reporter\"",
                             "<operations>" + Operation(kOpen, "Report", "") + "</operations>") +
            ConversionEngine(kServiceEngine, "svcpkg",
                             "executionType=\"Service\" executionPrefix=\"bin/service\" description=\"Watcher\"",
                             "<operations>" + Operation(kOpen, "Watch", "") + "</operations>") +
            ConversionEngine(kMissingProgramEngine, "gone",
                             "executionType=\"CommandLine\" executionPrefix=\"absent\" description=\"Gone\"",
                             "<operations>" + Operation(kOpen, "Run", "") + "</operations>") +
            // The program exists, but outside its own package folder.
            ConversionEngine(kEscapingEngine, "escape",
                             "executionType=\"CommandLine\" executionPrefix=\"../inventory/bin/tool\" "
                             "description=\"Escape\"",
                             "<operations>" + Operation(kOpen, "Run", "") + "</operations>") +
            ConversionEngine(
                ak::ids::AgentUpdaterEngine.ToString('D'), "updater",
                "executionType=\"CommandLine\" executionPrefix=\"qvagentupdater\" "
                "description=\"Agent Updater\"",
                "<operations>" + Operation(ak::ids::CheckInOperation.ToString('D'), "CheckIn", "") + "</operations>");
        // The engine list goes in with the mandatory parts, and the task data is added to the same
        // map before it is committed.
        policytest::Parts parts = policytest::MandatoryParts(engines);
        parts[kUtf8Part] = policytest::BytesOf("-scan --all");
        parts[kUtf16Part] = kUtf16Bytes;
        parts[kOddUtf16Part] = kOddUtf16Bytes;
        // The text is particular to this policy, so a test can tell that the updater's data came
        // from the part. The part for CheckInUpdateAllParameter is not added, and the refusal test
        // relies on that.
        parts[ak::ids::CheckInParameter] = policytest::BytesOf("-checkin --from-policy");
        Commit(parts);
        // A fatal failure in SetUp keeps the test body from running, so no test converts against a
        // policy that was not committed.
        ASSERT_EQ(Result("haspolicy"), "YES");
    }

    // The tag does double duty: it names the package folder below the engines directory and comes
    // back as the manifest key. The arguments are pasted into the XML unescaped, so they must
    // already be valid there.
    static std::string ConversionEngine(const std::string& id, const std::string& tag, const std::string& attributes,
                                        const std::string& inner) {
        return "<engine id=\"" + id + "\" " + attributes + "><packages><package platformId=\"Mac64\" tag=\"" + tag +
               "\"/></packages>" + inner + "</engine>";
    }
    // An empty inner text leaves the operation without an access element, and then callers 0, 1
    // and 2 are all accepted.
    static std::string Operation(const std::string& id, const std::string& description, const std::string& inner) {
        return "<engineOperation id=\"" + id + "\" description=\"" + description + "\">" + inner + "</engineOperation>";
    }
    // Writes two digits per byte, high half first, so 0x1E becomes "1E". Results are compared as
    // text, so the digits must be in upper case like those the client prints.
    static std::string Hex(const std::vector<uint8_t>& bytes) {
        static const char digits[] = "0123456789ABCDEF";
        std::string text;
        for (uint8_t byte : bytes) text += std::string{digits[byte >> 4], digits[byte & 0x0F]};
        return text;
    }

    // Sends one convert command and splits the reply. The default caller type 1 is refused by
    // neither access rule, so tests about other matters can leave it out. Empty inline data
    // travels as an empty field, which the client turns into an empty vector.
    Runnable Convert(const std::string& engine, const std::string& operation, const std::string& dataId,
                     int callerType = 1, const std::vector<uint8_t>& inlineData = {}, bool localOnly = false) {
        // The client reads its arguments by position, so this order has to match its convert
        // function.
        const std::string line =
            Result("convert\t" + engine + "\t" + operation + "\t" + dataId + "\t" + Hex(inlineData) + "\t" +
                   std::to_string(callerType) + "\t" + (localOnly ? "1" : "0"));
        const auto f = policytest::Fields(line);
        // The marker RUNNABLE and thirteen values make 14 fields. A fatal check cannot be used in
        // a function that returns a value, so a bad reply gives an empty Runnable, and the
        // caller's comparisons then fail without indexing past the end.
        EXPECT_EQ(f.size(), 14u) << line;
        if (f.size() != 14u || f[0] != "RUNNABLE") return {};
        return {f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13]};
    }

    std::string Package(const char* key) const { return (m_engines / key).string(); }

    fs::path m_engines;
};

// Follows each kind of engine from policy entry to runnable task. The expected type numbers are 2
// for a command line, 1 for RPC and 0 for a service.
TEST_F(PolicyConversionTest, EnginesOfThePolicyResolveTheirProgramAndData) {
    struct Case {
        std::string engine, operation, dataId, description, type, prefix, path, data, trustAnySigner, signers,
            manifestKey;
    };
    const std::string utf8 = Hex(policytest::BytesOf("-scan --all"));
    // In the UTF-16 case EF 00 becomes C3 AF. The pair D834 DD1E gives 0x10000 + (0x34 << 10) +
    // 0x11E = 0x1D11E, which is F0 9D 84 9E in UTF-8. The RPC case uses the same part and expects
    // the bytes unchanged.
    const std::vector<Case> cases = {
        {kCommandLineEngine, kOpen, kUtf8Part, "Inventory: Scan", "2", "bin/tool", Package("inventory"), utf8, "0",
         "CN=One", "inventory"},
        // UTF-16 text becomes UTF-8 for a command line; an odd last byte is dropped.
        {kCommandLineEngine, kOpen, kUtf16Part, "Inventory: Scan", "2", "bin/tool", Package("inventory"),
         Hex(policytest::BytesOf("-na\xC3\xAFve \xF0\x9D\x84\x9E")), "0", "CN=One", "inventory"},
        {kCommandLineEngine, kOpen, kOddUtf16Part, "Inventory: Scan", "2", "bin/tool", Package("inventory"),
         Hex(policytest::BytesOf("-x")), "0", "CN=One", "inventory"},
        {kCommandLineEngine, kOpen, "", "Inventory: Scan", "2", "bin/tool", Package("inventory"), "", "0", "CN=One",
         "inventory"},
        // An RPC engine gets the part as stored.
        {kRpcEngine, kOpen, kUtf16Part, "Reporter: Report", "1", "rpc/engine", Package("rpcpkg"), Hex(kUtf16Bytes), "1",
         "", "rpcpkg"},
        // A service engine's program is not looked for.
        {kServiceEngine, kOpen, kUtf8Part, "Watcher: Watch", "0", "bin/service", Package("svcpkg"), utf8, "1", "",
         "svcpkg"},
        // The built-in updater under a policy: its entry and its data come from the policy; no package folder.
        {ak::ids::AgentUpdaterEngine.ToString('D'), ak::ids::CheckInOperation.ToString('D'), ak::ids::CheckInParameter,
         "Agent Updater: CheckIn", "2", "qvagentupdater", "", Hex(policytest::BytesOf("-checkin --from-policy")), "1",
         "", "updater"},
        // The telemetry task under a policy without the telemetry engine: the built-in task, with the built-in
        // data for its own ids and the policy's part for another.
        {ak::ids::AgentTelemetryEngine.ToString('D'), ak::ids::SendTelemetryDataOperation.ToString('D'),
         ak::ids::SendTelemetryToConsoleParametersName, "Agent Telemetry Report", "1", "", "",
         Hex(policytest::BytesOf("{ \"sendResultsDirect\" : false }")), "1", "", ""},
        {ak::ids::AgentTelemetryEngine.ToString('D'), ak::ids::SendTelemetryDataOperation.ToString('D'),
         "tasks/d5d970f6-5384-4d3d-a5a4-560c0d26271a", "Agent Telemetry Report", "1", "", "",
         Hex(policytest::BytesOf("{ \"sendResultsDirect\" : true }")), "1", "", ""},
        {ak::ids::AgentTelemetryEngine.ToString('D'), ak::ids::SendTelemetryDataOperation.ToString('D'), kUtf8Part,
         "Agent Telemetry Report", "1", "", "", utf8, "1", "", ""},
    };
    for (const Case& c : cases) {
        // The checks share their lines across all cases, so a failure needs the engine and data id
        // to show which case it belongs to.
        SCOPED_TRACE(c.engine + " " + c.dataId);
        // None of these operations has an access rule, so the caller type must make no difference
        // to the result.
        for (int caller : {0, 1, 2}) {
            const Runnable r = Convert(c.engine, c.operation, c.dataId, caller, {}, true);
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(r.engineId, c.engine);
            EXPECT_EQ(r.operationId, c.operation);
            EXPECT_EQ(r.description, c.description);
            EXPECT_EQ(r.type, c.type);
            EXPECT_EQ(r.prefix, c.prefix);
            EXPECT_EQ(r.path, c.path);
            EXPECT_EQ(r.data, c.data);
            EXPECT_EQ(r.trustAnySigner, c.trustAnySigner);
            EXPECT_EQ(r.signers, c.signers);
            EXPECT_EQ(r.manifestKey, c.manifestKey);
            // The flag was passed as true, so "1" shows that it is carried over from the task.
            EXPECT_EQ(r.localOnly, "1");
        }
    }
}

// The rules work independently: disableRemote refuses only caller 0, and requireElevation refuses
// only caller 2. For example, kElevated converts for callers 0 and 1, but for caller 2 it returns
// the denial text.
TEST_F(PolicyConversionTest, AccessRulesByCaller) {
    const std::string denied = std::string("Access denied. Engine id: '") + kCommandLineEngine + "', Operation id: '";
    struct Case {
        const char* operation;
        int caller;
        bool refused;
    };
    const Case cases[] = {
        {kNoRemote, 0, true},  {kNoRemote, 1, false}, {kNoRemote, 2, false}, {kElevated, 0, false},
        {kElevated, 1, false}, {kElevated, 2, true},  {kOpen, 0, false},     {kOpen, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " by caller " + std::to_string(c.caller));
        const Runnable r = Convert(kCommandLineEngine, c.operation, kUtf8Part, c.caller);
        EXPECT_EQ(r.error, c.refused ? denied + c.operation + "'." : "");
        // A refused task gives back the all-zero operation id and not the one that was asked for.
        EXPECT_EQ(r.operationId, c.refused ? "00000000-0000-0000-0000-000000000000" : c.operation);
    }
}

// A refused task keeps only its engine id and the error; the other fields checked here hold the
// values of a task that was never filled in.
TEST_F(PolicyConversionTest, RefusedTasksCarryTheirErrorAlone) {
    struct Case {
        std::string engine, operation, dataId, error;
    };
    // The path in the message is the package folder, a slash and the prefix exactly as the policy
    // has it. The escaping case therefore shows "/../" unresolved, although a file does exist at
    // that place.
    const std::vector<Case> cases = {
        {kUnknownEngine, kOpen, kUtf8Part,
         std::string("Invalid engine. Engine id: '") + kUnknownEngine + "', Operation id: '" + kOpen + "'."},
        {kCommandLineEngine, kUnlisted, kUtf8Part,
         std::string("'Operation ") + kUnlisted + " does not exist': parameter name: 'operationId'"},
        {kMissingProgramEngine, kOpen, kUtf8Part, "Invalid engine execution path: '" + Package("gone") + "/absent'."},
        {kEscapingEngine, kOpen, kUtf8Part,
         "Invalid engine execution path: '" + Package("escape") + "/../inventory/bin/tool'."},
        // Under a policy the updater's built-in data ids are the policy's parts: one it lacks is an error.
        {ak::ids::AgentUpdaterEngine.ToString('D'), ak::ids::CheckInOperation.ToString('D'),
         ak::ids::CheckInUpdateAllParameter,
         std::string("Part '") + ak::ids::CheckInUpdateAllParameter + "' does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine + " " + c.operation);
        // The local-only flag is passed as true on purpose: the "0" expected below shows that a
        // refusal does not copy it.
        const Runnable r = Convert(c.engine, c.operation, c.dataId, 1, {}, true);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.engineId, c.engine);
        EXPECT_EQ(r.operationId, "00000000-0000-0000-0000-000000000000");
        // This is also the number of a service engine, so a refusal can be recognised by its error
        // but not by its type.
        EXPECT_EQ(r.type, "0");
        EXPECT_EQ(r.prefix, "");
        EXPECT_EQ(r.path, "");
        EXPECT_EQ(r.description, "");
        EXPECT_EQ(r.data, "");
        EXPECT_EQ(r.trustAnySigner, "1");
        EXPECT_EQ(r.signers, "");
        EXPECT_EQ(r.manifestKey, "");
        EXPECT_EQ(r.localOnly, "0");
    }
}

TEST_F(PolicyConversionTest, InlineDataWinsOverThePolicysPart) {
    // The zero in the middle would cut the data short if it were handled as a C string. Sent as
    // hexadecimal it arrives whole and is expected back as 2D69006E.
    const std::vector<uint8_t> inlineData = {'-', 'i', 0, 'n'};
    // The second id names no part of the policy and the third is empty, yet neither is an error,
    // because inline data makes the part unnecessary.
    for (const char* dataId : {kUtf8Part, "tasks/5CA11111-0000-4000-8000-0000000000EE.txt", ""}) {
        SCOPED_TRACE(dataId);
        // Taken as it is: inline data is never read as UTF-16.
        const Runnable r = Convert(kCommandLineEngine, kOpen, dataId, 1, inlineData);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.data, Hex(inlineData));
    }
    const Runnable first = Convert(kCommandLineEngine, kOpen, kUtf8Part);
    const Runnable second = Convert(kCommandLineEngine, kOpen, kUtf8Part);
    // The client sets no task id, so conversion itself has to make a new one each time, even for
    // identical input.
    EXPECT_NE(first.taskId, second.taskId);
}

}  // namespace
