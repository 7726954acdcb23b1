// The control protocol's handlers for downloads, manifest keys and configuration.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/ControlService/tests/AgentCtlTestSupport.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/FixedLog.h"

namespace {

// One manifest with the key "ENGINE"; records the folders it was asked to download into.
class CtlDownloadsDouble : public ak::download::IAgentDownload {
public:
    std::vector<ak::download::DownloadSource> GetDownloadSources() override { return {}; }
    std::vector<pk::CDownloadResult> GetFiles(const std::vector<pk::CDownloadRequest>&) override { return {}; }
    // The manifest is built without entries, yet its presence is enough to take the handler past
    // its "manifest was not available" answer. Which keys exist is decided in
    // `DownloadAgentManagedFile`, which ignores the manifest it is given.
    std::optional<ak::manifest::CManifest> UpdateAndGetManifest() override {
        return ak::manifest::CManifest(pk::CUtcDateTime(), {});
    }
    pk::CDownloadResult DownloadAgentManagedFile(const std::string& key, const ak::manifest::CManifest&, int32_t,
                                                 const std::string& folder, const std::string&) override {
        // Throws before anything is recorded, so `folders` lists accepted downloads only. The
        // handler turns this exception into the "does not exist in the manifest" reply that the
        // administrator test expects for "OTHER".
        if (key != "ENGINE") throw pk::CArgumentException("manifestKey", "no such key", __func__, __FILE__, __LINE__);
        std::lock_guard hold(mutex);
        folders.push_back(folder);
        // The local path is the folder plus the file name, so "/tmp" gives "/tmp/engine.pkg".
        // Nothing is fetched or written to disk.
        return pk::CDownloadResult("engine.pkg", pk::CUrl("https://example.test/engine.pkg"), folder + "/engine.pkg", 0,
                                   0);
    }
    void CleanExpiredCacheFiles() override {}
    // The IPv6 address, the VPN keywords and `shareWithPeers` stay unset, so the tests can see
    // that missing texts arrive as missing and an untouched flag as false.
    std::optional<ak::download::zqdownload::CZQPeerServiceSettings> GetPeerDownloadServiceSettings() override {
        ak::download::zqdownload::CZQPeerServiceSettings settings;
        settings.multicastAddressIPv4 = "239.255.1.1";
        settings.cacheDirectory = "/var/cache/peers";
        settings.multicastPort = 8765;
        settings.downloadFromPeers = true;
        return settings;
    }
    // Returns a copy made under the lock, so a test can go on comparing it even if a handler
    // appends from another thread.
    std::vector<std::string> downloadedInto() {
        std::lock_guard hold(mutex);
        return folders;
    }

private:
    std::mutex mutex;
    std::vector<std::string> folders;
};

// Serves the control protocol to every connection with one made-up administrator's record.
class CtlDownloadsListenerDelegate : public ns::NSXPCListenerDelegate {
public:
    // The daemon is borrowed, not owned: it has to outlive this delegate and the connections
    // accepted through it. In the connection test it is the fixture's `daemon_`, which lives until
    // the test body is over.
    explicit CtlDownloadsListenerDelegate(qvagentd::qvagentd* daemon) : daemon_(daemon) {}
    // Interface and object are set before `resume`, because messages may be delivered from then on
    // and need both. Each connection gets its own `XPCAgentCtl`, and returning true accepts the
    // connection.
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(AgentCtlProtocolInterface());
        connection->setExportedObject<AgentCtlProtocol>(
            bxtest::makeAgentCtl(bxtest::AgentCtlPeer::Administrator, daemon_));
        connection->resume();
        return true;
    }

private:
    qvagentd::qvagentd* daemon_;
};

// Holds a daemon core whose download service is the double above, so a test can compare a
// handler's reply with what really reached the download. The tests choose the caller per control
// object while the daemon stays the same.
class XPCAgentCtlDownloads : public ::testing::Test {
protected:
    std::shared_ptr<CtlDownloadsDouble> download_ = std::make_shared<CtlDownloadsDouble>();
    // Has to stay declared after `download_`: members are initialized in declaration order, and
    // this lambda runs at once and copies that pointer into the services.
    qvagentd::qvagentd daemon_{[this] {
        qvagentd::CoreServices services = bxtest::withDownloadDoubles();
        services.agentDownload = download_;
        return services;
    }()};

    // Makes a new control object for each call but keeps the given daemon, so calls by different
    // peers end up in the same download double.
    ns::Dictionary downloadAs(bxtest::AgentCtlPeer peer, const std::string& key, const ns::Value& destination,
                              qvagentd::qvagentd* daemon) {
        const auto ctl = bxtest::makeAgentCtl(peer, daemon);
        return bxtest::callAgentCtlDictionary(
            [&](AgentCtlProtocol::DictionaryReply r) { ctl->downloadByManifestKey(key, destination, r); });
    }
};

}  // namespace

TEST_F(XPCAgentCtlDownloads, DownloadIsForAdministratorsOnly) {
    EXPECT_EQ(downloadAs(bxtest::AgentCtlPeer::OtherUser, "ENGINE", "/tmp", &daemon_),
              XPCAgentCtl::controlReply(1, "Operation not permitted. Downloads require Admin privileges."));
    // A refusal text alone would not show that the work was left undone; the empty list shows that
    // the gate stopped the call before the download.
    EXPECT_TRUE(download_->downloadedInto().empty());

    EXPECT_EQ(downloadAs(bxtest::AgentCtlPeer::Administrator, "ENGINE", "/tmp", &daemon_),
              XPCAgentCtl::controlReply(0, ns::Dictionary{{"key", "ENGINE"}, {"destination", "/tmp"}}));
    // An empty destination stands for the agent's data folder, and the reply names the folder
    // really used, not the empty text that was passed in.
    const std::string data = bxtest::programContext().configuration().dataFolder().value_or("");
    EXPECT_EQ(downloadAs(bxtest::AgentCtlPeer::Administrator, "ENGINE", "", &daemon_),
              XPCAgentCtl::controlReply(0, ns::Dictionary{{"key", "ENGINE"}, {"destination", data}}));
    // Exactly the two administrator downloads, in call order. The plain user's "/tmp" request
    // would have appeared as an extra first entry.
    EXPECT_EQ(download_->downloadedInto(), (std::vector<std::string>{"/tmp", data}));
    EXPECT_EQ(downloadAs(bxtest::AgentCtlPeer::Administrator, "OTHER", "/tmp", &daemon_),
              XPCAgentCtl::controlReply(
                  1, "Failed to download the file because the key 'OTHER' does not exist in the manifest."));
}

// A download that has no manifest and no peer settings (the double unscripted).
TEST(XPCAgentCtlDownloadsWithoutManifest, NoManifestAndNoPeerSettings) {
    qvagentd::qvagentd defaults(bxtest::withDownloadDoubles());
    const auto admin = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::Administrator, &defaults);
    EXPECT_EQ(bxtest::callAgentCtlDictionary(
                  [&](AgentCtlProtocol::DictionaryReply r) { admin->downloadByManifestKey("ENGINE", "/tmp", r); }),
              XPCAgentCtl::controlReply(1, "Failed to download the file because the manifest was not available."));
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::OtherUser, &defaults);
    // Having no peer settings is an ordinary answer, not a failure: the settings are empty,
    // `present` is false and the error is null as well. Callers therefore have to look at
    // `present` or the settings, not just at the error.
    const auto [settings, present, error] =
        bxtest::callAgentCtl<std::optional<PeerDownloadServiceSettings>, bool, ns::ErrorPtr>(
            [&](AgentCtlProtocol::PeerSettingsReply r) { ctl->getPeerDownloadServiceSettings(r); });
    EXPECT_FALSE(settings);
    EXPECT_FALSE(present);
    EXPECT_FALSE(error);
}

// Asked as a plain user, since reading these settings needs no administrator. The values are those
// of the double, with the unset IPv6 address arriving as a missing value.
TEST_F(XPCAgentCtlDownloads, PeerSettingsOfTheBackend) {
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::OtherUser, &daemon_);
    const auto [settings, present, error] =
        bxtest::callAgentCtl<std::optional<PeerDownloadServiceSettings>, bool, ns::ErrorPtr>(
            [&](AgentCtlProtocol::PeerSettingsReply r) { ctl->getPeerDownloadServiceSettings(r); });
    ASSERT_TRUE(settings);
    EXPECT_TRUE(present);
    EXPECT_FALSE(error);
    EXPECT_EQ(settings->multicastAddressIPv4, std::optional<std::string>("239.255.1.1"));
    EXPECT_FALSE(settings->multicastAddressIPv6);
    EXPECT_EQ(settings->multicastPort, 8765);
    EXPECT_TRUE(settings->downloadFromPeers);
    EXPECT_FALSE(settings->shareWithPeers);
}

TEST_F(XPCAgentCtlDownloads, ConfigurationAndPackagesWithoutPolicy) {
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::OtherUser, &daemon_);
    EXPECT_EQ(bxtest::callAgentCtlDictionary([&](AgentCtlProtocol::DictionaryReply r) { ctl->configuration(r); }),
              XPCAgentCtl::controlReply(0, bxtest::programContext().configuration().description()));
    // Status 1 here is not the gate's refusal. A plain user is let through, and the request then
    // fails because there is no policy to read the keys from.
    EXPECT_EQ(bxtest::callAgentCtlDictionary([&](AgentCtlProtocol::DictionaryReply r) { ctl->getManifestKeys(r); }),
              XPCAgentCtl::controlReply(1, "Accessing policy failed."));
}

// The settings and the download's dictionary reply keep their kinds over a connection.
TEST_F(XPCAgentCtlDownloads, RepliesCrossAnXPCConnection) {
    // Runs the replies through a listener and a connection in one process, so they are encoded and
    // decoded instead of being handed over directly as in the other tests. The local keeps the
    // delegate alive until the test ends.
    auto delegate = std::make_shared<CtlDownloadsListenerDelegate>(&daemon_);
    auto listener = ns::NSXPCListener::anonymousListener();
    listener->setDelegate(delegate);
    ASSERT_TRUE(listener->resume());
    auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(listener->endpoint());
    connection->setRemoteObjectInterface(AgentCtlProtocolInterface());
    connection->resume();
    ns::ErrorPtr failure;
    // The proxy is synchronous: the reply block or the error handler has run by the time a call
    // returns. That is why the blocks may capture locals by reference and the results are read
    // without waiting.
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler<AgentCtlProtocol>(
        [&](ns::ErrorPtr e) { failure = e; });

    std::optional<PeerDownloadServiceSettings> settings;
    bool present = false;
    proxy->getPeerDownloadServiceSettings([&](std::optional<PeerDownloadServiceSettings> s, bool p, ns::ErrorPtr) {
        settings = std::move(s);
        present = p;
    });
    // Checked before the settings, so a broken connection is reported with its own error text
    // instead of just as missing settings.
    ASSERT_FALSE(failure) << failure->description();
    ASSERT_TRUE(settings);
    EXPECT_TRUE(present);
    EXPECT_EQ(settings->multicastAddressIPv4, std::optional<std::string>("239.255.1.1"));
    EXPECT_EQ(settings->cacheDirectory, std::optional<std::string>("/var/cache/peers"));
    // A missing text has to survive the crossing as missing and not turn into an empty string.
    EXPECT_FALSE(settings->detectVpnKeywords);
    EXPECT_EQ(settings->multicastPort, 8765);
    EXPECT_TRUE(settings->downloadFromPeers);

    ns::Dictionary reply;
    proxy->downloadByManifestKey("ENGINE", ns::Value("/tmp"), [&](ns::Dictionary d) { reply = std::move(d); });
    ASSERT_FALSE(failure) << failure->description();
    // The description is itself a dictionary here, so this covers a nested value and the numeric
    // status keeping their types over the connection.
    EXPECT_EQ(reply, XPCAgentCtl::controlReply(0, ns::Dictionary{{"key", "ENGINE"}, {"destination", "/tmp"}}));
    connection->invalidate();
    listener->invalidate();
}
