// The agent download driven from the program of a test bundle against a committed signed policy, with the
// REST service beside it and a local HTTPS server playing vendor and distribution servers: the sources of
// the policy, batches across them, the kept manifest and manifest items. The choices that need no policy
// (signer names, digests) in process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Common/AgentKit/download/AgentDownloads.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/crypto/Hash.h"
#include "tests/support/PolicyContainerTest.h"
#include "tests/support/TestHttpsServer.h"

namespace agentdownload_tests {
namespace {

namespace fs = std::filesystem;
using namespace policytest;
using ak::download::CAgentDownload;
using ak::manifest::CManifestItemDigest;

// Digest algorithms are named in a manifest by their full URI. The tests also pass the bare word
// "sha512", which has to be skipped as unknown.
constexpr const char* kSha256Uri = "http://www.w3.org/2001/04/xmlenc#sha256";
constexpr const char* kSha384Uri = "http://www.w3.org/2001/04/xmlenc#sha384";
constexpr const char* kSha512Uri = "http://www.w3.org/2001/04/xmlenc#sha512";

// Hash::Compute reads from a stream, so the text is wrapped in one. The result is the raw digest,
// which callers encode as Base64 before it goes into manifest XML.
std::vector<uint8_t> DigestOf(const std::string& text, pk::crypto::SignatureHashAlgorithm algorithm) {
    std::istringstream in(text);
    return pk::crypto::Hash::Compute(in, algorithm);
}

// ---- in process ----

TEST(SignerNameTest, OnlyADistinguishedNameIsTakenApart) {
    // Each pair is the subject text and the name expected from it. Only a text that begins with
    // "CN=" is taken apart: the value ends at the first comma outside quotes, so CN="Agent,
    // Signing",O=X gives Agent, Signing. An unclosed quote runs to the end of the text, and an
    // empty value gives an empty name instead of an error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Agent Signing", "Agent Signing"},
        {"CN=Agent Signing,O=X", "Agent Signing"},
        {"CN=\"Agent, Signing\",O=X", "Agent, Signing"},
        {"CN=Agent Signing", "Agent Signing"},
        // Not a distinguished name: compared whole, so it never passes for "Agent Signing".
        {"x CN=Agent Signing", "x CN=Agent Signing"},
        {"O=X,CN=Agent Signing", "O=X,CN=Agent Signing"},
        {"CN=", ""},
        {"CN=\"unterminated, quote", "unterminated, quote"},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(CAgentDownload::SignerName(text), name) << text;
}

// The choice depends on strength first and on list order only between equals, where the later
// digest wins. A digest whose length does not fit its algorithm takes no part, however strong the
// algorithm it claims.
TEST(SelectHighestDigestTest, TheStrongestUsableDigestWins) {
    // The a and b values of one algorithm have the same length and differ only in their fill byte,
    // so the cases with two equal algorithms show which entry was picked.
    const std::vector<uint8_t> a256(32, 1), b256(32, 2), a384(48, 3), a512(64, 4), b512(64, 5);
    struct Case {
        const char* what;
        std::vector<CManifestItemDigest> digests;
        pk::crypto::SignatureHashAlgorithm algorithm;
        std::vector<uint8_t> value;
    };
    // The first two cases hold the same digests in both orders, which rules out a choice that
    // simply takes the first or last entry. In "short 512 skipped" the SHA-512 entry carries 32
    // bytes instead of 64, so the SHA-256 entry wins although it is weaker.
    const std::vector<Case> cases = {
        {"256 then 512", {{kSha256Uri, a256}, {kSha512Uri, a512}}, pk::crypto::SHA512, a512},
        {"512 then 256", {{kSha512Uri, a512}, {kSha256Uri, a256}}, pk::crypto::SHA512, a512},
        {"two 512: the later", {{kSha512Uri, a512}, {kSha512Uri, b512}}, pk::crypto::SHA512, b512},
        {"two 256: the later", {{kSha256Uri, a256}, {kSha256Uri, b256}}, pk::crypto::SHA256, b256},
        {"384 over 256", {{kSha256Uri, a256}, {kSha384Uri, a384}}, pk::crypto::SHA384, a384},
        {"case ignored", {{"HTTP://WWW.W3.ORG/2001/04/XMLENC#SHA512", a512}}, pk::crypto::SHA512, a512},
        {"unknown skipped", {{"sha512", a512}, {kSha256Uri, a256}}, pk::crypto::SHA256, a256},
        {"short 512 skipped", {{kSha256Uri, a256}, {kSha512Uri, a256}}, pk::crypto::SHA256, a256},
        {"empty 512 skipped", {{kSha256Uri, a256}, {kSha512Uri, {}}}, pk::crypto::SHA256, a256},
    };
    for (const Case& c : cases) {
        const pk::crypto::CDigest digest = CAgentDownload::SelectHighestDigest(c.digests);
        EXPECT_EQ(digest.algorithm, c.algorithm) << c.what;
        EXPECT_EQ(digest.value, c.value) << c.what;
    }
}

// Four ways to end up with nothing usable: an empty list, an algorithm that is not accepted even
// though its 20 bytes are the right length, an accepted algorithm with an empty value, and a
// SHA-512 entry of only 32 bytes. Each must throw, because a digest returned here would be what
// the download is checked against.
TEST(SelectHighestDigestTest, AnItemWithoutAUsableDigestIsRefused) {
    const std::vector<std::vector<CManifestItemDigest>> cases = {
        {},
        {{"http://www.w3.org/2000/09/xmldsig#sha1", std::vector<uint8_t>(20, 1)}},
        {{kSha256Uri, {}}},
        {{kSha512Uri, std::vector<uint8_t>(32, 1)}},
    };
    for (const auto& digests : cases) {
        try {
            CAgentDownload::SelectHighestDigest(digests);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << "accepted " << digests.size() << " digests";
        } catch (const pk::CNotFoundException& e) {
            EXPECT_EQ(e.GetErrorMessage(), "No valid digest algorithm found in manifest");
        }
    }
}

// ---- in a bundle, against a committed policy ----

class AgentDownloadTest : public PolicyContainerTest {
protected:
    AgentDownloadTest() : PolicyContainerTest(AGENTDOWNLOAD_TEST_CLIENT) {}

    // The base must be set up first, because the bundle and the root folder used here come from
    // it. After it come the service program, the trusted root, the request handler, the server's
    // start and, last, the query for the key and version that the manifest tests build on.
    void SetUp() override {
        PolicyContainerTest::SetUp();
        // The service program is placed inside the test bundle as an XPC service, under the path
        // and executable name given here.
        bxtest::copyProgram(FETCHLING_PROGRAM, m_bundle.bundle() /
                                                   "Contents/XPCServices/com.brellix.Fetchling.xpc/Contents/MacOS/"
                                                   "com.brellix.Fetchling");
        // The owner needs write access to this folder before the root of the test server's
        // certificates can be added on the next line. Without that root the client would have no
        // reason to accept the local HTTPS server.
        fs::permissions(m_root / "anchors", fs::perms(0700));
        m_pki.trustRootIn(m_root / "anchors");
        m_target = m_root / "target";
        fs::create_directories(m_target);
        // The handler runs on the server's side while the test thread changes the same maps, hence
        // the lock. The captured path has no leading slash: a request for /one/f is looked up and
        // counted as "one/f".
        m_server.http().Get("/(.*)", [this](const bxtest::http::Request& req, bxtest::http::Response& res) {
            std::lock_guard<std::mutex> lock(m_mutex);
            const std::string path = req.matches[1];
            // Counted before the answer is chosen, so requests that end in 401 or 404 count too.
            // That is what lets a test claim that a path was not asked for at all.
            ++m_requests[path];
            // Everything under "denied/" is refused, whether or not a file was served there. A
            // distribution server placed in that folder therefore plays one that rejects the
            // client.
            if (path.rfind("denied/", 0) == 0) {
                res.status = 401;
                return;
            }
            const auto file = m_files.find(path);
            if (file == m_files.end()) {
                res.status = 404;
                return;
            }
            res.set_content(file->second, "application/octet-stream");
        });
        m_server.start();
        // The answer is a nine-character prefix, the platform key, a blank and the version. The
        // split is at the last blank, so the key itself may contain blanks: with the last blank at
        // position 20, the key is the 11 characters from 9 to 19 and the version starts at 21.
        const std::string line = Result("branding");
        const size_t blank = line.rfind(' ');
        m_platformKey = line.substr(9, blank - 9);
        m_platformVersion = line.substr(blank + 1);
    }

    // The server has to be stopped here and not left to its destructor: members are destroyed in
    // reverse order, so the maps and the mutex that the handler uses would be gone before the
    // server is. It stops after the base teardown and so stays reachable during it.
    void TearDown() override {
        PolicyContainerTest::TearDown();
        m_server.stop();
    }

    // A second call for the same path replaces the content, which lets a test change what the
    // server delivers between two runs.
    void Serve(const std::string& path, const std::string& content) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_files[path] = content;
    }
    // A path that was never requested gives 0, because the map creates the missing entry with that
    // value. Counts are not reset within a test, so later checks must allow for earlier requests.
    int Requests(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests[path];
    }
    std::string Url(const std::string& path) { return m_server.url("/" + path); }

    // Commits a policy whose communication settings carry the given attributes and child elements.
    // Each call puts a new policy in force, so later commands in the same test run against the
    // latest one.
    void CommitCommunications(const std::string& attributes, const std::string& children = "") {
        Commit(
            MandatoryParts("", "", "<agentCommunications " + attributes + ">" + children + "</agentCommunications>"));
    }

    // A flat distribution server of the local server under the folder.
    std::string ServerXml(int id, const std::string& folder) {
        // The URI ends in a slash and the server is flat, so only the file name is appended to it.
        // With the folder "one", a file whose vendor address ends in files/f is requested as
        // one/f.
        return "<distributionServer id=\"" + std::to_string(id) + "\" name=\"ds" + std::to_string(id) + "\" uri=\"" +
               Url(folder + "/") + "\" flat=\"true\" authenticate=\"false\"/>";
    }

    // Picks the source lines out of the program's output and drops the 7 characters of "SOURCE ".
    // The order is kept, since the order of the sources is what the tests compare.
    static std::vector<std::string> Sources(const std::vector<std::string>& lines) {
        std::vector<std::string> sources;
        for (const auto& line : lines)
            if (line.rfind("SOURCE ", 0) == 0) sources.push_back(line.substr(7));
        return sources;
    }

    // Builds the line expected for one delivered or failed file: name, error code as eight hex
    // digits, target path and source index. The index counts only the sources the backend
    // supports, so with "peer,server:1" the server has index 0, while with "server:2,server:1" a
    // delivery by the second has index 1.
    std::string ResultLine(const std::string& name, const char* code, size_t index, bool file = true) {
        return "RESULT " + name + "|" + code + "|" + (file ? (m_target / name).string() : std::string()) + "|" +
               std::to_string(index);
    }

    // Must be declared before the server, which is constructed from it.
    httpstest::Pki m_pki;
    httpstest::Server m_server{m_pki};
    fs::path m_target;
    std::string m_platformKey;
    std::string m_platformVersion;
    // Guards the two maps below, which the test thread and the server's handler share.
    std::mutex m_mutex;
    // Content by request path, without the leading slash. A path that is not in here is answered
    // with 404.
    std::map<std::string, std::string> m_files;
    std::map<std::string, int> m_requests;
};

// Commits one policy per case and compares the whole source list, including its order. A policy
// that yields no source gives an empty list, not an error; only a missing policy or an unreadable
// address makes the call throw.
TEST_F(AgentDownloadTest, SourcesFollowThePolicyInOrder) {
    // Must come before the first commit, while there is still no policy.
    EXPECT_EQ(Result("sources"), "THROW InvalidOperation The agent does not have a policy");

    const std::string servers = ServerXml(1, "one") + ServerXml(2, "two") + ServerXml(3, "three");
    // A source is printed as name, kind and address. The expected values below use kind 0 for the
    // vendor, 1 for a distribution server and 2 for the peer.
    const std::string one = "ds1|1|" + Url("one/");
    const std::string two = "ds2|1|" + Url("two/");
    const std::string three = "ds3|1|" + Url("three/");
    struct Case {
        const char* what;
        std::string attributes;
        std::string children;
        std::vector<std::string> addresses;
        std::vector<std::string> sources;
        std::string logged;  // a line the call logs, or ""
    };
    const std::vector<Case> cases = {
        {"server only: no peer", "peerDownload=\"ServerOnly\"", "", {"10.0.0.7"}, {"vendor|0|vendor"}, ""},
        {"client: the peer first",
         "peerDownload=\"ClientOnly\"",
         "",
         {"10.0.0.7"},
         {"peer|2|peer", "vendor|0|vendor"},
         ""},
        {"two ranges hold the machine: the first",
         "vendorOnly=\"false\"",
         servers + "<ipRange lower=\"10.0.0.0\" upper=\"10.0.0.255\"><server id=\"2\"/><server id=\"1\"/></ipRange>"
                   "<ipRange lower=\"10.0.0.5\" upper=\"10.0.0.9\"><server id=\"3\"/></ipRange>",
         {"192.168.1.2", "10.0.0.7"},
         {two, one},
         "Machine found in IP range with 2 servers."},
        {"IPv4 against IPv6 bounds: out",
         "vendorOnly=\"false\"",
         servers + "<ipRange lower=\"::\" upper=\"ffff::\"><server id=\"1\"/></ipRange>",
         {"10.0.0.7"},
         {},
         "Machine not found in any defined IP range."},
        {"the upper bound is in",
         "vendorOnly=\"false\"",
         servers + "<ipRange lower=\"10.0.0.1\" upper=\"10.0.0.7\"><server id=\"3\"/></ipRange>",
         {"10.0.0.7"},
         {three},
         ""},
        {"an unknown id is skipped",
         "vendorOnly=\"false\"",
         servers + "<orderedDistributionServers><server id=\"9\"/><server id=\"2\"/></orderedDistributionServers>",
         {"10.0.0.7"},
         {two},
         "Distribution server with id 9 not found in distributionlist"},
        {"range, ordered list (twice), then vendor",
         "vendorOnly=\"true\"",
         servers + "<ipRange lower=\"10.0.0.0\" upper=\"10.0.0.255\"><server id=\"1\"/></ipRange>"
                   "<orderedDistributionServers><server id=\"3\"/><server id=\"1\"/></orderedDistributionServers>",
         {"10.0.0.7"},
         {one, three, one, "vendor|0|vendor"},
         "Adding 2 servers without IP range."},
        {"vendor as backup",
         "vendorOnly=\"false\" vendorAsBackup=\"true\"",
         servers + "<orderedDistributionServers><server id=\"1\"/></orderedDistributionServers>",
         {"10.0.0.7"},
         {one, "vendor|0|vendor"},
         ""},
        {"no vendor",
         "vendorOnly=\"false\" vendorAsBackup=\"false\"",
         "",
         {"10.0.0.7"},
         {},
         "No vendor usage or backup."},
    };
    // The cases share one environment, so each one sets both its policy and its machine addresses
    // before asking for the sources.
    for (const Case& c : cases) {
        CommitCommunications(c.attributes, c.children);
        std::string addresses = "addresses";
        for (const auto& address : c.addresses) addresses += "\t" + address;
        // Asserted and not merely expected: if the addresses were not taken over, the case would
        // be judged against those of the case before it.
        ASSERT_EQ(Result(addresses), "OK");
        // One run supplies both the sources and the log lines, so the logged line belongs to
        // exactly the list that is compared.
        const auto lines = Run("sources");
        EXPECT_EQ(Sources(lines), c.sources) << c.what;
        if (!c.logged.empty()) {
            EXPECT_TRUE(Logged(lines, c.logged)) << c.what;
        }
    }

    // The switch turns the peer off whatever the policy says.
    CommitCommunications("peerDownload=\"ClientAndServer\"");
    // With this policy the peer would come first, as in the ClientOnly case above. The user
    // default removes it and leaves the vendor alone.
    ASSERT_EQ(Result("default\tUseZQDownload\tfalse"), "OK");
    EXPECT_EQ(Sources(Run("sources")), std::vector<std::string>{"vendor|0|vendor"});
    // An address that does not parse ends the call.
    CommitCommunications("", servers + "<ipRange lower=\"10.0.0.1\" upper=\"10.0.0.x\"><server id=\"1\"/></ipRange>");
    // Only the upper bound is malformed, yet the range is not skipped: the whole call throws, so a
    // broken range cannot quietly fall through to other sources.
    EXPECT_EQ(Result("sources").rfind("THROW Argument", 0), 0u) << Result("sources");
}

TEST_F(AgentDownloadTest, FilesComeFromTheFirstSourceThatDeliversThem) {
    // The file f exists at the vendor and on server 1, while g exists only on server 1. Server 2
    // lies in the refusing folder. The request counts and result indexes below follow from this
    // layout.
    Serve("files/f", "vendor's");
    Serve("one/f", "server's");
    Serve("one/g", "server's g");
    CommitCommunications("", ServerXml(1, "one") + ServerXml(2, "denied"));
    const std::string target = m_target.string();

    // The first source delivers: no later source is asked.
    EXPECT_EQ(Results("get\t0\tvendor,server:1\tf\t" + Url("files/f") + "\t" + target),
              std::vector<std::string>{ResultLine("f", "00000000", 0)});
    // The file is also on server 1, so a count of 0 shows that the list was left as soon as the
    // vendor had delivered.
    EXPECT_EQ(Requests("one/f"), 0);

    // The file backend refuses the peer: not counted.
    auto lines = Run("get\t0\tpeer,server:1\tf\t" + Url("files/f") + "\t" + target);
    EXPECT_TRUE(Logged(lines, "Ignoring 'peer' download source - it is not supported by FileDownloadBackend."));
    EXPECT_EQ(Results("get\t0\tpeer,server:1\tf\t" + Url("files/f") + "\t" + target),
              std::vector<std::string>{ResultLine("f", "00000000", 0)});
    // Two because the command ran twice, once for its log and once for its result. Both runs
    // skipped the peer and fetched from the server, whose index is 0 because an unsupported source
    // takes no place in the count.
    EXPECT_EQ(Requests("one/f"), 2);

    // A server that refuses: the error line, and the next source delivers.
    lines = Run("get\t0\tserver:2,server:1\tg\t" + Url("files/g") + "\t" + target);
    EXPECT_TRUE(Logged(lines, "Unable to download file. Access denied"));
    // The refusing server was supported and was attempted, so it does take index 0 and the
    // delivering server is reported as 1.
    EXPECT_EQ(Results("get\t0\tserver:2,server:1\tg\t" + Url("files/g") + "\t" + target),
              std::vector<std::string>{ResultLine("g", "00000000", 1)});
    // Only the refusing server: its code is the result (with the path the downloader meant).
    EXPECT_EQ(Results("get\t0\tserver:2\tg\t" + Url("files/g") + "\t" + target),
              std::vector<std::string>{ResultLine("g", "c0000022", 0)});

    // One name twice is one entry, fetched once.
    const int before = Requests("files/f");
    // The batch names f twice with the same address and target. The caller still gets one result
    // per request, in order, although the file is fetched only once.
    EXPECT_EQ(
        Results("get\t0\tvendor\tf\t" + Url("files/f") + "\t" + target + "\tf\t" + Url("files/f") + "\t" + target),
        (std::vector<std::string>{ResultLine("f", "00000000", 0), ResultLine("f", "00000000", 0)}));
    // Compared with the count taken just before, because f was already fetched from the vendor
    // earlier in this test.
    EXPECT_EQ(Requests("files/f"), before + 1);

    // Only an unsupported source: nothing attempted, the first failure kept.
    EXPECT_EQ(Results("get\t0\tpeer\tf\t" + Url("files/f") + "\t" + target),
              (std::vector<std::string>{"RESULT f|a00025c3||0"}));
    // The empty field between two tabs means an empty source list. That is a wrong call and
    // throws, unlike a list of unsupported sources, which gives a failed result.
    EXPECT_EQ(Result("get\t0\t\tf\t" + Url("files/f") + "\t" + target),
              "THROW Argument 'No download sources.': parameter name: 'downloadSources'");
}

// ---- the manifest ----

class ManifestTest : public AgentDownloadTest {
protected:
    // Creates the signer whose common name the trust rules in these tests usually name. The base
    // setup must run first, because it provides the root folder and the platform key used in the
    // manifests.
    void SetUp() override {
        AgentDownloadTest::SetUp();
        m_signer = MakeSigner(m_root, "Agent Signing", 60, {0x61});
    }

    // The first item carries the platform key, so its version is the one compared with the running
    // agent. The second is there for the count: "MANIFEST 2" shows that the whole list was read.
    std::string ManifestXml(const std::string& version) {
        return "<?xml version=\"1.0\"?><protectManifest timestamp=\"2026-05-01T10:00:00.0000000Z\"><files>"
               "<file key=\"" +
               m_platformKey + "\" name=\"agent.pkg\" version=\"" + version +
               "\"/>"
               "<file key=\"other\" name=\"other.pkg\" version=\"1\"/></files></protectManifest>";
    }

    // A container named <stem>.zip holding <stem>.xml, signed by the signer.
    std::string ContainerBytes(const std::string& stem, const std::string& xml, const Signer& signer) {
        // Each build gets its own numbered folder, so several containers can have the same file
        // name: the first protect.manifest is written to built-1, the next one to built-2.
        const fs::path file = m_root / ("built-" + std::to_string(++m_built)) / (stem + ".zip");
        fs::create_directories(file.parent_path());
        WriteContainer(file, {{stem + ".xml", BytesOf(xml)}}, signer);
        return TextOf(ReadFile(file));
    }

    std::string Rule(const std::string& subject, const std::string& root) {
        return "<trustRule subject=\"" + subject + "\"><issuerRootCert>" + root + "</issuerRootCert></trustRule>";
    }

    // The policy: the manifest at the URL, one trust rule, and whatever else.
    void CommitManifestPolicy(const std::string& url, const std::string& rules, const std::string& attributes = "",
                              const std::string& children = "") {
        // The rules go inside the manifest settings, the other children after them. An empty rules
        // text gives a policy that has a manifest address but no trust rule.
        CommitCommunications(attributes,
                             "<manifestSettings uri=\"" + url + "\">" + rules + "</manifestSettings>" + children);
    }

    // The diagnostics are read by a command of their own, after the download command. What it
    // returns was therefore recorded beyond the call that caused it.
    std::vector<std::string> Diagnostics() { return Lines("diag", "DIAG "); }

    Signer m_signer;
    int m_built = 0;
};

// A valid container is waiting at the address, so the missing trust rules are the only reason for
// the refusal. The check comes before any network access: after two runs the server has still seen
// no request.
TEST_F(ManifestTest, WithoutTrustRulesNothingIsDownloaded) {
    Serve("m/protect.manifest.zip", ContainerBytes("protect.manifest", ManifestXml(m_platformVersion), m_signer));
    CommitManifestPolicy(Url("m/protect.manifest.zip"), "");
    const auto lines = Run("manifest");
    EXPECT_TRUE(Logged(lines, "Could not download manifest. The policy does not have any manifest trust rules."));
    EXPECT_EQ(Result("manifest"), "NONE");
    EXPECT_EQ(Requests("m/protect.manifest.zip"), 0);
}

TEST_F(ManifestTest, ACabAddressIsFetchedAsZipAndKeptUnderThePolicysName) {
    // Only the zip name is served, while the policy names a cab. A request for the cab would get
    // 404, and the counts below show that it is not even tried.
    Serve("m/agent.manifest.zip", ContainerBytes("agent.manifest", ManifestXml(m_platformVersion), m_signer));
    CommitManifestPolicy(Url("m/agent.manifest.cab"), Rule("Agent Signing", Base64Of(TestRoot())));
    EXPECT_EQ(Result("manifest"), "MANIFEST 2");
    EXPECT_EQ(Requests("m/agent.manifest.cab"), 0);
    EXPECT_EQ(Requests("m/agent.manifest.zip"), 1);
    EXPECT_TRUE(fs::exists(m_data / "agent.manifest.zip"));
    // A download is staged before it is kept. The empty folder shows that nothing is left behind
    // in the stage once the file is in its final place.
    EXPECT_TRUE(fs::is_empty(m_data / "updater" / "stage"));
    EXPECT_EQ(Diagnostics(), std::vector<std::string>{});
}

TEST_F(ManifestTest, SourcesAreTriedInOrderAndEachFailureIsRecorded) {
    const std::string root = Base64Of(TestRoot());
    const std::string good = ContainerBytes("protect.manifest", ManifestXml(m_platformVersion), m_signer);
    Serve("m/protect.manifest.zip", good);

    // Only a peer: nothing downloaded, the last line names it.
    CommitManifestPolicy(Url("m/protect.manifest.zip"), Rule("Agent Signing", root),
                         "peerDownload=\"ClientOnly\" vendorOnly=\"false\"");
    // With vendorOnly false and no servers, the peer is the only source, and the file download
    // does not support it. The manifest is available on the server, but no request is made for it.
    auto lines = Run("manifest");
    EXPECT_TRUE(Logged(lines, "Could not download manifest: no valid source found. Last source tried: peer"));
    EXPECT_EQ(Result("manifest"), "NONE");
    EXPECT_EQ(Requests("m/protect.manifest.zip"), 0);

    // A refusing server, then the vendor: the server's URI recorded, the vendor's manifest kept.
    CommitManifestPolicy(
        Url("m/protect.manifest.zip"), Rule("Agent Signing", root), "vendorAsBackup=\"true\"",
        ServerXml(1, "denied") + "<orderedDistributionServers><server id=\"1\"/></orderedDistributionServers>");
    lines = Run("manifest");
    EXPECT_TRUE(Logged(lines, "Access denied for " + Url("denied/")));
    // The refusal stays recorded even though the vendor delivered a valid manifest in the same
    // run, so a server that rejects the client remains visible.
    EXPECT_EQ(Diagnostics(), std::vector<std::string>{"DIAG DIA_DSAUTH " + Url("denied/")});
    EXPECT_EQ(ReadFile(m_data / "protect.manifest.zip"), BytesOf(good));

    // A server without the file: the error code line and the download time; a later success clears that.
    CommitManifestPolicy(
        Url("m/protect.manifest.zip"), Rule("Agent Signing", root), "vendorOnly=\"false\"",
        ServerXml(1, "empty") + "<orderedDistributionServers><server id=\"1\"/></orderedDistributionServers>");
    lines = Run("manifest");
    EXPECT_TRUE(Logged(lines, "Could not download manifest: error code = "));
    auto diagnostics = Diagnostics();
    // Exactly one line also means that the entry about the refusing server from the step before is
    // gone. Asserted because the next line reads the first element.
    ASSERT_EQ(diagnostics.size(), 1u);
    // The entry ends in a time that the test cannot know in advance, so only the name and the
    // first two digits of the year are compared.
    EXPECT_EQ(diagnostics[0].rfind("DIAG DIA_MANIFEST_DOWNLOAD 20", 0), 0u) << diagnostics[0];
    CommitManifestPolicy(Url("m/protect.manifest.zip"), Rule("Agent Signing", root));
    EXPECT_EQ(Result("manifest"), "MANIFEST 2");
    EXPECT_EQ(Diagnostics(), std::vector<std::string>{});
}

TEST_F(ManifestTest, TheAgentsOwnItemMustNotBeOlderThanTheRunningAgent) {
    const std::string root = Base64Of(TestRoot());
    CommitManifestPolicy(Url("m/protect.manifest.zip"), Rule("Agent Signing", root));
    struct Case {
        std::string xml;
        const char* answer;
        std::vector<std::string> diagnostics;
        std::string logged;
    };
    // The item's version may equal the running agent's or be newer: with version 1.2 running,
    // 1.2.1 is accepted. An older one and a manifest without the agent's own item are refused with
    // the same diagnostic and can be told apart only by the logged line.
    const std::vector<Case> cases = {
        {ManifestXml(m_platformVersion), "MANIFEST 2", {}, ""},
        {ManifestXml(m_platformVersion + ".1"), "MANIFEST 2", {}, ""},
        {ManifestXml("0.1"),
         "NONE",
         {"DIAG DIA_MANIFEST_OUT_OF_SYNC vendor"},
         "Manifest version out of sync from vendor (current " + m_platformVersion + " downloaded 0.1)"},
        {"<?xml version=\"1.0\"?><protectManifest "
         "timestamp=\"2026-05-01T10:00:00.0000000Z\"><files/></protectManifest>",
         "NONE",
         {"DIAG DIA_MANIFEST_OUT_OF_SYNC vendor"},
         "Unable to get framework manifest item from vendor manifest"},
    };
    for (const Case& c : cases) {
        // Without this the file kept by an accepted case would still be there, and the existence
        // check further down would say nothing about the current case.
        fs::remove(m_data / "protect.manifest.zip");
        Serve("m/protect.manifest.zip", ContainerBytes("protect.manifest", c.xml, m_signer));
        const auto lines = Run("manifest");
        EXPECT_EQ(Result("manifest"), c.answer) << c.xml;
        EXPECT_EQ(Diagnostics(), c.diagnostics) << c.xml;
        if (!c.logged.empty()) {
            EXPECT_TRUE(Logged(lines, c.logged)) << c.logged;
        }
        // The answer is a C string, so it is turned into a std::string first; comparing it
        // directly with the literal would compare pointers.
        EXPECT_EQ(fs::exists(m_data / "protect.manifest.zip"), std::string(c.answer) != "NONE") << c.xml;
        // Checked for the refused cases too: a manifest that fails validation must not stay behind
        // in the stage.
        EXPECT_TRUE(fs::is_empty(m_data / "updater" / "stage"));
    }
}

TEST_F(ManifestTest, TheSignerMustMatchARulesNameAndRoot) {
    const std::string root = Base64Of(TestRoot());
    // The root of the HTTPS server's certificates: a real certificate, but not the one the signers
    // are issued under. A rule that names it must fail although the subject matches.
    const std::string otherRoot = pk::CConvert::ToBase64String(m_pki.root->der());
    struct Case {
        const char* what;
        std::string commonName;
        std::string rules;
        bool accepted;
    };
    // A rule accepts only when its name and its root both match, and one accepting rule is enough
    // wherever it stands. The last two cases put text that looks like a distinguished name into
    // the common name: "x CN=Agent Signing" is compared whole and refused, while CN="Agent,
    // Signing",O=X is taken apart and matches Agent, Signing.
    const std::vector<Case> cases = {
        {"name and root", "Agent Signing", Rule("Agent Signing", root), true},
        {"the second rule", "Agent Signing", Rule("Other", root) + Rule("Agent Signing", root), true},
        {"another root", "Agent Signing", Rule("Agent Signing", otherRoot), false},
        {"names are case-sensitive", "Agent Signing", Rule("agent signing", root), false},
        {"a name holding CN= elsewhere", "x CN=Agent Signing", Rule("Agent Signing", root), false},
        {"a quoted name with a comma", "CN=\"Agent, Signing\",O=X", Rule("Agent, Signing", root), true},
    };
    // Raised before each use, so every case's signer gets a serial number of its own, starting
    // with 0x71.
    int serial = 0x70;
    for (const Case& c : cases) {
        const Signer signer = MakeSigner(m_root, c.commonName, 61, {static_cast<uint8_t>(++serial)});
        CommitManifestPolicy(Url("m/protect.manifest.zip"), c.rules);
        fs::remove(m_data / "protect.manifest.zip");
        Serve("m/protect.manifest.zip", ContainerBytes("protect.manifest", ManifestXml(m_platformVersion), signer));
        const auto lines = Run("manifest");
        EXPECT_EQ(Result("manifest"), c.accepted ? "MANIFEST 2" : "NONE") << c.what;
        if (!c.accepted) {
            EXPECT_TRUE(Logged(lines, "Invalid manifest from vendor")) << c.what;
            // A container whose signer no rule accepts is recorded as invalid, not as out of sync,
            // so the two kinds of refusal stay distinct.
            EXPECT_EQ(Diagnostics(), std::vector<std::string>{"DIAG DIA_MANIFEST_INVALID vendor"}) << c.what;
        }
    }
}

// The age is taken from the kept file's modification time, so the test moves that time back and
// does not have to wait. The request count tells whether an answer came from disk or from the
// server.
TEST_F(ManifestTest, TheKeptManifestServesForThirtyMinutes) {
    const std::string root = Base64Of(TestRoot());
    CommitManifestPolicy(Url("m/protect.manifest.zip"), Rule("Agent Signing", root));
    Serve("m/protect.manifest.zip", ContainerBytes("protect.manifest", ManifestXml(m_platformVersion), m_signer));
    const fs::path kept = m_data / "protect.manifest.zip";
    auto lines = Run("update");
    EXPECT_TRUE(Logged(lines, "Downloading manifest, because file is missing."));
    EXPECT_EQ(Result("update"), "MANIFEST 2");
    EXPECT_EQ(Requests("m/protect.manifest.zip"), 1);

    // Sets access and modification time to the given number of minutes before now. The times are
    // in whole seconds, so 29 and 31 leave a wide margin around the limit of 30.
    const auto age = [&](int minutes) {
        const auto when = std::chrono::system_clock::now() - std::chrono::minutes(minutes);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimes(kept.c_str(), times), 0);
    };
    age(29);
    EXPECT_EQ(Result("update"), "MANIFEST 2");
    // Still the single request from the first run, so at 29 minutes the kept file is used.
    EXPECT_EQ(Requests("m/protect.manifest.zip"), 1);
    age(31);
    lines = Run("update");
    EXPECT_TRUE(Logged(lines, "Downloading manifest, because file is too old."));
    EXPECT_EQ(Requests("m/protect.manifest.zip"), 2);

    // A fresh kept file that fails validation: no manifest, and no download before it is 30 minutes old.
    {
        // Opened for reading and writing so that the file is not truncated: bytes 40 to 47 are
        // overwritten and the size stays the same. The enclosing block closes the stream before
        // the age is set; a later flush would move the modification time again.
        std::fstream file(kept, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(40);
        file.write("XXXXXXXX", 8);
    }
    age(1);
    EXPECT_EQ(Result("update"), "NONE");
    // The damaged file gives no manifest, yet it does not trigger a download while it is fresh.
    // Only its age does, which the next step shows by moving it past the limit.
    EXPECT_EQ(Requests("m/protect.manifest.zip"), 2);
    age(31);
    EXPECT_EQ(Result("update"), "MANIFEST 2");
    EXPECT_EQ(Requests("m/protect.manifest.zip"), 3);
}

// A kept file read once is not read again while it stays the same; a file put in its place, or a policy
// whose rules no longer accept it, is validated again at once.
TEST_F(ManifestTest, AReplacedKeptFileOrChangedRulesAreValidatedAgain) {
    const std::string root = Base64Of(TestRoot());
    CommitManifestPolicy(Url("m/protect.manifest.zip"), Rule("Agent Signing", root));
    Serve("m/protect.manifest.zip", ContainerBytes("protect.manifest", ManifestXml(m_platformVersion), m_signer));
    const fs::path kept = m_data / "protect.manifest.zip";
    EXPECT_EQ(Result("update"), "MANIFEST 2");
    // The second call can answer from what the first one read. The steps below check that this
    // memory does not outlive the file or the rules it was made from.
    EXPECT_EQ(Result("update"), "MANIFEST 2");

    // Put in place by rename, its modification time set back to the old file's.
    const auto replace = [&](const std::string& bytes) {
        // The old times are saved and put back after the rename, so the modification time alone
        // cannot reveal the exchange. The new file still differs in its inode and its change time.
        struct stat old {};
        ASSERT_EQ(::stat(kept.c_str(), &old), 0);
        const fs::path next = m_root / "next.zip";
        WriteText(next, bytes);
        fs::rename(next, kept);
        const struct timespec times[2] = {old.st_atim, old.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, kept.c_str(), times, 0), 0);
    };
    // Three items instead of two, so an answer remembered from the old file would show up as
    // "MANIFEST 2".
    const std::string threeItems =
        "<?xml version=\"1.0\"?><protectManifest timestamp=\"2026-05-01T10:00:00.0000000Z\"><files><file key=\"" +
        m_platformKey + "\" name=\"agent.pkg\" version=\"" + m_platformVersion +
        "\"/><file key=\"a\" name=\"a.pkg\" version=\"1\"/><file key=\"b\" name=\"b.pkg\" "
        "version=\"1\"/></files></protectManifest>";
    replace(ContainerBytes("protect.manifest", threeItems, m_signer));
    EXPECT_EQ(Result("update"), "MANIFEST 3");

    // Signed by a name no rule accepts.
    const Signer stranger = MakeSigner(m_root, "Someone Else", 62, {0x62});
    replace(ContainerBytes("protect.manifest", ManifestXml(m_platformVersion), stranger));
    // Asked twice so that the refusal is also seen to hold on a repeated call, and not to fall
    // back on the manifest accepted before.
    EXPECT_EQ(Result("update"), "NONE");
    EXPECT_EQ(Result("update"), "NONE");

    // Accepted again, then a policy whose rule names another root: the same file is refused.
    replace(ContainerBytes("protect.manifest", threeItems, m_signer));
    EXPECT_EQ(Result("update"), "MANIFEST 3");
    // Here the file stays untouched and only the policy changes. An answer that depended on the
    // file alone would still be "MANIFEST 3".
    CommitManifestPolicy(Url("m/protect.manifest.zip"),
                         Rule("Agent Signing", pk::CConvert::ToBase64String(m_pki.root->der())));
    EXPECT_EQ(Result("update"), "NONE");
    CommitManifestPolicy(Url("m/protect.manifest.zip"), Rule("Agent Signing", root));
    EXPECT_EQ(Result("update"), "MANIFEST 3");
    // Nothing of this was downloaded: every answer came from the kept file.
    EXPECT_EQ(Requests("m/protect.manifest.zip"), 1);
}

TEST_F(ManifestTest, ConcurrentDownloadsLeaveOneValidKeptFile) {
    CommitManifestPolicy(Url("m/protect.manifest.zip"), Rule("Agent Signing", Base64Of(TestRoot())));
    Serve("m/protect.manifest.zip", ContainerBytes("protect.manifest", ManifestXml(m_platformVersion), m_signer));
    // Eight downloads at once, each of which must get a manifest. Plain downloads are not merged,
    // so the server sees eight requests.
    EXPECT_EQ(Result("concurrent\t8"), "GOT 8");
    EXPECT_EQ(Requests("m/protect.manifest.zip"), 8);
    EXPECT_TRUE(fs::is_empty(m_data / "updater" / "stage"));
    // Fresh and valid: read from disk.
    EXPECT_EQ(Result("update"), "MANIFEST 2");
    EXPECT_EQ(Requests("m/protect.manifest.zip"), 8);

    // Callers that find no kept file at once: one downloads, the others wait and read what it kept.
    fs::remove(m_data / "protect.manifest.zip");
    // The same number of callers, now through the update path. The count rises only from 8 to 9,
    // because the callers that wait find the fresh file when their turn comes.
    EXPECT_EQ(Result("concurrent\t8\tupdate"), "GOT 8");
    EXPECT_EQ(Requests("m/protect.manifest.zip"), 9);
    EXPECT_TRUE(fs::is_empty(m_data / "updater" / "stage"));
}

// ---- manifest items ----

class ManifestItemTest : public AgentDownloadTest {
protected:
    // The default policy leaves the vendor as the source, so an item is fetched from the address
    // that stands in its manifest entry.
    void SetUp() override {
        AgentDownloadTest::SetUp();
        CommitCommunications("");
        Serve("pkg/engine.pkg", kPayload);
    }

    static std::string B64(const std::vector<uint8_t>& bytes) { return pk::CConvert::ToBase64String(bytes); }
    // Takes the value as text and not as bytes, so that a test can also write a value that is not
    // valid Base64.
    static std::string DigestXml(const std::string& algorithm, const std::string& value) {
        return "<digest algorithm=\"" + algorithm + "\" value=\"" + value + "\"/>";
    }

    // A manifest of one item "engine" with the digests, written to a file; returns its path.
    std::string ManifestFile(const std::string& digests, const std::string& uri = "") {
        // The number keeps the files apart, since a table of cases creates several manifests
        // before the first one is used.
        const fs::path file = m_root / ("manifest-" + std::to_string(++m_manifests) + ".xml");
        WriteText(file,
                  "<?xml version=\"1.0\"?><protectManifest timestamp=\"2026-05-01T10:00:00.0000000Z\"><files>"
                  "<file key=\"engine\" name=\"engine.pkg\" version=\"1\" downloadUri=\"" +
                      (uri.empty() ? Url("pkg/engine.pkg") : uri) + "\">" + digests +
                      "</file></files></protectManifest>");
        return file.string();
    }

    // Strategy 0 fetches in every case, while 1 accepts a file already in place if its digest is
    // right. The name "-" keeps the name given in the manifest.
    std::string Item(const std::string& manifest, const std::string& key, int strategy, const std::string& name = "-") {
        return Result("item\t" + manifest + "\t" + key + "\t" + std::to_string(strategy) + "\t" + m_target.string() +
                      "\t" + name);
    }

    static constexpr const char* kPayload = "the engine package";
    int m_manifests = 0;
};

TEST_F(ManifestItemTest, TheStrongestDigestIsTheOneChecked) {
    const std::string right256 = B64(DigestOf(kPayload, pk::crypto::SHA256));
    const std::string right512 = B64(DigestOf(kPayload, pk::crypto::SHA512));
    const std::string wrong256 = B64(std::vector<uint8_t>(32, 7));
    const std::string wrong512 = B64(std::vector<uint8_t>(64, 7));
    const std::string ok = ResultLine("engine.pkg", "00000000", 0);
    // Only the beginning of a mismatch line is fixed here, up to the error code; the path and
    // index after it are left open.
    const std::string mismatch = "RESULT engine.pkg|e1640003|";
    struct Case {
        const char* what;
        std::string digests;
        bool delivered;
    };
    // Only the chosen digest counts. A wrong SHA-256 beside a right SHA-512 is delivered, and the
    // reverse is refused. Of two SHA-512 entries the second decides, so the same pair of values
    // passes or fails depending on its order.
    const std::vector<Case> cases = {
        {"256 wrong, 512 right", DigestXml(kSha256Uri, wrong256) + DigestXml(kSha512Uri, right512), true},
        {"256 right, 512 wrong", DigestXml(kSha256Uri, right256) + DigestXml(kSha512Uri, wrong512), false},
        {"two 512: the second", DigestXml(kSha512Uri, wrong512) + DigestXml(kSha512Uri, right512), true},
        {"two 512: the second, wrong", DigestXml(kSha512Uri, right512) + DigestXml(kSha512Uri, wrong512), false},
        {"an unknown one skipped", DigestXml("sha512", wrong512) + DigestXml(kSha256Uri, right256), true},
    };
    for (const Case& c : cases) {
        // Removes what an earlier case delivered, so that the check for a missing file below
        // speaks about this case.
        fs::remove(m_target / "engine.pkg");
        const std::string answer = Item(ManifestFile(c.digests), "engine", 0);
        if (c.delivered) {
            EXPECT_EQ(answer, ok) << c.what;
        } else {
            EXPECT_EQ(answer.rfind(mismatch, 0), 0u) << c.what << ": " << answer;
            EXPECT_FALSE(fs::exists(m_target / "engine.pkg")) << c.what;
        }
    }
}

TEST_F(ManifestItemTest, AValidFileInPlaceIsReusedOnlyWhenAllowed) {
    const std::string manifest = ManifestFile(DigestXml(kSha512Uri, B64(DigestOf(kPayload, pk::crypto::SHA512))));
    const std::string ok = ResultLine("engine.pkg", "00000000", 0);
    // The test puts the file there itself, so reuse can rest only on its content matching the
    // manifest's digest, not on a record of an earlier download.
    WriteText(m_target / "engine.pkg", kPayload);
    EXPECT_EQ(Item(manifest, "engine", 1), ok);
    EXPECT_EQ(Requests("pkg/engine.pkg"), 0);
    // Always: fetched again.
    EXPECT_EQ(Item(manifest, "engine", 0), ok);
    EXPECT_EQ(Requests("pkg/engine.pkg"), 1);
    // A different file in place: fetched.
    WriteText(m_target / "engine.pkg", "tampered");
    EXPECT_EQ(Item(manifest, "engine", 1), ok);
    // The file in place no longer matches the digest, so strategy 1 fetches after all, and the
    // check below shows that the wrong content was replaced.
    EXPECT_EQ(Requests("pkg/engine.pkg"), 2);
    EXPECT_EQ(TextOf(ReadFile(m_target / "engine.pkg")), kPayload);
    // Under another name.
    EXPECT_EQ(Item(manifest, "engine", 1, "renamed.pkg"), ResultLine("renamed.pkg", "00000000", 0));
    EXPECT_EQ(TextOf(ReadFile(m_target / "renamed.pkg")), kPayload);
}

// Unknown keys, unusable digests and unfit names all throw before the network is touched. The
// count is checked once after the loop, because a request made by any of the cases would show
// there.
TEST_F(ManifestItemTest, RefusalsComeBeforeAnyRequest) {
    const std::string right = B64(DigestOf(kPayload, pk::crypto::SHA512));
    struct Case {
        const char* what;
        std::string manifest;
        std::string key;
        std::string name;
        std::string answer;
    };
    const std::string noDigest = "THROW NotFound No valid digest algorithm found in manifest";
    // An empty answer means that only the kind of exception is checked and not its text. This is
    // used for the two file names that would lead out of the target folder.
    const std::vector<Case> cases = {
        {"unknown key", ManifestFile(DigestXml(kSha512Uri, right)), "nope", "-",
         "THROW Argument 'The key 'nope' does not exist in the manifest': parameter name: 'manifestKey'"},
        {"only SHA-1",
         ManifestFile(DigestXml("http://www.w3.org/2000/09/xmldsig#sha1", B64(std::vector<uint8_t>(20, 1)))), "engine",
         "-", noDigest},
        {"no digest", ManifestFile(""), "engine", "-", noDigest},
        {"a digest that did not decode", ManifestFile(DigestXml(kSha512Uri, "!!!")), "engine", "-", noDigest},
        {"a name with a folder", ManifestFile(DigestXml(kSha512Uri, right)), "engine", "../escape.pkg", ""},
        {"a name of dots", ManifestFile(DigestXml(kSha512Uri, right)), "engine", "..", ""},
    };
    for (const Case& c : cases) {
        const std::string answer = Item(c.manifest, c.key, 1, c.name);
        if (c.answer.empty()) {
            EXPECT_EQ(answer.rfind("THROW Argument", 0), 0u) << c.what << ": " << answer;
        } else {
            EXPECT_EQ(answer, c.answer) << c.what;
        }
    }
    EXPECT_EQ(Requests("pkg/engine.pkg"), 0);
    // From the target folder, "../escape.pkg" would land in the root folder, so this is the place
    // where an escaped file would appear.
    EXPECT_FALSE(fs::exists(m_root / "escape.pkg"));

    // No address: the empty URL code, no request.
    fs::path file = m_root / "no-uri.xml";
    // Written by hand because ManifestFile fills in the default address when it is given an empty
    // one, and this case needs an entry with no address attribute at all.
    WriteText(file,
              "<?xml version=\"1.0\"?><protectManifest timestamp=\"2026-05-01T10:00:00.0000000Z\"><files>"
              "<file key=\"engine\" name=\"engine.pkg\" version=\"1\">" +
                  DigestXml(kSha512Uri, right) + "</file></files></protectManifest>");
    // A missing address is reported as a failed result with an empty path, not as an exception,
    // unlike the refusals above.
    EXPECT_EQ(Item(file.string(), "engine", 1), "RESULT engine.pkg|80004005||0");
    EXPECT_EQ(Requests("pkg/engine.pkg"), 0);
}

}  // namespace
}  // namespace agentdownload_tests
