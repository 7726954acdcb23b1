// "engines.xml" read into the engine collection: package choice for a named platform, operations and their
// access rules, signer rules, manifest keys that cannot name folders, and every refusal.
#include <gtest/gtest.h>

#include "Common/AgentKit/policy/Engines.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/environment/Environment.h"
#include "PartReading.h"
#include "tests/support/TraceLines.h"

// Named so that the file compiles with the other files of its test program in one unit.
namespace engines_tests {

namespace {

using ak::policy::CEngine;
using ak::policy::CEngineCollection;
using ak::policy::CInstallPackageIdentifierCollection;
using ak::policy::ExecutionType;
using ak::policy::InstallBehavior;
using pk::CGuid;

constexpr const char* kEngineA = "11111111-2222-3333-4444-555555555555";
// Upper case on purpose: error messages print a GUID in upper case, and the tests compare message
// text with this constant directly.
constexpr const char* kEngineB = "AAAAAAAA-2222-3333-4444-555555555555";
constexpr const char* kOperation = "0F000000-0000-0000-0000-000000000001";

class EnginesTest : public ::testing::Test {};

// Every test reads for one machine: a Red Hat 8.6 x64 host.
const pk::CPlatformDescription kInstalled(pk::OSType::Linux, "8.6", pk::Architecture::X64, "redhat");

// The installed platform goes along because packages are matched against it during the read.
// Exceptions pass straight through to the caller, which the refusal tests depend on.
CEngineCollection ReadEngines(const std::string& document) {
    return policytest::ReadPart<CEngineCollection>(document, false, kInstalled);
}

// Reads one engine element outside a collection, so the collection's filtering by package and by
// manifest key does not apply and the engine can be inspected even if it would have been left out.
CEngine ReadEngine(const std::string& document) { return policytest::ReadPart<CEngine>(document, true, kInstalled); }

// An engine with one package for this machine under the tag and the given inner elements.
std::string EngineXml(const std::string& id, const std::string& tag, const std::string& inner = "",
                      const std::string& attributes = "") {
    // The platform tag fits kInstalled, so an engine built here is never dropped for want of a
    // package; only its tag can still disqualify it. Attributes and inner elements are pasted in
    // unescaped, so callers pass ready XML.
    return "<engine id=\"" + id + "\" " + attributes + "><packages><package platformId=\"RedHat8-64\" tag=\"" + tag +
           "\"/></packages>" + inner + "</engine>";
}

std::string EnginesXml(const std::string& engines) {
    return "<?xml version=\"1.0\"?><engines>" + engines + "</engines>";
}

// Accepted texts are checked by their numeric enum value, refused ones by the details of the
// exception. The near misses differ from a valid text only in case or by one trailing blank, so
// neither trimming nor case folding may be added to Parse.
TEST_F(EnginesTest, TextTablesAreExactAndCaseSensitive) {
    struct Case {
        const char* text;
        int value;  // -1: refused
    };
    for (const Case& c : {Case{"Service", 0}, Case{"RPCV1", 1}, Case{"CommandLine", 2}, Case{"commandline", -1},
                          Case{"rpcv1", -1}, Case{"", -1}, Case{"CommandLine ", -1}}) {
        if (c.value >= 0) {
            EXPECT_EQ(static_cast<int>(ak::policy::ExecutionTypeExt::Parse(c.text)), c.value) << c.text;
            continue;
        }
        // A plain EXPECT_THROW could not look at the parameter name, the refused value and the
        // function name, hence the try block. ADD_FAILURE catches the case where Parse returns
        // normally.
        try {
            ak::policy::ExecutionTypeExt::Parse(c.text);
            ADD_FAILURE() << c.text;
        } catch (const pk::CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParameterName(), "value");
            // The exception carries the refused text exactly as given, the empty one and the one
            // with the trailing blank included.
            EXPECT_EQ(e.GetActualValue(), c.text);
            EXPECT_EQ(e.GetFunctionName(), "Parse");
        }
    }
    EXPECT_EQ(ak::policy::InstallBehaviorExt::Parse("DeferToShutdown"), InstallBehavior::DeferToShutdown);
    EXPECT_EQ(ak::policy::InstallBehaviorExt::Parse("Normal"), InstallBehavior::Normal);
    EXPECT_THROW(ak::policy::InstallBehaviorExt::Parse("normal"), pk::CArgumentOutOfRangeException);
}

TEST_F(EnginesTest, AFullEngineKeepsEveryField) {
    // The document mixes what must be read with what must be passed over: an unknown attribute, a
    // package for another platform, an unknown child inside the package and between the signers,
    // and an operation nested in an unknown element.
    const auto c = ReadEngines(
        EnginesXml(std::string("<engine id=\"") + kEngineA +
                   "\" executionPrefix=\"/opt/e\" description=\"Inventory\" "
                   "executionType=\"Service\" other=\"x\">"
                   "<platformUpgradeBehavior removeOnPlatformUpgrade=\"true\" leaveServiceEngineOperations=\"1\" "
                   "terminateCommandLineOperations=\"true\" operationCancellationTimeoutSeconds=\"45\"/>"
                   "<packages><package platformId=\"Win64\" tag=\"win\"/>"
                   "<package platformId=\"RedHat8-64\" tag=\"inventory\" "
                   "installBehavior=\"DeferToShutdown\"><x/></package></packages>"
                   "<operations><engineOperation id=\"" +
                   kOperation +
                   "\" description=\"Scan\">"
                   "<access requireElevation=\"true\"/><access disableRemote=\"true\"/></engineOperation>"
                   "<engineOperation id=\"0F000000-0000-0000-0000-000000000002\" description=\"Report\"/></operations>"
                   "<signerInfo trustAnySigner=\"false\"><signer subject=\"CN=One\"/><other/><signer "
                   "subject=\"CN=Two\"/></signerInfo>"
                   "<unknown><engineOperation id=\"" +
                   kEngineB +
                   "\"/></unknown>"
                   "</engine>"));
    // ASSERT rather than EXPECT, because the next line indexes the vector and would be out of
    // bounds if the engine had been left out.
    ASSERT_EQ(c.engines.size(), 1u);
    const CEngine& e = c.engines[0];
    EXPECT_EQ(e.id, CGuid(kEngineA));
    EXPECT_EQ(e.executionPrefix, "/opt/e");
    EXPECT_EQ(e.description, "Inventory");
    EXPECT_EQ(e.executionType, ExecutionType::Service);
    // The Win64 package stands first in the document, but key and install behaviour both come from
    // the package that fits the host, so \"win\" must not appear.
    EXPECT_EQ(e.manifestKey, "inventory");
    EXPECT_EQ(e.installBehavior, InstallBehavior::DeferToShutdown);
    EXPECT_TRUE(e.removeOnPlatformUpgrade);
    // Flags accept \"1\" as well as \"true\"; the document uses both spellings.
    EXPECT_TRUE(e.leaveServiceEngineOperations);
    EXPECT_TRUE(e.terminateCommandLineOperations);
    EXPECT_EQ(e.operationCancellationTimeoutSeconds, 45u);
    // Two and not three: the engineOperation inside the unknown element must not be taken for one
    // of this engine's operations.
    ASSERT_EQ(e.operations.size(), 2u);
    // Of two access rules the second stands, whole.
    const auto access = e.GetOperationAccess(CGuid(kOperation));
    ASSERT_TRUE(access);
    // The first access element asked for elevation, the second says nothing of it. Since the
    // second replaces the first instead of being merged with it, elevation is back to false.
    EXPECT_FALSE(access->requireElevation);
    EXPECT_TRUE(access->disableRemote);
    EXPECT_EQ(e.GetOperationDescription(CGuid("0F000000-0000-0000-0000-000000000002")), "Report");
    // A known operation without an access element gives an empty result. That differs from an id
    // the engine does not have, which makes the same call throw (see
    // OperationQueriesRefuseUnknownIds).
    EXPECT_FALSE(e.GetOperationAccess(CGuid("0F000000-0000-0000-0000-000000000002")));
    EXPECT_FALSE(e.signerInfo.trustAnySigner);
    EXPECT_EQ(e.signerInfo.subjects, (std::vector<std::string>{"CN=One", "CN=Two"}));
    EXPECT_TRUE(e.HasSignerRule());
    EXPECT_EQ(c.manifestKeys, (std::vector<std::string>{"inventory"}));
    EXPECT_EQ(c.removeOnPlatformUpgradeKeys, (std::vector<std::string>{"inventory"}));
}

// The first engine gives one upgrade attribute and leaves out the rest; the second gives nothing
// but a package. Together they fix the value of each field that a document may omit.
TEST_F(EnginesTest, DefaultsAndAPartialUpgradeBehaviour) {
    const auto c =
        ReadEngines(EnginesXml(EngineXml(kEngineA, "a", "<platformUpgradeBehavior removeOnPlatformUpgrade=\"1\"/>") +
                               "<engine><packages><package platformId=\"RedHat8-64\" tag=\"b\"/></packages></engine>"));
    ASSERT_EQ(c.engines.size(), 2u);
    // The upgrade element is present here but lacks the timeout, so the default has to hold for a
    // missing attribute too, not just for a missing element.
    EXPECT_EQ(c.engines[0].operationCancellationTimeoutSeconds, 30u);
    EXPECT_TRUE(c.engines[0].removeOnPlatformUpgrade);
    const CEngine& b = c.engines[1];
    // An engine without an id is not refused; it keeps the default-constructed GUID.
    EXPECT_EQ(b.id, CGuid());
    EXPECT_EQ(b.executionType, ExecutionType::CommandLine);
    EXPECT_EQ(b.installBehavior, InstallBehavior::Normal);
    EXPECT_TRUE(b.signerInfo.trustAnySigner);
    EXPECT_TRUE(b.signerInfo.subjects.empty());
    EXPECT_FALSE(b.HasSignerRule());
    EXPECT_TRUE(b.operations.empty());
    // Both engines are in the collection, but the removal list takes only the one whose flag is
    // set, so \"b\" is missing from it.
    EXPECT_EQ(c.removeOnPlatformUpgradeKeys, (std::vector<std::string>{"a"}));
}

TEST_F(EnginesTest, ThePackageIsChosenThroughThePlatformMatch) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> packages;  // platformId, tag
        // An empty string here also means that the whole engine must be absent from the
        // collection, not that it has an empty key.
        const char* chosen;                                         // "" when none fits
    };
    // What ranks a match is its version part. \"linux:*:8.6:x64\" counts as exact in spite of the
    // wildcard for the distribution, and \"8.*\" beats \"8*\". The length of the whole text does
    // not decide: \"linux:redhat:8*:x64\" has 19 characters and \"linux:*:8*:x64\" has 14, yet
    // they tie and neither is chosen.
    const Case cases[] = {
        {{{"Win64", "w"}, {"Mac64", "m"}}, ""},
        {{{"Win64", "w"}, {"RedHat8-64", "rh8"}}, "rh8"},
        {{{"RedHat9-64", "rh9"}, {"Rocky8-64", "rocky"}}, ""},
        // An exact version wins over any wildcard.
        {{{"RedHat8-64", "rh8"}, {"linux:redhat:8.6:x64", "exact"}}, "exact"},
        // The longest wildcard wins.
        {{{"linux:redhat:8*:x64", "short"}, {"linux:redhat:8.*:x64", "long"}}, "long"},
        {{{"linux:*:8.6:x64", "anydistro"}}, "anydistro"},
        // Two exact matches, or a tie of wildcards, give none.
        {{{"linux:redhat:8.6:x64", "one"}, {"linux:*:8.6:x64", "two"}}, ""},
        {{{"linux:redhat:8*:x64", "one"}, {"linux:*:8*:x64", "two"}}, ""},
        // The same platform twice: the first package of that text.
        {{{"RedHat8-64", "first"}, {"linux:redhat:8*:x64", "second"}}, "first"},
        // An unknown tag matches nothing and does not spoil the others.
        {{{"Amiga", "amiga"}, {"RedHat8-64", "rh8"}}, "rh8"},
        {{{"linux:redhat:8.6:arm", "arm"}}, ""},
    };
    for (const Case& c : cases) {
        // Packages are written in the order of the table, which matters where two of them name the
        // same platform and the first one wins.
        std::string packages;
        for (const auto& [platform, tag] : c.packages)
            packages += std::string("<package platformId=\"") + platform + "\" tag=\"" + tag + "\"/>";
        const auto engines = ReadEngines(EnginesXml("<engine><packages>" + packages + "</packages></engine>"));
        if (*c.chosen) {
            ASSERT_EQ(engines.engines.size(), 1u) << packages;
            EXPECT_EQ(engines.engines[0].manifestKey, c.chosen) << packages;
        } else {
            // With no fitting package the engine disappears entirely, and its key must not linger
            // in the key list either.
            EXPECT_TRUE(engines.engines.empty()) << packages;
            EXPECT_TRUE(engines.manifestKeys.empty()) << packages;
        }
    }
}

// The policy store reads for the machine's platform, which the environment reports: any Mac on x64, so
// a "Mac64" package is chosen and a Linux one is not.
TEST_F(EnginesTest, TheMachinesPlatformIsTheEnvironmentsAndTakesAMacPackage) {
    // The two descriptions are compared through their text, the same form in which the choice of a
    // package is traced.
    EXPECT_EQ(ak::policy::MachinePlatform().ToString(), pk::CEnvironment().GetPlatformDescription().ToString());
    const std::string document = EnginesXml(
        "<engine><packages><package platformId=\"RedHat8-64\" tag=\"rh8\"/><package platformId=\"Mac64\" "
        "tag=\"mac\"/></packages></engine>");
    const std::vector<uint8_t> bytes(document.begin(), document.end());
    pk::CXmlReader reader(bytes);
    CEngineCollection engines;
    // Calls Read directly instead of the ReadEngines helper, because the helper would put the
    // fixed Red Hat host in place of the machine's own platform.
    engines.Read(reader, ak::policy::MachinePlatform());
    EXPECT_EQ(engines.manifestKeys, std::vector<std::string>{"mac"});
}

TEST_F(EnginesTest, TheChoiceIsTracedAndAnUnknownPlatformTagIsAnError) {
    // The collector has to exist before the read, since it is the read that writes the lines
    // counted below.
    bxtest::TraceLines lines;
    ReadEngines(EnginesXml("<engine><packages><package platformId=\"Amiga\" tag=\"a\"/></packages></engine>"));
    EXPECT_EQ(lines.Count("Unsupported platform tag: 'Amiga'"), 1u);
    // The unknown tag does not stop the read. The choice is still traced, with an empty tag, and
    // the engine is left out.
    EXPECT_EQ(lines.Count("Choosing package tag '' for installed architecture 'linux:redhat:8.6:x64'."), 1u);
    ReadEngines(EnginesXml(EngineXml(kEngineA, "rh")));
    // The collector still holds the lines of the first read. The counts stay apart because the
    // chosen tag, here 'rh' and before '', is part of the line.
    EXPECT_EQ(lines.Count("Choosing package tag 'rh' for installed architecture 'linux:redhat:8.6:x64'."), 1u);
}

TEST_F(EnginesTest, EnginesWithoutAPackageForThisPlatformAreLeftOut) {
    bxtest::TraceLines lines;
    // Three engines offer no package in three different shapes: self-closed, with an empty
    // packages element, and opened and closed without content. Only the fourth has one that fits.
    const auto c =
        ReadEngines(EnginesXml(std::string("<engine id=\"") + kEngineA + "\"/>" + "<engine><packages/></engine>" +
                               "<engine></engine>" + EngineXml(kEngineB, "kept")));
    ASSERT_EQ(c.engines.size(), 1u);
    EXPECT_EQ(c.engines[0].id, CGuid(kEngineB));
    // Three engines were dropped but the line comes once, so it does not stand for every engine
    // that is left out.
    EXPECT_EQ(lines.Count("Empty engine element."), 1u);
    // A self-closed engine keeps its attributes.
    const CEngine self = ReadEngine(std::string("<engine id=\"") + kEngineA + "\" executionType=\"RPCV1\"/>");
    EXPECT_EQ(self.id, CGuid(kEngineA));
    EXPECT_EQ(self.executionType, ExecutionType::RPCV1);
}

TEST_F(EnginesTest, KeysAreSortedByBytesAndSharedKeysListedOnce) {
    // Four engines but three keys: \"zeta\" is used twice, under the same id, and the second one
    // is told apart by its description.
    const auto c = ReadEngines(EnginesXml(EngineXml(kEngineA, "zeta") + EngineXml(kEngineB, "Alpha") +
                                          EngineXml(kEngineA, "zeta", "", "description=\"second\"") +
                                          EngineXml(kEngineB, "beta")));
    EXPECT_EQ(c.manifestKeys, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
    const auto zeta = c.GetEngines("zeta");
    ASSERT_EQ(zeta.size(), 2u);
    // Engines that share a key come back in document order, so the one with the description is the
    // second.
    EXPECT_EQ(zeta[1].description, "second");
    // Lookup by key is case-sensitive: \"Zeta\" finds nothing although \"zeta\" has two engines.
    EXPECT_TRUE(c.GetEngines("Zeta").empty());
    CEngine found;
    // Two engines carry this id. Both have the key \"zeta\", so the check holds whichever of them
    // is returned.
    EXPECT_TRUE(c.GetEngine(CGuid(kEngineA), found));
    EXPECT_EQ(found.manifestKey, "zeta");
    // Marks the output object, so that the failing lookup below can be shown to leave it alone. A
    // caller may therefore keep an earlier result in the same variable.
    found.description = "unchanged";
    EXPECT_FALSE(c.GetEngine(CGuid(kOperation), found));
    EXPECT_EQ(found.description, "unchanged");
}

TEST_F(EnginesTest, KeysThatCannotNameTheEngineFoldersAreLeftOutWithAnError) {
    // The refused keys cover path separators, a leading dot, the \".restore\" ending, the names
    // Cache and MountPoint in any case, a blank, a colon and letters outside ASCII. The valid
    // engine beside each one shows that a bad key costs only its own engine and not the document.
    for (const char* key : {"../x", "x/y", ".hidden", "a.restore", "Cache", "cache", "CACHE", "mountpoint",
                            "MountPoint", "a b", "caf\xc3\xa9", "a\\b", "a:b"}) {
        bxtest::TraceLines lines;
        const auto c = ReadEngines(EnginesXml(EngineXml(kEngineA, key) + EngineXml(kEngineB, "good")));
        ASSERT_EQ(c.engines.size(), 1u) << key;
        EXPECT_EQ(c.engines[0].manifestKey, "good") << key;
        EXPECT_EQ(c.manifestKeys, (std::vector<std::string>{"good"})) << key;
        // The text stops at the opening quote of the key, so the check does not depend on how an
        // odd key is printed.
        EXPECT_EQ(lines.CountContaining(std::string("Engine ") + kEngineA + " is left out: its manifest key '"), 1u)
            << key;
    }
    // The length is given explicitly because a string built from the bare literal would end at the
    // zero byte and become \"a\", which is a valid key.
    EXPECT_FALSE(CEngineCollection::IsValidManifestKey(std::string("a\0b", 3)));
    EXPECT_FALSE(CEngineCollection::IsValidManifestKey(""));
    // Near misses that must stay valid. The reserved names count only as the whole key, so
    // \"Caches\" and \"x.Cache\" pass, and \".restore\" counts only as the ending, so \"restore\"
    // and \"a.restored\" pass. A trailing dot is allowed, unlike a leading one.
    for (const char* key : {"a", "Engine_1.2-x", "a.restored", "restore", "Caches", "x.Cache", "MountPoints", "a."})
        EXPECT_TRUE(CEngineCollection::IsValidManifestKey(key)) << key;
}

TEST_F(EnginesTest, SignerRules) {
    struct Case {
        const char* element;
        const char* failure;  // nullptr: accepted
        // This column and the next are compared only when the element is accepted; in the refused
        // rows their values have no effect.
        bool trustAny;
        size_t subjects;
    };
    // The form of the element matters. With trustAnySigner false and no signer, the self-closed
    // element is accepted with zero subjects, while the opened and closed one is refused. An
    // unknown child does not count as an entry, but a signer with an empty subject does, which
    // gives 2 in the fourth row.
    for (const Case& c : {
             Case{"<signerInfo trustAnySigner=\"false\"/>", nullptr, false, 0},
             Case{"<signerInfo trustAnySigner=\"true\"></signerInfo>", nullptr, true, 0},
             Case{"<signerInfo trustAnySigner=\"0\"><signer subject=\"CN=A\"/></signerInfo>", nullptr, false, 1},
             Case{"<signerInfo trustAnySigner=\"1\"><signer subject=\"CN=A\"/><signer subject=\"\"/></signerInfo>",
                  nullptr, true, 2},
             Case{"<signerInfo trustAnySigner=\"false\"></signerInfo>",
                  "Trusted signer filter is specified without any valid entries", false, 0},
             Case{"<signerInfo trustAnySigner=\"false\"><other/></signerInfo>",
                  "Trusted signer filter is specified without any valid entries", false, 0},
             Case{"<signerInfo/>", "Attribute 'trustAnySigner' not found", false, 0},
             Case{"<signerInfo trustAnySigner=\"true\"><signer/></signerInfo>", "Attribute 'subject' not found", false,
                  0},
         }) {
        try {
            const auto signer = policytest::ReadPart<ak::policy::CSignerInfo>(c.element, true);
            // Reached only if the read succeeded, so a row that expects a failure is reported
            // here; the handler below covers the reverse.
            EXPECT_EQ(c.failure, nullptr) << c.element;
            EXPECT_EQ(signer.trustAnySigner, c.trustAny) << c.element;
            EXPECT_EQ(signer.subjects.size(), c.subjects) << c.element;
        } catch (const pk::CException& e) {
            ASSERT_NE(c.failure, nullptr) << c.element << ": " << e.GetMessage();
            EXPECT_EQ(e.GetMessage(), c.failure) << c.element;
        }
    }
}

// Reading says nothing of it: the policy store warns once per policy that brings such an engine
// (PolicyCacheTests), where every read would repeat it at each check-in.
TEST_F(EnginesTest, AnEngineWithoutSignerRuleTrustsAnySigner) {
    bxtest::TraceLines lines;
    const auto c = ReadEngines(EnginesXml(EngineXml(kEngineA, "open") +
                                          EngineXml(kEngineB, "closed", "<signerInfo trustAnySigner=\"true\"/>")));
    ASSERT_EQ(c.engines.size(), 2u);
    EXPECT_TRUE(c.engines[0].signerInfo.trustAnySigner);
    EXPECT_FALSE(c.engines[0].HasSignerRule());
    // An explicit trustAnySigner=\"true\" trusts as widely as no element at all, but it counts as
    // a rule. HasSignerRule is what tells a stated choice from a missing one.
    EXPECT_TRUE(c.engines[1].HasSignerRule());
    EXPECT_EQ(lines.CountContaining("has no signer rule"), 0u);
}

TEST_F(EnginesTest, OperationQueriesRefuseUnknownIds) {
    const CEngine e = ReadEngine(EngineXml(
        kEngineA, "a",
        std::string("<operations><engineOperation id=\"") + kOperation + "\" description=\"d\"/></operations>"));
    // One loop covers both queries, since they must refuse alike. Only the function name in the
    // exception differs, and the flag selects that as well.
    for (const bool access : {true, false}) {
        try {
            if (access)
                e.GetOperationAccess(CGuid(kEngineB));
            else
                e.GetOperationDescription(CGuid(kEngineB));
            ADD_FAILURE();
        } catch (const pk::CArgumentException& ex) {
            EXPECT_EQ(ex.GetParameterName(), "operationId");
            // The id is formatted from a CGuid, so the match relies on the constant being in upper
            // case.
            EXPECT_EQ(ex.GetMessage(), std::string("Operation ") + kEngineB + " does not exist");
            EXPECT_EQ(ex.GetFunctionName(), access ? "GetOperationAccess" : "GetOperationDescription");
        }
    }
}

TEST_F(EnginesTest, RefusedDocuments) {
    struct Case {
        std::string document;
        // An empty text stands for an out-of-range exception, \"*\" for any CException whatever
        // its message, and anything else is the exact message.
        std::string failure;
    };
    const Case cases[] = {
        {EnginesXml(EngineXml(kEngineA, "a", "", "executionType=\"commandline\"")), ""},  // out of range, below
        {EnginesXml(EngineXml(kEngineA, "a", "<platformUpgradeBehavior removeOnPlatformUpgrade=\"yes\"/>")), "*"},
        {EnginesXml(EngineXml(kEngineA, "a", "<platformUpgradeBehavior operationCancellationTimeoutSeconds=\"x\"/>")),
         "*"},
        {EnginesXml("<engine id=\"not-a-guid\"/>"), "Invalid Guid format for argument value: 'not-a-guid'"},
        {EnginesXml(EngineXml(kEngineA, "a", "<signerInfo trustAnySigner=\"false\"></signerInfo>")),
         "Trusted signer filter is specified without any valid entries"},
        {"<other/>", "Unexpected element"},
        {"<engines><engine>", "Failed to read"},
    };
    for (const Case& c : cases) {
        try {
            ReadEngines(c.document);
            ADD_FAILURE() << c.document;
        } catch (const pk::CArgumentOutOfRangeException& e) {
            // An out-of-range exception is right only for the row with the empty text. If a \"*\"
            // row threw this type, the comparison would fail as well.
            EXPECT_EQ(c.failure, "") << c.document;
            EXPECT_EQ(e.GetActualValue(), "commandline");
        } catch (const pk::CException& e) {
            // For the \"*\" rows it is enough that the read was refused; their wording is
            // deliberately left open.
            if (c.failure != "*") {
                EXPECT_EQ(e.GetMessage(), c.failure) << c.document;
            }
        }
    }
    // Each part checks the name of the element it is started on. \"signer\" and \"package\" are
    // proper children of the parts read here, but they may not stand in for the parent.
    EXPECT_EQ(policytest::FailureOf<pk::CInvalidOperationException>(
                  [] { policytest::ReadPart<CEngine>("<notEngine/>", true, kInstalled); }),
              "Unexpected element");
    EXPECT_EQ(policytest::FailureOf<pk::CInvalidOperationException>(
                  [] { policytest::ReadPart<ak::policy::CSignerInfo>("<signer/>", true); }),
              "Unexpected element");
    EXPECT_EQ(policytest::FailureOf<pk::CInvalidOperationException>(
                  [] { policytest::ReadPart<CInstallPackageIdentifierCollection>("<package/>", true); }),
              "Unexpected element");
}

TEST_F(EnginesTest, AnEmptyEnginesElementWarns) {
    bxtest::TraceLines lines;
    // An empty list is a valid document: the result is an empty collection and a traced line, not
    // an exception as for an unexpected root element.
    const auto c = ReadEngines("<engines/>");
    EXPECT_TRUE(c.engines.empty());
    EXPECT_EQ(lines.Count("Empty engines element."), 1u);
}

TEST_F(EnginesTest, CopiesAreIndependentValues) {
    const auto c = ReadEngines(EnginesXml(EngineXml(kEngineA, "a",
                                                    std::string("<operations><engineOperation id=\"") + kOperation +
                                                        "\"><access requireElevation=\"1\"/>"
                                                        "</engineOperation></operations>")));
    // A collection hands out engines by value, so changing a copy must not reach the collection.
    // The nested operation and the subject list are the places where shared storage would show.
    CEngine copy = c.engines.at(0);
    // The original was read as true from \"1\". If the access rule were shared between the copies,
    // this write would turn it to false in the collection too.
    copy.operations[0].access->requireElevation = false;
    copy.signerInfo.subjects.push_back("CN=X");
    EXPECT_TRUE(c.engines[0].operations[0].access->requireElevation);
    EXPECT_TRUE(c.engines[0].signerInfo.subjects.empty());
}

}  // namespace

}  // namespace engines_tests
