// Downloads for engines, in process against the engine SDK test daemon whose agent download is the
// recording double and whose data folder is the test's: the C functions, OCDownload and the dictionary
// functions, and what each sends when the daemon is gone.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common/AgentKit/manifest/Manifest.h"
#include "Mac/Common/EngineSDK/EngineSDKConstants.h"
#include "bxEngineSDK/Downloads.h"
#include "bxEngineSDK/bxEngineSDK.h"
#include "bxEngineSDK/tests/SdkTestSupport.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using sdktest::cText;

// The item's name matters: a download by manifest key that gives neither folder nor file name ends
// up under it.
ak::manifest::CManifest oneItem(const std::string& key, const std::string& name) {
    return ak::manifest::CManifest(
        pk::CUtcDateTime(),
        {ak::manifest::CManifestItem(key, name, ak::manifest::ItemType::File, ak::manifest::FileType::Binary, "1",
                                     pk::CUtcDateTime(), 1, pk::CUrl("https://dist.example/" + name),
                                     {{"SHA256", {1, 2}}}, "PKG", "item")});
}

// The record's head and the path as an engine reads them, by offset.
struct ReadResult {
    std::string path;
    // Starts at a value that is not success, so a missing result can't pass for a download with
    // code 0.
    uint32_t code = 0xFFFFFFFF;
    bool pathInBlock = false;
    bool zeroPadding = false;
};
// Takes over the block and frees it, so a result may be read only once. The layout is a path
// pointer at offset 0, the code at 8, zeros from 12 to 23 and the path's text from 24. A NULL
// result gives the defaults.
ReadResult read(QVDownloadResult* result) {
    ReadResult read;
    if (!result) return read;
    const auto* bytes = reinterpret_cast<const unsigned char*>(result);
    char* path = nullptr;
    std::memcpy(&path, bytes, sizeof path);
    std::memcpy(&read.code, bytes + 8, sizeof read.code);
    // The pointer must lead to the text in the same block; otherwise freeing the result would not
    // release the path, or would leave it dangling.
    read.pathInBlock = path == reinterpret_cast<const char*>(bytes + 24);
    read.zeroPadding = true;
    for (size_t i = 12; i < 24; ++i) read.zeroPadding = read.zeroPadding && bytes[i] == 0;
    // Copied into a string before the block is freed below.
    read.path = reinterpret_cast<const char*>(bytes + 24);
    std::free(result);
    return read;
}

class Downloads : public ::testing::Test {
protected:
    // The daemon has to know its data folder before the first request, because the expected
    // sandbox paths are built on it.
    Downloads() { daemon_.setDataFolder(data().string()); }

    bxtest::AgentDownloadDouble& download() { return *daemon_.doubles().agentDownload(); }
    fs::path data() const { return temp_.path() / "Data"; }
    fs::path sandbox() const { return data() / bxEngineSDK::OCDownload::downloadSandboxName(); }

    // Declared first so that it is destroyed last and the folder outlives the daemon that uses it.
    bxtest::TempDir temp_{"sdk-downloads"};
    enginesdktest::EngineSDKTestDaemon daemon_;
    sdktest::PublishedServices services_{{{"EngineSDKProtocolv1_0", daemon_.delegate("EngineSDKV1_0")},
                                          {"EngineSDKProtocolv1_7", daemon_.delegate("EngineSDKV1_7")}}};
};

}  // namespace

TEST(DownloadSandbox, IsTheBundlesManifestKeyElseTheProgramsName) {
    bxtest::TempDir bundle("sandbox-bundle");
    fs::create_directories(bundle.path() / "Contents/MacOS");
    const std::string program = (bundle.path() / "Contents/MacOS/engine").string();
    // Reads the bundle afresh on each call, so the same program path gives "engine" before
    // Info.plist exists and "abc" once it is written.
    const auto of = [&] {
        return bxEngineSDK::OCDownload::downloadSandboxNameOf(ns::Bundle::bundleForProgramPath(program), program);
    };
    EXPECT_EQ(of(), "engine");
    std::ofstream(bundle.path() / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>ManifestKey</key>"
           "<string>abc</string></dict></plist>\n";
    EXPECT_EQ(of(), "abc");
    // This test program has no bundle of its own: its process name.
    EXPECT_EQ(bxEngineSDK::OCDownload::downloadSandboxName(), "bx_enginesdk_tests");
}

TEST_F(Downloads, AUrlWithoutAPathLandsInTheSandboxUnderItsLastComponentAndNoDigestIsSentByDownloadFile) {
    // The first number is the result code and the second the source's index, which the dictionary
    // functions return as sourceIndex.
    download().setOutcome({0, 2, false});
    QVDownloadSpecification request{};
    request.url = cText("https://files.example/a/file.zip?sig=secret");
    QVDownloadResult* result = nullptr;
    ASSERT_EQ(DownloadFile(&request, &result), 0u);
    const ReadResult got = read(result);
    EXPECT_EQ(got.code, 0u);
    EXPECT_TRUE(got.pathInBlock);
    EXPECT_TRUE(got.zeroPadding);
    // The query is cut off for the file name only; the URL itself is passed on whole, as checked
    // below.
    EXPECT_EQ(got.path, (sandbox() / "file.zip").string());
    const auto requests = download().record().requests;
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].folder, sandbox().string());
    EXPECT_EQ(requests[0].fileName, "file.zip");
    EXPECT_EQ(requests[0].url, "https://files.example/a/file.zip?sig=secret");
    EXPECT_FALSE(requests[0].digest);
}

TEST_F(Downloads, DownloadFile2SendsItsDigestAndJoinsFolderAndName) {
    download().setOutcome({0, 1, false});
    uint8_t bytes[] = {0xDE, 0xAD};
    const QVDownloadDigest digest{cText("sha256"), sizeof bytes, bytes};
    QVDownloadSpecification2 request{};
    request.url = cText("https://files.example/a/file.zip");
    request.folder = cText("x");
    request.fileName = cText("sub/y.bin");
    request.digest = &digest;
    QVDownloadResult* result = nullptr;
    // Folder and name are joined first and then split at the last slash: "x" and "sub/y.bin" are
    // sent as folder "x/sub" and name "y.bin". The algorithm's name is accepted in lower case.
    ASSERT_EQ(DownloadFile2(&request, &result), 0u);
    EXPECT_EQ(read(result).path, (sandbox() / "x/sub/y.bin").string());
    const auto requests = download().record().requests;
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].folder, (sandbox() / "x/sub").string());
    EXPECT_EQ(requests[0].fileName, "y.bin");
    ASSERT_TRUE(requests[0].digest);
    EXPECT_EQ(requests[0].digest->algorithm, pk::crypto::SHA256);
    EXPECT_EQ(requests[0].digest->value, (std::vector<uint8_t>{0xDE, 0xAD}));
}

// Every request also carries a URL and a digest, and both must be left unused because the manifest
// key decides. The keep flag arrives as the strategy: 1 keeps an existing file, 0 does not.
TEST_F(Downloads, AManifestKeyWinsOverTheUrlAndTheKeepFlagChoosesTheStrategy) {
    download().setManifest(oneItem("ITEM", "item.bin"));
    download().setOutcome({0, 1, false});
    uint8_t bytes[] = {1};
    const QVDownloadDigest digest{cText("md5"), sizeof bytes, bytes};
    struct Case {
        const char* folder;
        const char* fileName;
        uint32_t keep;
        std::string expectedFolder;
        std::string expectedName;
        int32_t strategy;
    };
    // A folder without a file name is taken as the whole path, so "sub" becomes the name inside
    // the sandbox. With neither given, the name is sent empty and the resulting path ends in the
    // manifest item's own name, item.bin.
    for (const Case& c : std::vector<Case>{{"x", "y.bin", 1, (sandbox() / "x").string(), "y.bin", 1},
                                           {"x", "y.bin", 0, (sandbox() / "x").string(), "y.bin", 0},
                                           {"sub", nullptr, 1, sandbox().string(), "sub", 1},
                                           {nullptr, nullptr, 1, sandbox().string(), "", 1}}) {
        SCOPED_TRACE(std::string(c.folder ? c.folder : "NULL") + " " + (c.fileName ? c.fileName : "NULL"));
        QVDownloadSpecification2 request{};
        request.manifestKey = cText("ITEM");
        request.url = cText("https://ignored.example/other.bin");
        request.digest = &digest;
        request.folder = c.folder ? cText(c.folder) : nullptr;
        request.fileName = c.fileName ? cText(c.fileName) : nullptr;
        request.keepExisting = c.keep;
        QVDownloadResult* result = nullptr;
        ASSERT_EQ(DownloadFile2(&request, &result), 0u);
        const ReadResult got = read(result);
        EXPECT_EQ(got.code, 0u);
        const auto call = download().record().managedFiles.back();
        EXPECT_EQ(call.manifestKey, "ITEM");
        EXPECT_EQ(call.folder, c.expectedFolder);
        EXPECT_EQ(call.fileName, c.expectedName);
        EXPECT_EQ(call.strategy, c.strategy);
        EXPECT_EQ(got.path, c.expectedFolder + "/" + (c.expectedName.empty() ? "item.bin" : c.expectedName));
    }
    // No request by URL was made in any of the cases.
    EXPECT_TRUE(download().record().requests.empty());
}

TEST_F(Downloads, AFailedDownloadReturns0WithAnEmptyPathAndTheCode) {
    download().setOutcome({0x1F4, 1, false});
    QVDownloadSpecification2 request{};
    request.url = cText("https://files.example/a/file.zip");
    QVDownloadResult* result = nullptr;
    // The return value 0 says only that a result was handed out. Whether the download worked is in
    // the result's code, so callers have to check both.
    ASSERT_EQ(DownloadFile2(&request, &result), 0u);
    const ReadResult got = read(result);
    EXPECT_EQ(got.code, 0x1F4u);
    EXPECT_EQ(got.path, "");
    EXPECT_TRUE(got.pathInBlock);
    EXPECT_TRUE(got.zeroPadding);

    // OCDownload reports the same failure in another way: no result, and the code inside an error
    // of the domain DownloadError.
    ns::ErrorPtr error;
    EXPECT_FALSE(bxEngineSDK::OCDownload::downloadFileFrom(*ns::URL::URLWithString("https://files.example/f"), "", {},
                                                           {}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "DownloadError");
    EXPECT_EQ(error->code(), 0x1F4);
}

TEST_F(Downloads, RefusedSpecificationsAreAnsweredBeforeAnythingIsSent) {
    // A pointer that is neither NULL nor valid, so the check for nullptr below proves that a
    // refused call resets the output. It must never be freed or read.
    QVDownloadResult* result = reinterpret_cast<QVDownloadResult*>(0x1);
    QVDownloadSpecification2 none{};
    const bxtest::StoreMark mark;
    EXPECT_EQ(DownloadFile2(nullptr, &result), 0x80000003u);
    EXPECT_EQ(DownloadFile(nullptr, &result), 0x80000003u);
    EXPECT_EQ(DownloadFile2(&none, nullptr), 0x80000003u);
    EXPECT_EQ(DownloadFile2(&none, &result), 0x80000003u);
    EXPECT_EQ(result, nullptr);
    EXPECT_GE(sdktest::ownLogLines("DownloadFile2: No download source defined.", mark), 1u);
    QVDownloadSpecification2 badUrl{};
    // Text that can't be read as a URL is refused like a missing source, without asking the agent.
    badUrl.url = cText("not a url");
    EXPECT_EQ(DownloadFile2(&badUrl, &result), 0x80000003u);
    EXPECT_EQ(GetDownloadSources(nullptr), 0x80000005u);
    EXPECT_TRUE(download().record().requests.empty());
    // Not even a connection was opened, so the refusals don't depend on the daemon.
    EXPECT_TRUE(services_.accepted().empty());
    EXPECT_EQ(sdktest::failedCalls(mark), 0u);  // nor another service
}

TEST_F(Downloads, SourcesComeAsOneBlockOrNullWhenThereAreNone) {
    QVDownloadSourceArray* sources = reinterpret_cast<QVDownloadSourceArray*>(0x1);
    // Having no sources is a success with a NULL list, so the pointer has to be tested before
    // count is read.
    EXPECT_EQ(GetDownloadSources(&sources), 0u);
    EXPECT_EQ(sources, nullptr);

    download().setSources({{"peer", 2}, {"vendor", 0}});
    ASSERT_EQ(GetDownloadSources(&sources), 0u);
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->count, 2u);
    // The handle index starts at 1, not at 0: the first source, peer, gets 1 and the second,
    // vendor, gets 2.
    EXPECT_EQ(sources->entries[0].handleIndex, 1);
    EXPECT_EQ(sources->entries[0].sourceType, 2);
    EXPECT_STREQ(sources->entries[0].sourceName, "peer");
    EXPECT_EQ(sources->entries[1].handleIndex, 2);
    EXPECT_STREQ(sources->entries[1].sourceName, "vendor");
    std::free(sources);
}

TEST_F(Downloads, TheDictionaryFunctionsSendTheSandboxAndTheForceOption) {
    download().setManifest(oneItem("ITEM", "item.bin"));
    download().setOutcome({0, 3, false});
    const ns::Dictionary byUrl = bxEngineSDK::downloadFile("https://files.example/a/file.zip", "");
    EXPECT_EQ(ns::Value(byUrl), ns::Value(ns::Dictionary{{"Error", int64_t{0}},
                                                         {"Error Description", "Download complete"},
                                                         {"Download Path", (sandbox() / "file.zip").string()},
                                                         {"sourceIndex", int64_t{3}}}));
    // A folder without a file name stays a folder here and the item's name is added, giving
    // cache/item.bin. DownloadFile2 treats a lone folder as the file's path instead.
    const ns::Dictionary byKey =
        bxEngineSDK::downloadFileForManifestKey("ITEM", std::string("cache"), std::nullopt, true);
    EXPECT_EQ(byKey.at(RDK_DownloadPath), ns::Value((sandbox() / "cache/item.bin").string()));
    // Forcing is the reverse of the C form's keep flag: true gives strategy 0 and false, below,
    // gives 1.
    EXPECT_EQ(download().record().managedFiles.back().strategy, 0);
    bxEngineSDK::downloadFileForManifestKey("ITEM", std::nullopt, std::string("named.bin"), false);
    EXPECT_EQ(download().record().managedFiles.back().folder, sandbox().string());
    EXPECT_EQ(download().record().managedFiles.back().fileName, "named.bin");
    EXPECT_EQ(download().record().managedFiles.back().strategy, 1);
}

// The same lost connection looks different at each level: the download dictionaries carry the
// fixed error 17, the sources dictionary carries -6265, and GetDownloadSources answers 0x80000008
// and leaves its list NULL.
TEST(DownloadsWithoutTheAgent, EachLayerAnswersItsOwnFailure) {
    sdktest::PublishedServices nothing({});
    EXPECT_EQ(
        ns::Value(bxEngineSDK::downloadFile("https://files.example/f", "")),
        ns::Value(ns::Dictionary{{"Error", int64_t{17}}, {"Error Description", "Error communicating with agent"}}));
    EXPECT_EQ(
        ns::Value(bxEngineSDK::downloadFileForManifestKey("K", std::nullopt, std::nullopt, false)),
        ns::Value(ns::Dictionary{{"Error", int64_t{17}}, {"Error Description", "Error communicating with agent"}}));
    EXPECT_EQ(bxEngineSDK::getDownloadSources().at(RDK_Error), ns::Value(int64_t{-6265}));
    QVDownloadSourceArray* sources = nullptr;
    EXPECT_EQ(GetDownloadSources(&sources), 0x80000008u);
    EXPECT_EQ(sources, nullptr);

    ns::ErrorPtr error;
    // Gets the connection's own error for the same key, to compare with the code that
    // DownloadFile2 puts into its result.
    EXPECT_FALSE(bxEngineSDK::OCDownload::downloadFileForManifestKey("K", std::nullopt, std::nullopt, true, &error));
    ASSERT_TRUE(error);
    QVDownloadSpecification2 request{};
    request.manifestKey = cText("K");
    QVDownloadResult* result = nullptr;
    // Even without the agent the call returns 0 and hands out a result, which has to be freed; the
    // failure is only in its code and its empty path.
    ASSERT_EQ(DownloadFile2(&request, &result), 0u);
    const ReadResult got = read(result);
    EXPECT_EQ(got.code, uint32_t(error->code()));
    EXPECT_NE(got.code, 0u);
    EXPECT_EQ(got.path, "");
}
