/*
 * Builds signed OPC packages with the package tool's own writer, opens them through pk::COpc and
 * checks what is served or how opening is refused. The fixture holds the parts, the writer's
 * options and a signer; a test changes these first, then calls Build for the zip entries, Write
 * for the file and Open to validate it. Damage done through the options is in place before
 * signing, while damage done to the entries afterwards contradicts digests already taken. Failures
 * are reduced to a type, message, code and parameter name, so that they can be compared as plain
 * values.
 */
#include "Common/PlatformKit/packaging/Opc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/crypto/Certificate.h"
#include "Common/PlatformKit/crypto/Hash.h"
#include "Frameworks/Foundation/AtomicFile.h"
#include "tests/support/OpcTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPki.h"
#include "tests/support/ZipTestSupport.h"
#include "tools/bxpackage/Commands.h"
#include "tools/bxpackage/SigningIdentity.h"

using namespace opctest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Entry names as the zip stores them, with no leading slash. Relationship targets and the
// signature's URIs name the same parts with one, so code that builds those adds it.
constexpr char kSignature[] = "package/services/digital-signature/xml-signature/signature.psdsxs";
constexpr char kManifest[] = "package/services/digital-signature/bin-signature/QVSignatureManifest.xml";
constexpr char kExtended[] = "package/services/digital-signature/bin-signature/QVExtendedSignature.bin";
constexpr char kOriginRels[] = "package/services/digital-signature/_rels/origin.psdor.rels";
constexpr char kCore[] = "package/services/metadata/core-properties/core.psmdcp";
// Relationships are found by these type strings, and the refusals for a wrong number of them quote
// the type in full.
constexpr char kOriginType[] = "http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/origin";
constexpr char kSignatureType[] =
    "http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/signature";
constexpr char kCoreType[] = "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";

// What an operation threw, reduced to what the tests compare.
struct Failure {
    std::string type;  // "none" when nothing was thrown
    std::string message;
    int32_t code = 0;
    // Filled for CArgumentException alone; the other kinds leave it empty, and comparisons rely on
    // that.
    std::string parameter;
};

// The handler for the base class pk::CException stands last, because handlers are tried in order
// and it would take the derived exceptions before their own handlers saw them. An exception of
// another family, such as std::runtime_error from the package tool, is not caught and fails the
// test.
Failure FailureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const pk::COpcException& e) {
        return {"COpcException", e.GetMessage(), e.GetErrorCode(), {}};
    } catch (const pk::CInvalidOperationException& e) {
        return {"CInvalidOperationException", e.GetMessage(), e.GetErrorCode(), {}};
    } catch (const pk::CArgumentException& e) {
        return {"CArgumentException", e.GetMessage(), e.GetErrorCode(), e.GetParameterName()};
    } catch (const pk::CException& e) {
        return {"CException", e.GetMessage(), e.GetErrorCode(), {}};
    }
    return {"none", {}, 0, {}};
}

// The expected digest is computed over the part's plain content, before any compression, which is
// what GetPartHash is compared with.
Bytes Sha(const Bytes& data, pk::crypto::SignatureHashAlgorithm algorithm) {
    auto hash = pk::crypto::HashAlgorithm::Create(algorithm);
    hash->Update(data.data(), data.size());
    auto digest = hash->Finalize();
    return Bytes(digest.begin(), digest.end());
}

std::string Relationships(const std::string& body) {
    return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + body +
           "</Relationships>";
}

std::string Relationship(const std::string& type, const std::string& target, const std::string& id) {
    return "<Relationship Type=\"" + type + "\" Target=\"" + target + "\" Id=\"" + id + "\"/>";
}

// The position just after the end of the tag that `at` lies in, or npos.
size_t AfterTag(const std::string& text, size_t at) {
    // Takes the first ">" it meets, so the tag must not have that character inside an attribute
    // value.
    const size_t close = text.find('>', at);
    return close == std::string::npos ? close : close + 1;
}

// The reference to a part in the signature: the position just after its opening tag, or npos.
size_t AfterReferenceTo(const std::string& signature, const std::string& part) {
    // The quote and slash in front and the "?" behind make the match exact: looking for a.xml does
    // not stop at Policy/a.xml, nor Policy/a.xml at a longer name that starts the same way.
    const size_t uri = signature.find("URI=\"/" + part + "?");
    return uri == std::string::npos ? uri : AfterTag(signature, uri);
}

// Removes the digest text of the signature's reference to a part.
void EmptyDigestValueOf(std::string& signature, const std::string& part) {
    const size_t reference = AfterReferenceTo(signature, part);
    const std::string open = "<DigestValue>";
    // The search starts inside the wanted reference, so the first DigestValue found is that
    // reference's own and not the one of an earlier part.
    const size_t value = reference == std::string::npos ? reference : signature.find(open, reference);
    // Throws when nothing was found; otherwise a test could go on with an intact signature and
    // check nothing.
    if (value == std::string::npos) throw std::runtime_error("no reference to " + part);
    const size_t text = value + open.size();
    // Erases up to the next "<", which leaves <DigestValue></DigestValue> in place. Callers that
    // want a wrong digest in place of a missing one then look for exactly that empty pair.
    signature.erase(text, signature.find('<', text) - text);
}

// The state of one test: gtest makes a new object for each, so changes to the parts and options do
// not leak from one test to the next.
class OpcTest : public ::testing::Test {
protected:
    void SetUp() override { signer_ = MakeSigner(dir_.path(), "Policy Signer"); }

    // Reads the parts and options at the time of the call, so both must be set before it. Passing
    // another signer yields a package that is consistent in itself but signed by someone the
    // fixture's validator does not accept.
    std::vector<ZipEntry> Build(const Signer& signer) {
        const bxpackage::SigningIdentity identity(signer.keyPath, signer.chainPath);
        return bxpackage::BuildOpcEntries(parts_, identity, options_);
    }
    std::vector<ZipEntry> Build() { return Build(signer_); }

    std::string Write(const std::vector<ZipEntry>& entries) {
        // The counter gives each package its own file, so a test can write several without
        // replacing one that is still open.
        const std::string path = (dir_.path() / ("package" + std::to_string(++written_) + ".opc")).string();
        bxpackage::WriteZip(path, entries);
        return path;
    }

    // Accepts one certificate, compared byte for byte in its DER form, so another certificate with
    // the same subject name is turned away. The bytes are captured by copy, which lets the
    // validator be kept and called later.
    pk::COpc::SignerValidator AcceptSigner() {
        return [der = signer_.certificateDer](const pk::crypto::CCertificate& certificate) {
            return certificate.GetRawData() == der;
        };
    }

    std::unique_ptr<pk::COpc> Open(const std::string& path) { return pk::COpc::OpenRead(path, AcceptSigner()); }

    // Declared first and therefore destroyed last, after the members that hold paths into it.
    bxtest::TempDir dir_{"opc"};
    Signer signer_;
    int written_ = 0;
    // Covers a part in a folder, a relationships part that belongs to another part, and a part at
    // the top level. The map keeps the names sorted by byte value, so Policy/_rels/a.xml.rels
    // comes first: "_" sorts before "a".
    std::map<std::string, Bytes> parts_ = {
        {"Policy/a.xml", BytesOf("<policy>a</policy>")},
        {"Policy/b.json", BytesOf("{\"b\": 1}")},
        {"Policy/_rels/a.xml.rels",
         BytesOf(Relationships(Relationship("http://example.invalid/next", "/Policy/b.json", "r1")))},
        {"readme.txt", BytesOf("top level")},
    };
    bxpackage::OpcWriteOptions options_;
};

TEST_F(OpcTest, GoodPackageOpensAndServesItsParts) {
    const auto opc = Open(Write(Build()));
    for (const auto& [name, bytes] : parts_) {
        EXPECT_EQ(opc->GetPartBytes(name), bytes) << name;
        // The second argument turns the digest check off. For an undamaged signed part both ways
        // of reading must give the same bytes.
        EXPECT_EQ(opc->GetPartBytes(name, false), bytes) << name;
        EXPECT_EQ(opc->GetPartHash(name), Sha(bytes, pk::crypto::SHA256)) << name;
        EXPECT_TRUE(opc->PartExists(name)) << name;
    }
    // An unknown name is answered with false here, whereas reading it throws.
    EXPECT_FALSE(opc->PartExists("Policy/c.xml"));
}

// The package tool writes into folders others may share: nothing planted at its temporary names is
// followed or taken, and the package it writes is its own regular file.
TEST_F(OpcTest, PackageWriterFollowsNoPlantedName) {
    const std::filesystem::path shared = dir_.path() / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
    // mkdir's mode is reduced by the process's umask, so the mode is set again to get a folder
    // that is really open to all, with the sticky bit, as a shared temporary folder is.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::filesystem::path victim = dir_.path() / "victim";
    std::ofstream(victim) << "keep me";
    const std::filesystem::path package = shared / "policy.opc";
    const std::string prefix = ns::AtomicFile::temporaryPrefix(package);
    // Two names a writer might use for its temporary file: the package's name with .tmp added, and
    // one that starts with the prefix AtomicFile gives its own. Both point at the victim, so a
    // write through either would destroy its content.
    const std::filesystem::path links[] = {package.string() + ".tmp", shared / (prefix + "AAAAAAAAAAAA")};
    for (const auto& link : links) {
        ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
        const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        // AT_SYMLINK_NOFOLLOW dates the link itself and leaves the victim's time alone. One
        // billion seconds lies in 2001, so the link looks like something left over long ago.
        ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), past, AT_SYMLINK_NOFOLLOW), 0);
        // Giving a file to another user takes root's rights, so this step is left out for an
        // ordinary user. lchown changes the link and not the file behind it.
        if (::geteuid() == 0) {
            ASSERT_EQ(::lchown(link.c_str(), 54321, 54321), 0);
        }
    }

    bxpackage::WriteZip(package.string(), Build());
    std::ifstream in(victim);
    // The victim's content is what proves that no write went through a link.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    // is_symlink looks at the name without following it, so this also shows that neither link was
    // replaced by a regular file.
    for (const auto& link : links) EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
    struct stat st {};
    // lstat reports on the name itself, so a package written as a link would fail the next check.
    ASSERT_EQ(::lstat(package.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 takes in the set-id and sticky bits, so the mode must be exactly 0644 with
    // none of them added.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(Open(package.string())->GetPartBytes(parts_.begin()->first), parts_.begin()->second);
}

TEST_F(OpcTest, ShaOnePackagesAreStillAccepted) {
    // The option changes the digest method for the parts, so the listed hash is the SHA-1 of the
    // content and the read is checked against that.
    options_.digest = "sha1";
    const auto opc = Open(Write(Build()));
    EXPECT_EQ(opc->GetPartHash("Policy/a.xml"), Sha(parts_["Policy/a.xml"], pk::crypto::SHA1));
    EXPECT_EQ(opc->GetPartBytes("Policy/a.xml"), parts_["Policy/a.xml"]);
}

TEST_F(OpcTest, PartsAreLookedUpIgnoringCaseAfterOneSlash) {
    const auto opc = Open(Write(Build()));
    EXPECT_EQ(opc->GetPartBytes("/policy/A.XML"), parts_["Policy/a.xml"]);
    EXPECT_TRUE(opc->PartExists("/POLICY/a.xml"));
    // One slash is dropped from "//Policy/a.xml", and the lookup is for "/Policy/a.xml", which no
    // part is called. The message below quotes the name as it stands after the slash is gone.
    EXPECT_FALSE(opc->PartExists("//Policy/a.xml"));

    const Failure missing = FailureOf([&] { opc->GetPartBytes("//Policy/a.xml"); });
    EXPECT_EQ(missing.type, "CArgumentException");
    EXPECT_EQ(missing.parameter, "partName");
    EXPECT_EQ(missing.message, "Unable to find '/Policy/a.xml' part in the container");
    EXPECT_EQ(FailureOf([&] { opc->GetPartHash("nothing.xml"); }).message,
              "Unable to find 'nothing.xml' part in the container");

    // An empty name is an argument error with an empty message, even for PartExists, which
    // otherwise just answers. When the section and the name are both empty, the section is the one
    // reported.
    const std::vector<std::pair<std::string, std::function<void()>>> emptyNames = {
        {"partName", [&] { opc->GetPartBytes(""); }},
        {"partName", [&] { opc->GetPartBytes("", false); }},
        {"partName", [&] { opc->GetPartHash(""); }},
        {"partName", [&] { opc->PartExists(""); }},
        {"section", [&] { opc->GetSectionPartBytes("", ""); }},
        {"partName", [&] { opc->GetSectionPartBytes("Policy", ""); }},
    };
    for (const auto& [parameter, operation] : emptyNames) {
        const Failure failure = FailureOf(operation);
        EXPECT_EQ(failure.type, "CArgumentException");
        EXPECT_EQ(failure.parameter, parameter);
        EXPECT_EQ(failure.message, "");
    }
}

TEST_F(OpcTest, SectionsListSignedPartsInTableOrder) {
    parts_ = {
        {"a/x.xml", BytesOf("x")}, {"a/b/y.xml", BytesOf("y")}, {"a/b/z.xml", BytesOf("z")}, {"c.xml", BytesOf("c")}};
    const auto opc = Open(Write(Build()));
    // For the empty section the listing holds top-level parts alone, while for a named section it
    // reaches into sub-sections, as the next check shows.
    EXPECT_THAT(opc->GetSectionPartNames(""), ElementsAre("c.xml"));
    // Names are relative to the section and keep their deeper folders: a/b/y.xml is listed under
    // "a" as b/y.xml. Each can be joined to the section with a slash to read the part.
    EXPECT_THAT(opc->GetSectionPartNames("a"), ElementsAre("b/y.xml", "b/z.xml", "x.xml"));
    EXPECT_THAT(opc->GetSectionPartNames("A/B"), ElementsAre("y.xml", "z.xml"));
    EXPECT_THAT(opc->GetSectionPartNames("d"), IsEmpty());
    // The signed structural parts are sections too.
    EXPECT_THAT(opc->GetSectionNames(""), ElementsAre("_rels", "a", "package"));
    EXPECT_THAT(opc->GetSectionNames("a"), ElementsAre("b"));
    EXPECT_THAT(opc->GetSectionNames("a/b"), IsEmpty());

    EXPECT_EQ(opc->GetSectionPartBytes("a", "x.xml"), BytesOf("x"));
    EXPECT_EQ(opc->GetSectionPartBytes("A/b", "Z.xml"), BytesOf("z"));

    // The listing calls refuse a trailing slash outright, each with its own wording.
    const Failure section = FailureOf([&] { opc->GetSectionPartNames("a/"); });
    EXPECT_EQ(section.type, "COpcException");
    EXPECT_EQ(section.message, "Section name 'a/' cannot end with a '/'");
    const Failure parent = FailureOf([&] { opc->GetSectionNames("a/"); });
    EXPECT_EQ(parent.type, "COpcException");
    EXPECT_EQ(parent.message, "Parent section name 'a/' cannot end with a '/'");
    // Reading does not refuse the slash: it joins "a/" and "x.xml" with another one and then fails
    // to find "a//x.xml", so the error names the part and not the section.
    const Failure doubled = FailureOf([&] { opc->GetSectionPartBytes("a/", "x.xml"); });
    EXPECT_EQ(doubled.parameter, "partName");
    EXPECT_EQ(doubled.message, "Unable to find 'a//x.xml' part in the container");
}

TEST_F(OpcTest, UnsignedPartsAreReadOnlyWithoutVerification) {
    // Left out of the signature, while the entry itself is still written to the zip.
    options_.unreferencedParts = {"readme.txt"};
    const std::vector<ZipEntry> entries = Build();
    const std::string path = Write(entries);
    const auto opc = Open(path);

    // [Content_Types].xml carries no digest in these packages even without being named in the
    // options, so it behaves like the part left out on purpose.
    for (const std::string name : {"[Content_Types].xml", "readme.txt"}) {
        EXPECT_TRUE(opc->PartExists(name)) << name;
        // An unsigned part gives an empty hash and no exception. A caller can tell from this
        // whether a checked read is possible.
        EXPECT_THAT(opc->GetPartHash(name), IsEmpty()) << name;
        EXPECT_EQ(opc->GetPartBytes(name, false), EntryOf(entries, name).data) << name;
        // Reading with the check, which is the default, fails for want of a digest to compare
        // with. The message names the signature part as the place where the digest should have
        // been.
        const Failure verified = FailureOf([&] { opc->GetPartBytes(name); });
        EXPECT_EQ(verified.type, "COpcException");
        EXPECT_EQ(verified.message,
                  "Missing hash information in '" + std::string(kSignature) + "' for '" + name + "' in '" + path + "'");
    }
    // Listings leave out unsigned parts although PartExists finds them, so a part obtained from a
    // listing can be read with the check.
    EXPECT_THAT(opc->GetSectionPartNames(""), IsEmpty());
    EXPECT_THAT(opc->GetSectionPartNames("Policy"), ElementsAre("_rels/a.xml.rels", "a.xml", "b.json"));
}

TEST_F(OpcTest, PercentEscapedNamesAreDecodedAndReadUnderTheirEntryName) {
    parts_["Policy/my file+ü.xml"] = BytesOf("<escaped/>");
    parts_["notes/to do.txt"] = BytesOf("unsigned");
    // The options name the zip entry, so the space is written %20 here, while the parts map holds
    // the decoded name.
    options_.unreferencedParts = {"notes/to%20do.txt"};
    const std::vector<ZipEntry> entries = Build();
    // Makes sure the writer really escaped the name: a space as %20, "+" as %2B and "ü" as its two
    // UTF-8 bytes %C3%BC. Without this the test could pass with no escape in the package.
    ASSERT_NO_THROW(EntryOf(entries, "Policy/my%20file%2B%C3%BC.xml"));
    const auto opc = Open(Write(entries));
    EXPECT_EQ(opc->GetPartBytes("policy/MY FILE+ü.xml"), BytesOf("<escaped/>"));
    EXPECT_EQ(opc->GetPartHash("Policy/my file+ü.xml"), Sha(BytesOf("<escaped/>"), pk::crypto::SHA256));
    // The decoded name takes the place of the escaped one in the lookup; the escaped form is not a
    // second way in.
    EXPECT_FALSE(opc->PartExists("Policy/my%20file%2B%C3%BC.xml"));
    EXPECT_EQ(opc->GetPartBytes("notes/to do.txt", false), BytesOf("unsigned"));
    EXPECT_THAT(opc->GetPartHash("notes/to do.txt"), IsEmpty());
}

TEST_F(OpcTest, ReferenceWithoutDigestMethodUsesThePreviousOne) {
    // The edit runs before the manifest takes the signature part's digest; made afterwards, it
    // would be refused as a changed signature part.
    options_.editSignaturePart = [](std::string& signature) {
        // The reference's DigestMethod element, right after its opening tag, goes.
        const size_t reference = AfterReferenceTo(signature, "Policy/a.xml");
        ASSERT_NE(reference, std::string::npos);
        // The 14 characters of "<DigestMethod " must stand directly at this position, or the erase
        // below would remove some other element.
        ASSERT_EQ(signature.compare(reference, 14, "<DigestMethod "), 0);
        // Removes the whole tag, up to and including its ">", so the reference keeps its digest
        // value but no method of its own.
        signature.erase(reference, AfterTag(signature, reference) - reference);
    };
    const auto opc = Open(Write(Build()));
    EXPECT_EQ(opc->GetPartBytes("Policy/a.xml"), parts_["Policy/a.xml"]);
}

// Signers digest relationships parts after a transform; the manifest's digest of the stored bytes is the
// one that counts.
TEST_F(OpcTest, ManifestDigestTakesThePlaceOfTheSignatures) {
    options_.editSignaturePart = [](std::string& signature) {
        EmptyDigestValueOf(signature, "_rels/.rels");
        // 32 bytes of the value 7 have the length of a SHA-256 digest but are not the digest of
        // this part. If the signature's value were used, opening would fail.
        ReplaceText(signature, "<DigestValue></DigestValue>",
                    "<DigestValue>" + bxpackage::Base64(Bytes(32, 7)) + "</DigestValue>");
    };
    const std::vector<ZipEntry> entries = Build();
    const auto opc = Open(Write(entries));
    // The hash served is that of the stored bytes, so it came from the manifest and not from the
    // value planted above.
    EXPECT_EQ(opc->GetPartHash("_rels/.rels"), Sha(EntryOf(entries, "_rels/.rels").data, pk::crypto::SHA256));
    EXPECT_EQ(opc->GetPartBytes("_rels/.rels"), EntryOf(entries, "_rels/.rels").data);
}

TEST_F(OpcTest, CorePropertiesAreRead) {
    // The two times are written differently, one with seven fractional digits and one with none,
    // and both must be accepted.
    options_.coreProperties =
        bxpackage::OpcCoreProperties{"2024-05-01T10:00:00.0000000Z", "2024-06-01T11:30:00Z", "7.1"};
    const auto opc = Open(Write(Build()));
    EXPECT_EQ(opc->GetPartBytes("Policy/a.xml"), parts_["Policy/a.xml"]);
    // Unless it is left out by an option, the core-properties part is signed like the others.
    EXPECT_FALSE(opc->GetPartHash(kCore).empty());
}

// Every damaged package, made from a good one, and the refusal it must meet when it is opened.
struct Tampering {
    const char* what;
    // Works on what will be signed, so the digests and signature can still agree with the result
    // and a later check is what refuses it. The other hook changes finished entries and leaves the
    // signature as it was.
    std::function<void(bxpackage::OpcWriteOptions&)> options;  // before writing
    std::function<void(std::vector<ZipEntry>&)> edit;          // after writing
    const char* type;
    std::string message;  // "{path}" stands for the package's path; empty: not compared
    int32_t code = 0;
    // Compared for every case, so the empty default demands an exception that names no parameter.
    const char* parameter = "";
};

// Stable test names: CTest's names end in the printed parameter, which would otherwise be the bytes of
// the case (its pointers among them) and change between builds.
void PrintTo(const Tampering& t, std::ostream* out) { *out << t.what; }

std::string Expand(std::string text, const std::string& path) {
    // Each round searches from the start again and replaces the six characters of "{path}", so the
    // path put in must not contain that text itself.
    for (size_t at; (at = text.find("{path}")) != std::string::npos;) text.replace(at, 6, path);
    return text;
}

// These two fill a hook that a case does not need, so the test can call both hooks without asking
// whether they are set.
void NoOptions(bxpackage::OpcWriteOptions&) {}
void NoEdit(std::vector<ZipEntry>&) {}

// The package relationships and the core-properties part outside every digest, so that tests can change them
// and reach the checks that come after the signature's.
void LooseStructure(bxpackage::OpcWriteOptions& options) {
    options.coreProperties = bxpackage::OpcCoreProperties{"2024-05-01T10:00:00Z", "", "1.0"};
    options.unreferencedParts = {"_rels/.rels", kCore};
    // The manifest lists the package relationships with a digest of its own, so leaving them out
    // of the signature is not enough: an edit would still be refused there.
    options.manifestOmissions = {"_rels/.rels"};
}

// Strings like this one are built at start-up in the order they are defined. They must stay above
// the table of cases, which copies them into its messages.
const std::string kComputedMismatch = "Computed hash does not match precomputed hash for container part named '";
const std::string kOriginRelationship =
    Relationship(kOriginType, "/package/services/digital-signature/origin.psdor", "o1");

// The packages the tampering cases start from open.
TEST_F(OpcTest, LooseStructurePackageOpens) {
    // If this package did not open, the cases built on it could be refused for the wrong reason
    // and still look right.
    LooseStructure(options_);
    const auto opc = Open(Write(Build()));
    EXPECT_THAT(opc->GetPartHash("_rels/.rels"), IsEmpty());
    EXPECT_THAT(opc->GetPartHash(kCore), IsEmpty());
    EXPECT_EQ(opc->GetPartBytes("Policy/a.xml"), parts_["Policy/a.xml"]);
}

const std::string kSig = kSignature;
const std::string kAnyZipError;  // the archive layer's own text

// Several edits add just a space or a comment. The XML then means the same as before, so the
// digest or the signature has to refuse it and not a reader that dislikes the content.
const Tampering kTamperings[] = {
    {"changed part", NoOptions, [](auto& e) { ReplaceEntry(e, "Policy/a.xml", "<policy>b</policy>"); }, "COpcException",
     kComputedMismatch + "Policy/a.xml' in '{path}'."},
    {"changed package relationships", NoOptions,
     [](auto& e) { EditEntry(e, "_rels/.rels", "</Relationships>", " </Relationships>"); }, "COpcException",
     kComputedMismatch + "_rels/.rels' in '{path}'."},
    {"changed relationships part of a part", NoOptions,
     [](auto& e) { EditEntry(e, "Policy/_rels/a.xml.rels", "b.json", "a.xml"); }, "COpcException",
     kComputedMismatch + "Policy/_rels/a.xml.rels' in '{path}'."},
    {"changed origin relationships", NoOptions, [](auto& e) { EditEntry(e, kOriginRels, "rId1", "rId2"); },
     "COpcException", kComputedMismatch + kOriginRels + "' in '{path}'."},
    {"signed part missing", NoOptions, [](auto& e) { RemoveEntry(e, "Policy/_rels/a.xml.rels"); }, "CArgumentException",
     kAnyZipError, 0, "path"},
    {"changed signature part", NoOptions,
     [](auto& e) { EditEntry(e, kSignature, "</Signature>", "<!-- --></Signature>"); }, "COpcException",
     "Failed computed/precomputed hash match for package part '" + kSig + "' in '{path}'."},
    {"signature part left out of the manifest", [](auto& o) { o.manifestOmissions = {kSignature}; }, NoEdit,
     "COpcException", "Missing hash information in '" + std::string(kManifest) + "' for '" + kSig + "' in '{path}'"},
    {"changed manifest", NoOptions,
     [](auto& e) { EditEntry(e, kManifest, "<signatureManifest>", "<signatureManifest> "); },
     "CInvalidOperationException", "Container is not properly signed"},
    {"changed extended signature", NoOptions, [](auto& e) { FindEntry(e, kExtended)->data[10] ^= 1; },
     "CInvalidOperationException", "Container is not properly signed"},
    {"no manifest", NoOptions, [](auto& e) { RemoveEntry(e, kManifest); }, "CArgumentException", kAnyZipError, 0,
     "path"},
    {"no extended signature", NoOptions, [](auto& e) { RemoveEntry(e, kExtended); }, "CInvalidOperationException",
     "Did not find the signature part in the container"},
    {"two origin relationships", NoOptions,
     [](auto& e) {
         // The new content no longer matches its signed digest either, yet the refusal is about
         // the number of relationships: they are read and counted before that digest is compared.
         ReplaceEntry(
             e, "_rels/.rels",
             Relationships(kOriginRelationship +
                           Relationship(kOriginType, "/package/services/digital-signature/origin.psdor", "o2")));
     },
     "COpcException", "Unexpected number '2' of relationships '" + std::string(kOriginType) + "' in '{path}'"},
    {"no origin relationship", NoOptions, [](auto& e) { ReplaceEntry(e, "_rels/.rels", Relationships("")); },
     "COpcException", "Unexpected number '0' of relationships '" + std::string(kOriginType) + "' in '{path}'"},
    {"no signature relationship", NoOptions, [](auto& e) { ReplaceEntry(e, kOriginRels, Relationships("")); },
     "COpcException", "Unexpected number '0' of relationships '" + std::string(kSignatureType) + "' in '{path}'"},
    {"no origin relationships part", NoOptions, [](auto& e) { RemoveEntry(e, kOriginRels); }, "COpcException",
     "Unexpected number '0' of relationships '" + std::string(kSignatureType) + "' in '{path}'"},
    {"relationship with an empty Id", NoOptions, [](auto& e) { EditEntry(e, "_rels/.rels", "Id=\"rId1\"", "Id=\"\""); },
     "CInvalidOperationException", "At least one required attributes 'Target', 'Type', or 'Id' was not found."},
    {"package relationships of another root", NoOptions, [](auto& e) { ReplaceEntry(e, "_rels/.rels", "<Rels/>"); },
     "CInvalidOperationException", "Unexpected root element 'Rels' in package relationships part"},
    {"no package relationships", NoOptions, [](auto& e) { RemoveEntry(e, "_rels/.rels"); }, "CArgumentException",
     kAnyZipError, 0, "path"},
    {"content types of another root", NoOptions, [](auto& e) { ReplaceEntry(e, "[Content_Types].xml", "<Typez/>"); },
     "CInvalidOperationException", "Unexpected root element 'Typez' in content types part"},
    {"content type default without its type", NoOptions,
     [](auto& e) { ReplaceEntry(e, "[Content_Types].xml", "<Types><Default Extension=\"xml\"/></Types>"); },
     "CArgumentException", "Attribute 'ContentType' not found", 0, "name"},
    {"content type override without its name", NoOptions,
     [](auto& e) { ReplaceEntry(e, "[Content_Types].xml", "<Types><Override ContentType=\"a/b\"/></Types>"); },
     "CArgumentException", "Attribute 'PartName' not found", 0, "name"},
    {"no content types", NoOptions, [](auto& e) { RemoveEntry(e, "[Content_Types].xml"); }, "CArgumentException",
     kAnyZipError, 0, "path"},
    {"empty content types", NoOptions, [](auto& e) { ReplaceEntry(e, "[Content_Types].xml", ""); }, "COpcException",
     "Unable extract '[Content_Types].xml' part-content from the zip archive.", 2},
    {"manifest of another root", NoOptions, [](auto& e) { EditEntry(e, kManifest, "signatureManifest>", "manifest>"); },
     "CInvalidOperationException", "Unexpected root element 'manifest' in signature manifest part"},
    {"manifest reference without its digest", NoOptions,
     [](auto& e) { EditEntry(e, kManifest, " digest=\"", " digestX=\""); }, "CInvalidOperationException",
     "At least one required attributes 'uri', 'digest', or 'digestAlgorithm' was not found."},
    {"signature part of another root", NoOptions, [](auto& e) { ReplaceEntry(e, kSignature, "<Sig/>"); },
     "CInvalidOperationException", "Unexpected root element 'Sig' in dsig xml part"},
    {"no certificate",
     [](auto& o) { o.editSignaturePart = [](std::string& s) { ReplaceRange(s, "<KeyInfo>", "</KeyInfo>", ""); }; },
     NoEdit, "COpcException", "Missing or malformed X509Certificate element in '{path}'."},
    {"certificate text that is not Base64",
     [](auto& o) {
         // "#" is no Base64 character. The text is replaced before the manifest is signed, so the
         // certificate is what is refused and not a changed signature part.
         o.editSignaturePart = [](std::string& s) {
             ReplaceRange(s, "<X509Certificate>", "</X509Certificate>",
                          "<X509Certificate>#not base64#</X509Certificate>");
         };
     },
     NoEdit, "COpcException", "Missing or malformed X509Certificate element in '{path}'."},
    {"first digest method SHA-512", [](auto& o) { o.signatureDigest = "sha512"; }, NoEdit, "COpcException",
     "Unsupported digest generator algorithm 'http://www.w3.org/2001/04/xmlenc#sha512'."},
    {"part digests SHA-384", [](auto& o) { o.digest = "sha384", o.signatureDigest = "sha256"; }, NoEdit,
     "COpcException", "Unsupported digest generator algorithm 'http://www.w3.org/2001/04/xmldsig-more#sha384'"},
    {"reference with an empty digest value",
     [](auto& o) { o.editSignaturePart = [](std::string& s) { EmptyDigestValueOf(s, "Policy/a.xml"); }; }, NoEdit,
     "CInvalidOperationException", "missing digestValue for URI = 'Policy/a.xml'"},
    {"relationships digest of the signature alone, and wrong",
     [](auto& o) {
         // With the manifest's digest gone, the signature's own is the one that counts. The same
         // wrong value is harmless in the test where the manifest still lists the part.
         o.manifestOmissions = {"_rels/.rels"};
         o.editSignaturePart = [](std::string& s) {
             EmptyDigestValueOf(s, "_rels/.rels");
             ReplaceText(s, "<DigestValue></DigestValue>",
                         "<DigestValue>" + bxpackage::Base64(Bytes(32, 7)) + "</DigestValue>");
         };
     },
     NoEdit, "COpcException", kComputedMismatch + "_rels/.rels' in '{path}'."},
    {"two core-properties relationships", LooseStructure,
     [](auto& e) {
         // The same relationship twice, with the same Id. The count is still 2, so equal Ids do
         // not merge into one.
         const std::string core = Relationship(kCoreType, std::string("/") + kCore, "c");
         ReplaceEntry(e, "_rels/.rels", Relationships(kOriginRelationship + core + core));
     },
     "COpcException", "Unexpected number '2' of relationships '" + std::string(kCoreType) + "' in '{path}'."},
    {"core properties of another root", LooseStructure, [](auto& e) { ReplaceEntry(e, kCore, "<props/>"); },
     "CInvalidOperationException", "Unexpected root element 'props' in version info part"},
    {"core properties missing", LooseStructure, [](auto& e) { RemoveEntry(e, kCore); }, "CArgumentException",
     kAnyZipError, 0, "path"},
    {"version with an element in place of text", LooseStructure,
     [](auto& e) { EditEntry(e, kCore, "<version>1.0</version>", "<version><v/>1.0</version>"); },
     "CInvalidOperationException", "Unexpected nodeType '1' in version node named 'version'"},
    {"created without text", LooseStructure, [](auto& e) { EditEntry(e, kCore, ">2024-05-01T10:00:00Z<", "><"); },
     "CInvalidOperationException", "Unexpected nodeType '15' in version node named 'created' or 'modified'"},
    {"created that is no time", LooseStructure,
     [](auto& e) { EditEntry(e, kCore, "2024-05-01T10:00:00Z", "yesterday"); }, "CArgumentException",
     "Unsupported date-time format: 'yesterday'", 0, "\"value\""},
};

// Adds a case as the test's parameter to the fixture, so each case runs with fresh parts, options
// and signer.
class OpcTamperingTest : public OpcTest, public ::testing::WithParamInterface<Tampering> {};

TEST_P(OpcTamperingTest, OpeningRefusesThePackage) {
    const Tampering& tampering = GetParam();
    // The order matters: the options have to be changed before Build signs the package, and the
    // entries after Build but before they are written.
    tampering.options(options_);
    std::vector<ZipEntry> entries = Build();
    tampering.edit(entries);
    const std::string path = Write(entries);

    const Failure failure = FailureOf([&] { Open(path); });
    EXPECT_EQ(failure.type, tampering.type) << failure.message;
    if (!tampering.message.empty()) {
        // The path is known once the package is written, so the placeholder in the expected
        // message is filled in here.
        EXPECT_EQ(failure.message, Expand(tampering.message, path));
    }
    // The table states codes for COpcException; for the other types the code is not part of what a
    // case promises.
    if (failure.type == "COpcException") {
        EXPECT_EQ(failure.code, tampering.code);
    }
    EXPECT_EQ(failure.parameter, tampering.parameter);
}

INSTANTIATE_TEST_SUITE_P(Packages, OpcTamperingTest, ::testing::ValuesIn(kTamperings),
                         [](const ::testing::TestParamInfo<Tampering>& info) {
                             std::string name;
                             // gtest accepts letters, digits and underscores in these names, so
                             // the rest is dropped: "changed part" becomes "changedpart". Two
                             // descriptions must not become equal this way. The cast is needed
                             // because isalnum is undefined for negative char values.
                             for (const char* c = info.param.what; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

TEST_F(OpcTest, ValidatorSeesTheSigningCertificateOnceAndCanRefuseIt) {
    const std::string path = Write(Build());
    int calls = 0;
    Bytes seen;
    const Failure refused = FailureOf([&] {
        // Refuses after recording what it saw, so the test can check the certificate and the
        // number of calls although no package is returned.
        pk::COpc::OpenRead(path, [&](const pk::crypto::CCertificate& certificate) {
            ++calls;
            seen = certificate.GetRawData();
            return false;
        });
    });
    EXPECT_EQ(refused.type, "CInvalidOperationException");
    EXPECT_EQ(refused.message, "Signing certificate validation failed in '" + path + "'.");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, signer_.certificateDer);

    calls = 0;
    // Adds to the count and accepts in one expression, since the count is above zero after the
    // increment. MakeOpc must consult the validator just as OpenRead does.
    EXPECT_NO_THROW(pk::COpc::MakeOpc(path, [&](const pk::crypto::CCertificate&) { return ++calls > 0; }));
    EXPECT_EQ(calls, 1);
}

// A code-signing identity: an EC key under an intermediate and a root, the whole chain in the signature.
TEST_F(OpcTest, ChainValidatorSeesEveryCertificateSignerFirstAndEcSignaturesVerify) {
    // Each certificate is issued by the one passed as the last argument: the leaf by the middle
    // one, that by the root. The root has none and stands on its own.
    const testpki::Cert root = testpki::makeCert(testpki::specFor("Root", true), testpki::rsaKey(1024, 1));
    const testpki::Cert middle = testpki::makeCert(testpki::specFor("Middle", true), testpki::ecKey(), &root);
    const testpki::Cert leaf = testpki::makeCert(testpki::specFor("Leaf"), testpki::ecKey(), &middle);
    // The list is given with the signer first, and that is the order the validator must see.
    const bxpackage::SigningIdentity identity(leaf.key.get(), {leaf.x509.get(), middle.x509.get(), root.x509.get()});
    const std::string path = Write(bxpackage::BuildOpcEntries(parts_, identity, options_));

    std::vector<Bytes> seen;
    const auto opc = pk::COpc::OpenReadWithChain(path, [&](const std::vector<pk::crypto::CCertificate>& chain) {
        for (const auto& certificate : chain) seen.push_back(certificate.GetRawData());
        return true;
    });
    EXPECT_EQ(seen, (std::vector<Bytes>{leaf.der, middle.der, root.der}));
    EXPECT_EQ(TextOf(opc->GetPartBytes("readme.txt")), "top level");

    const Failure refused = FailureOf(
        [&] { pk::COpc::OpenReadWithChain(path, [](const std::vector<pk::crypto::CCertificate>&) { return false; }); });
    EXPECT_EQ(refused.message, "Signing certificate validation failed in '" + path + "'.");
    // A null validator is an argument error and does not mean that any signer will do.
    EXPECT_EQ(FailureOf([&] { pk::COpc::OpenReadWithChain(path, nullptr); }).parameter, "signerValidator");

    // The single-certificate validator still sees the signer alone.
    Bytes signer;
    // The package carries three certificates, but this form of validator receives the first, the
    // leaf.
    pk::COpc::OpenRead(path, [&](const pk::crypto::CCertificate& c) {
        signer = c.GetRawData();
        return true;
    });
    EXPECT_EQ(signer, leaf.der);

    // An EC certificate named in the signature whose key did not sign the manifest is refused.
    const testpki::Cert impostor = testpki::makeCert(testpki::specFor("Leaf"), testpki::rsaKey(1024, 2), &middle);
    const bxpackage::SigningIdentity mismatched(leaf.key.get(), {impostor.x509.get(), middle.x509.get()});
    const std::string forged = Write(bxpackage::BuildOpcEntries(parts_, mismatched, options_));
    EXPECT_EQ(FailureOf([&] {
                  // The validator accepts whatever it is given, so the refusal has to come from
                  // checking the signature against the named certificate's key.
                  pk::COpc::OpenReadWithChain(forged,
                                              [](const std::vector<pk::crypto::CCertificate>&) { return true; });
              }).message,
              "Container is not properly signed");
}

TEST_F(OpcTest, ValidatorFailuresPassThroughUnchanged) {
    const std::string path = Write(Build());
    // Throws an exception from outside the pk family. It must reach the caller as it is, neither
    // wrapped nor turned into a refusal.
    EXPECT_THROW(pk::COpc::OpenRead(path, [](const pk::crypto::CCertificate&) -> bool { throw std::logic_error("x"); }),
                 std::logic_error);
}

TEST_F(OpcTest, EmptyValidatorIsRefusedBeforeTheFileIsRead) {
    // The file does not exist, yet the error names the validator and not the path. That shows
    // which of the two is checked first.
    const Failure failure = FailureOf([&] { pk::COpc::OpenRead((dir_.path() / "absent.opc").string(), nullptr); });
    EXPECT_EQ(failure.type, "CArgumentException");
    EXPECT_EQ(failure.parameter, "signerValidator");
}

TEST_F(OpcTest, CertificateThatDidNotSignTheManifestIsRefused) {
    // The signature names this certificate, but the manifest was signed with another key.
    const Signer impostor = MakeSigner(dir_.path(), "Policy Signer", "Other Key");
    const std::string path = Write(Build(impostor));
    const Failure failure = FailureOf([&] {
        // Accepts precisely the certificate the signature names, so trust in the signer is settled
        // and the failure is the signature's.
        pk::COpc::OpenRead(
            path, [&](const pk::crypto::CCertificate& c) { return c.GetRawData() == impostor.certificateDer; });
    });
    EXPECT_EQ(failure.type, "CInvalidOperationException");
    EXPECT_EQ(failure.message, "Container is not properly signed");
}

TEST_F(OpcTest, PackageOfAnotherSignerIsRefusedByTheValidator) {
    // This package is correctly signed throughout; the fixture's validator, which expects another
    // certificate, is what turns it away.
    const Signer other = MakeSigner(dir_.path(), "Someone Else");
    const std::string path = Write(Build(other));
    EXPECT_EQ(FailureOf([&] { Open(path); }).message, "Signing certificate validation failed in '" + path + "'.");
}

TEST_F(OpcTest, MissingFileFailsInTheArchiveLayer) {
    const Failure failure = FailureOf([&] { Open((dir_.path() / "absent.opc").string()); });
    EXPECT_EQ(failure.type, "CArgumentException");
    EXPECT_EQ(failure.parameter, "path");
}

// The package tool's command line writes the same packages.
TEST_F(OpcTest, PackageToolWritesAPackageThatOpens) {
    const auto folder = dir_.path() / "parts";
    std::filesystem::create_directories(folder / "Policy");
    // The first pair is written with its type so that the list's element type can be deduced. The
    // text is written as a C string, so the binary content must not contain a zero byte.
    for (const auto& [name, text] : {std::pair{"Policy/a.xml", "<a/>"}, {"top.bin", "\x01\x02"}}) {
        std::ofstream(folder / name, std::ios::binary) << text;
    }
    const std::string out = (dir_.path() / "tool.opc").string();
    // The list starts with an option and not with a program name, which is how RunOpc expects it.
    std::vector<std::string> arguments = {"--parts",         folder.string(), "--key",      signer_.keyPath, "--chain",
                                          signer_.chainPath, "--output",      out,          "--digest",      "sha1",
                                          "--version",       "2.0",           "--unsigned", "top.bin"};
    std::vector<char*> argv;
    // The pointers lead into the strings of the list above, so that list must stay unchanged while
    // argv is in use.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    ASSERT_EQ(bxpackage::RunOpc(static_cast<int>(argv.size()), argv.data()), 0);

    const auto opc = Open(out);
    EXPECT_EQ(opc->GetPartBytes("Policy/a.xml"), BytesOf("<a/>"));
    // 20 bytes is the length of a SHA-1 digest, which shows that the digest option took effect.
    EXPECT_EQ(opc->GetPartHash("Policy/a.xml").size(), 20u);
    EXPECT_THAT(opc->GetPartHash("top.bin"), IsEmpty());
    EXPECT_EQ(opc->GetPartBytes("top.bin", false), BytesOf("\x01\x02"));

    std::vector<std::string> incomplete = {"--parts", folder.string()};
    std::vector<char*> shortArgv;
    for (std::string& argument : incomplete) shortArgv.push_back(argument.data());
    // Leaving out the key, chain and output gives the exit code 2 instead of an exception.
    EXPECT_EQ(bxpackage::RunOpc(static_cast<int>(shortArgv.size()), shortArgv.data()), 2);
}

// Sizes come from the zip directory: an entry that declares more than 128 MiB is refused before anything is
// inflated (its bytes here are no DEFLATE stream at all); one that declares exactly 128 MiB is inflated.
TEST_F(OpcTest, PartsOver128MiBAreRefusedBeforeInflating) {
    parts_["big.bin"] = BytesOf("small for now");
    options_.unreferencedParts = {"big.bin"};
    const std::vector<ZipEntry> entries = Build();
    // Writes the same entries again through the test zip writer, which can state a size in the
    // directory that has nothing to do with the data.
    auto writeDeclaring = [&](uint32_t declaredSize) {
        ziptest::Layout layout;
        for (const ZipEntry& entry : entries) {
            ziptest::Entry e;
            e.name = entry.name;
            e.data = entry.data;
            if (entry.name == "big.bin") {
                // DEFLATE can expand data about 1032 times, so 140000 bytes could stand for some
                // 144 million, more than the size declared. A check for impossible ratios
                // therefore does not step in first.
                e.payload = Bytes(140000, 0xA5);  // within DEFLATE's greatest ratio of the declared size
                e.uncompressedSize = declaredSize;
            }
            layout.entries.push_back(std::move(e));
        }
        const std::string path = (dir_.path() / ("big" + std::to_string(declaredSize) + ".opc")).string();
        ziptest::writeFile(path, ziptest::build(layout));
        return path;
    };
    // 128 times 1024 times 1024.
    constexpr uint32_t kLimit = 134217728;

    // Opening succeeds because the part is unsigned, so validation does not read it; the size is
    // met at the first read.
    const auto over = Open(writeDeclaring(kLimit + 1));
    const Failure refused = FailureOf([&] { over->GetPartBytes("big.bin", false); });
    EXPECT_EQ(refused.type, "COpcException");
    EXPECT_EQ(refused.code, 282);
    EXPECT_EQ(refused.message,
              "Parts larger than 128 MB are currently not supported. Extracted size of 'big.bin' = '134217729'.");

    // The limit itself is allowed: the same bytes now get past the size check and fail where they
    // are inflated, so the two failures differ in type.
    const auto atLimit = Open(writeDeclaring(kLimit));
    const Failure inflated = FailureOf([&] { atLimit->GetPartBytes("big.bin", false); });
    EXPECT_EQ(inflated.type, "CArgumentException");  // the zip layer's failure to inflate the bytes
    EXPECT_EQ(inflated.parameter, "path");
}

TEST(OpcWriterTest, RefusesPartsThatCannotBeReadBack) {
    bxtest::TempDir dir("opcw");
    const Signer signer = MakeSigner(dir.path(), "Policy Signer");
    const bxpackage::SigningIdentity identity(signer.keyPath, signer.chainPath);
    // What makes each unreadable: an empty part cannot be extracted by the reader, two names that
    // differ in case are one name to its lookup, and the last three are names the writer needs for
    // entries of its own.
    const std::vector<std::map<std::string, Bytes>> refused = {
        {{"empty.xml", Bytes()}},
        {{"a.xml", BytesOf("1")}, {"A.XML", BytesOf("2")}},
        {{"[Content_Types].xml", BytesOf("x")}},
        {{"_rels/.rels", BytesOf("x")}},
        {{"package/services/digital-signature/origin.psdor", BytesOf("x")}},
    };
    // The map's first name labels a failure; for the pair that differs in case this is A.XML,
    // since capitals sort first.
    for (const auto& parts : refused)
        EXPECT_THROW(bxpackage::BuildOpcEntries(parts, identity, {}), std::runtime_error) << parts.begin()->first;

    // Options that name no entry would leave a test's package intact without a word.
    const std::map<std::string, Bytes> parts = {{"a.xml", BytesOf("a")}};
    bxpackage::OpcWriteOptions unsignedTypo;
    unsignedTypo.unreferencedParts = {"b.xml"};
    EXPECT_THROW(bxpackage::BuildOpcEntries(parts, identity, unsignedTypo), std::runtime_error);
    bxpackage::OpcWriteOptions omissionTypo;
    // The real name begins with an underscore, so this one matches no entry.
    omissionTypo.manifestOmissions = {"rels/.rels"};
    EXPECT_THROW(bxpackage::BuildOpcEntries(parts, identity, omissionTypo), std::runtime_error);
    bxpackage::OpcWriteOptions unknownDigest;
    unknownDigest.digest = "md5";
    EXPECT_THROW(bxpackage::BuildOpcEntries(parts, identity, unknownDigest), std::runtime_error);
}

}  // namespace

// The sliced read checks what GetPartBytes checks: the same bytes for a part of several slices, the
// digest failure when the bytes change on disk after the package was opened, and no unsigned part.
TEST_F(OpcTest, SlicedReadsAreCheckedLikeWholeReads) {
    // Seven bytes over 3 MiB, so that the last slice is a short one.
    Bytes big(3 * 1024 * 1024 + 7);
    // Mixes the index so that the content varies from byte to byte. The start of the part can then
    // be found in the file by its first 64 bytes.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    parts_["Policy/big.bin"] = big;
    options_.unreferencedParts = {"readme.txt"};
    std::vector<ZipEntry> entries = Build();
    // Stores the large part uncompressed, so its bytes stand in the file as they are and one of
    // them can be changed in place. The other entries are not stored this way.
    for (auto& entry : entries) entry.store = entry.name == "Policy/big.bin";
    const std::string path = Write(entries);
    const auto opc = Open(path);
    const auto sliced = [&](const std::string& name) {
        Bytes out;
        size_t slices = 0;
        // Joins the slices in the order they arrive, so a slice that is missing, repeated or out
        // of order shows as different bytes.
        opc->ReadPartBytes(name, [&](const uint8_t* bytes, size_t size) {
            out.insert(out.end(), bytes, bytes + size);
            ++slices;
        });
        return std::make_pair(out, slices);
    };
    // Four calls fit slices of 1 MiB: three full ones and one of 7 bytes. The name is looked up as
    // in the whole read, with one slash dropped and case ignored.
    EXPECT_EQ(sliced("/policy/BIG.bin"), std::make_pair(big, size_t{4}));
    EXPECT_EQ(sliced("Policy/a.xml").first, parts_["Policy/a.xml"]);

    const Failure unsigned_ = FailureOf([&] { sliced("readme.txt"); });
    EXPECT_EQ(unsigned_.type, "COpcException");
    EXPECT_EQ(unsigned_.message,
              "Missing hash information in '" + std::string(kSignature) + "' for 'readme.txt' in '" + path + "'");
    EXPECT_EQ(FailureOf([&] { sliced("Policy/none"); }).type, "CArgumentException");

    // One byte near the end changed in place, under the open archive.
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Gives the offset of the part's first byte in the file, to which the position inside the part
    // is added below.
    const size_t at = file.find(std::string(big.begin(), big.begin() + 64));
    ASSERT_NE(at, std::string::npos);
    // Opened without truncation and not replaced by a new file: the package opened earlier must
    // see the change through the file it already has.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Flips the lowest bit of the last byte but one, so the new value is certain to differ and the
    // size stays the same. The byte lies in the short last slice.
    const char changed = static_cast<char>(big[big.size() - 2] ^ 1);
    ASSERT_EQ(::pwrite(fd, &changed, 1, static_cast<off_t>(at + big.size() - 2)), 1);
    ::close(fd);
    // The whole read finds the zip CRC first; the sliced one leaves the CRC to the signed digest.
    EXPECT_NE(FailureOf([&] { opc->GetPartBytes("Policy/big.bin"); }).type, "none");
    const Failure sliced_ = FailureOf([&] { sliced("Policy/big.bin"); });
    EXPECT_EQ(sliced_.type, "COpcException");
    EXPECT_EQ(sliced_.message,
              "Computed hash does not match precomputed hash for container part named "
              "'Policy/big.bin' in '" +
                  path + "'.");
    // The damage is confined to one part: another part of the same open package can still be read
    // and checked.
    EXPECT_EQ(sliced("Policy/a.xml").first, parts_["Policy/a.xml"]);
}
