// The package details of engine and agent disk images, their checks against the manifest, and the signature
// check on signed images.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Security/DiskImageFormat.h"
#include "Frameworks/System/DiskImages.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/SignatureValidation/SignatureValidation.h"
#include "qvagentd/Updater/Updater.h"
#include "tests/support/CodeSigningPki.h"
#include "tests/support/FileText.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceLines.h"
#include "tools/codesign/CodeSigner.h"

namespace {

namespace fs = std::filesystem;
namespace di = sec::diskimage;

// Copies the text byte for byte, without a terminator. Property lists built from the result hold a
// data value, where a plain string would give a string value; the "Data not data" case depends on
// that difference.
ns::Data bytesOf(const std::string& text) { return ns::Data(text.begin(), text.end()); }

// Gives an empty string when the value can't be serialized, so a failure here shows up later as an
// image with an empty property list.
std::string xmlOf(const ns::Value& value) {
    const auto data = ns::PropertyListSerialization::dataWithPropertyList(value, ns::PropertyListFormat::XML);
    return data ? std::string(data->begin(), data->end()) : std::string();
}

// The temporary stream truncates an existing file and is closed at the end of the statement, so
// the bytes are on file before the caller reads them back. That lets one path be reused for case
// after case.
void writeAll(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// An image written byte by byte: a one-sector data fork, the property list, the trailer; `edit` changes the
// trailer's fields first.
std::string rawImage(const std::string& propertyList, void (*edit)(di::Trailer&, uint64_t) = nullptr) {
    // The layout is 512 zero bytes, then the property list at offset 512, then the trailer. The
    // fields set here describe exactly that, so an image without `edit` is consistent.
    di::Trailer trailer;
    trailer.dataForkLength = 512;
    trailer.propertyListOffset = 512;
    trailer.propertyListLength = propertyList.size();
    // `edit` receives the length of the whole file. It runs before the trailer is formatted and
    // touches no other bytes, so an edited image has an intact payload and a trailer that
    // misdescribes it.
    if (edit) edit(trailer, 512 + propertyList.size() + di::kTrailerSize);
    const di::TrailerBytes bytes = di::formatTrailer(trailer);
    return std::string(512, '\0') + propertyList + std::string(bytes.begin(), bytes.end());
}

// Wraps the value at resource-fork, CTRO, first element, Data, the path on which the details are
// looked up. It takes a Value and not bytes so that a test can put the wrong type there.
std::string detailsPropertyList(const ns::Value& data) {
    return xmlOf(ns::Dictionary{{"resource-fork", ns::Dictionary{{"CTRO", ns::Array{ns::Dictionary{{"Data", data}}}}}},
                                {"volume-name", "Engine"}});
}

// Shared by the package tests: a temporary directory for the images, and a log with trace logging
// switched on, because several tests count the lines that the updater writes.
class UpdaterPackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        bxtest::useFixedLog(std::string("test.updater"), 5, true);
        bxtest::programContext().log().setTraceLoggingEnabled(true);
    }

    // An image of a small folder made by the image tool's library, its resource fork holding `details`.
    fs::path madeImage(const std::string& name, const std::string& details) {
        const fs::path folder = dir_.path() / (name + ".src");
        fs::create_directories(folder / "Contents");
        writeAll(folder / "Contents/engine", "engine program of " + name);
        const fs::path image = dir_.path() / (name + ".dmg");
        std::string reason;
        // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value.
        // After a failure the path is still returned, and the calling test goes on with whatever
        // is there.
        EXPECT_TRUE(sys::diskimages::createImage(folder, "Engine " + name, image, true, reason)) << reason;
        const ns::Dictionary fork{{"CTRO", ns::Array{ns::Dictionary{{"Data", bytesOf(details)}}}}};
        EXPECT_TRUE(sys::diskimages::mergeResourceFork(image, fork, reason)) << reason;
        return image;
    }

    std::optional<ns::Dictionary> detailsOf(const fs::path& path) {
        return Updater::extractDiskImageDetails(ns::URL::fileURLWithPath(path.string()));
    }

    bxtest::TempDir dir_{"updater-package"};
};

}  // namespace

TEST_F(UpdaterPackageTest, DetailsOfAMadeImageAreItsJsonObject) {
    bxtest::TraceLines lines;
    const fs::path image = madeImage(
        "a", R"({"ManifestKey":"ENGINE1","Version":"1.2.0","PackageName":"Engine","VolumeName":"Engine a","Size":7})");
    // Drops the lines collected while the image was made, so that `all` below holds those of the
    // extraction and the counts of one are exact.
    lines.Take();
    const auto details = detailsOf(image);
    const auto all = lines.Take();
    ASSERT_TRUE(details);
    const ns::Dictionary expected{{"ManifestKey", "ENGINE1"},
                                  {"Version", "1.2.0"},
                                  {"PackageName", "Engine"},
                                  {"VolumeName", "Engine a"},
                                  {"Size", int64_t{7}}};
    EXPECT_EQ(ns::Value(*details), ns::Value(expected));
    // Counts the lines that contain the marker and finish with the given text. The size comparison
    // must come before the subtraction: for a line shorter than `end` the unsigned difference
    // would wrap and compare() would throw.
    const auto traced = [&](const std::string& marker, const std::string& end) {
        size_t count = 0;
        for (const auto& line : all)
            count += line.find(marker) != std::string::npos && line.size() >= end.size() &&
                     line.compare(line.size() - end.size(), end.size(), end) == 0;
        return count;
    };
    // One entry line ending in the path and one exit line ending in the description of the
    // returned dictionary: the call is traced once on the way in and once on the way out.
    EXPECT_EQ(traced("[->]", " " + image.string()), 1u);
    EXPECT_EQ(traced("[<-]", " " + ns::Value(expected).description()), 1u);
}

TEST_F(UpdaterPackageTest, MalformedImagesGiveNoDetails) {
    const std::string good = detailsPropertyList(bytesOf(R"({"ManifestKey":"K","Version":"1"})"));
    // Balanced, well-formed JSON with 200 arrays inside one object, so the nesting depth is the
    // sole reason to refuse it.
    const std::string deep = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The well-formed image must stay first, because the loop expects details from the element at
    // index 0 and from no other. The trailer cases aim at the bounds arithmetic: a length 8 too
    // large still ends inside the file but overlaps the trailer, and an offset of 2^64 - 11 plus
    // the list's length wraps to a small number that a plain "offset + length <= size" would
    // accept. The last case exceeds the details limit by the 14 characters around the x's.
    const Case cases[] = {
        {"the well-formed image the others break", rawImage(good)},
        {"fewer than 512 bytes", rawImage(good).substr(0, 511)},
        {"empty", ""},
        {"no koly",
         [&] {
             std::string bytes = rawImage(good);
             // The trailer begins kTrailerSize bytes before the end of the file. A capital K in
             // its first byte shows that the magic is compared with regard to case.
             bytes[bytes.size() - di::kTrailerSize] = 'K';
             return bytes;
         }()},
        {"no zero after koly",
         [&] {
             std::string bytes = rawImage(good);
             bytes[bytes.size() - di::kTrailerSize + 4] = 1;
             return bytes;
         }()},
        {"property list past the end",
         rawImage(good, [](di::Trailer& t, uint64_t length) { t.propertyListOffset = length; })},
        {"property list into the trailer", rawImage(good, [](di::Trailer& t, uint64_t) { t.propertyListLength += 8; })},
        {"property list of length 2^63",
         rawImage(good, [](di::Trailer& t, uint64_t) { t.propertyListLength = 1ull << 63; })},
        {"property list offset wrapping around",
         rawImage(good, [](di::Trailer& t, uint64_t) { t.propertyListOffset = ~uint64_t{0} - 10; })},
        {"property list over 1 MiB",
         [&] {
             const std::string padded = detailsPropertyList(bytesOf(R"({"Version":"1"})"));
             std::string big = padded;
             // Spaces before the root element are legal XML, so the list stays well-formed and
             // differs from a good one in size alone. It ends up over the limit by the length of
             // the unpadded list.
             big.insert(big.find("<plist"), std::string(di::kMaxPropertyListLength, ' '));
             return rawImage(big);
         }()},
        {"not a property list", rawImage("not a property list")},
        {"not a dictionary", rawImage(xmlOf(ns::Array{ns::Value("resource-fork")}))},
        {"no resource fork", rawImage(xmlOf(ns::Dictionary{{"volume-name", "x"}}))},
        {"resource fork not a dictionary", rawImage(xmlOf(ns::Dictionary{{"resource-fork", ns::Array{}}}))},
        {"no CTRO", rawImage(xmlOf(ns::Dictionary{{"resource-fork", ns::Dictionary{{"plst", ns::Array{}}}}}))},
        {"empty CTRO", rawImage(xmlOf(ns::Dictionary{{"resource-fork", ns::Dictionary{{"CTRO", ns::Array{}}}}}))},
        {"CTRO element not a dictionary",
         rawImage(xmlOf(ns::Dictionary{{"resource-fork", ns::Dictionary{{"CTRO", ns::Array{ns::Value("x")}}}}}))},
        {"Data not data", rawImage(detailsPropertyList(ns::Value(R"({"Version":"1"})")))},
        {"JSON array", rawImage(detailsPropertyList(bytesOf(R"([{"Version":"1"}])")))},
        {"JSON text", rawImage(detailsPropertyList(bytesOf(R"("Version")")))},
        {"broken JSON", rawImage(detailsPropertyList(bytesOf(R"({"Version":)")))},
        {"JSON not UTF-8", rawImage(detailsPropertyList(bytesOf("{\"Version\":\"\xff\"}")))},
        {"JSON nested too deep", rawImage(detailsPropertyList(bytesOf(deep)))},
        {"Data over 64 KiB", rawImage(detailsPropertyList(
                                 bytesOf("{\"Version\":\"" + std::string(Updater::kMaxDetailsLength, 'x') + "\"}")))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_.path() / "case.dmg";
        writeAll(file, c.bytes);
        // Compares addresses: true for the first element, false for the others.
        EXPECT_EQ(detailsOf(file).has_value(), &c == &cases[0]);
    }
    EXPECT_FALSE(detailsOf(dir_.path() / "missing.dmg"));
    // A directory can exist and be opened, yet it is no image, so it has to give no details just
    // like the missing file.
    EXPECT_FALSE(detailsOf(dir_.path()));
    const fs::path fifo = dir_.path() / "fifo";
    // ASSERT, because without the fifo the next check would pass merely for a missing file. A
    // blocking open of a fifo for reading waits until a writer appears, which would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(detailsOf(fifo));  // returns at once: never waits for a writer
}

TEST_F(UpdaterPackageTest, ValidationComparesExactTextAndLogsEveryMismatch) {
    const ns::Dictionary matching{{"ManifestKey", "ENGINE1"}, {"Version", "1.2"}};
    // `details` is what the image says; `manifestKey` and `version` are what the manifest says.
    // Each text in `logged` must occur in exactly one line; further lines are not checked, so a
    // case may list just the messages it is about.
    struct Case {
        const char* name;
        std::optional<ns::Dictionary> details;
        ns::Value manifestKey;
        ns::Value version;
        bool expected;
        std::vector<std::string> logged;
    };
    // The messages put the manifest's value first, as in (1.2 != 1.2.0). A version of the wrong
    // type or an empty one counts as missing and is not converted: the number 1.2 does not match
    // the text "1.2". In the "both differ" case the key mismatch must not stop the version check,
    // so both messages are expected.
    const Case cases[] = {
        {"matching", matching, "ENGINE1", "1.2", true, {}},
        {"other manifest key",
         ns::Dictionary{{"ManifestKey", "ENGINE2"}, {"Version", "1.2"}},
         "ENGINE1",
         "1.2",
         false,
         {"ManifestKey values do not match (ENGINE1 != ENGINE2)", "Failed to validate the package for ENGINE1."}},
        {"1.2.0 is not 1.2",
         ns::Dictionary{{"ManifestKey", "ENGINE1"}, {"Version", "1.2.0"}},
         "ENGINE1",
         "1.2",
         false,
         {"Version values do not match (1.2 != 1.2.0)"}},
        {"version as a JSON number",
         ns::Dictionary{{"ManifestKey", "ENGINE1"}, {"Version", 1.2}},
         "ENGINE1",
         "1.2",
         false,
         {"Version is missing from the disk image information"}},
        {"empty version in the image",
         ns::Dictionary{{"ManifestKey", "ENGINE1"}, {"Version", ""}},
         "ENGINE1",
         "1.2",
         false,
         {"Version is missing from the disk image information"}},
        {"manifest without a version",
         matching,
         "ENGINE1",
         ns::Value(),
         false,
         {"Version is missing from the Manifest information", "Failed to validate the package for ENGINE1."}},
        {"both differ: both logged",
         ns::Dictionary{{"ManifestKey", "OTHER"}},
         "ENGINE1",
         "1.2",
         false,
         {"ManifestKey values do not match (ENGINE1 != OTHER)", "Version is missing from the disk image information"}},
        {"no details",
         std::nullopt,
         "ENGINE1",
         "1.2",
         false,
         {"Failed to validate the package for ENGINE1 - diskImageDetails not found."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so that a message from an earlier case isn't counted again.
        bxtest::TraceLines lines;
        const EngineUpdatePackageDetails record{c.manifestKey, ns::Value(ns::URL::fileURLWithPath("/tmp/x.dmg")),
                                                "Engine", ns::Dictionary{}, c.version};
        EXPECT_EQ(Updater::validatePackage(c.details, record), c.expected);
        for (const auto& text : c.logged) EXPECT_EQ(lines.CountContaining(text), 1u) << text;
        // The matching case has an empty `logged`, so the loop above checks nothing for it. This
        // makes sure that success doesn't also report a failure.
        if (c.expected) {
            EXPECT_EQ(lines.CountContaining("Failed to validate"), 0u);
        }
    }
}

TEST_F(UpdaterPackageTest, SignerInfoAndEngineNames) {
    ak::policy::CSignerInfo any;
    any.trustAnySigner = true;
    // With trustAnySigner set, the subjects are left out of the result altogether.
    any.subjects = {"Ignored"};
    EXPECT_EQ(ns::Value(Updater::extractSignerInfo(any)), ns::Value(ns::Dictionary{{"TrustAnySigner", "YES"}}));
    ak::policy::CSignerInfo none;
    none.trustAnySigner = false;
    // An empty list is still written out as TrustedSigners, so "nobody is listed" stays distinct
    // from "anyone is trusted".
    EXPECT_EQ(ns::Value(Updater::extractSignerInfo(none)),
              ns::Value(ns::Dictionary{{"TrustAnySigner", "NO"}, {"TrustedSigners", ns::Array{}}}));
    ak::policy::CSignerInfo listed;
    listed.trustAnySigner = false;
    // Given out of alphabetical order, to show that the order is kept, and with a non-ASCII
    // letter, to show that the text comes through unchanged.
    listed.subjects = {"Zeta Signer", "Älpha Signer"};
    EXPECT_EQ(
        ns::Value(Updater::extractSignerInfo(listed)),
        ns::Value(ns::Dictionary{{"TrustAnySigner", "NO"},
                                 {"TrustedSigners", ns::Array{ns::Value("Zeta Signer"), ns::Value("Älpha Signer")}}}));

    // Prefix and expected name. One ".exe" at the very end is removed, whatever its case:
    // "a.b.exe" gives "a.b", while "tool.exe.bak" stays whole. A bare ".exe" leaves an empty name.
    const std::pair<const char*, const char*> names[] = {
        {"Tool.EXE", "Tool"},
        {"a.b.exe", "a.b"},
        {"Tool", "Tool"},
        {"Tool.Exe", "Tool"},
        {"tool.exe.bak", "tool.exe.bak"},
        {".exe", ""},
        {"Tool.ex", "Tool.ex"},
        {"", ""},
    };
    for (const auto& [prefix, expected] : names) {
        ak::policy::CEngine engine;
        engine.executionPrefix = prefix;
        EXPECT_EQ(Updater::helperFormEngineName(engine), expected) << prefix;
    }
}

// Images signed with the build's identity, checked as the updater checks packages.
class SignedImageTest : public UpdaterPackageTest {
protected:
    void SetUp() override {
        // The override replaces the base version, so the log has to be set up by calling it
        // explicitly.
        UpdaterPackageTest::SetUp();
        ::setenv("BX_CODESIGN_ANCHORS_DIR", (fs::path(DEVELOPMENT_IDENTITY) / "anchors").c_str(), 1);
    }
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run. TearDown also runs after a failed ASSERT.
    void TearDown() override { ::unsetenv("BX_CODESIGN_ANCHORS_DIR"); }

    static void signWithBuildIdentity(const fs::path& image) {
        codesign::signFile(image.string(), "com.brellix.package", fs::path(DEVELOPMENT_IDENTITY) / "signing-key.pem",
                           fs::path(DEVELOPMENT_IDENTITY) / "signing-chain.pem");
    }

    // The default rule accepts any signer name, so a false result with it comes from the signature
    // or its chain and not from the name.
    static bool valid(const fs::path& image, ns::Dictionary rule = {{"TrustAnySigner", "YES"}}) {
        return SignatureValidation::isSignatureValid({"ENGINE1", ns::Value(ns::URL::fileURLWithPath(image.string())),
                                                      "Engine", ns::Value(std::move(rule)), "1.0"});
    }

    // Inverting the lowest bit guarantees a different byte, for example 0x00 becomes 0x01, and
    // leaves the file's length alone. The second seek is needed because get() has moved the
    // position on, and a stream must be repositioned between reading and writing.
    static void flipByte(const fs::path& file, uint64_t at) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(at));
        const char byte = static_cast<char>(f.get() ^ 0x01);
        f.seekp(static_cast<std::streamoff>(at));
        f.put(byte);
    }

    // Reads the trailer from the last kTrailerSize bytes. The file must be at least that long and
    // end in a trailer that parses, since the result is dereferenced unchecked.
    static di::Trailer trailerOf(const fs::path& image) {
        const std::string bytes = bxtest::fileText(image);
        return *di::parseTrailer(reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size() - di::kTrailerSize));
    }
};

TEST_F(SignedImageTest, SignedByTheBuildIdentityAndChanged) {
    const fs::path image = madeImage("signed", R"({"ManifestKey":"ENGINE1","Version":"1.0"})");
    EXPECT_FALSE(valid(image));  // not signed yet
    signWithBuildIdentity(image);
    ASSERT_TRUE(valid(image));
    // The signature sits before the trailer; the details are still found.
    const di::Trailer trailer = trailerOf(image);
    const uint64_t length = fs::file_size(image);
    // The end of the signature meets the start of the trailer, with no gap or overlap.
    EXPECT_EQ(trailer.signatureOffset + trailer.signatureLength, length - di::kTrailerSize);
    EXPECT_TRUE(detailsOf(image));
    // Signing again replaces the signature.
    signWithBuildIdentity(image);
    EXPECT_TRUE(valid(image));
    // Had the second signature been added after the first, its offset would have moved.
    EXPECT_EQ(trailerOf(image).signatureOffset, trailer.signatureOffset);

    const fs::path pristine = dir_.path() / "pristine.dmg";
    fs::copy_file(image, pristine);
    struct Case {
        const char* name;
        uint64_t at;
    };
    // One position in each region of the file, computed from the trailer read after the first
    // signing. The property-list length is hit in the last of its eight bytes.
    const Case cases[] = {
        {"data fork", trailer.dataForkOffset + 100},
        {"property list", trailer.propertyListOffset + trailer.propertyListLength / 2},
        {"trailer's data checksum", length - di::kTrailerSize + di::kChecksumAt},
        {"trailer's reserved bytes", length - di::kTrailerSize + 300},
        {"trailer's property-list length", length - di::kTrailerSize + di::kPropertyListLengthAt + 7},
        {"signature", trailer.signatureOffset + trailer.signatureLength - 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again from the signed copy, so that each case differs from a valid image by a
        // single bit. Without overwrite_existing the copy would throw, as the image already
        // exists.
        fs::copy_file(pristine, image, fs::copy_options::overwrite_existing);
        flipByte(image, c.at);
        EXPECT_FALSE(valid(image));
    }
    // Restoring the copy must make the image valid again, which ties the failures above to the
    // changed bits and not to the copying.
    fs::copy_file(pristine, image, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(valid(image));
}

TEST_F(SignedImageTest, StrangersResourcesAndSignerNames) {
    const fs::path image = madeImage("named", R"({"ManifestKey":"ENGINE1","Version":"1.0"})");
    signWithBuildIdentity(image);
    // The build's leaf is named after its team: the chain's first common name.
    const ns::URL url = ns::URL::fileURLWithPath(image.string());
    const auto chain = SignatureValidation::fetchSigningCertificateChain(&url);
    // Calling front() on an empty chain would be undefined, so the test has to stop here.
    ASSERT_FALSE(chain.empty());
    const std::string leafName = chain.front()->commonName().value_or("");
    ASSERT_FALSE(leafName.empty());
    // The same signed image under three rules: its own leaf name listed, another name listed, and
    // an empty list. An empty list trusts no signer.
    EXPECT_TRUE(valid(image, {{"TrustAnySigner", "NO"}, {"TrustedSigners", ns::Array{ns::Value(leafName)}}}));
    EXPECT_FALSE(valid(image, {{"TrustAnySigner", "NO"}, {"TrustedSigners", ns::Array{ns::Value("Someone Else")}}}));
    EXPECT_FALSE(valid(image, {{"TrustAnySigner", "NO"}, {"TrustedSigners", ns::Array{}}}));

    // New resources after signing drop the signature; signing again makes it valid.
    std::string reason;
    ASSERT_TRUE(sys::diskimages::mergeResourceFork(image, {{"plst", ns::Array{}}}, reason)) << reason;
    EXPECT_FALSE(valid(image));
    signWithBuildIdentity(image);
    EXPECT_TRUE(valid(image));

    // A stranger's chain, not ending in a code-signing anchor.
    bxtest::TestCertificate root({"Stranger Root", "Stranger", "", ""}, nullptr, true);
    // The leaf carries the same common name as the build's leaf, so a check by name alone would
    // accept it. What sets it apart is the root it chains to.
    bxtest::TestCertificate leaf({leafName, "Stranger", "", ""}, &root, false);
    const auto files = bxtest::writeSigningFiles(dir_.path(), "stranger", leaf, {&root});
    codesign::signFile(image.string(), "com.brellix.package", files.key, files.chain);
    // Neither trusting any signer nor listing the leaf's name makes up for a chain without a
    // code-signing anchor.
    EXPECT_FALSE(valid(image));
    EXPECT_FALSE(valid(image, {{"TrustAnySigner", "NO"}, {"TrustedSigners", ns::Array{ns::Value(leafName)}}}));
}
