// Downloads for engines: versions 1.0 and 1.7 over connections to the engine SDK test daemon, whose agent
// download is the recording double and whose data folder is the test's.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/AgentKit/manifest/Manifest.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Mac/Common/Bridge/MultipleUnderlyingErrors.h"
#include "Mac/Common/EngineSDK/EngineSDKConstants.h"
#include "Mac/Common/EngineSDK/EngineSDKValueClasses.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using bxtest::AgentDownloadDouble;

// Held in 64 bits, so the value stays positive (2147942487). A code sign-extended from 32 bits
// would arrive negative and fail the comparisons with it.
constexpr int64_t kInvalidArgument = 0x80070057;
// Expected when the download throws a plain std::runtime_error and when a manifest item carries
// just an md5 digest.
constexpr int64_t kGeneralFailure = 0x80004005;
const char* const kUrl = "https://files.example/pkg/file.bin";

// Builds an item in which only the key, the name and the digests vary. The digests matter to the
// outcome: an item with just an md5 digest is answered with an error, while those with SHA1,
// SHA256 or sha512 can be downloaded.
ak::manifest::CManifestItem manifestItem(const std::string& key, const std::string& name,
                                         std::vector<ak::manifest::CManifestItemDigest> digests) {
    return ak::manifest::CManifestItem(key, name, ak::manifest::ItemType::File, ak::manifest::FileType::Binary, "1.0",
                                       pk::CUtcDateTime(), 10, pk::CUrl("https://dist.example/" + name),
                                       std::move(digests), "PKG", "an item");
}

ak::manifest::CManifest manifestOf(std::vector<ak::manifest::CManifestItem> items) {
    return ak::manifest::CManifest(pk::CUtcDateTime(), std::move(items));
}

std::string text(const ns::Dictionary& reply, const char* key) {
    const auto found = reply.find(key);
    return found != reply.end() && found->second.string() ? *found->second.string() : "<none>";
}
// Returns -1 for a missing key or a value that is no integer. No test expects -1, so an absent
// field cannot pass for a code or an index.
int64_t number(const ns::Dictionary& reply, const char* key) {
    const auto found = reply.find(key);
    return found != reply.end() ? found->second.int64Value().value_or(-1) : -1;
}

// What one version 1.7 request replied. The count is kept beside the value and the error because a
// reply that comes twice would otherwise just overwrite the first one.
struct Answer {
    int calls = 0;
    ns::Value value;
    ns::ErrorPtr error;
    // Decodes the raw value anew on each call and is empty when decoding gives nothing, so check
    // the error, or the optional itself, before dereferencing it.
    std::optional<OCDownloadResult> result() const { return OCDownloadResult::decode(value); }
};

class EngineDownloadsTest : public ::testing::Test {
protected:
    // Only names the data folder and does not create it, which lets tests tell whether a refused
    // request made it. Calling data() here relies on temp_ being constructed already.
    EngineDownloadsTest() { daemon_.setDataFolder(data().string()); }

    // A reference to the double inside the running daemon: what a test sets on it applies to
    // requests sent afterwards, over whichever connection they come.
    AgentDownloadDouble& download() { return *daemon_.doubles().agentDownload(); }
    fs::path data() const { return temp_.path() / "Data"; }
    // Every entry below the data folder, as relative paths.
    std::vector<std::string> made() const {
        // The result is empty both for an empty data folder and for one that does not exist. Where
        // the difference matters, tests ask fs::exists as well.
        std::vector<std::string> entries;
        std::error_code ec;
        // The error_code overloads keep a missing folder from throwing: construction then yields
        // the end iterator and the loop is skipped.
        for (auto it = fs::recursive_directory_iterator(data(), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            entries.push_back(fs::relative(it->path(), data()).string());
        return entries;
    }

    // Sends one version 1.0 request over a new connection and returns its dictionary. The reply
    // has to arrive before send returns, because the list it is added to is a local that is read
    // straight afterwards.
    ns::Dictionary v1_0(
        const std::function<void(EngineSDKProtocolv1_0&, EngineSDKProtocolv1_0::DictionaryReply)>& send) {
        ns::ErrorPtr error;
        auto proxy = daemon_.proxy<EngineSDKProtocolv1_0>("EngineSDKV1_0", &error);
        // Collected in a list rather than a single variable, so that no reply and a repeated reply
        // both fail the size check below.
        std::vector<ns::Dictionary> replies;
        send(*proxy, [&](ns::Dictionary reply) { replies.push_back(std::move(reply)); });
        // The streamed text is evaluated only when the expectation fails, so the null error of a
        // good connection is not dereferenced.
        EXPECT_FALSE(error) << error->description();
        EXPECT_EQ(replies.size(), 1u);
        // EXPECT_EQ does not stop the function, so the empty case is handled here; the caller's
        // own checks then fail on an empty dictionary.
        return replies.empty() ? ns::Dictionary{} : replies.front();
    }
    ns::Dictionary downloadUrl(const std::string& url, const std::string& target) {
        return v1_0([&](auto& p, auto r) { p.agentDownloadFile(url, target, r); });
    }
    // The name may be empty, in which case the manifest item's name is used. The default option 0
    // reaches the agent download as strategy 1, as the option test shows.
    ns::Dictionary downloadKey(const std::string& key, const std::string& folder, const std::string& name,
                               ns::Value option = ns::Value(int64_t{0})) {
        return v1_0([&](auto& p, auto r) { p.agentDownloadFileForManifestKey(key, folder, name, option, r); });
    }

    // The version 1.7 counterpart of v1_0: here the reply is a value and an error, stored in the
    // returned Answer together with the number of times the callback ran.
    Answer v1_7(const std::function<void(EngineSDKProtocolv1_7&, EngineSDKProtocolv1_7::ValueReply)>& send) {
        ns::ErrorPtr error;
        auto proxy = daemon_.proxy<EngineSDKProtocolv1_7>("EngineSDKV1_7", &error);
        Answer answer;
        send(*proxy, [&](ns::Value value, ns::ErrorPtr e) {
            ++answer.calls;
            answer.value = std::move(value);
            answer.error = std::move(e);
        });
        EXPECT_FALSE(error) << error->description();
        EXPECT_EQ(answer.calls, 1);
        return answer;
    }
    // Sends a URL request whose URL and digest can each be left out. The handleIndex 2 in the
    // options is the same for each request and is not what comes back as the source index: that
    // follows the outcome set on the double, for example 4.
    Answer digestDownload(const std::string& target, std::optional<OCDigest> digest = std::nullopt,
                          std::optional<std::string> url = std::string(kUrl)) {
        // An absent URL travels as an empty value, not as an empty string. A given URL must be
        // parseable, because the parse result is dereferenced unchecked.
        const ns::Value urlValue = url ? ns::Value(*ns::URL::URLWithString(*url)) : ns::Value();
        const ns::Value digestValue = digest ? digest->encode() : ns::Value();
        return v1_7([&](auto& p, auto r) {
            p.agentDownloadFile(urlValue, target, digestValue, ns::Value(ns::Dictionary{{"handleIndex", int64_t{2}}}),
                                r);
        });
    }
    // The option argument stays empty, so the number given as strategy is what these requests use
    // to choose one.
    Answer keyDownload(const std::string& key, const std::string& sandbox, const std::string& name,
                       uint32_t strategy = 1) {
        return v1_7(
            [&](auto& p, auto r) { p.agentDownloadFileForManifestKey(key, sandbox, name, ns::Value(), strategy, r); });
    }

    // Must stay declared before daemon_: members are constructed in this order, and the
    // constructor passes a path below temp_ to the daemon. Destruction runs in reverse, so the
    // daemon goes first.
    bxtest::TempDir temp_{"engine-downloads"};
    enginesdktest::EngineSDKTestDaemon daemon_;
};

// ---- version 1.0 ----

TEST_F(EngineDownloadsTest, SourcesAreListedInTheDownloadsOrderCountedFromOneWithTheirKindsAsNumbers) {
    download().setSources({{"vendor", 0}});
    auto reply = v1_0([](auto& p, auto r) { p.getDownloadSources(r); });
    // Compares the whole dictionary with literal key names, so an extra key or a renamed constant
    // is noticed too. The tests that read single fields through the RDK constants would miss a
    // rename.
    EXPECT_EQ(ns::Value(reply),
              ns::Value(ns::Dictionary{{"Error", int64_t{0}},
                                       {"Error Description", "Download Sources"},
                                       {"Array Value", ns::Array{ns::Dictionary{{"sourceName", "vendor"},
                                                                                {"sourceType", int64_t{0}},
                                                                                {"handleIndex", int64_t{1}}}}}}));

    // The kinds 2, 1, 3, 0 are deliberately unsorted: the listing has to keep this order instead
    // of ordering by kind or name.
    download().setSources({{"peer", 2}, {"ds-one", 1}, {"ds-three", 3}, {"vendor", 0}});
    reply = v1_0([](auto& p, auto r) { p.getDownloadSources(r); });
    const ns::Array* listed = reply.at(RDK_ArrayValue).array();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 4u);
    const std::vector<std::pair<std::string, int64_t>> expected{
        {"peer", 2}, {"ds-one", 1}, {"ds-three", 3}, {"vendor", 0}};
    // The handle index is the position plus one and does not depend on the kind: "peer" at
    // position 0 gets 1, and "vendor" at position 3 gets 4.
    for (size_t i = 0; i < expected.size(); ++i) {
        const ns::Dictionary& entry = *(*listed)[i].dictionary();
        EXPECT_EQ(text(entry, "sourceName"), expected[i].first);
        EXPECT_EQ(number(entry, "sourceType"), expected[i].second);
        EXPECT_EQ(number(entry, "handleIndex"), int64_t(i + 1));
    }

    // Having no sources is a success with an empty array. The array key must still be present,
    // since at() throws without it.
    download().setSources({});
    reply = v1_0([](auto& p, auto r) { p.getDownloadSources(r); });
    EXPECT_EQ(number(reply, RDK_Error), 0);
    EXPECT_EQ(ns::Value(reply.at(RDK_ArrayValue)), ns::Value(ns::Array{}));
}

TEST_F(EngineDownloadsTest, AFailingSourceListAnswersItsCodeAndDescription) {
    // The function runs inside the double, so the exception starts in the agent download and has
    // to be turned into a reply by the service.
    download().throwFirst([] { throw pk::CArgumentException("policy", "no download settings", "f", "file", 1); });
    const auto reply = v1_0([](auto& p, auto r) { p.getDownloadSources(r); });
    EXPECT_EQ(number(reply, RDK_Error), kInvalidArgument);
    EXPECT_NE(text(reply, RDK_Description).find("no download settings"), std::string::npos)
        << text(reply, RDK_Description);
    // Just the code and the description: a failure carries no array, not even an empty one.
    EXPECT_EQ(reply.size(), 2u);
}

TEST_F(EngineDownloadsTest, AMissingUrlOrTargetIsRefusedWithNothingAsked) {
    // Each pair leaves out one of the two arguments while the other is good, so neither check can
    // hide behind the other.
    for (const auto& [url, target] : std::vector<std::pair<std::string, std::string>>{{"", "a/b"}, {kUrl, ""}}) {
        EXPECT_EQ(ns::Value(downloadUrl(url, target)),
                  ns::Value(ns::Dictionary{{"Error", int64_t{87}}, {"Error Description", "Invalid NULL parameter"}}));
    }
    EXPECT_TRUE(download().record().requests.empty());
    EXPECT_TRUE(made().empty());
}

TEST_F(EngineDownloadsTest, AUrlLandsInTheTargetsFolderUnderItsNameAndAnswersThePathAndSource) {
    // The first number is the error code and the second the source index, which comes back as
    // sourceIndex 3.
    download().setOutcome({0, 3, false});
    const auto reply = downloadUrl(kUrl, "a/b/name");
    const fs::path folder = data() / "a/b";
    EXPECT_EQ(ns::Value(reply), ns::Value(ns::Dictionary{{"Error", int64_t{0}},
                                                         {"Error Description", "Download complete"},
                                                         {"Download Path", (folder / "name").string()},
                                                         {"sourceIndex", int64_t{3}}}));
    const auto record = download().record();
    ASSERT_EQ(record.requests.size(), 1u);
    const auto& request = record.requests[0];
    // The target "a/b/name" is split at its last component: "a/b" becomes the folder below the
    // data folder and "name" the file name. The URL's own last part, "file.bin", plays no role.
    EXPECT_EQ(request.fileName, "name");
    EXPECT_EQ(request.url, kUrl);
    EXPECT_EQ(request.folder, folder.string());
    // The version 1.0 call has no digest or credentials to give, so the request must carry none.
    EXPECT_FALSE(request.digest);
    EXPECT_EQ(request.userName, "");
    EXPECT_EQ(request.password, "");
    EXPECT_TRUE(fs::is_regular_file(folder / "name"));
}

TEST_F(EngineDownloadsTest, AFailedUrlDownloadAnswersItsCodeAndAThrownErrorTheBridgesCode) {
    download().setOutcome({0x1F4, 1, false});
    EXPECT_EQ(ns::Value(downloadUrl(kUrl, "a/name")),
              ns::Value(ns::Dictionary{{"Error", int64_t{0x1F4}}, {"Error Description", "Download Failed"}}));
    // The code is 0, but the flag is set: the reply is still a failure, with code 1. A zero code
    // alone therefore does not mean success.
    download().setOutcome({0, 0, true});
    EXPECT_EQ(ns::Value(downloadUrl(kUrl, "a/name")),
              ns::Value(ns::Dictionary{{"Error", int64_t{1}}, {"Error Description", "Download Failed"}}));
    // An exception takes another path than a failed outcome: the code comes from the exception's
    // type, and its text is appended to a fixed prefix.
    download().throwFirst([] { throw std::runtime_error("backend gone"); });
    const auto reply = downloadUrl(kUrl, "a/name");
    EXPECT_EQ(number(reply, RDK_Error), kGeneralFailure);
    EXPECT_EQ(text(reply, RDK_Description), "Download failed with error: backend gone");
    // The folder made for a failed download stays.
    EXPECT_TRUE(fs::is_directory(data() / "a"));
}

TEST_F(EngineDownloadsTest, ManifestItemDownloadsAnswerAsTheAgentDownloadDecides) {
    download().setManifest(manifestOf({manifestItem("GOOD", "good.bin", {{"SHA256", {1, 2, 3}}}),
                                       manifestItem("NODIGEST", "bad.bin", {{"md5", {1, 2}}})}));
    const auto unknown = downloadKey("k", "E1", "f.bin");
    // The same number as kInvalidArgument in decimal: an unknown key is reported like an invalid
    // argument.
    EXPECT_EQ(number(unknown, RDK_Error), 2147942487);
    // Searching backwards from position 0 can match at position 0 alone, so this tests that the
    // description starts with the prefix.
    EXPECT_EQ(text(unknown, RDK_Description).rfind("Download failed with error: ", 0), 0u)
        << text(unknown, RDK_Description);
    EXPECT_NE(text(unknown, RDK_Description).find("The key 'k' does not exist in the manifest"), std::string::npos);

    // The item exists, but its sole digest is md5. The request is answered with the general
    // failure although no failing outcome has been set.
    EXPECT_EQ(number(downloadKey("NODIGEST", "E1", ""), RDK_Error), kGeneralFailure);

    download().setOutcome({0x1F4, 1, false});
    // With an empty name the message uses the item's own, "good.bin", and the code 0x1F4 appears
    // in lower-case hexadecimal as 0x1f4.
    EXPECT_EQ(ns::Value(downloadKey("GOOD", "E1", "")),
              ns::Value(ns::Dictionary{
                  {"Error", int64_t{0x1F4}},
                  {"Error Description", "Failed to download good.bin because an error (0x1f4) occurred."}}));

    download().setOutcome({0, 2, false});
    // Folder and name are joined before they are split again: "E1/cache" and "x/y.bin" give the
    // folder "E1/cache/x" and the file "y.bin".
    EXPECT_EQ(ns::Value(downloadKey("GOOD", "E1/cache", "x/y.bin")),
              ns::Value(ns::Dictionary{{"Error", int64_t{0}},
                                       {"Error Description", "Agent downloaded file"},
                                       {"Download Path", (data() / "E1/cache/x/y.bin").string()},
                                       {"sourceIndex", int64_t{2}}}));
    const auto calls = download().record().managedFiles;
    // All four requests of this test reached the agent download: the unknown key, the md5 item,
    // the failed outcome and the success. The refusals of the first two therefore come from there
    // and not from a check made before it.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls.back().manifestKey, "GOOD");
    EXPECT_EQ(calls.back().folder, (data() / "E1/cache/x").string());
    EXPECT_EQ(calls.back().fileName, "y.bin");
}

TEST_F(EngineDownloadsTest, WithoutAManifestNothingIsDownloaded) {
    // No manifest was set on the double. The reply has its own code 2 and text, unlike that for a
    // key which a present manifest lacks.
    EXPECT_EQ(ns::Value(downloadKey("GOOD", "E1", "f.bin")),
              ns::Value(ns::Dictionary{
                  {"Error", int64_t{2}},
                  {"Error Description", "Failed to download the file because the manifest was not available."}}));
    // One manifest update is counted for the request, and the managed download is not called
    // afterwards.
    EXPECT_EQ(download().record().manifestUpdates, 1);
    EXPECT_TRUE(download().record().managedFiles.empty());
}

TEST_F(EngineDownloadsTest, TheOptionSelectsTheStrategy) {
    download().setManifest(manifestOf({manifestItem("GOOD", "good.bin", {{"sha512", {9}}})}));
    // The mapping is inverted: integer 0 gives strategy 1, while 1, 5 and the boolean true give 0.
    // The 5 shows that any number passed is not simply forwarded.
    const std::vector<std::pair<ns::Value, int32_t>> cases{
        {ns::Value(int64_t{0}), 1}, {ns::Value(int64_t{1}), 0}, {ns::Value(int64_t{5}), 0}, {ns::Value(true), 0}};
    for (const auto& [option, strategy] : cases) {
        downloadKey("GOOD", "E1", "", option);
        EXPECT_EQ(download().record().managedFiles.back().strategy, strategy);
    }
}

// ---- version 1.7 ----

TEST_F(EngineDownloadsTest, DigestNamesAreReadIgnoringCaseAndAnyOtherIsRefusedWithNothingAsked) {
    download().setOutcome({0, 1, false});
    // The algorithm name becomes the agent's own constant, while the digest bytes AB CD have to
    // arrive unchanged and in order.
    const Answer accepted = digestDownload("E1/file.bin", OCDigest::digestWithAlgorithm("SHA256", {0xAB, 0xCD}));
    EXPECT_FALSE(accepted.error);
    auto record = download().record();
    ASSERT_EQ(record.requests.size(), 1u);
    ASSERT_TRUE(record.requests[0].digest);
    EXPECT_EQ(record.requests[0].digest->algorithm, pk::crypto::SHA256);
    EXPECT_EQ(record.requests[0].digest->value, (std::vector<uint8_t>{0xAB, 0xCD}));

    // Uses a folder of its own, E2, because E1 may exist after the accepted download. Its absence
    // at the end shows that the algorithm is checked before folders are made.
    const Answer refused = digestDownload("E2/file.bin", OCDigest::digestWithAlgorithm("md5", {1}));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->domain(), "DownloadError");
    EXPECT_EQ(refused.error->code(), 0xE1640004);
    EXPECT_EQ(refused.error->localizedDescription(), "Unsupported digest algorithm md5");
    EXPECT_TRUE(refused.value.isEmpty());
    // Still the one request of the accepted download: the refused one added nothing.
    EXPECT_EQ(download().record().requests.size(), 1u);
    EXPECT_FALSE(fs::exists(data() / "E2"));
}

TEST_F(EngineDownloadsTest, AUrlWithADigestLandsInItsFoldersAndAnswersTheFileAndSource) {
    download().setOutcome({0, 4, false});
    const Answer answer = digestDownload("Engines/E1/cache/file.bin");
    ASSERT_FALSE(answer.error) << answer.error->description();
    const auto result = answer.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->filePath(), (data() / "Engines/E1/cache/file.bin").string());
    EXPECT_EQ(result->downloadSourceIndex, 4);
    const auto request = download().record().requests.at(0);
    EXPECT_EQ(request.folder, (data() / "Engines/E1/cache").string());
    EXPECT_EQ(request.fileName, "file.bin");
    // A digest is optional in this version: leaving it out gives a request without one, not an
    // error.
    EXPECT_FALSE(request.digest);
    EXPECT_TRUE(fs::is_regular_file(data() / "Engines/E1/cache/file.bin"));

    // The outcome's code is passed on as it is, with a fixed text that names neither the code nor
    // the file.
    download().setOutcome({0xE1640003, 1, false});
    const Answer failed = digestDownload("Engines/E1/cache/file.bin");
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->domain(), "DownloadError");
    EXPECT_EQ(failed.error->code(), 0xE1640003);
    EXPECT_EQ(failed.error->localizedDescription(), "Download failed");
}

TEST_F(EngineDownloadsTest, AMissingUrlOrTargetAnswers87WithNoFolderMade) {
    // The target comes first in these pairs and the URL second, the other way round than in the
    // version 1.0 test. A missing URL is nullopt here, which the helper sends as an empty value.
    for (const auto& [target, url] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"", std::string(kUrl)}, {"E1/file.bin", std::nullopt}}) {
        const Answer answer = digestDownload(target, std::nullopt, url);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->domain(), "DownloadError");
        EXPECT_EQ(answer.error->code(), 87);
        EXPECT_EQ(answer.error->localizedDescription(), "Invalid NULL parameter");
    }
    EXPECT_TRUE(download().record().requests.empty());
    // Stronger than an empty listing: not even the data folder itself was created, so the
    // arguments are checked before any folder is made.
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(EngineDownloadsTest, ManifestItemsWithDigestsTakeTheStrategyAndTheSandboxFolder) {
    download().setManifest(manifestOf({manifestItem("GOOD", "good.bin", {{"SHA1", {7}}})}));
    download().setOutcome({0, 1, false});
    // The strategy 1 stays 1, and both 7 and 0 become 0. Zero thus means the opposite of version
    // 1.0, whose option 0 selects strategy 1.
    for (const auto& [given, passed] : std::vector<std::pair<uint32_t, int32_t>>{{7, 0}, {1, 1}, {0, 0}}) {
        EXPECT_FALSE(keyDownload("GOOD", "E1", "", given).error);
        EXPECT_EQ(download().record().managedFiles.back().strategy, passed);
    }
    // An empty sandbox is allowed and stands for the data folder itself, and an empty name falls
    // back to the item's, so the file lands directly at Data/good.bin.
    const Answer direct = keyDownload("GOOD", "", "");
    ASSERT_FALSE(direct.error) << direct.error->description();
    EXPECT_EQ(download().record().managedFiles.back().folder, data().string());
    EXPECT_EQ(direct.result()->filePath(), (data() / "good.bin").string());

    download().setOutcome({0x1F4, 1, false});
    const Answer failed = keyDownload("GOOD", "E1", "named.bin");
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->domain(), "DownloadError");
    EXPECT_EQ(failed.error->code(), 0x1F4);
    // The name given in the request takes precedence over the item's "good.bin" in the message.
    // Unlike the version 1.0 text, this one does not contain the code, which is read from the
    // error instead.
    EXPECT_EQ(failed.error->localizedDescription(), "Failed to download named.bin because an error occurred.");
}

TEST_F(EngineDownloadsTest, WithoutAManifestTheErrorHasAnEmptyDomainAndCode2) {
    const Answer answer = keyDownload("GOOD", "E1", "");
    ASSERT_TRUE(answer.error);
    // The exception among this version's errors: the others checked here have the domain
    // "DownloadError". The text also lacks the final full stop of the version 1.0 reply, so the
    // two cannot share one string.
    EXPECT_EQ(answer.error->domain(), "");
    EXPECT_EQ(answer.error->code(), 2);
    EXPECT_EQ(answer.error->localizedDescription(),
              "Failed to download the file because the manifest was not available");
    EXPECT_TRUE(download().record().managedFiles.empty());
}

TEST_F(EngineDownloadsTest, AThrownErrorIsADownloadErrorWithTheCaughtErrorUnderneath) {
    download().setManifest(manifestOf({manifestItem("GOOD", "good.bin", {{"SHA256", {7}}})}));
    // Two sources of an exception: one is injected into the URL download, the other arises by
    // itself when the key is looked up in the manifest.
    const std::vector<std::pair<std::string, std::function<Answer()>>> calls{
        {"url", [this] { return digestDownload("E1/file.bin"); }},
        {"unknown key", [this] { return keyDownload("k", "E1", ""); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        if (name == "url")
            download().throwFirst([] { throw pk::CArgumentException("x", "refused here", "f", "file", 1); });
        const Answer answer = call();
        // Clears the injected exception before any assertion can leave the test, so that the next
        // case meets its own error and not this one.
        download().throwFirst({});
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->domain(), "DownloadError");
        EXPECT_EQ(answer.error->code(), kInvalidArgument);
        EXPECT_EQ(answer.error->localizedDescription(), "Download failed with unexpected error");
        // The outer error has a fixed text, so the original message can be found just in the error
        // underneath. Both carry the same code.
        const auto underneath = bxUnderlyingErrors(*answer.error);
        ASSERT_TRUE(underneath);
        ASSERT_EQ(underneath->size(), 1u);
        EXPECT_EQ((*underneath)[0]->code(), kInvalidArgument);
        EXPECT_NE((*underneath)[0]->localizedDescription().find(name == "url" ? "refused here"
                                                                              : "The key 'k' does not exist"),
                  std::string::npos)
            << (*underneath)[0]->localizedDescription();
    }
}

// ---- one confinement rule for every target ----

TEST_F(EngineDownloadsTest, TargetsLeavingTheDataFolderAreRefusedByEveryCallWithNothingMadeOrAsked) {
    // With a manifest holding the item and a successful outcome set, the path is the one thing
    // left that can make these requests fail.
    download().setManifest(manifestOf({manifestItem("GOOD", "good.bin", {{"SHA256", {7}}})}));
    download().setOutcome({0, 1, false});
    const ns::Dictionary refused{{"Error", int64_t{87}}, {"Error Description", "Invalid target path"}};
    // Covers an absolute path, leading and inner "..", an empty component, "." at either end and a
    // trailing slash. "a//b", "./a" and "a/" would stay inside the data folder when normalized,
    // yet they are refused too: the rule looks at the components as written.
    for (const std::string bad : {"/etc/x", "../x", "a/../../x", "a//b", "./a", "a/.", "a/"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ns::Value(downloadUrl(kUrl, bad)), ns::Value(refused));
        // The bad path is tried once as the folder and once as the name, with the other part
        // valid, because either could lead out of the data folder after joining.
        EXPECT_EQ(ns::Value(downloadKey("GOOD", bad, "f.bin")), ns::Value(refused));
        EXPECT_EQ(ns::Value(downloadKey("GOOD", "E1", bad)), ns::Value(refused));
        for (const Answer& answer :
             {digestDownload(bad), keyDownload("GOOD", bad, "f.bin"), keyDownload("GOOD", "E1", bad)}) {
            ASSERT_TRUE(answer.error);
            EXPECT_EQ(answer.error->domain(), "DownloadError");
            EXPECT_EQ(answer.error->code(), 87);
            EXPECT_EQ(answer.error->localizedDescription(), "Invalid target path");
        }
    }
    const auto record = download().record();
    EXPECT_TRUE(record.requests.empty());
    EXPECT_TRUE(record.managedFiles.empty());
    // Not even a manifest update was asked for, so the path is checked before the manifest is
    // needed.
    EXPECT_EQ(record.manifestUpdates, 0);
    EXPECT_TRUE(made().empty());
    // Where "../x" and "a/../../x" would land: beside the Data folder, which the listing of its
    // contents would not show.
    EXPECT_FALSE(fs::exists(temp_.path() / "x"));
}

TEST_F(EngineDownloadsTest, AFolderThatIsALinkIsNotFollowed) {
    const fs::path outside = temp_.path() / "outside";
    fs::create_directories(outside);
    // The fixture only names the data folder, so it has to be created before a link can be placed
    // in it.
    fs::create_directories(data());
    fs::create_directory_symlink(outside, data() / "E1");
    download().setOutcome({0, 1, false});
    // The path's text is harmless, so the refusal depends on looking at what E1 is on disk. Here
    // the link is a parent further up; in the next request it is the file's own folder.
    EXPECT_EQ(number(downloadUrl(kUrl, "E1/sub/file.bin"), RDK_Error), 87);
    const Answer answer = digestDownload("E1/file.bin");
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code(), 87);
    EXPECT_TRUE(download().record().requests.empty());
    // Checked at the link's destination: a "sub" folder created through the link would appear here
    // even if the download had then been refused.
    EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
