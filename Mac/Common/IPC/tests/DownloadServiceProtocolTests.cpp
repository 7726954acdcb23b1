// The download service's protocol on the wire, in process through an anonymous listener: each call reaches
// its serving method with its arguments, the two arrays carry only their own class, and a nil reply
// array stays nil.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/IPC/DownloadServiceProtocol.h"
#include "Mac/Common/IPC/IPCService.h"

namespace {

// Drives the four download service calls over a pair of XPC connections within one process. The
// listener's delegate exports a recording service on the connection it accepts; a test calls the
// proxy, and the service stores the arguments and answers with whatever the test put in its
// results and error fields. Both ends list the permitted array classes, so requests are checked on
// arrival and replies on return. The proxy is synchronous, so the tests read the outcome right
// after a call, without waiting.
DownloadRequest Request(const std::string& name) {
    DownloadRequest request;
    request.filename = name;
    request.downloadUrl = ns::URL::URLWithString("https://files.example.com/" + name);
    request.setUsername(std::string("user"));
    request.setPassword(std::string("secret"));
    return request;
}

// Records what arrived and answers with what the test put in.
class RecordingService final : public DownloadServiceProtocol {
public:
    void download(ns::Value requests, DownloadSettingsSourceType source, std::string requestId,
                  DownloadSettings settings, bool useDownloadCache, DownloadServiceDownloadReply reply) override {
        // The parameters have the same names as the fields, so this-> is what makes these lines
        // write to the fields.
        this->requests = std::move(requests);
        this->source = source;
        this->requestId = std::move(requestId);
        this->settings = std::move(settings);
        this->useDownloadCache = useDownloadCache;
        // The answer stays set between calls, so a test that wants a different one must replace
        // results and error first.
        reply(results, error);
    }
    void cancelDownload(std::string requestId, DownloadServiceErrorReply reply) override {
        this->requestId = std::move(requestId);
        reply(error);
    }
    // Nothing is recorded here; the reply is the only sign that the call arrived.
    void updateMulticastSettings(DownloadServiceErrorReply reply) override { reply(error); }
    void removeExpiredCacheFiles(DownloadSettings settings, DownloadServiceErrorReply reply) override {
        this->settings = std::move(settings);
        reply(error);
    }

    ns::Value requests;
    // Starts at a number no test sends (they send 0 and 3), so a source that was not stored cannot
    // pass for one that was.
    DownloadSettingsSourceType source = 99;
    std::string requestId;
    // Empty until a call stores settings, which keeps "never set" apart from default settings.
    std::optional<DownloadSettings> settings;
    bool useDownloadCache = false;
    ns::Value results;
    ns::ErrorPtr error;
};

class Delegate final : public ns::NSXPCListenerDelegate {
public:
    explicit Delegate(std::shared_ptr<RecordingService> service) : service_(std::move(service)) {}
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        auto interface = DownloadServiceProtocolInterface();
        IPCCustomClassParam::configureInterface(*interface, DownloadServiceCustomClasses());
        // Interface and object are set before resume, because messages can be delivered as soon as
        // the connection runs.
        connection->setExportedInterface(interface);
        // The delegate exports the fixture's own service object, which is how a test sees what
        // arrived at the far end.
        connection->setExportedObject<DownloadServiceProtocol>(service_);
        connection->resume();
        return true;
    }

private:
    std::shared_ptr<RecordingService> service_;
};

class DownloadServiceProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The delegate has to be in place before the listener resumes, since it is what accepts
        // the connection made below.
        listener_->setDelegate(delegate_);
        ASSERT_TRUE(listener_->resume());
        connection_ = ns::NSXPCConnection::connectionWithListenerEndpoint(listener_->endpoint());
        auto interface = DownloadServiceProtocolInterface();
        // The caller needs the class lists too: it decodes the reply array and checks its elements
        // itself.
        IPCCustomClassParam::configureInterface(*interface, DownloadServiceCustomClasses());
        connection_->setRemoteObjectInterface(interface);
        connection_->resume();
        // This handler runs in place of the reply when a call cannot be completed. An error that
        // the service passes to its reply does not land here.
        proxy_ = connection_->synchronousRemoteObjectProxyWithErrorHandler<DownloadServiceProtocol>(
            [this](ns::ErrorPtr error) { failure_ = std::move(error); });
    }
    void TearDown() override {
        // Invalidated while the fixture is still alive, because the proxy's error handler captures
        // this.
        connection_->invalidate();
        listener_->invalidate();
    }

    std::shared_ptr<RecordingService> service_ = std::make_shared<RecordingService>();
    // Must stay declared after service_, since members are initialised in declaration order and
    // this one takes its value.
    std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>(service_);
    std::shared_ptr<ns::NSXPCListener> listener_ = ns::NSXPCListener::anonymousListener();
    std::shared_ptr<ns::NSXPCConnection> connection_;
    std::shared_ptr<DownloadServiceProtocol> proxy_;
    ns::ErrorPtr failure_;
};

TEST_F(DownloadServiceProtocolTest, TheInterfaceAllowsEachArrayItsOwnClass) {
    auto interface = DownloadServiceProtocolInterface();
    for (const char* selector : {"download:source:requestId:settings:useDownloadCache:reply:", "cancelDownload:reply:",
                                 "updateMulticastSettings:", "removeExpiredCacheFiles:reply:"})
        EXPECT_TRUE(interface->hasSelector(selector)) << selector;
    IPCCustomClassParam::configureInterface(*interface, DownloadServiceCustomClasses());
    // The last argument selects the direction: false asks about the call's first argument, true
    // about the reply's first argument. The container class has to be listed beside the element
    // class.
    EXPECT_EQ(interface->classesForSelector(kDownloadServiceDownloadSelector, 0, false),
              (ns::ClassSet{"NSArray", "DownloadRequest"}));
    EXPECT_EQ(interface->classesForSelector(kDownloadServiceDownloadSelector, 0, true),
              (ns::ClassSet{"NSArray", "DownloadResult"}));
}

TEST_F(DownloadServiceProtocolTest, ADownloadCarriesItsRequestsAndGetsItsResults) {
    DownloadSettings settings;
    settings.cacheDirectory = "/cache";
    settings.percentWanUtilization = 50;
    DownloadResult result;
    result.requestedFilename = "a";
    result.errorCode = 0xE1640003u;
    service_->results = ns::Value(ns::Array{result.encode()});

    // Stays empty if the reply never runs, which a nil array in the reply would not show.
    std::optional<ns::Value> results;
    // Starts as a real error, so finding it null later proves that the reply overwrote it.
    ns::ErrorPtr error = ns::Error::make("unset", 1, "unset");
    proxy_->download(ns::Value(ns::Array{Request("a").encode(), Request("b").encode()}), 3, "id-1", settings, true,
                     [&](ns::Value r, ns::ErrorPtr e) {
                         results = std::move(r);
                         error = std::move(e);
                     });
    ASSERT_FALSE(failure_) << failure_->description();
    ASSERT_TRUE(results);
    EXPECT_FALSE(error);
    ASSERT_TRUE(results->array());
    ASSERT_EQ(results->array()->size(), 1u);
    EXPECT_EQ(DownloadResult::decode(results->array()->front()), result);
    ASSERT_TRUE(service_->requests.array());
    ASSERT_EQ(service_->requests.array()->size(), 2u);
    // Checking the second element also shows that the order is kept.
    EXPECT_EQ(DownloadRequest::decode(service_->requests.array()->at(1)), Request("b"));
    EXPECT_EQ(DownloadRequest::decode(service_->requests.array()->at(1))->password(), "secret");
    EXPECT_EQ(service_->source, 3u);
    EXPECT_EQ(service_->requestId, "id-1");
    EXPECT_EQ(service_->settings, settings);
    EXPECT_TRUE(service_->useDownloadCache);

    // A failed download: nil results and the error.
    service_->results = ns::Value();
    service_->error = ns::Error::make("DownloadService", 42, "failed");
    proxy_->download(ns::Value(ns::Array{}), 0, "id-2", settings, false, [&](ns::Value r, ns::ErrorPtr e) {
        results = std::move(r);
        error = std::move(e);
    });
    EXPECT_TRUE(results->isEmpty());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 42);
}

TEST_F(DownloadServiceProtocolTest, RequestsOfAnotherClassNeverReachTheService) {
    bool replied = false;
    // Settings are a class of this same protocol, but not one listed for the request array, so the
    // call ends in the error handler.
    proxy_->download(ns::Value(ns::Array{DownloadSettings().encode()}), 0, "wrong", DownloadSettings(), false,
                     [&](ns::Value, ns::ErrorPtr) { replied = true; });
    EXPECT_FALSE(replied);
    EXPECT_TRUE(failure_);
    EXPECT_NE(service_->requestId, "wrong");
}

TEST_F(DownloadServiceProtocolTest, ResultsOfAnotherClassNeverReachTheCaller) {
    bool replied = false;
    // Here the requests are acceptable and the reply is not, so the refusal comes from the
    // caller's own class check.
    service_->results = ns::Value(ns::Array{Request("a").encode()});
    proxy_->download(ns::Value(ns::Array{}), 0, "reply", DownloadSettings(), false,
                     [&](ns::Value, ns::ErrorPtr) { replied = true; });
    EXPECT_FALSE(replied);
    EXPECT_TRUE(failure_);
}

TEST_F(DownloadServiceProtocolTest, TheOtherCallsReplyWithTheirError) {
    ns::ErrorPtr error = ns::Error::make("unset", 1, "unset");
    proxy_->cancelDownload("id-3", [&](ns::ErrorPtr e) { error = std::move(e); });
    EXPECT_FALSE(error);
    EXPECT_EQ(service_->requestId, "id-3");
    service_->error = ns::Error::make("DownloadService", 2, "unknown");
    proxy_->updateMulticastSettings([&](ns::ErrorPtr e) { error = std::move(e); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 2);
    DownloadSettings settings;
    settings.cacheDirectory = "/c";
    // Cleared so that the next check cannot pass on the error left by the previous call; the
    // service still answers with code 2.
    error = nullptr;
    proxy_->removeExpiredCacheFiles(settings, [&](ns::ErrorPtr e) { error = std::move(e); });
    ASSERT_TRUE(error);
    EXPECT_EQ(service_->settings, settings);
    // Errors handed to a reply are ordinary results and leave the connection's handler untouched.
    EXPECT_FALSE(failure_);
}

}  // namespace
