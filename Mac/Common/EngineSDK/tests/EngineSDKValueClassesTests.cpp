// The value classes the daemon and the engine framework exchange: descriptions, coder keys, what the coder
// refuses, and each class across a real connection of the interface that carries it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/EngineSDK/EngineSDKValueClasses.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"

namespace {

// Builds an encoded object by hand, so a test can give it fields that the real encoders would not
// write.
ns::Value coded(std::string_view className, ns::Dictionary fields) {
    return ns::CodedObject{std::string(className), std::move(fields)};
}

// Version 1.6 and 1.7 answering with what the test set, recording what they received.
class Content final : public EngineSDKProtocolv1_6 {
public:
    // Read when a request arrives, so a test can change it between calls on the same served
    // object.
    ns::Value answer;
    void getManagedContent(const ns::UUID&, ValueReply reply) override { reply(answer, {}); }
};

// Keeps the digest as the encoded value that arrived, so the test can decode it and compare it
// with the one sent.
class Downloads final : public EngineSDKProtocolv1_7 {
public:
    ns::Value answer;
    ns::Value receivedDigest;
    void agentDownloadFile(const ns::Value&, const std::string&, const ns::Value& digest, const ns::Value&,
                           ValueReply reply) override {
        receivedDigest = digest;
        reply(answer, {});
    }
    void agentDownloadFileForManifestKey(const std::string&, const std::string&, const std::string&, const ns::Value&,
                                         uint32_t, ValueReply reply) override {
        reply(answer, {});
    }
};

// Exports one object of protocol P on an anonymous listener and opens client connections to it, so
// both ends of the connection live in the test process.
template <class P>
class Serve final : public ns::NSXPCListenerDelegate {
public:
    Serve(std::shared_ptr<P> object, std::shared_ptr<ns::NSXPCInterface> interface)
        : object_(std::move(object)), interface_(std::move(interface)) {
        // Resumed before a delegate is set, which is harmless because the endpoint is first used
        // in proxy(), after serve() has set the delegate.
        listener_->resume();
    }
    ~Serve() override { listener_->invalidate(); }
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> c) override {
        // The interface and object are set before resume(), since messages may be delivered as
        // soon as the connection runs.
        c->setExportedInterface(interface_);
        c->setExportedObject<P>(object_);
        c->resume();
        return true;
    }
    // A synchronous proxy on a new connection; an XPC failure lands in `error`.
    std::shared_ptr<P> proxy(ns::ErrorPtr* error) {
        // The member keeps the connection alive while the returned proxy is in use. A second call
        // replaces it, so a proxy from an earlier call should not be used after that.
        connection_ = ns::NSXPCConnection::connectionWithListenerEndpoint(listener_->endpoint());
        connection_->setRemoteObjectInterface(interface_);
        connection_->resume();
        // The handler keeps the raw pointer, so the caller's error variable must outlive the
        // proxy. With a synchronous proxy the reply or the error handler has run by the time a
        // call returns, so tests may capture locals by reference and read them straight away.
        return connection_->synchronousRemoteObjectProxyWithErrorHandler<P>([error](ns::ErrorPtr e) { *error = e; });
    }
    std::shared_ptr<ns::NSXPCListener> listener_ = ns::NSXPCListener::anonymousListener();

private:
    std::shared_ptr<P> object_;
    std::shared_ptr<ns::NSXPCInterface> interface_;
    std::shared_ptr<ns::NSXPCConnection> connection_;
};

// Setting the delegate takes the shared pointer to the Serve object, which does not exist while
// its constructor runs. That is why this step sits in a function of its own.
template <class P>
std::shared_ptr<Serve<P>> serve(std::shared_ptr<P> object, std::shared_ptr<ns::NSXPCInterface> interface) {
    auto served = std::make_shared<Serve<P>>(std::move(object), std::move(interface));
    served->listener_->setDelegate(served);
    return served;
}

}  // namespace

TEST(EngineSDKValueClasses, DigestsDescribeThemselvesAsAlgorithmAndUpperCaseHex) {
    // Bytes print as two digits, so 0x0A gives "0A" and 0x00 gives "00". Absent data prints
    // "(null)" while empty data prints nothing after the colon, which keeps the two cases apart.
    const struct {
        OCDigest digest;
        const char* description;
    } cases[] = {
        {OCDigest::digestWithAlgorithm(OCDigestHashAlgorithmNameSHA256, {0x0A, 0xFF}), "SHA256:0AFF"},
        {OCDigest{std::string(OCDigestHashAlgorithmNameSHA256), std::nullopt}, "SHA256:(null)"},
        {OCDigest::digestWithAlgorithm(OCDigestHashAlgorithmNameSHA256, {}), "SHA256:"},
        {OCDigest{std::nullopt, ns::Data{0x00, 0x10}}, "(null):0010"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.digest.description(), c.description);
    EXPECT_STREQ(OCDigestHashAlgorithmNameSHA384, "SHA384");
    EXPECT_STREQ(OCDigestHashAlgorithmNameSHA512, "SHA512");
}

TEST(EngineSDKValueClasses, ADownloadResultKeepsItsPathAndShowsItsEscapedURL) {
    // The space tests both directions: the URL shows it as %20, and filePath() must undo the
    // escape.
    const OCDownloadResult result = OCDownloadResult::downloadResultWithFilePath("/tmp/my file.pkg", 2);
    EXPECT_EQ(result.filePath(), "/tmp/my file.pkg");
    EXPECT_EQ(result.description(), "{ fileUrl: file:///tmp/my%20file.pkg, sourceIndex: 2 }");
    // Without a URL there is no path, which is different from an empty path.
    EXPECT_EQ(OCDownloadResult{}.filePath(), std::nullopt);
    EXPECT_EQ(OCDownloadResult{}.description(), "{ fileUrl: (null), sourceIndex: 0 }");
}

TEST(EngineSDKValueClasses, AManagedContentResultNamesItsStatusAndWhoseFileItIs) {
    const ns::Date date = ns::Date::dateWithTimeIntervalSince1970(0);
    // Statuses 0, 1 and 2 read current, stale and missing; 3 and -1 lie just outside that range
    // and print "(null)" instead of failing. The first two rows swap which date is set, so
    // exchanged dates would show.
    const struct {
        OCManagedContentResultInternal result;
        const char* description;
    } cases[] = {
        {{0, "/c/a", true, date, std::nullopt},
         "OCManagedContentResultInternal{current, /c/a, managed, 1970-01-01 00:00:00 +0000, (null)}"},
        {{1, std::nullopt, false, std::nullopt, date},
         "OCManagedContentResultInternal{stale, (null), unmanaged, (null), 1970-01-01 00:00:00 +0000}"},
        {{2, "/x", false, {}, {}}, "OCManagedContentResultInternal{missing, /x, unmanaged, (null), (null)}"},
        {{3, "/x", false, {}, {}}, "OCManagedContentResultInternal{(null), /x, unmanaged, (null), (null)}"},
        {{-1, "/x", true, {}, {}}, "OCManagedContentResultInternal{(null), /x, managed, (null), (null)}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result.description(), c.description);
}

TEST(EngineSDKValueClasses, CoderKeysAreThePropertyNamesAndAbsentKeysDecodeAsNothing) {
    const ns::Date when = ns::Date::dateWithTimeIntervalSince1970(1.5e9);
    // These keys are what the other end looks up, so renaming one is a change to the exchanged
    // format even if encode() and decode() still agree with each other.
    EXPECT_EQ(OCDigest::digestWithAlgorithm("SHA256", {1}).encode(),
              coded("OCDigest", {{"hashAlgorithm", "SHA256"}, {"data", ns::Data{1}}}));
    // The path travels as a URL value, not as text.
    EXPECT_EQ(OCDownloadResult::downloadResultWithFilePath("/a", 3).encode(),
              coded("OCDownloadResult", {{"fileURL", ns::URL::fileURLWithPath("/a")}, {"downloadSourceIndex", 3}}));
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((OCManagedContentResultInternal{1, "/p", true, when, when}.encode()),
              coded("OCManagedContentResultInternal", {{"status", 1},
                                                       {"contentFilePath", "/p"},
                                                       {"isManagedFile", true},
                                                       {"contentDateTime", when},
                                                       {"expirationDateTime", when}}));

    // A missing "contentDateTime" leaves the rest intact.
    const auto partial = OCManagedContentResultInternal::decode(
        coded("OCManagedContentResultInternal",
              {{"status", 2}, {"contentFilePath", "/p"}, {"isManagedFile", true}, {"expirationDateTime", when}}));
    ASSERT_TRUE(partial);
    EXPECT_EQ(*partial, (OCManagedContentResultInternal{2, "/p", true, std::nullopt, when}));
    // An object without fields still decodes, and equals a default-constructed one. A refusal
    // would give an empty optional, which does not equal any object, so the comparison tells the
    // two apart.
    EXPECT_EQ(OCDigest::decode(coded("OCDigest", {})), (OCDigest{}));
    EXPECT_EQ(OCDownloadResult::decode(coded("OCDownloadResult", {})), (OCDownloadResult{}));
    EXPECT_EQ(OCManagedContentResultInternal::decode(coded("OCManagedContentResultInternal", {})),
              (OCManagedContentResultInternal{}));
}

TEST(EngineSDKValueClasses, AFieldOfAnotherKindRefusesTheObjectAndAValueOfItsKindIsTakenAsItComes) {
    // The coder checks the kind of a field, not its meaning: the unlisted name "MD4" passes, while
    // a number as the name or hex text as the data is refused.
    const struct {
        ns::Value value;
        bool decodes;
    } digests[] = {
        {coded("OCDigest", {{"hashAlgorithm", "MD4"}, {"data", ns::Data{}}}), true},
        {coded("OCDigest", {{"hashAlgorithm", 256}}), false},
        {coded("OCDigest", {{"data", "0AFF"}}), false},
        {coded("OCDownloadResult", {{"hashAlgorithm", "SHA256"}}), false},  // another class
        {ns::Value("SHA256"), false},
    };
    for (const auto& c : digests) EXPECT_EQ(OCDigest::decode(c.value).has_value(), c.decodes) << c.value.description();

    // A negative index and an https URL pass, because neither range nor scheme is checked here. A
    // path given as text, an index given as text and the fraction 2.5 are refused.
    const struct {
        ns::Value value;
        bool decodes;
    } results[] = {
        {coded("OCDownloadResult", {{"downloadSourceIndex", -7}}), true},
        {coded("OCDownloadResult", {{"fileURL", ns::URL::URLWithString("https://h/x").value()}}), true},
        {coded("OCDownloadResult", {{"fileURL", "/tmp/a"}}), false},
        {coded("OCDownloadResult", {{"downloadSourceIndex", "2"}}), false},
        {coded("OCDownloadResult", {{"downloadSourceIndex", 2.5}}), false},
    };
    for (const auto& c : results)
        EXPECT_EQ(OCDownloadResult::decode(c.value).has_value(), c.decodes) << c.value.description();

    // The number 1 is accepted for the boolean, but the text "YES" is not. Likewise 0 is not taken
    // as a date, nor raw data as a path.
    const struct {
        ns::Dictionary fields;
        bool decodes;
    } contents[] = {
        {{{"status", 9}}, true},           {{{"isManagedFile", 1}}, true},
        {{{"status", "0"}}, false},        {{{"isManagedFile", "YES"}}, false},
        {{{"contentDateTime", 0}}, false}, {{{"contentFilePath", ns::Data{}}}, false},
    };
    for (const auto& c : contents)
        EXPECT_EQ(OCManagedContentResultInternal::decode(coded("OCManagedContentResultInternal", c.fields)).has_value(),
                  c.decodes)
            << ns::Value(c.fields).description();
    // Taken as it comes: an unknown status stays what it was.
    EXPECT_EQ(OCManagedContentResultInternal::decode(coded("OCManagedContentResultInternal", {{"status", 9}}))->status,
              9);
}

TEST(EngineSDKValueClasses, EachClassCrossesARealConnectionOfTheInterfaceThatCarriesIt) {
    const ns::Date when = ns::Date::dateWithTimeIntervalSince1970(1.7e9);
    // The expiration lies 60 seconds after the content date, so a mix-up of the two fields would
    // break the equality below.
    const OCManagedContentResultInternal content{1, "/cache/item", false, when, when.dateByAddingTimeInterval(60)};
    auto contentService = std::make_shared<Content>();
    contentService->answer = content.encode();
    // P is named explicitly: deduction would pick Content, but the connection needs the protocol
    // type that the interface describes.
    auto servedContent = serve<EngineSDKProtocolv1_6>(contentService, EngineSDKProtocolv1_6Interface());
    ns::ErrorPtr error;
    std::optional<OCManagedContentResultInternal> received;
    servedContent->proxy(&error)->getManagedContent(
        ns::UUID::random(), [&](ns::Value v, ns::ErrorPtr) { received = OCManagedContentResultInternal::decode(v); });
    ASSERT_FALSE(error) << error->description();
    // This also fails if no reply came or decoding refused the value, since received would then
    // still be empty.
    EXPECT_EQ(received, content);

    // 64 bytes is the length of a SHA-512 digest. The bytes are filler, as nothing here computes a
    // hash.
    const OCDigest digest = OCDigest::digestWithAlgorithm(OCDigestHashAlgorithmNameSHA512, ns::Data(64, 0xA5));
    const OCDownloadResult result = OCDownloadResult::downloadResultWithFilePath("/tmp/down load", 4);
    auto downloads = std::make_shared<Downloads>();
    downloads->answer = result.encode();
    auto servedDownloads = serve<EngineSDKProtocolv1_7>(downloads, EngineSDKProtocolv1_7Interface());
    std::optional<OCDownloadResult> delivered;
    // One call covers both directions: the digest goes out as an argument and the download result
    // comes back in the reply.
    servedDownloads->proxy(&error)->agentDownloadFile(
        ns::URL::URLWithString("https://h/f").value(), "/tmp/f", digest.encode(), ns::Dictionary{},
        [&](ns::Value v, ns::ErrorPtr) { delivered = OCDownloadResult::decode(v); });
    ASSERT_FALSE(error) << error->description();
    EXPECT_EQ(OCDigest::decode(downloads->receivedDigest), digest);
    EXPECT_EQ(delivered, result);
    EXPECT_EQ(delivered->filePath(), "/tmp/down load");

    // A reply of the right class with a field of the wrong kind is refused by the coder: the caller gets
    // the connection's error, never a half-read object.
    contentService->answer = coded("OCManagedContentResultInternal", {{"status", "stale"}});
    bool replied = false;
    // Cleared so that an error found below can come only from this call.
    error.reset();
    servedContent->proxy(&error)->getManagedContent(ns::UUID::random(),
                                                    [&](ns::Value, ns::ErrorPtr) { replied = true; });
    EXPECT_FALSE(replied);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ns::NSXPCConnectionReplyInvalid);
}
