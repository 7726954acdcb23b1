// The values shared with the outside download service: conversions from and to the core records, round trips
// through the wire, the secrets' form in the coded object and in descriptions, and the decoding rules.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Frameworks/XPC/XPCWire.h"
#include "Mac/Common/IPC/DownloadServiceProtocol.h"
#include "tests/support/TraceLines.h"

namespace {

using ak::download::zqdownload::CZQDownloadSettings;
using ak::download::zqdownload::CZQPeerServiceSettings;

// A value as the peer receives it: encoded into a message, decoded from its bytes.
ns::Value viaWire(const ns::Value& value) {
    // The message is only a carrier: the value is its single argument, which is why the decoded
    // side reads argument 0.
    ns::xpc::Message message;
    message.kind = ns::xpc::MessageKind::Reply;
    message.arguments.push_back(value);
    std::string error;
    auto bytes = ns::xpc::encodeMessage(message, &error);
    EXPECT_TRUE(bytes) << error;
    // EXPECT_TRUE records a failure but does not stop the function, so this return keeps the empty
    // optional from being dereferenced below.
    if (!bytes) return {};
    auto decoded = ns::xpc::decodeMessage(*bytes, &error);
    EXPECT_TRUE(decoded) << error;
    return decoded ? decoded->arguments.at(0) : ns::Value();
}

// Works for any type with encode() and a static decode() that returns an optional. The result is
// empty when decode refuses the value, so callers assert on it before they dereference it.
template <class T>
std::optional<T> wireRoundTrip(const T& object) {
    return T::decode(viaWire(object.encode()));
}

// Building from iterators keeps zero bytes inside the text; going through a C string would cut it
// at the first one.
qvstd::zeromemory_string DsSecret(const std::string& text) {
    return qvstd::zeromemory_string(text.begin(), text.end());
}
std::string DsPlain(const qvstd::zeromemory_string& text) { return std::string(text.begin(), text.end()); }

// Fixes the name, URL and target folder, so tests vary just the credentials and the digest. The
// URL has a query so that its survival is checked as well.
pk::CDownloadRequest CoreRequest(const std::string& user, const std::string& password,
                                 qvstd::optional<pk::crypto::CDigest> digest = {}) {
    return pk::CDownloadRequest("agent.pkg", pk::CUrl("https://ds.example.com/files/agent.pkg?sig=1"), "/tmp/target",
                                std::move(digest), DsSecret(user), DsSecret(password));
}

TEST(DownloadServiceValues, RequestCredentialsTravelAsBytesAndComeBackByteForByte) {
    // The literal is split because a hex escape takes in every hex digit that follows: joined up,
    // \xa9 would swallow the a, d and e of "ader". The double backslash is one literal backslash,
    // so no carriage return is involved.
    const std::string user =
        "dom\\r\xc3\xa9"
        "ader";
    // The length is given because the second byte is zero; without it the string would end after
    // "p".
    const std::string password = std::string("p\0w\xff", 4);  // any bytes, even ones that are not UTF-8
    const auto request = DownloadRequest::initWithXplatRequest(
        CoreRequest(user, password, pk::crypto::CDigest(pk::crypto::SHA384, {1, 2, 3})));
    ASSERT_TRUE(request);
    const ns::Value coded = request->encode();
    ASSERT_TRUE(coded.object());
    EXPECT_EQ(coded.object()->className, "DownloadRequest");
    for (const char* key : {"username", "password"}) {
        // Asserted rather than expected, because the next line dereferences the pointer.
        ASSERT_TRUE(coded.find(key)) << key;
        EXPECT_TRUE(coded.find(key)->isData()) << key;
    }
    EXPECT_TRUE(coded.find("digestAlgorithm")->isInteger());

    const auto decoded = wireRoundTrip(*request);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *request);
    const pk::CDownloadRequest core = decoded->xplatRequest();
    // Compared as whole strings, length included, so a password cut at its zero byte would fail
    // here.
    EXPECT_EQ(DsPlain(core.username), user);
    EXPECT_EQ(DsPlain(core.password), password);
    EXPECT_EQ(core.filename, "agent.pkg");
    EXPECT_EQ(core.downloadUrl.ToString(), "https://ds.example.com/files/agent.pkg?sig=1");
    EXPECT_EQ(core.downloadLocation, "/tmp/target");
    ASSERT_TRUE(core.digest);
    EXPECT_EQ(core.digest->algorithm, pk::crypto::SHA384);
    EXPECT_EQ(core.digest->value, (std::vector<uint8_t>{1, 2, 3}));

    // An empty password stays empty: zero bytes on the wire, nil from the getter.
    const auto withoutPassword = wireRoundTrip(*DownloadRequest::initWithXplatRequest(CoreRequest("reader", "")));
    ASSERT_TRUE(withoutPassword);
    EXPECT_EQ(withoutPassword->username(), std::optional<std::string>("reader"));
    EXPECT_EQ(withoutPassword->password(), std::nullopt);
    EXPECT_TRUE(withoutPassword->xplatRequest().password.empty());
}

TEST(DownloadServiceValues, DescriptionsNeverShowTheSecrets) {
    const auto request = DownloadRequest::initWithXplatRequest(CoreRequest("reader", "pa55word"));
    ASSERT_TRUE(request);
    // The whole text is compared, down to the double space before digestAlgorithm. A filled secret
    // prints as four asterisks whatever its length: "reader" has six characters and "pa55word"
    // eight.
    EXPECT_EQ(request->description(),
              "DownloadRequest{ filename: agent.pkg, downloadUrl: https://ds.example.com/files/agent.pkg?sig=1, "
              "downloadLocation: /tmp/target, digest: (null),  digestAlgorithm: 0, username: ****, password: ****}");
    DownloadRequest empty = *request;
    // One secret is nil and the other an empty string; both print as <empty>, so the description
    // does not tell them apart.
    empty.setUsername(std::nullopt);
    empty.setPassword(std::string());
    EXPECT_NE(empty.description().find("username: <empty>, password: <empty>}"), std::string::npos);
    EXPECT_EQ(empty.username(), std::nullopt);

    DownloadResult result;
    result.requestedFilename = "agent.pkg";
    // The top bit is set, so this also checks that the code prints as an unsigned number:
    // 0xA00025C3 is 2684364227, where a signed 32-bit reading would be negative.
    result.errorCode = 0xA00025C3u;
    result.downloadSourceIndex = 3;
    EXPECT_EQ(result.description(),
              "DownloadResult{ filename: agent.pkg, downloadUrl: (null), downloadedFile: (null), "
              "errorCode: 2684364227,  sourceIndex: 3}");
}

TEST(DownloadServiceValues, TheDigestOfARequestFollowsItsBytesAndAlgorithm) {
    // Whether a digest exists depends on its bytes alone: nil or empty bytes give none, even with
    // a known algorithm number. The huge case is 4294967297, whose low 32 bits are 1; cutting it
    // to 32 bits would give SHA-256, so the SHA-1 result shows that the full value is compared.
    const struct {
        const char* name;
        std::optional<ns::Data> digest;
        uint64_t algorithm;
        bool hasDigest;
        // Read only when hasDigest is true; the value in the other rows is a filler.
        pk::crypto::SignatureHashAlgorithm expected;
    } cases[] = {
        {"SHA-256", ns::Data{9, 8}, 1, true, pk::crypto::SHA256},
        {"SHA-512", ns::Data{9, 8}, 3, true, pk::crypto::SHA512},
        {"an unknown algorithm reads as SHA-1", ns::Data{9, 8}, 7, true, pk::crypto::SHA1},
        {"a huge algorithm reads as SHA-1", ns::Data{9, 8}, uint64_t{1} << 32 | 1, true, pk::crypto::SHA1},
        {"no bytes, no digest", ns::Data{}, 2, false, pk::crypto::SHA1},
        {"nil, no digest", std::nullopt, 3, false, pk::crypto::SHA1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadRequest request;
        request.digest = c.digest;
        request.digestAlgorithm = c.algorithm;
        const auto decoded = wireRoundTrip(request);
        ASSERT_TRUE(decoded);
        // The number crosses the wire unchanged even when it is unknown. The fallback to SHA-1
        // happens later, in xplatRequest().
        EXPECT_EQ(decoded->digestAlgorithm, c.algorithm);
        const pk::CDownloadRequest core = decoded->xplatRequest();
        // Has to stop the test on a mismatch, since the checks below dereference the digest.
        ASSERT_EQ(core.digest.has_value(), c.hasDigest);
        if (c.hasDigest) {
            EXPECT_EQ(core.digest->algorithm, c.expected);
            EXPECT_EQ(core.digest->value, (std::vector<uint8_t>{9, 8}));
        }
    }
    // A core digest whose algorithm is out of range crosses as 0.
    const auto odd = DownloadRequest::initWithXplatRequest(
        CoreRequest("", "", pk::crypto::CDigest(static_cast<pk::crypto::SignatureHashAlgorithm>(7), {1})));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->digestAlgorithm, 0u);
    // Only the algorithm is replaced; the digest bytes still cross.
    EXPECT_EQ(odd->digest, (ns::Data{1}));
}

// The index is 4294967301, which would come back as 5 if any step narrowed it to 32 bits. The code
// has its top bit set, so a signed conversion on the way would show too.
TEST(DownloadServiceValues, AResultKeepsItsFullSourceIndexAndCode) {
    const pk::CDownloadResult core("agent.pkg", pk::CUrl("smb://server/share/agent.pkg"), "/tmp/target/agent.pkg",
                                   0xC0000022u, (uint64_t{1} << 32) + 5);
    const auto result = DownloadResult::initWithXplatResult(core);
    ASSERT_TRUE(result);
    const auto decoded = wireRoundTrip(*result);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *result);
    const pk::CDownloadResult back = decoded->xplatResult();
    EXPECT_EQ(back.downloadSourceIndex, (uint64_t{1} << 32) + 5);
    EXPECT_EQ(back.errorCode, 0xC0000022u);
    EXPECT_EQ(back.requestedFilename, "agent.pkg");
    EXPECT_EQ(back.requestedDownloadUrl.ToString(), "smb://server/share/agent.pkg");
    EXPECT_EQ(back.downloadedFile, "/tmp/target/agent.pkg");

    // The service's code is read through 32 bits.
    ns::Value coded = result->encode();
    // Written straight into the coded fields, to give the decoder a number wider than the code it
    // returns: 4294967303 keeps its low 32 bits and reads as 7.
    coded.object()->fields.insert_or_assign("errorCode", ns::Value((uint64_t{1} << 32) + 7));
    EXPECT_EQ(DownloadResult::decode(coded)->errorCode, 7u);
}

TEST(DownloadServiceValues, TextsThatAreNotUtf8DoNotConvert) {
    // Has to exist before the conversions, so that it collects the lines they trace.
    bxtest::TraceLines lines;
    // The byte 0xff cannot occur in UTF-8. One such field is enough to make a whole conversion
    // return nothing.
    const std::string bad = "agent\xff.pkg";
    EXPECT_FALSE(DownloadRequest::initWithXplatRequest(
        pk::CDownloadRequest(bad, pk::CUrl("https://h/a"), "/tmp", {}, DsSecret("user"), DsSecret("pa55word"))));
    EXPECT_FALSE(DownloadResult::initWithXplatResult(pk::CDownloadResult("a", pk::CUrl("https://h/a"), bad, 0, 0)));
    CZQDownloadSettings settings;
    settings.httpProxy = bad;
    EXPECT_FALSE(DownloadSettings::initWithXplatSettings(settings));
    CZQPeerServiceSettings peer;
    peer.detectVpnKeywords = bad;
    EXPECT_FALSE(PeerDownloadServiceSettings::initWithXplatSettings(peer));
    // Each of the four failed conversions must leave exactly one line with its own prefix, so a
    // shared or repeated message would fail.
    for (const char* line : {"Error converting from x-plat to native download request: ",
                             "Error converting from x-plat to native download result: ",
                             "Error converting from x-plat to native download settings: ",
                             "Error converting from x-plat to native download service settings: "})
        EXPECT_EQ(lines.CountContaining(line), 1u) << line;
    // The failed request did carry this password, so the count shows that the error line leaves it
    // out.
    EXPECT_EQ(lines.CountContaining("pa55word"), 0u);
}

// Neighbouring fields of the same type get different values, such as 100 and 50 for the
// percentages and true and false for the peer flags, so that a swap would show.
CZQDownloadSettings FullDownloadSettings() {
    CZQDownloadSettings settings;
    settings.shareWithPeers = true;
    settings.downloadFromPeers = false;
    settings.percentLanUtilization = 100;
    settings.percentWanUtilization = 50;
    settings.multicastPort = 5000;
    settings.cacheDirectory = "/Library/Caches/peer";
    settings.logStatsDirectory = "/Library/Logs/peer";
    settings.verboseLogging = false;
    settings.httpProxy = "http://proxy:3128";
    return settings;
}

TEST(DownloadServiceValues, DownloadSettingsConvertDescribeAndRoundTrip) {
    CZQDownloadSettings sparse;
    const auto empty = DownloadSettings::initWithXplatSettings(sparse);
    ASSERT_TRUE(empty);
    // Empty core texts are not all treated alike: the cache directory stays an empty string, while
    // the log directory and the proxy become nil.
    EXPECT_EQ(empty->cacheDirectory, std::optional<std::string>(""));
    EXPECT_EQ(empty->logStatsDirectory, std::nullopt);
    EXPECT_EQ(empty->httpProxy, std::nullopt);

    const auto settings = DownloadSettings::initWithXplatSettings(FullDownloadSettings());
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->description(),
              "DownloadSettings{ cache: /Library/Caches/peer, log: /Library/Logs/peer, shareWithPeers: true, "
              "downloadFromPeers: false, percentLanUtilization: 100, percentWanUtilization: 50, multicastPort: 5000, "
              "verboseLogging: false, httpProxy: http://proxy:3128 }");
    const auto decoded = wireRoundTrip(*settings);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *settings);
    const CZQDownloadSettings core = decoded->xplatSettings();
    EXPECT_EQ(core.percentLanUtilization, 100u);
    EXPECT_EQ(core.httpProxy, "http://proxy:3128");
    EXPECT_TRUE(core.shareWithPeers);

    // The service reads the percentages through 32 bits.
    DownloadSettings wide = *settings;
    // The native field is 64 bits wide and holds 4294967346; after encoding and decoding, its low
    // 32 bits remain, which is 50.
    wide.percentWanUtilization = (uint64_t{1} << 32) + 50;
    EXPECT_EQ(wireRoundTrip(wide)->percentWanUtilization, 50u);
}

TEST(DownloadServiceValues, DecodingRefusesValuesOfTheWrongKind) {
    // Each row takes a valid default object and replaces one field. A field of the wrong kind
    // makes the whole decode fail, with no conversion from text to number or to bytes. A nil cache
    // directory is accepted, and so is a negative integer as the algorithm.
    const struct {
        const char* name;
        ns::Value archive;
        const char* key;
        ns::Value value;
        bool decodes;
    } cases[] = {
        {"request: a string user name", DownloadRequest().encode(), "username", ns::Value("reader"), false},
        {"request: a text URL", DownloadRequest().encode(), "downloadUrl", ns::Value("https://h/a"), false},
        {"request: a text digest", DownloadRequest().encode(), "digest", ns::Value("0102"), false},
        {"request: a negative algorithm through its bits", DownloadRequest().encode(), "digestAlgorithm",
         ns::Value(int64_t{-1}), true},
        {"result: a text code", DownloadResult().encode(), "errorCode", ns::Value("5"), false},
        {"settings: a text percentage", DownloadSettings().encode(), "percentLanUtilization", ns::Value("5"), false},
        {"settings: a number proxy", DownloadSettings().encode(), "httpProxy", ns::Value(int64_t{5}), false},
        {"settings: a missing cache", DownloadSettings().encode(), "cacheDirectory", ns::Value(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied because the table is const and the field is changed in place.
        ns::Value archive = c.archive;
        // Overwrites the field if the encoded object has it and adds it otherwise, so a row works
        // either way.
        archive.object()->fields.insert_or_assign(c.key, c.value);
        const std::string className = archive.object()->className;
        // The class name picks the decoder. The last branch takes every other name, so rows for a
        // further class would need their own branch.
        const bool decodes = className == "DownloadRequest"  ? DownloadRequest::decode(archive).has_value()
                             : className == "DownloadResult" ? DownloadResult::decode(archive).has_value()
                                                             : DownloadSettings::decode(archive).has_value();
        EXPECT_EQ(decodes, c.decodes);
    }
    // Decoding also checks the class name, so an object of a sibling class is refused, and so is a
    // plain dictionary, which has no class.
    EXPECT_FALSE(DownloadRequest::decode(DownloadResult().encode()));
    EXPECT_FALSE(DownloadSettings::decode(PeerDownloadServiceSettings().encode()));
    EXPECT_FALSE(DownloadResult::decode(ns::Value(ns::Dictionary{})));
}

TEST(DownloadServiceValues, PeerSettingsCompareCopyAndConvert) {
    CZQPeerServiceSettings core;
    core.multicastAddressIPv4 = "239.255.0.1";
    core.cacheDirectory = "/Library/Caches/peer";
    core.multicastPort = 5000;
    core.shareWithPeers = true;
    core.verboseLogging = true;
    const auto settings = PeerDownloadServiceSettings::initWithXplatSettings(core);
    ASSERT_TRUE(settings);
    // Texts left unset in the core record arrive as nil, which matters for the comparisons below.
    EXPECT_EQ(settings->multicastAddressIPv6, std::nullopt);
    EXPECT_EQ(settings->detectVpnKeywords, std::nullopt);
    EXPECT_EQ(*wireRoundTrip(*settings), *settings);
    // isEqual takes a coded value rather than a typed object, so the other side is encoded first.
    EXPECT_TRUE(settings->isEqual(settings->encode()));

    PeerDownloadServiceSettings quiet = *settings;
    // Verbose logging counts for equality but is not part of the description, so two unequal
    // settings can print the same text.
    quiet.verboseLogging = false;
    EXPECT_FALSE(settings->isEqual(quiet.encode()));
    EXPECT_EQ(quiet.description(), settings->description());

    PeerDownloadServiceSettings emptyAddress = *settings;
    emptyAddress.multicastAddressIPv6 = "";
    EXPECT_FALSE(settings->isEqual(emptyAddress.encode()));  // nil and empty differ
    // Copying is not exact: the empty address becomes nil. The copy therefore differs from its
    // source, yet equals the first settings, whose address was nil from the start.
    const auto copied = emptyAddress.copy();
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->multicastAddressIPv6, std::nullopt);
    EXPECT_FALSE(emptyAddress.isEqual(copied->encode()));
    EXPECT_TRUE(settings->isEqual(copied->encode()));

    // Another class, even with the same keys, is never equal.
    ns::Value other = settings->encode();
    other.object()->className = "DownloadSettings";
    EXPECT_FALSE(settings->isEqual(other));
    // A string that merely spells the class name is not an object of that class, and nil equals no
    // settings either.
    EXPECT_FALSE(settings->isEqual(ns::Value("PeerDownloadServiceSettings")));
    EXPECT_FALSE(settings->isEqual(ns::Value()));
}

TEST(DownloadServiceValues, TheCoderKnowsEachClassAndChecksItsFields) {
    // Has to come first, because the checks below ask the coder about classes by name.
    registerDownloadServiceClassesForXPC();
    DownloadRequest request;
    request.setPassword("pa55word");
    const ns::Value values[] = {request.encode(), DownloadResult().encode(), DownloadSettings().encode(),
                                PeerDownloadServiceSettings().encode()};
    for (const ns::Value& value : values) {
        const std::string className = value.object()->className;
        SCOPED_TRACE(className);
        EXPECT_TRUE(ns::isSecureCodingClassRegistered(className));
        EXPECT_TRUE(ns::valueConformsToClasses(value, {className}));
        ns::Value broken = value;
        // Puts an empty array in the first field of each object. The class name is still right, so
        // the refusal must come from the check of the field's kind.
        broken.object()->fields.insert_or_assign(broken.object()->fields.begin()->first, ns::Value(ns::Array{}));
        EXPECT_FALSE(ns::valueConformsToClasses(broken, {className}));
    }
}

}  // namespace
