// Engine packages the console makes: an image of the folder whose details name the package (or, damaged,
// another), signed, served with the downloads and added to the manifest with its size.
#include "tools/console/core/PackagePublisher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "Frameworks/Security/DiskImageFormat.h"
#include "Frameworks/System/DiskImages.h"
#include "tests/support/TempDir.h"
#include "tools/codesign/CodeSigner.h"
#include "tools/console/core/ConsolePki.h"
#include "tools/console/core/StateFolder.h"
#include "tools/console/core/TokenRequest.h"

namespace console {
namespace {

namespace fs = std::filesystem;
namespace di = sec::diskimage;

// Runs the package publisher against a real download publisher in a temporary folder. Tests
// publish through packages and read the outcome back through downloads, so they see what a client
// would be served.
class PackagePublisherTest : public ::testing::Test {
protected:
    // Runs after the members are constructed, so PackagePublisher is created while the identity
    // and the source folder do not exist yet; both must be in place before the first publish.
    void SetUp() override {
        fs::create_directories(source / "Contents/MacOS");
        std::ofstream(source / "Contents/MacOS/engine") << "engine";
        codesign::makeDevelopmentIdentity(identity.string(), "BUILDTEAM");
    }

    // Takes the spec by value, so the folder and base address are added to a copy. A failure is
    // reported with EXPECT because the ASSERT macros cannot be used in a function that returns a
    // value.
    nlohmann::json Publish(nlohmann::json spec) {
        spec["folder"] = source.string();
        spec["baseUri"] = "https://console.test/downloads/";
        nlohmann::json result;
        const std::string error = packages.publish(spec.dump(), result);
        EXPECT_EQ(error, "");
        return result;
    }

    // The served image's details and trailer.
    struct Served {
        nlohmann::json details;
        di::Trailer trailer;
        std::string bytes;
    };
    // Gets the image as a client without credentials, then parses it from a file, since the disk
    // image readers work on a descriptor. The file is overwritten by the next call, so the bytes
    // are also kept in the returned value, which lets a test compare two images.
    Served Fetch(const std::string& path) {
        const auto answer = downloads.get(path, "", "", [](const std::string&) { return false; });
        EXPECT_EQ(answer.status, 200);
        const fs::path file = temp.path() / "fetched.dmg";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is opened for reading below.
        std::ofstream(file, std::ios::binary) << answer.body();
        Served served;
        served.bytes = answer.body();
        const int fd = ::open(file.c_str(), O_RDONLY);
        uint64_t length = 0;
        // Besides the trailer this fills in length, which readPropertyList needs afterwards.
        const auto trailerBytes = di::readTrailer(fd, length);
        EXPECT_TRUE(trailerBytes);
        if (trailerBytes) {
            served.trailer = di::parseTrailer(trailerBytes->data()).value();
            const auto plist = sys::diskimages::readPropertyList(fd, length, served.trailer);
            // The details are JSON text in the Data of the first CTRO entry of the resource fork.
            // The pointer leads into plist, which therefore has to outlive the parse.
            const auto* data =
                plist->at("resource-fork").dictionary()->at("CTRO").array()->at(0).dictionary()->at("Data").data();
            served.details = nlohmann::json::parse(std::string(data->begin(), data->end()));
        }
        ::close(fd);
        return served;
    }

    bxtest::TempDir temp;
    // The initialisers from here on use members declared above them, so moving a declaration would
    // hand out something not yet built.
    fs::path source = temp.path() / "package";
    fs::path identity = temp.path() / "identity";
    StateFolder folder{temp.path() / "state"};
    ConsolePki pki{folder};
    DownloadPublisher downloads{pki};
    // The last argument is the work folder; tests look into it to see that no image or package
    // folder is left behind.
    PackagePublisher packages{downloads, identity, temp.path() / "work"};
};

TEST_F(PackagePublisherTest, APackageIsServedSignedWithItsDetailsAndAddedToTheManifest) {
    // No path is given, so it is formed from key and version: BXSAMPLE and 2.0 give
    // packages/BXSAMPLE-2.0.dmg. The uri is the base address followed by that path.
    const auto result = Publish(
        {{"manifestKey", "BXSAMPLE"}, {"version", "2.0"}, {"name", "Sample"}, {"details", {{"Extra", "kept"}}}});
    EXPECT_EQ(result.at("path"), "packages/BXSAMPLE-2.0.dmg");
    EXPECT_EQ(result.at("uri"), "https://console.test/downloads/packages/BXSAMPLE-2.0.dmg");
    const auto served = Fetch("packages/BXSAMPLE-2.0.dmg");
    // The manifest size must be that of the finished file as served, not of the image before
    // signing.
    EXPECT_EQ(result.at("size").get<size_t>(), served.bytes.size());
    // Compares the whole object, so the extra detail has to be kept and no further member may
    // appear.
    EXPECT_EQ(served.details, (nlohmann::json{{"ManifestKey", "BXSAMPLE"}, {"Version", "2.0"}, {"Extra", "kept"}}));
    EXPECT_NE(served.trailer.signatureLength, 0u);
    // The manifest was published beside it.
    EXPECT_EQ(downloads.get("manifests/protect.manifest.zip", "", "", [](const std::string&) { return false; }).status,
              200);
}

TEST_F(PackagePublisherTest, DamageNamesAnotherPackageOrBreaksTheBytes) {
    struct Case {
        const char* damage;
        const char* key;
        const char* version;
    };
    // Damage of the kind "key" turns BXSAMPLE into BXSAMPLE-OTHER and "version" turns 2.0 into
    // 2.0.1, while "data" leaves both names right and changes the content instead.
    const Case cases[] = {
        {"key", "BXSAMPLE-OTHER", "2.0"}, {"version", "BXSAMPLE", "2.0.1"}, {"data", "BXSAMPLE", "2.0"}};
    // The undamaged image of the same key, version and folder, which the "data" case is compared
    // with.
    const auto clean = Fetch(Publish({{"manifestKey", "BXSAMPLE"}, {"version", "2.0"}, {"path", "p/clean.dmg"}})
                                 .at("path")
                                 .get<std::string>());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        const auto served = Fetch(Publish({{"manifestKey", "BXSAMPLE"},
                                           {"version", "2.0"},
                                           {"damage", c.damage},
                                           {"path", std::string("p/") + c.damage + ".dmg"}})
                                      .at("path")
                                      .get<std::string>());
        EXPECT_EQ(served.details.at("ManifestKey"), c.key);
        EXPECT_EQ(served.details.at("Version"), c.version);
        if (std::string(c.damage) == "data") {
            // The same file system with one byte changed (the signature's own length may vary).
            const size_t length = clean.trailer.dataForkLength;
            // Equal lengths come first, so that the two prefixes compared next cover the same
            // range and differ in content, not in size.
            ASSERT_EQ(served.trailer.dataForkLength, length);
            EXPECT_NE(served.bytes.substr(0, length), clean.bytes.substr(0, length));
        }
    }
    nlohmann::json result;
    // Calls the publisher directly, because the Publish helper reports any error as a test
    // failure.
    EXPECT_NE(packages.publish(
                  nlohmann::json{
                      {"manifestKey", "K"}, {"version", "1"}, {"folder", source.string()}, {"damage", "everything"}}
                      .dump(),
                  result),
              "");
    EXPECT_NE(
        packages.publish(
            nlohmann::json{{"manifestKey", "K"}, {"version", "1"}, {"folder", source.string()}, {"signer", "nobody"}}
                .dump(),
            result),
        "");
    EXPECT_NE(packages.publish(R"({"manifestKey":"K","version":"1","folder":"x","path":"../x"})", result), "");
}

// A request refused for one of its members makes no image and publishes nothing: its reason is the
// member's, also when its folder does not exist.
TEST_F(PackagePublisherTest, ARefusedRequestMakesAndPublishesNothing) {
    // Each change is laid over an otherwise complete request, and reason is the start of the
    // expected error.
    struct Case {
        nlohmann::json change;
        const char* reason;
    };
    // The JSON library reads a braced list of pairs with text keys as an object, so "items" here
    // is {"key":"A"} and not an array, which is what that case needs.
    const Case cases[] = {
        {{{"signer", "nobody"}}, "signer must be"},
        {{{"damage", "everything"}}, "damage must be"},
        {{{"path", "../x"}}, "path must be"},
        {{{"manifestPath", "manifests//m.zip"}}, "manifestPath must be"},
        {{{"details", "x"}}, "details must be an object"},
        {{{"items", {{"key", "A"}}}}, "items must be an array"},
        {{{"version", 2}}, "version must be a text"},
        {{{"volumeName", nullptr}}, "volumeName must be a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change.dump());
        // The folder is missing on purpose: if it were looked at before the members, the error
        // would be about the folder and the prefix check below would fail.
        nlohmann::json spec{{"manifestKey", "K"}, {"version", "1"}, {"folder", (temp.path() / "missing").string()}};
        // Replaces a member that is already there or adds a new one: the number 2 takes the place
        // of the version "1", while "signer" is added.
        for (const auto& [name, value] : c.change.items()) spec[name] = value;
        nlohmann::json result;
        const std::string error = packages.publish(spec.dump(), result);
        EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
        // A new JSON value is null, so this shows that the refused call did not write to the
        // result.
        EXPECT_TRUE(result.is_null());
        EXPECT_FALSE(fs::exists(temp.path() / "work/package.dmg"));
        // The path that key K and version 1 would get by default; together with the manifest path
        // below it shows that neither file was published.
        EXPECT_EQ(downloads.get("packages/K-1.dmg", "", "", [](const std::string&) { return false; }).status, 404);
        EXPECT_EQ(
            downloads.get("manifests/protect.manifest.zip", "", "", [](const std::string&) { return false; }).status,
            404);
    }
}

TEST_F(PackagePublisherTest, AStrangersSignatureIsNotTheBuilds) {
    // Both requests have the same folder, key and version and differ in signer and path. The
    // comparison below holds only while equal input gives equal image bytes, so anything that
    // varies between runs, such as a time stamp in the image, would break it.
    const auto build = Fetch(
        Publish({{"manifestKey", "BXSAMPLE"}, {"version", "2.0"}, {"path", "p/b.dmg"}}).at("path").get<std::string>());
    const auto other =
        Fetch(Publish({{"manifestKey", "BXSAMPLE"}, {"version", "2.0"}, {"signer", "other"}, {"path", "p/o.dmg"}})
                  .at("path")
                  .get<std::string>());
    ASSERT_NE(other.trailer.signatureLength, 0u);
    // The same image under both signatures: only the signatures differ.
    EXPECT_EQ(build.bytes.substr(0, build.trailer.signatureOffset),
              other.bytes.substr(0, other.trailer.signatureOffset));
    // Each signature is cut out with the offset and length of its own trailer, since the two may
    // differ in size.
    EXPECT_NE(build.bytes.substr(build.trailer.signatureOffset, build.trailer.signatureLength),
              other.bytes.substr(other.trailer.signatureOffset, other.trailer.signatureLength));
}

// The "agent" call with a package made before: published as it is (the system tests install it from the
// image), the file itself left in place; a "package" that is not a file is refused.
TEST_F(PackagePublisherTest, AnAgentPackageMadeBeforeIsPublishedWithoutPackagingTheLayout) {
    // The content is plain text and not a real installer package, so the test also relies on the
    // bytes not being examined.
    const fs::path made = temp.path() / "made.pkg";
    std::ofstream(made) << "package bytes";
    nlohmann::json agent = {{"version", "1.0.2"},
                            {"manufacturerId", "com.brellix"},
                            {"platformKey", "AGENTMAC64"},
                            {"package", made.string()}};
    nlohmann::json result;
    // The layout named here does not exist, so the call can succeed only if a given package makes
    // the layout unnecessary.
    ASSERT_EQ(
        packages.publish(nlohmann::json{{"agent", agent}, {"layout", (temp.path() / "none").string()}}.dump(), result),
        "");
    EXPECT_EQ(Fetch("packages/AGENTMAC64-1.0.2.dmg").details.at("Version"), "1.0.2");
    // Reads the original again after publishing: it must still exist with the same content, not be
    // moved or changed.
    std::ifstream kept(made);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "package bytes");
    EXPECT_FALSE(fs::exists(temp.path() / "work/agent-1.0.2"));
    // The temporary folder exists but is a directory, so existence alone must not be enough for a
    // package.
    agent["package"] = temp.path().string();
    EXPECT_EQ(packages.publish(nlohmann::json{{"agent", agent}}.dump(), result),
              "the agent package " + temp.path().string() + " is not a file");
}

// The "agent" call: the platform package made from a layout, in an image under the platform key whose
// details name the package and the volume the update script uses.
TEST_F(PackagePublisherTest, TheAgentsPlatformPackageIsPublishedUnderThePlatformKey) {
    // A small layout with two tools and a property list. The tools are text files, so packaging
    // must not depend on their being real programs.
    const fs::path layout = temp.path() / "layout";
    fs::create_directories(layout / "bin/tools");
    fs::create_directories(layout / "platform");
    std::ofstream(layout / "bin/qvagentctl") << "control tool";
    std::ofstream(layout / "platform/qvagentupdater") << "updater";
    std::ofstream(layout / "Config.plist") << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>";
    nlohmann::json result;
    // The request has no manifestKey: the platform key takes its place in both the path and the
    // details, so AGENTMAC64 and 1.0.1 give packages/AGENTMAC64-1.0.1.dmg.
    const nlohmann::json agent = {
        {"version", "1.0.1"}, {"manufacturerId", "com.brellix"}, {"platformKey", "AGENTMAC64"}};
    ASSERT_EQ(packages.publish(nlohmann::json{{"agent", agent}, {"layout", layout.string()}}.dump(), result), "");
    EXPECT_EQ(result.at("path"), "packages/AGENTMAC64-1.0.1.dmg");
    const auto served = Fetch("packages/AGENTMAC64-1.0.1.dmg");
    EXPECT_EQ(served.details, (nlohmann::json{{"ManifestKey", "AGENTMAC64"},
                                              {"Version", "1.0.1"},
                                              {"PackageName", "BrellixAgent"},
                                              {"VolumeName", "BrellixAgent"}}));
    EXPECT_NE(served.trailer.signatureLength, 0u);
    // Nothing of the package is left in the work folder.
    EXPECT_FALSE(fs::exists(temp.path() / "work/agent-1.0.1"));

    // A folder beside the work folder that a version of "../../../outside" would name.
    fs::create_directories(temp.path() / "work/agent-..");
    // With the prefix "agent-" that version reads work/agent-../../../outside. The first piece is
    // a folder really called "agent-..", which is why it was created above; the next two steps
    // lead up to work and then to the temporary folder, so the path ends at this one.
    fs::create_directories(temp.path() / "outside");
    // A marker file: if a refused version still led to emptying that folder, this file would be
    // gone at the end.
    std::ofstream(temp.path() / "outside/kept") << "kept";
    // Each request has one thing wrong and is paired with its full error text. A space in the
    // version or a path in the manufacturer id gives the same message as the climbing version,
    // while the last request has acceptable names and fails only for its layout.
    for (const auto& [bad, why] : std::vector<std::pair<nlohmann::json, std::string>>{
             {{{"agent", {{"version", "1.0 1"}, {"manufacturerId", "com.brellix"}, {"platformKey", "K"}}},
               {"layout", layout.string()}},
              "the agent package needs a plain version, manufacturer id and platform key"},
             // The version names a work folder that is emptied first: never one outside it.
             {{{"agent", {{"version", "../../../outside"}, {"manufacturerId", "com.brellix"}, {"platformKey", "K"}}},
               {"layout", layout.string()}},
              "the agent package needs a plain version, manufacturer id and platform key"},
             {{{"agent", {{"version", "1.0"}, {"manufacturerId", "../x"}, {"platformKey", "K"}}},
               {"layout", layout.string()}},
              "the agent package needs a plain version, manufacturer id and platform key"},
             {{{"agent", {{"version", "1.0"}, {"manufacturerId", "m"}, {"platformKey", "K"}, {"postinstall", "x"}}},
               {"layout", layout.string()}},
              "postinstall must be \"\" or \"fail\""},
             {{{"agent", {{"version", "1.0"}, {"manufacturerId", "m"}, {"platformKey", "K"}}},
               {"layout", (temp.path() / "none").string()}},
              "the platform layout " + (temp.path() / "none").string() +
                  " is missing (build the target agent_platform_layout)"}}) {
        EXPECT_EQ(packages.publish(bad.dump(), result), why) << bad.dump();
    }
    // Checked after all the refusals, because an error text alone would not show that nothing had
    // been deleted before the version was rejected.
    EXPECT_TRUE(fs::exists(temp.path() / "outside/kept"));
}

}  // namespace
}  // namespace console
