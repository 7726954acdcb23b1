// The download sources: how a distribution server rewrites a batch, with and without its credential.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/AgentKit/credentials/CredentialStore.h"
#include "Common/AgentKit/download/DownloadSource.h"
#include "Common/AgentKit/download/MissingCredentialException.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "tests/support/FixedLog.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/TraceLines.h"

namespace {

using ak::download::CDistributionServerDownloadSource;
using ak::download::CDownloadSource;
using ak::download::CMissingCredentialException;
using ak::download::CPeerDownloadSource;
using ak::download::CVendorDownloadSource;
using ak::download::DownloadSourceType;

qvstd::zeromemory_string Secret(const std::string& text) { return qvstd::zeromemory_string(text.begin(), text.end()); }
// Turns the secret into an ordinary string so that the expectations can compare it and print it on
// a mismatch.
std::string Plain(const qvstd::zeromemory_string& text) { return std::string(text.begin(), text.end()); }

// The digest is a fixed three-byte marker that only has to come out of a transformation unchanged.
// User name and password are empty unless a test gives them.
pk::CDownloadRequest Request(const std::string& filename, const std::string& url, const std::string& user = {},
                             const std::string& password = {}) {
    return pk::CDownloadRequest(filename, pk::CUrl(url), "/tmp/target",
                                pk::crypto::CDigest{pk::crypto::SHA256, {1, 2, 3}}, Secret(user), Secret(password));
}

// The credential id and the authenticate flag are set separately, so a test can name a credential
// on a server that does not authenticate.
ak::policy::CDistributionServer Server(const std::string& uri, bool flat, bool authenticate = false,
                                       const std::string& credentialId = {}) {
    ak::policy::CDistributionServer server;
    server.id = 7;
    server.name = "Lab server";
    server.uri = pk::CUrl(uri);
    server.flat = flat;
    server.authenticate = authenticate;
    server.readCredentialId = credentialId;
    return server;
}

// Compares field by field and returns void, as ASSERT macros require. A failed ASSERT leaves only
// this helper, so the calling test goes on with its next request.
void ExpectEqualRequests(const pk::CDownloadRequest& a, const pk::CDownloadRequest& b) {
    EXPECT_EQ(a.filename, b.filename);
    EXPECT_EQ(a.downloadUrl.ToString(), b.downloadUrl.ToString());
    EXPECT_EQ(a.downloadLocation, b.downloadLocation);
    // Must hold before the values are compared: the block below looks only at a.digest and then
    // dereferences both.
    ASSERT_EQ(a.digest.has_value(), b.digest.has_value());
    if (a.digest) {
        EXPECT_EQ(a.digest->algorithm, b.digest->algorithm);
        EXPECT_EQ(a.digest->value, b.digest->value);
    }
    EXPECT_EQ(Plain(a.username), Plain(b.username));
    EXPECT_EQ(Plain(a.password), Plain(b.password));
}

class DownloadSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Verbose lines reach the recorder.
        bxtest::useFixedLog(std::string("com.example.download"), 4, false);
    }
    // A member, so it outlives the sources that test bodies build with a pointer to its High()
    // store.
    bxtest::MemoryConfigurationStore m_store;
};

// A flat server gets its own path plus the file name. A hierarchical one also keeps the directory
// of the request path: "/p/q/old.cab" with file name "new.zip" becomes "/files/p/q/new.zip".
TEST_F(DownloadSourceTest, RewritesEachRequestToTheServerPath) {
    struct Case {
        const char* server;
        bool flat;
        const char* filename;
        const char* requestUrl;
        const char* expected;
    };
    // The rows pair a server path with and without a trailing slash, which must give the same URL.
    // They also cover a request path ending in a slash, where the file name is appended ("/dir/"
    // gives "/dir/f.bin"), a request with no path at all, and an empty segment, which is kept
    // ("/a//b/c" gives "/a//b/x").
    const Case cases[] = {
        {"https://ds.example.com/files", true, "agent.dmg", "https://v.example.com/packages/agent/1.2/agent.dmg",
         "https://ds.example.com/files/agent.dmg"},
        {"https://ds.example.com/files/", true, "agent.dmg", "https://v.example.com/packages/agent/1.2/agent.dmg",
         "https://ds.example.com/files/agent.dmg"},
        {"https://ds.example.com/files", false, "agent.dmg", "https://v.example.com/packages/agent/1.2/agent.dmg",
         "https://ds.example.com/files/packages/agent/1.2/agent.dmg"},
        {"https://ds.example.com/files/", false, "agent.dmg", "https://v.example.com/packages/agent/1.2/agent.dmg",
         "https://ds.example.com/files/packages/agent/1.2/agent.dmg"},
        {"https://ds.example.com", true, "a.bin", "https://v.example.com/x/y/a.bin", "https://ds.example.com/a.bin"},
        {"https://ds.example.com/files", false, "f.bin", "https://v.example.com/dir/",
         "https://ds.example.com/files/dir/f.bin"},
        {"https://ds.example.com/files", false, "f.bin", "https://v.example.com", "https://ds.example.com/files/f.bin"},
        {"https://ds.example.com/files", false, "x", "https://v.example.com/a//b/c",
         "https://ds.example.com/files/a//b/x"},
        {"https://ds.example.com/files", false, "new.zip", "https://v.example.com/p/q/old.cab",
         "https://ds.example.com/files/p/q/new.zip"},
        // The request's query goes, the server's stays, with its scheme and port.
        {"http://ds.example.com:8080/files?sig=abc", true, "a.bin", "https://v.example.com/a.bin?token=1",
         "http://ds.example.com:8080/files/a.bin?sig=abc"},
        {"https://ds.example.com/files?sig=abc", false, "a.bin", "https://v.example.com/d/a.bin?token=1",
         "https://ds.example.com/files/d/a.bin?sig=abc"},
    };
    for (const auto& c : cases) {
        const CDistributionServerDownloadSource source(Server(c.server, c.flat), &m_store.High());
        // The type is not passed in; it follows from the server's flat flag alone.
        EXPECT_EQ(source.GetType(), c.flat ? DownloadSourceType::FlatDistributionServer
                                           : DownloadSourceType::HierarchicalDistributionServer);
        const auto out = source.TransformRequests({Request(c.filename, c.requestUrl)});
        // Has to stop the test on a mismatch, because the lines below index out[0].
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].downloadUrl.ToString(), c.expected) << c.server << " " << c.requestUrl;
        EXPECT_EQ(out[0].filename, c.filename);
        // Only the URL is rewritten: the target location and the digest pass through, so the
        // download is still checked against the digest of the original request.
        EXPECT_EQ(out[0].downloadLocation, "/tmp/target");
        ASSERT_TRUE(out[0].digest);
        EXPECT_EQ(out[0].digest->value, (std::vector<uint8_t>{1, 2, 3}));
    }
}

TEST_F(DownloadSourceTest, OneOutputPerInputInOrderWithTheTraceLineRedacted) {
    const CDistributionServerDownloadSource source(Server("https://ds.example.com/files?sig=s3cret", true),
                                                   &m_store.High());
    bxtest::TraceLines lines;
    // The file name "b" appears twice with different URLs. Both end up at the same server URL, yet
    // neither is merged or dropped.
    const auto out = source.TransformRequests({Request("b", "https://v.example.com/b"),
                                               Request("a", "https://v.example.com/a"), Request("b", "https://v/b")});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].filename, "b");
    EXPECT_EQ(out[1].filename, "a");
    EXPECT_EQ(out[2].filename, "b");
    // Redaction applies to the trace only; the request itself must keep the real query value, or
    // the server would not receive it.
    EXPECT_EQ(out[1].downloadUrl.ToString(), "https://ds.example.com/files/a?sig=s3cret");
    // Counts the line for "a" alone. The two requests for "b" write a line with their own URL,
    // which this exact text does not match.
    EXPECT_EQ(lines.Count("Using flat distribution server 'Lab server' with location "
                          "'https://ds.example.com/files/a?sig=<redacted>'."),
              1u);
    // Checks all recorded lines, so the secret must not slip out through a message other than the
    // one matched above.
    EXPECT_EQ(lines.CountContaining("s3cret"), 0u);
    // An empty batch is valid and gives an empty result instead of an exception.
    EXPECT_TRUE(source.TransformRequests({}).empty());
}

TEST_F(DownloadSourceTest, AuthenticatedServerCarriesItsCredentialOnEveryRequest) {
    ak::CCredentialStore::Add("cred-1", pk::CCredential(Secret("reader"), Secret("pa55")), m_store.High());
    const CDistributionServerDownloadSource source(Server("https://ds.example.com/f", false, true, "cred-1"),
                                                   &m_store.High());
    // The first request brings its own user name and password and the second has none. Both must
    // leave with the stored pair, so the server's credential replaces what was given and does not
    // just fill gaps.
    const auto out =
        source.TransformRequests({Request("a", "https://v/a", "given", "given-pw"), Request("b", "https://v/d/b")});
    ASSERT_EQ(out.size(), 2u);
    for (const auto& request : out) {
        EXPECT_EQ(Plain(request.username), "reader");
        EXPECT_EQ(Plain(request.password), "pa55");
    }
}

// The credential exists and the server names it, but authenticate is false: the flag decides, not
// the id.
TEST_F(DownloadSourceTest, PlainServerClearsGivenCredentials) {
    ak::CCredentialStore::Add("cred-1", pk::CCredential(Secret("reader"), Secret("pa55")), m_store.High());
    const CDistributionServerDownloadSource source(Server("https://ds.example.com/f", true, false, "cred-1"),
                                                   &m_store.High());
    const auto out = source.TransformRequests({Request("a", "https://v/a", "given", "given-pw")});
    ASSERT_EQ(out.size(), 1u);
    // The request's own user name and password are cleared as well, so credentials given for the
    // original URL are not sent to the distribution server.
    EXPECT_TRUE(out[0].username.empty());
    EXPECT_TRUE(out[0].password.empty());
}

TEST_F(DownloadSourceTest, MissingOrUnreadableCredentialFailsTheWholeBatch) {
    // The policy reader defaults the credential id to the server id ("7") for an authenticated server.
    const CDistributionServerDownloadSource source(Server("https://ds.example.com/f", true, true, "7"),
                                                   &m_store.High());
    const std::vector<pk::CDownloadRequest> batch{Request("a", "https://v/a"), Request("b", "https://v/b")};
    bxtest::TraceLines lines;
    // Shared by the three store states below: no record, a record under another id, and an
    // unreadable record. The batch and the source stay the same, so only the store content changes
    // between the calls.
    const auto expectMissing = [&] {
        try {
            source.TransformRequests(batch);
            // Reports a transformation that returned normally; otherwise a batch let through
            // without its credential would pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const CMissingCredentialException& e) {
            EXPECT_EQ(e.GetErrorMessage(), "Credential with id '7' is missing.");
            // Code that handles the general pk::CNotFoundException must catch this type too, so
            // the base class is part of the contract.
            EXPECT_NE(dynamic_cast<const pk::CNotFoundException*>(&e), nullptr);
        }
    };
    expectMissing();
    ak::CCredentialStore::Add("8", pk::CCredential(Secret("u"), Secret("p")),
                              m_store.High());  // another id does not serve
    expectMissing();
    // A record of the id that does not split into its three fields cannot be read.
    m_store.High().SetValue(ak::CCredentialStore::s_credentialDataName,
                            "7\x1F"
                            "dXNlcg==");
    expectMissing();
    // Covers all three attempts, since the recorder was created before the first. The credential
    // is settled before any request is rewritten, so no part of the batch goes ahead.
    EXPECT_EQ(lines.CountContaining("Using "), 0u);  // nothing was rewritten
}

// A null and an empty extra message both give the plain sentence with no trailing blank; a blank
// is added only when there is text to follow it.
TEST(MissingCredentialExceptionTest, ExtraMessageAfterOneBlank) {
    EXPECT_EQ(CMissingCredentialException("7", nullptr, "f", __FILE__, __LINE__).GetErrorMessage(),
              "Credential with id '7' is missing.");
    EXPECT_EQ(CMissingCredentialException("7", "", "f", __FILE__, __LINE__).GetErrorMessage(),
              "Credential with id '7' is missing.");
    EXPECT_EQ(
        CMissingCredentialException("abc", std::string("Source skipped."), "f", __FILE__, __LINE__).GetErrorMessage(),
        "Credential with id 'abc' is missing. Source skipped.");
}

TEST_F(DownloadSourceTest, PeerAndVendorUseRequestsAsGivenAndEveryoneNamesItself) {
    // Holds what a distribution server would change: a query, given credentials and a non-https
    // scheme. Passing it through untouched therefore proves that no rewriting takes place.
    const std::vector<pk::CDownloadRequest> batch{Request("a", "https://v/x/a?q=1", "u", "p"),
                                                  Request("b", "smb://share/b")};
    const CPeerDownloadSource peer;
    const CVendorDownloadSource vendor;
    const std::vector<std::pair<const CDownloadSource*, DownloadSourceType>> sources{
        {&peer, DownloadSourceType::Peer}, {&vendor, DownloadSourceType::Vendor}};
    // Goes through base class pointers, so the calls reach the sources the way a backend holding a
    // CDownloadSource reaches them.
    for (const auto& [source, type] : sources) {
        EXPECT_EQ(source->GetType(), type);
        const auto out = source->TransformRequests(batch);
        // Guards the loop below, which indexes both vectors with the same counter.
        ASSERT_EQ(out.size(), batch.size());
        for (size_t i = 0; i < out.size(); ++i) ExpectEqualRequests(out[i], batch[i]);
    }
    EXPECT_EQ(peer.GetExtendedName(), "peer");
    EXPECT_EQ(vendor.GetExtendedName(), "vendor");
    EXPECT_EQ(peer.GetName(), "peer");
    // For a server the two names differ: GetName gives the configured name, while GetExtendedName
    // gives its URL with the port. For the peer source both are the same word.
    const CDistributionServerDownloadSource server(Server("https://ds.example.com:8443/files", true), &m_store.High());
    EXPECT_EQ(server.GetName(), "Lab server");
    EXPECT_EQ(server.GetExtendedName(), "https://ds.example.com:8443/files");
}

}  // namespace
