// The caller type of the peer reaches the policy's access rules on both dispatch calls: the real serving class
// with made-up peers in a client of the signed-policy fixture's bundle, against a committed policy whose
// operations refuse remote callers or callers without elevation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/PolicyContainerTest.h"

namespace {

namespace fs = std::filesystem;

// One engine with three operations that differ only in their access rule, so any difference in
// outcome comes from the rule and the caller type.
constexpr const char* kEngine = "C0000000-0000-4000-8000-0000000000E1";
constexpr const char* kOpen = "0A000000-0000-4000-8000-0000000000E1";
constexpr const char* kNoRemote = "0A000000-0000-4000-8000-0000000000E2";
constexpr const char* kElevated = "0A000000-0000-4000-8000-0000000000E3";

class EngineSDKDispatchPolicyTest : public policytest::PolicyContainerTest {
protected:
    EngineSDKDispatchPolicyTest() : PolicyContainerTest(ENGINESDK_DISPATCH_CLIENT) {}

    // Builds the engine on disk first and commits the policy last, so the tool the policy refers
    // to already exists when the policy is taken up.
    void SetUp() override {
        PolicyContainerTest::SetUp();
        const fs::path engines = m_root / "Engines";
        fs::create_directories(engines / "inventory/bin");
        // The path has to agree with the policy below: the folder "inventory" matches the package
        // tag, and "bin/tool" matches the execution prefix.
        std::ofstream(engines / "inventory/bin/tool") << "#!";
        Run("set\tenginesDirectory\t" + engines.string());
        Run("reset");
        // The access text is placed inside the operation element as it is; an empty one gives an
        // operation without any rule.
        auto operation = [](const char* id, const char* access) {
            return std::string("<engineOperation id=\"") + id + "\" description=\"Op\">" + access +
                   "</engineOperation>";
        };
        const std::string engine =
            std::string("<engine id=\"") + kEngine +
            "\" executionType=\"CommandLine\" executionPrefix=\"bin/tool\" description=\"Inventory\"><packages>"
            "<package platformId=\"Mac64\" tag=\"inventory\"/></packages><operations>" +
            operation(kOpen, "") + operation(kNoRemote, "<access disableRemote=\"true\"/>") +
            operation(kElevated, "<access requireElevation=\"true\"/>") + "</operations></engine>";
        Commit(policytest::MandatoryParts(engine));
        // Without a policy in force every dispatch outcome below would be meaningless, so the
        // setup stops here.
        ASSERT_EQ(Result("haspolicy"), "YES");
    }

    // The reply's code and the dispatched task's conversion error.
    std::vector<std::string> Dispatch(const std::string& peer, const std::string& call, const std::string& operation) {
        const std::string line = Result("dispatch\t" + peer + "\t" + call + "\t" + kEngine + "\t" + operation);
        auto fields = policytest::Fields(line);
        EXPECT_EQ(fields.size(), 3u) << line;
        if (fields.size() != 3u || fields[0] != "DISPATCHED") return {};
        return {fields[1], fields[2]};
    }
};

TEST_F(EngineSDKDispatchPolicyTest, ThePeersCallerTypeMeetsTheOperationsAccessRule) {
    struct Case {
        const char* peer;
        const char* operation;
        bool refused;
    };
    // The open operation is the control that lets all three peers through. Disabling remote
    // callers stops just "mqtt", requiring elevation stops just "other", and "admin" passes both
    // rules.
    const std::vector<Case> cases = {
        {"mqtt", kOpen, false},     {"admin", kOpen, false},     {"other", kOpen, false},
        {"mqtt", kNoRemote, true},  {"admin", kNoRemote, false}, {"other", kNoRemote, false},
        {"mqtt", kElevated, false}, {"admin", kElevated, false}, {"other", kElevated, true},
    };
    // Both dispatch calls run the full table, 9 rows each and 18 dispatches in total, so neither
    // can skip the caller type unnoticed.
    for (const char* call : {"id", "data"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(call) + " " + c.peer + " " + c.operation);
            const auto outcome = Dispatch(c.peer, call, c.operation);
            ASSERT_EQ(outcome.size(), 2u);
            EXPECT_EQ(outcome[0], "0") << "the job is dispatched; its task carries the refusal";
            if (c.refused)
                EXPECT_EQ(outcome[1].rfind("Access denied.", 0), 0u) << outcome[1];
            else
                EXPECT_EQ(outcome[1], "");
        }
}

}  // namespace
