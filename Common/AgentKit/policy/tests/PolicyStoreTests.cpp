// Committing policy containers and reading them, in both formats, against the console certificate.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "Common/PlatformKit/core/Convert.h"
#include "tests/support/PolicyTestBundle.h"
#include "tools/bxpackage/OpcWriter.h"
#include "tools/bxpackage/SigningIdentity.h"
#include "tools/bxpackage/SvcWriter.h"

namespace {

using namespace policytest;
using Parts = std::map<std::string, Bytes>;

// Builds signed policy containers on disk and has a client process commit and read them, so the
// checks cover both the answers and the files the store leaves behind. The fixture registers one
// console certificate, and the Svc and Opc helpers write containers signed by a chosen key in the
// versioned and the legacy format. Their paths go out as tab-separated commands through Run,
// Result and Results, which bring back the client's lines. The tests then compare Policy.zip,
// Policy_old.zip and Policy_pending.zip with the containers sent, so the order of the commands
// within a test matters.
constexpr int kConsoleKey = 50;
constexpr int kOtherKey = 51;

class PolicyStoreTest : public PolicyBundleTest {
protected:
    // The base SetUp has to come first because the signer's files go under m_root. The signer is
    // kept in m_console so that a test can sign with the very key whose certificate the store
    // knows.
    void SetUp() override {
        PolicyBundleTest::SetUp();
        m_console = MakeSigner(m_root, "6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", kConsoleKey, {0x41});
        // The client prints no answer when "setconsole" succeeds, so an empty result means
        // success. A failure here is fatal, and GoogleTest then skips the test body.
        ASSERT_EQ(Result("setconsole\t" + Base64Of(m_console.certificate)), "");
    }

    // A signed versioned container of the parts (names as stored: escaped), written to a file of its own.
    std::string Svc(const Parts& parts, const Signer& signer,
                    const std::function<void(std::vector<bxpackage::ZipEntry>&)>& edit = {}) {
        const bxpackage::SigningIdentity identity(signer.keyPath, signer.chainPath);
        // The edit runs after the entries have been built with the signing identity, so whatever
        // it changes is not signed again.
        auto entries = bxpackage::BuildSvcEntries(parts, identity, bxpackage::SvcOptions{});
        if (edit) edit(entries);
        return WriteContainer(entries);
    }
    std::string Opc(const Parts& parts, const Signer& signer) {
        const bxpackage::SigningIdentity identity(signer.keyPath, signer.chainPath);
        return WriteContainer(bxpackage::BuildOpcEntries(parts, identity, bxpackage::OpcWriteOptions{}));
    }
    std::string WriteContainer(const std::vector<bxpackage::ZipEntry>& entries) {
        // The counter gives each container its own path, container-1.zip first, because a test
        // holds several at once and compares the store's files with them later.
        const std::string path = (m_root / ("container-" + std::to_string(++m_containers) + ".zip")).string();
        bxpackage::WriteZip(path, entries);
        return path;
    }

    // The three files show the state of a commit: the container in force, the one it replaced, and
    // the new data before it is accepted.
    fs::path Committed() const { return m_data / "Policy.zip"; }
    fs::path Old() const { return m_data / "Policy_old.zip"; }
    fs::path Pending() const { return m_data / "Policy_pending.zip"; }

    Signer m_console;
    int m_containers = 0;
};

const Parts kFirst = {{"policyInformation.xml", BytesOf("<policyInformation version=\"1\"/>")},
                      {"agentSettings.xml", BytesOf("<agentSettings/>")}};
// Holds no agentSettings.xml, so that a commit over kFirst shows whether the whole container was
// replaced or parts of the earlier one can still be found.
const Parts kSecond = {{"policyInformation.xml", BytesOf("<policyInformation version=\"2\"/>")}};

TEST_F(PolicyStoreTest, TheFirstCommitLeavesNoOldContainerAndTheSecondKeepsTheFirst) {
    const std::string first = Svc(kFirst, m_console);
    const std::string second = Svc(kSecond, m_console);
    // A stale old container from earlier is not taken for the previous policy.
    std::filesystem::copy_file(second, Old());

    // Nothing is committed yet, so this commit has no previous policy to keep and must also clear
    // away the stale old file.
    EXPECT_EQ(Result("setpolicy\t" + first), "YES");
    EXPECT_EQ(ReadFile(Committed()), ReadFile(first));
    EXPECT_FALSE(fs::exists(Old()));
    EXPECT_FALSE(fs::exists(Pending()));
    EXPECT_EQ(Result("part\tpolicyInformation.xml"), "BYTES <policyInformation version=\"1\"/>");

    EXPECT_EQ(Result("setpolicy\t" + second), "YES");
    // The files are compared byte for byte: the store keeps the container as it was delivered and
    // does not write it anew.
    EXPECT_EQ(ReadFile(Committed()), ReadFile(second));
    EXPECT_EQ(ReadFile(Old()), ReadFile(first));
    EXPECT_FALSE(fs::exists(Pending()));
    EXPECT_EQ(Result("part\tpolicyInformation.xml"), "BYTES <policyInformation version=\"2\"/>");
    // Only the first container had this part. A YES here would mean that the old container is
    // still being read.
    EXPECT_EQ(Result("exists\tagentSettings.xml"), "NO");
}

TEST_F(PolicyStoreTest, RefusedDataIsDeletedAndTheCommittedContainerStays) {
    const std::string committed = Svc(kFirst, m_console);
    ASSERT_EQ(Result("setpolicy\t" + committed), "YES");

    // Carries the same identifier as the console signer but another key, so the refusal cannot
    // rest on the name.
    const Signer other = MakeSigner(m_root, "6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", kOtherKey, {0x42});
    const std::string byOther = Svc(kSecond, other);
    const std::string empty = (m_root / "empty.zip").string();
    // Opens and closes a temporary stream, which leaves a file of zero bytes. The braces matter:
    // with parentheses the line would declare a variable called empty.
    std::ofstream{empty};
    // A well-formed zip without any signature, so it is refused for its content and not because it
    // cannot be unpacked.
    const std::string garbage = WriteContainer({{"readme.txt", BytesOf("not a policy")}});

    struct Case {
        const char* name;
        std::string path;
        bool legacyTrace;  // refused as a signed versioned container first, then as OPC
    };
    for (const Case& c : {Case{"signed by another key", byOther, true}, Case{"empty data", empty, false},
                          Case{"no signature", garbage, true}}) {
        // Run is used in place of Result because the log lines are needed as well as the answer.
        const auto lines = Run("setpolicy\t" + c.path);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "NO"), lines.end()) << c.name;
        EXPECT_TRUE(Logged(lines, "Pending policy data is invalid.")) << c.name;
        EXPECT_TRUE(Logged(lines, "Invalid container: ")) << c.name;
        // Compared with the flag in both directions: empty data must be refused without the legacy
        // format being tried at all.
        EXPECT_EQ(Logged(lines, "Container might be in the legacy format: "), c.legacyTrace) << c.name;
        EXPECT_FALSE(fs::exists(Pending())) << c.name;
        EXPECT_EQ(ReadFile(Committed()), ReadFile(committed)) << c.name;
        // There has been a single successful commit, so an old container could only come from a
        // refused one having moved the committed file.
        EXPECT_FALSE(fs::exists(Old())) << c.name;
    }
    EXPECT_EQ(Result("part\tpolicyInformation.xml"), "BYTES <policyInformation version=\"1\"/>");
}

TEST_F(PolicyStoreTest, WithoutAConsoleCertificateEveryContainerIsRefused) {
    // Takes back what SetUp registered. The container below is signed correctly, so the missing
    // certificate is the only reason left to refuse it.
    Run("delete\tCertificate-Console");
    const auto lines = Run("setpolicy\t" + Svc(kFirst, m_console));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "NO"), lines.end());
    EXPECT_TRUE(Logged(lines, "Invalid container: ", "Empty console certificate.."));
    EXPECT_TRUE(Logged(lines, "Pending policy data is invalid."));
    EXPECT_FALSE(fs::exists(Pending()));
    EXPECT_FALSE(fs::exists(Committed()));
}

TEST_F(PolicyStoreTest, AContainerWhoseXmlPartHoldsNoElementIsRefusedWithoutTryingTheLegacyFormat) {
    const std::string path = Svc(kFirst, m_console, [](std::vector<bxpackage::ZipEntry>& entries) {
        // Replaces the content types with a bare XML declaration, which is readable text but has
        // no root element.
        for (auto& entry : entries)
            if (entry.name == bxpackage::svcpart::kContentTypes) entry.data = BytesOf("<?xml version=\"1.0\"?>\n");
    });
    const auto lines = Run("setpolicy\t" + path);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "NO"), lines.end());
    EXPECT_TRUE(Logged(lines, "Invalid container: ", "Failed to read"));
    // A signature by another key leads on to the legacy attempt, but a part that cannot be read
    // ends the check at once.
    EXPECT_FALSE(Logged(lines, "Container might be in the legacy format"));
    EXPECT_FALSE(fs::exists(Pending()));
}

TEST_F(PolicyStoreTest, ALegacyOpcPackageSignedByTheConsoleIsAcceptedAndReadWithPlainNames) {
    // The space in the second name is stored as it is, unlike the escaped names that the versioned
    // containers use.
    const Parts parts = {{"policyInformation.xml", BytesOf("<legacy/>")},
                         {"Schedules/daily task.xml", BytesOf("<schedule/>")}};
    const auto lines = Run("setpolicy\t" + Opc(parts, m_console));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "YES"), lines.end());
    // This line appears for an accepted package too, because the versioned format is tried first
    // and fails.
    EXPECT_TRUE(Logged(lines, "Container might be in the legacy format: "));

    EXPECT_EQ(Result("part\tpolicyInformation.xml"), "BYTES <legacy/>");
    // Names come back relative to the section, without the "Schedules/" in front, and
    // "sectionbytes" takes them in that same form.
    EXPECT_EQ(Result("sectionparts\tSchedules"), "NAMES\tdaily task.xml");
    EXPECT_EQ(Results("sectionbytes\tSchedules\tdaily task.xml"), std::vector<std::string>{"BYTES <schedule/>"});
    // The hash is the SHA-256 of the part's own bytes, not of the container, written as Base64.
    EXPECT_EQ(Result("hash\tpolicyInformation.xml"),
              "HASH " + pk::CConvert::ToBase64String(bxpackage::Sha256(BytesOf("<legacy/>"))));

    // An OPC package signed by another key is refused like any other container.
    const Signer other = MakeSigner(m_root, "Other", kOtherKey, {0x43});
    EXPECT_EQ(Result("setpolicy\t" + Opc(parts, other)), "NO");
}

TEST_F(PolicyStoreTest, AFailureBetweenTheCommitStepsLeavesThePreviousPolicyInForce) {
    const std::string first = Svc(kFirst, m_console);
    ASSERT_EQ(Result("setpolicy\t" + first), "YES");
    // Has to follow the first commit, which would otherwise meet the injected failure itself.
    Run("failcommit");
    const auto lines = Run("setpolicy\t" + Svc(kSecond, m_console));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "NO"), lines.end());
    EXPECT_TRUE(Logged(lines, "Unable to commit pending policy data: ", "injected failure"));
    // After the failure the committed and the old file both hold the first container, so readers
    // still find a complete policy.
    EXPECT_EQ(ReadFile(Committed()), ReadFile(first));
    EXPECT_EQ(ReadFile(Old()), ReadFile(first));  // kept before the failed step
    EXPECT_EQ(Result("part\tpolicyInformation.xml"), "BYTES <policyInformation version=\"1\"/>");
}

// Two check-ins can answer at once; both commits succeed and the later one is in force.
TEST_F(PolicyStoreTest, ACommitThatStartsDuringAnotherWaitsForIt) {
    const std::string first = Svc(kFirst, m_console);
    const std::string second = Svc(kSecond, m_console);
    EXPECT_EQ(Result("setpolicyduring\t" + first + "\t" + second), "FIRST YES SECOND YES");
    EXPECT_EQ(ReadFile(Committed()), ReadFile(second));
    EXPECT_EQ(ReadFile(Old()), ReadFile(first));
    EXPECT_FALSE(fs::exists(Pending()));
}

TEST_F(PolicyStoreTest, SectionAndPartNamesAreEscapedInTheContainerAndPlainForCallers) {
    // Keys are the names as stored, with %20 for a space. The requests below use plain spaces, so
    // each one depends on the store converting the names.
    const Parts parts = {{"top.xml", BytesOf("top")},
                         {"custom%20routes/route%20one.xml", BytesOf("one")},
                         {"custom%20routes/route%20two.xml", BytesOf("two")},
                         {"custom%20routes/by%20region/eu.xml", BytesOf("eu")}};
    ASSERT_EQ(Result("setpolicy\t" + Svc(parts, m_console)), "YES");

    // Only the sections directly below are listed, and the route parts beside them are left out.
    EXPECT_EQ(Result("sections\tcustom routes"), "NAMES\tby region");
    // The counterpart of the line above: eu.xml lies one section deeper and is not listed.
    EXPECT_EQ(Result("sectionparts\tcustom routes"), "NAMES\troute one.xml\troute two.xml");
    // Asks for the two parts in the reverse of their stored order, so an answer in container order
    // would fail.
    EXPECT_EQ(Results("sectionbytes\tcustom routes\troute two.xml\troute one.xml"),
              (std::vector<std::string>{"BYTES two", "BYTES one"}));
    EXPECT_EQ(Result("part\tcustom routes/by region/eu.xml"), "BYTES eu");
    EXPECT_EQ(Result("exists\tcustom routes/route one.xml"), "YES");
    EXPECT_EQ(Result("exists\tcustom routes/route three.xml"), "NO");
    EXPECT_EQ(Result("hash\tcustom routes/route one.xml"),
              "HASH " + pk::CConvert::ToBase64String(bxpackage::Sha256(BytesOf("one"))));
    // A missing part makes a read throw, while "exists" answers NO. Only the start of the message
    // is compared.
    EXPECT_EQ(Result("part\tcustom routes/route three.xml").rfind("THROW Opc Part '", 0), 0u);
}

TEST_F(PolicyStoreTest, TheListFormsAnswerInTheOrderOfTheNames) {
    const Parts parts = {{"a.xml", BytesOf("A")}, {"b.xml", BytesOf("B")}, {"c.xml", BytesOf("C")}};
    ASSERT_EQ(Result("setpolicy\t" + Svc(parts, m_console)), "YES");
    // The order c, a, b differs from the sorted order of the map, which would give A, B, C.
    EXPECT_EQ(Results("parts\tc.xml\ta.xml\tb.xml"), (std::vector<std::string>{"BYTES C", "BYTES A", "BYTES B"}));
}

TEST_F(PolicyStoreTest, WithoutACommittedContainerTheAccessorsThrow) {
    EXPECT_EQ(Result("part\tpolicyInformation.xml"),
              "THROW InvalidOperation Container '" + Committed().string() + "' does not exist");
    // Even "exists" throws here, so a caller can tell "no policy at all" from "this policy lacks
    // the part".
    EXPECT_EQ(Result("exists\tpolicyInformation.xml"),
              "THROW InvalidOperation Container '" + Committed().string() + "' does not exist");
}

}  // namespace
