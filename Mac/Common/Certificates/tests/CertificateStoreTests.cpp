/*
 * Drives a client process with text commands and checks its replies, its log lines and the slot
 * records against certificates made here. The fixtures build a bundle with the client and the
 * secure store service, launch the client in SetUp and expect a clean end in TearDown. In between,
 * `run` gives all lines of a command and `result` its outcome line. `Console` plays the issuing
 * side and `BrokenKeychain` makes the service fail. Slots, keychain and cache carry over from
 * command to command within a test, so the order of the commands matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Common/PlatformKit/crypto/Certificate.h"
#include "tests/support/TestBundle.h"
#include "tests/support/TestPki.h"

namespace {

namespace fs = std::filesystem;
using bxtest::Child;
using testpki::Bytes;

// Gives the unarmoured Base64 form in which the client prints certificates, so replies can be
// compared as whole strings.
std::string base64(const Bytes& der) { return pk::crypto::CCertificate(der).ToString(); }
std::string thumbprint(const Bytes& der) { return pk::crypto::CCertificate(der).GetThumbprint(); }
// A slot's record: the serial-number text and the certificate's fingerprint.
std::string record(const std::string& serial, const Bytes& der) { return "VALUE " + serial + ";" + thumbprint(der); }
// PEM on one command line: the client turns "|" back into line ends.
std::string pemLine(const testpki::Cert& cert) {
    std::string pem = testpki::pemOf(cert);
    for (char& c : pem)
        if (c == '\n') c = '|';
    return pem;
}

// The serial number is given as raw bytes because its width shows in the slot record: {0x5a, 0x01,
// 0x02} is recorded as "5a 01 02", and {0x01} as "01", not "1".
testpki::CertSpec certSpec(const std::string& cn, Bytes serial, bool ca = false) {
    auto s = testpki::specFor(cn, ca);
    s.serial = std::move(serial);
    return s;
}

// The console's side: a CA that issues the agent certificate for the key of a request.
struct Console {
    // The second argument of `rsaKey` picks another key of the same size. A test that needs a
    // certificate for a foreign key has to use a different number.
    testpki::Cert ca = testpki::makeCert(testpki::specFor("Console CA", true), testpki::rsaKey(2048, 1));

    // Takes the public key out of the request and signs a certificate for it with the CA. The
    // result has the same key identifier as the request's temporary certificate, which is how the
    // store recognises it. The request's own signature is not checked here.
    testpki::Cert issue(const std::string& requestBase64, const std::string& agentId, Bytes serial) const {
        const auto der = pk::crypto::CCertificate(requestBase64).GetRawData();  // Base64 decoding only
        // `d2i_X509_REQ` advances the pointer it is given, so it gets a copy and not the buffer's
        // own.
        const unsigned char* p = der.data();
        X509_REQ* request = d2i_X509_REQ(nullptr, &p, long(der.size()));
        EXPECT_NE(request, nullptr);
        // The key comes with its own reference, so the request can be freed before the key is
        // used. The `Key` built below takes over that reference and releases it. A request that
        // did not parse is recorded as a failure above and leaves the key null.
        EVP_PKEY* key = request ? X509_REQ_get_pubkey(request) : nullptr;
        X509_REQ_free(request);
        return testpki::makeCert(certSpec(agentId, std::move(serial)), testpki::Key(key, EVP_PKEY_free), &ca);
    }
};

// A keychain the service cannot read: its file replaced by a folder.
class BrokenKeychain {
public:
    // The keychain file must already exist, or the rename throws. Tests therefore add a
    // certificate before they break the keychain.
    explicit BrokenKeychain(fs::path file) : file_(std::move(file)) {
        fs::rename(file_, saved());
        fs::create_directory(file_);
    }
    // The folder has to go first, because a file cannot be renamed over a directory. `remove_all`
    // also copes with anything that was put into the folder meanwhile. Leaving the scope thus
    // brings back the keychain with its former content.
    ~BrokenKeychain() {
        fs::remove_all(file_);
        fs::rename(saved(), file_);
    }

private:
    // Lies beside the original, so that both renames stay within one file system.
    fs::path saved() const { return file_.string() + ".saved"; }
    fs::path file_;
};

// A bundle with the test client and the secure store service, whose keychain lies in the test's own
// configuration.
class CertificateStoreTest : public ::testing::Test {
protected:
    // The service and the environment variable have to be in place before the launch, since the
    // child takes its environment when it starts.
    void SetUp() override {
        bundle_.addSecureStoreService();
        // Has to be the very file the service writes: `BrokenKeychain` renames this path, and with
        // a wrong one its constructor would throw.
        keychain_ = bundle_.configurationHome() /
                    "Brellix Tests/com.brellix.agentframework.debug/BrellixAgent/Data/agent.keychain";
        ::setenv("BX_PREFERENCES_DIR", (bundle_.root() / "prefs").c_str(), 1);
        client_ = std::make_unique<Child>(bundle_.launch());
    }
    // A client that ends badly fails the test even when all its replies were right.
    void TearDown() override { EXPECT_EQ(client_->wait(), 0); }

    // `run` and `result` both send the command. A test that wants the log and the outcome of one
    // execution must use `run` and search its lines.
    std::vector<std::string> run(const std::string& command) { return client_->command(command); }
    // The command's outcome line (the first that is not a log line), or "".
    std::string result(const std::string& command) {
        for (const auto& line : run(command))
            if (line.rfind("LOG ", 0) != 0) return line;
        return "";
    }
    // Looks at log lines alone, so the same text in an outcome line does not count.
    static bool logged(const std::vector<std::string>& lines, const std::string& text) {
        for (const auto& line : lines)
            if (line.rfind("LOG ", 0) == 0 && line.find(text) != std::string::npos) return true;
        return false;
    }
    static size_t logCount(const std::vector<std::string>& lines) {
        size_t n = 0;
        for (const auto& line : lines) n += line.rfind("LOG ", 0) == 0;
        return n;
    }
    std::string state() { return result("state"); }

    // Runs a request through to the issued slot and returns the issued certificate.
    testpki::Cert certifyUpToIssued(const std::string& agentId, Bytes serial) {
        // The 0 asks for a first registration. No acknowledgement is sent, so the request is still
        // in the pre-pending slot when the issued certificate arrives. The store is left in state
        // 5, and the test has to send "commit" itself.
        const std::string csr = result("csr " + agentId + " 0");
        EXPECT_EQ(csr.rfind("CSR ", 0), 0u) << csr;
        auto issued = console_.issue(csr.substr(4), agentId, std::move(serial));
        // The outcome is not checked here; callers see a refusal in the state or in the slots.
        run("setnew " + base64(issued.der));
        return issued;
    }

    // Declared before `client_`, so the bundle is destroyed after the child object that runs from
    // it.
    bxtest::TestBundle bundle_{CERTIFICATE_TEST_CLIENT, "client", false};
    fs::path keychain_;
    std::unique_ptr<Child> client_;
    Console console_;
};

// Becomes the common name of the temporary certificate and of the issued one, which lets tests
// recognise a certificate's origin by its subject.
const std::string kAgentId = "0F8E2A6C-1B3D-4E5F-8A9B-0C1D2E3F4A5B";

// The state follows from the slots that are filled: none gives 0, pre-pending 3, pending 4, issued
// 5, and the agent slot alone 1. In the "get" command, 1 is the pending slot, 2 the issued one and
// 3 the agent's.
TEST_F(CertificateStoreTest, CertificationMovesThroughEveryStateToTheCommittedAgentCertificate) {
    EXPECT_EQ(state(), "STATE 0 UnCertified");

    const std::string csr = result("csr " + kAgentId + " 0");
    ASSERT_EQ(csr.rfind("CSR ", 0), 0u) << csr;
    EXPECT_EQ(csr.find("-----"), std::string::npos);  // Base64 without armour
    EXPECT_EQ(state(), "STATE 3 RequestCreated");
    // Read now because the acknowledgement empties this slot; it is compared further down, once
    // the temporary certificate is at hand.
    const std::string prePending = result("kvget Certificate-Agent-PrePending");

    // Acknowledged, not issued yet: the request moves to the pending slot.
    run("setnew");
    EXPECT_EQ(state(), "STATE 4 RequestPending");
    EXPECT_EQ(result("kvget Certificate-Agent-PrePending"), "NIL");
    const std::string pending = result("get 1");
    ASSERT_EQ(pending.rfind("CERT ", 0), 0u);
    // Drops the five characters of "CERT " to leave the Base64 text.
    const pk::crypto::CCertificate temporary(pending.substr(5));
    // The temporary certificate is recorded under "1", a single digit, whereas an imported
    // certificate with the serial byte 0x01 is recorded as "01".
    EXPECT_EQ(prePending, record("1", temporary.GetRawData()));
    // The same record as before: the acknowledgement moves the slot entry and leaves the
    // certificate itself alone.
    EXPECT_EQ(result("kvget Certificate-Agent-Pending"), record("1", temporary.GetRawData()));
    EXPECT_EQ(temporary.GetSubjectName(), kAgentId);
    // No agent certificate yet: the pending one stands in.
    auto agent = run("agent");
    EXPECT_TRUE(logged(agent, "Agent certificate is empty. Falling back to pending"));
    EXPECT_TRUE(std::find(agent.begin(), agent.end(), pending) != agent.end());

    // The issued certificate matches the request's key identifier.
    const auto issued = console_.issue(csr.substr(4), kAgentId, {0x5a, 0x01, 0x02});
    EXPECT_EQ(pk::crypto::CCertificate(issued.der).GetSubjectKeyIdentifier(), temporary.GetSubjectKeyIdentifier());
    // Sent as armoured PEM here, while other tests send plain Base64, so both forms of the text
    // are covered.
    auto applied = run("setnew " + pemLine(issued));
    EXPECT_TRUE(logged(applied, "Imported issued certificate to keychain"));
    // The issued certificate is held but not yet in use. The request's slot is already empty, and
    // the agent slot is filled by the commit.
    EXPECT_EQ(state(), "STATE 5 LocalUpdate");
    EXPECT_EQ(result("get 2"), "CERT " + base64(issued.der));
    EXPECT_EQ(result("get 1"), "EMPTY");
    EXPECT_EQ(result("kvget Certificate-Agent-Pending"), "NIL");

    EXPECT_EQ(result("commit"), "YES");
    EXPECT_EQ(state(), "STATE 1 Valid");
    EXPECT_EQ(result("agent"), "CERT " + base64(issued.der));
    // The commit moves the record from the issued slot to the agent slot, serial text and
    // fingerprint included.
    EXPECT_EQ(result("kvget Certificate-Agent"), record("5a 01 02", issued.der));
    EXPECT_EQ(result("kvget Certificate-Agent-Issued"), "NIL");
    EXPECT_EQ(result("get 2"), "EMPTY");
}

TEST_F(CertificateStoreTest, AnIssuedCertificateIsAcceptedFromThePrePendingSlotToo) {
    // Here the certificate arrives without an acknowledgement before it, so the matching request
    // has to be found in the pre-pending slot instead of the pending one.
    const auto issued = certifyUpToIssued(kAgentId, {0x33, 0x44});
    EXPECT_EQ(state(), "STATE 5 LocalUpdate");
    EXPECT_EQ(result("kvget Certificate-Agent-PrePending"), "NIL");
    EXPECT_EQ(result("get 2"), "CERT " + base64(issued.der));
    // With a pre-pending and an issued certificate, the earlier stage wins.
    ASSERT_EQ(result("svcset Certificate-Agent-PrePending " + base64(console_.ca.der)), "YES");
    EXPECT_EQ(state(), "STATE 3 RequestCreated");
}

TEST_F(CertificateStoreTest, AnIssuedCertificateForAnotherKeyIsRefusedAndTheRequestKept) {
    const std::string csr = result("csr " + kAgentId + " 0");
    ASSERT_EQ(csr.rfind("CSR ", 0), 0u);
    // Subject and issuer are those of a proper answer and only the key differs, so the refusal can
    // come from nothing but the key comparison.
    const auto stranger = testpki::makeCert(certSpec(kAgentId, {0x77, 0x01}), testpki::rsaKey(2048, 2), &console_.ca);
    auto lines = run("setnew " + base64(stranger.der));
    EXPECT_TRUE(logged(lines, "No certificate request found for the issued certificate."));
    // The request survives the refusal, so the right certificate can still be accepted later.
    EXPECT_EQ(state(), "STATE 3 RequestCreated");
    EXPECT_EQ(result("kvget Certificate-Agent-Issued"), "NIL");
    EXPECT_EQ(result("get 2"), "EMPTY");
}

TEST_F(CertificateStoreTest, AnUnexpectedCertificateChangesNothing) {
    const auto issued = certifyUpToIssued(kAgentId, {0x21, 0x22});
    ASSERT_EQ(result("commit"), "YES");
    // The same certificate is delivered a second time. After the commit no request is open, so
    // there is nothing it could answer.
    auto lines = run("setnew " + base64(issued.der));
    EXPECT_TRUE(logged(lines, "Received new certificate but didn't expect one"));
    EXPECT_EQ(state(), "STATE 1 Valid");
    EXPECT_EQ(result("kvget Certificate-Agent"), record("21 22", issued.der));
}

TEST_F(CertificateStoreTest, AcknowledgementWithoutARequestMakesOneForTheAgentOfTheEnvironment) {
    // Sets the agent id in the client's surroundings, from which "setnew" takes it when it has to
    // create a request by itself.
    run("agentid " + kAgentId);
    run("setnew");
    // One command creates the request and moves it on, so state 3 is not seen in between.
    EXPECT_EQ(state(), "STATE 4 RequestPending");
    EXPECT_EQ(pk::crypto::CCertificate(result("get 1").substr(5)).GetSubjectName(), kAgentId);

    // Acknowledged again: a new request, whose temporary certificate is the one serial number 1 names now.
    const std::string first = result("get 1");
    run("setnew");
    const std::string second = result("get 1");
    ASSERT_EQ(second.rfind("CERT ", 0), 0u);
    // Both temporary certificates carry serial number 1. A stale cache entry or the older
    // certificate would show up here as an equal reply.
    EXPECT_NE(second, first);

    // Clears the pending slot and then the agent id, so the next acknowledgement finds neither a
    // request nor a name to make one for.
    run("remove 1");
    run("agentid");  // no agent id
    auto lines = run("setnew");
    EXPECT_TRUE(logged(lines, "Failed to get current agent ID"));
}

TEST_F(CertificateStoreTest, CommitWithoutAnIssuedCertificateFailsAndWithTheSameKeyOnlyEmptiesTheIssuedSlot) {
    auto nothing = run("commit");
    EXPECT_TRUE(logged(nothing, "No Issued Agent certificate to commit"));
    // Sends the command again to read its outcome. With nothing to commit, the first run changed
    // nothing.
    EXPECT_EQ(result("commit"), "NO");

    const std::string csr = result("csr " + kAgentId + " 0");
    const auto first = console_.issue(csr.substr(4), kAgentId, {0x41, 0x01});
    run("setnew " + base64(first.der));
    ASSERT_EQ(result("commit"), "YES");
    // A second certificate of the same key waits in the issued slot.
    const auto second = console_.issue(csr.substr(4), kAgentId, {0x41, 0x02});
    // Fills the slot directly through the services. "setnew" would turn the certificate down,
    // because no request is open after the commit.
    ASSERT_EQ(result("svcset Certificate-Agent-Issued " + base64(second.der)), "YES");
    EXPECT_EQ(state(), "STATE 5 LocalUpdate");
    auto lines = run("commit");
    // The two certificates differ in serial number, 41 01 against 41 02, and still count as equal:
    // the comparison goes by the key. The agent slot therefore keeps the first one.
    EXPECT_TRUE(logged(lines, "oldCert == newCert"));
    EXPECT_EQ(state(), "STATE 1 Valid");
    EXPECT_EQ(result("agent"), "CERT " + base64(first.der));
}

// Both slots name the very same keychain item, so emptying the issued slot must not delete the
// certificate behind it.
TEST_F(CertificateStoreTest, CommitWhenTheAgentAndIssuedSlotsNameOneCertificateKeepsIt) {
    const auto issued = certifyUpToIssued(kAgentId, {0x42, 0x01});
    ASSERT_EQ(result("commit"), "YES");
    ASSERT_EQ(result("svcset Certificate-Agent-Issued " + base64(issued.der)), "YES");
    EXPECT_EQ(state(), "STATE 5 LocalUpdate");
    auto lines = run("commit");
    EXPECT_TRUE(logged(lines, "oldCert == newCert"));
    EXPECT_EQ(result("kvget Certificate-Agent-Issued"), "NIL");
    EXPECT_EQ(state(), "STATE 1 Valid");
    EXPECT_EQ(result("agent"), "CERT " + base64(issued.der));
    // Asks the keychain by serial number and not through a slot, which proves that the item itself
    // survived.
    EXPECT_EQ(result("svcserial 42 01"), "DATA " + base64(issued.der));  // still in the keychain
}

TEST_F(CertificateStoreTest, ASlotAnswersItsOwnCertificateWhateverSharesItsSerialNumber) {
    // Serial numbers are unique per issuer only.
    const auto caX = testpki::makeCert(testpki::specFor("CA X", true), testpki::rsaKey(1024, 1));
    const auto caY = testpki::makeCert(testpki::specFor("CA Y", true), testpki::rsaKey(1024, 2));
    // Both leaves have serial 0x42 but different issuers, so the keychain can hold them side by
    // side.
    const auto a = testpki::makeCert(certSpec("A", {0x42}), testpki::rsaKey(1024), &caX);
    const auto b = testpki::makeCert(certSpec("B", {0x42}), testpki::rsaKey(1024), &caY);
    ASSERT_EQ(result("svcset Slot-A " + base64(a.der)), "YES");
    ASSERT_EQ(result("svcset Slot-B " + base64(b.der)), "YES");  // newer: found first by serial number
    // Each from a fresh process (no cache): the slot's fingerprint finds its certificate.
    EXPECT_EQ(result("svcget Slot-B"), "DATA " + base64(b.der));
    // A lookup by serial number alone would answer the newer B here; the fingerprint in the record
    // is what leads to A.
    EXPECT_EQ(result("svcget Slot-A"), "DATA " + base64(a.der));
    EXPECT_EQ(result("svcexists Slot-A"), "YES");
    EXPECT_EQ(result("svcserial 42"), "DATA " + base64(b.der));  // by serial number alone: the newest
    // Deleting slot A takes A, not the other certificate with its serial number.
    EXPECT_EQ(result("svcdelete Slot-A"), "YES");
    // Code -50 tells of an empty slot. A slot whose record is there but whose certificate is gone
    // answers -25300, as seen below.
    EXPECT_EQ(result("svcget Slot-A"), "NIL -50 SerialNumber not found.");
    EXPECT_EQ(result("svcget Slot-B"), "DATA " + base64(b.der));
    // A record whose certificate left the keychain answers none, never another one of its serial number.
    run("kvset Slot-Gone 42;" + thumbprint(a.der));
    EXPECT_EQ(result("svcget Slot-Gone"), "NIL -25300 Failed to find the certificate for 42.");
    // Name and serial number must both match: serial 42 still exists, but it belongs to B.
    EXPECT_EQ(result("svctrustname A 42"), "NIL -25300 The specified item could not be found in the keychain.");
    // A record without a fingerprint still names what the serial number finds.
    run("kvset Slot-Old 42");
    // With no fingerprint to compare, the record takes the newest certificate of that serial
    // number, which is B.
    EXPECT_EQ(result("svcget Slot-Old"), "DATA " + base64(b.der));
}

// The records "1" and "01" stand for the same number, so serial numbers cannot tell these
// certificates apart. The fingerprints in the records have to, whichever certificate was added
// last.
TEST_F(CertificateStoreTest, TheRequestsTemporaryCertificateAndASerialNumberOneAreNotTakenForEachOther) {
    const auto console01 = testpki::makeCert(certSpec("Console One", {0x01}), testpki::rsaKey(1024), &console_.ca);
    run("setconsole " + base64(console01.der));
    ASSERT_EQ(result("getconsole"), "CERT " + base64(console01.der));
    // The request's temporary certificate (serial 1) is now what serial "01" finds first.
    ASSERT_EQ(result("csr " + kAgentId + " 0").rfind("CSR ", 0), 0u);
    // The reply is kept whole, to be compared again after another certificate with serial 01 has
    // come in.
    const std::string temporary = result("svcget Certificate-Agent-PrePending");
    ASSERT_EQ(temporary.rfind("DATA ", 0), 0u);
    EXPECT_EQ(pk::crypto::CCertificate(temporary.substr(5)).GetSubjectName(), kAgentId);
    // The console slot still answers its own certificate.
    EXPECT_EQ(result("getconsole"), "CERT " + base64(console01.der));

    // And the other way round: a certificate with serial "01" imported after the request.
    const auto later01 = testpki::makeCert(certSpec("Later One", {0x01}), testpki::rsaKey(1024), &console_.ca);
    // Replaces the console slot's certificate and at the same time makes the newcomer the latest
    // one with serial number 1.
    ASSERT_EQ(result("svcset Certificate-Console " + base64(later01.der)), "YES");
    EXPECT_EQ(result("svcget Certificate-Agent-PrePending"), temporary);
    EXPECT_EQ(result("getconsole"), "CERT " + base64(later01.der));
}

TEST_F(CertificateStoreTest, RecertificationKeepsTheAgentCertificateAndAFirstRegistrationDropsIt) {
    const auto issued = certifyUpToIssued(kAgentId, {0x51, 0x01});
    ASSERT_EQ(result("commit"), "YES");
    // The 1 marks a recertification: the present agent certificate stays in use while the new
    // request is open.
    ASSERT_EQ(result("csr " + kAgentId + " 1").rfind("CSR ", 0), 0u);
    EXPECT_EQ(state(), "STATE 3 RequestCreated");
    EXPECT_EQ(result("get 3"), "CERT " + base64(issued.der));
    EXPECT_EQ(result("agent"), "CERT " + base64(issued.der));

    // The 0 marks a first registration, which empties the agent slot before any new certificate
    // exists.
    ASSERT_EQ(result("csr " + kAgentId + " 0").rfind("CSR ", 0), 0u);
    EXPECT_EQ(result("get 3"), "EMPTY");
    EXPECT_EQ(result("kvget Certificate-Agent"), "NIL");
}

TEST_F(CertificateStoreTest, SlotNamesOutsideTheThreeGiveNothingAndAFailedRequestThrows) {
    // "NONE" means that there is no such slot, as with 0 and 4, while "EMPTY" below means a valid
    // slot without a certificate.
    EXPECT_EQ(result("get 0"), "NONE");
    EXPECT_EQ(result("get 4"), "NONE");
    EXPECT_EQ(result("get 1"), "EMPTY");
    // Removing from a slot that does not exist is passed over silently rather than logged as a
    // failure.
    EXPECT_EQ(logCount(run("remove 0")), 0u);
    EXPECT_EQ(result("agent"), "EMPTY");
    auto failed = run("csr");  // no agent id: the service refuses
    EXPECT_TRUE(logged(failed, "Failed to create CSR Error Domain=com.brellix.security Code=-2070"));
    // The command is sent a second time because the first run was used for its log. Both fail
    // alike, since neither names an agent.
    const std::string thrown = result("csr");
    EXPECT_EQ(thrown.rfind("THROW ", 0), 0u) << thrown;
    EXPECT_NE(thrown.find("CSR creation failed"), std::string::npos) << thrown;
}

TEST_F(CertificateStoreTest, ConsoleCertificateAndChain) {
    // A missing console certificate is an exception and not an "EMPTY" reply as for the agent's
    // slots, so callers have to be ready for it.
    EXPECT_EQ(result("getconsole").rfind("THROW ", 0), 0u);
    EXPECT_NE(result("getconsole").find("Empty console certificate."), std::string::npos);
    const auto console = console_.ca;
    EXPECT_TRUE(logged(run("setconsole MIIB not Base64"), "Certificate base64 encoding failed."));
    run("setconsole " + pemLine(console));
    EXPECT_EQ(result("getconsole"), "CERT " + base64(console.der));
    // Text that yields no certificate is reported through the message here, while a proper Base64
    // certificate is answered with "OK".
    EXPECT_NE(result("chain not-base64").find("Empty certificate. Is this always an error"), std::string::npos);
    EXPECT_EQ(result("chain " + base64(console.der)), "OK");
    EXPECT_NE(result("getchain").find("GetConsoleCertificateChain"), std::string::npos);
}

TEST_F(CertificateStoreTest, ServicesRefuseBadTextsWithoutTouchingTheSlot) {
    // The two bad texts fail at different steps: this one is not Base64 at all, the next one
    // decodes but its bytes are no certificate. Each step has its own code.
    EXPECT_EQ(result("svcset Certificate-Console %%%"), "NO -67853 Certificate base64 encoding failed.");
    EXPECT_EQ(result("svcset Certificate-Console aGVsbG8="), "NO -67690 Failed to create certificate from data.");
    EXPECT_EQ(result("kvget Certificate-Console"), "NIL");
    // The operations answer an empty slot differently: reading and deleting give -50, the
    // existence check -25300. Code that compares error numbers depends on this.
    EXPECT_EQ(result("svcget Certificate-Console"), "NIL -50 SerialNumber not found.");
    EXPECT_EQ(result("svcexists Certificate-Console"), "NO -25300 Serial number not found.");
    EXPECT_EQ(result("svcdelete Certificate-Console"), "NO -50 SerialNumber not found.");
    EXPECT_EQ(result("svcserial"), "NIL -50 SerialNumber not available.");
    // An empty slot is a plain negative answer for the store: nothing logged.
    EXPECT_EQ(logCount(run("state")), 0u);
    // Without an error out-parameter a failure is logged, a success is not.
    EXPECT_TRUE(logged(run("svccsr"), "Error Domain="));
    EXPECT_EQ(logCount(run("svccsr " + kAgentId)), 0u);
}

TEST_F(CertificateStoreTest, OneByteSerialNumbersAreWrittenAsTwoDigitsAndReadAsOneHexadecimalByte) {
    // 0x10 would be sixteen; read as the decimal ten it would name another certificate.
    const auto sixteen = testpki::makeCert(certSpec("Sixteen", {0x10}), testpki::rsaKey(1024));
    // Its serial byte 0x0a is the decimal ten, exactly what "10" would name if it were read as
    // decimal. It has to be in the keychain for such a mix-up to show.
    const auto ten = testpki::makeCert(certSpec("Ten", {0x0a}), testpki::rsaKey(1024));
    const auto one = testpki::makeCert(certSpec("One", {0x01}), testpki::rsaKey(1024));
    ASSERT_EQ(result("svcadd " + base64(ten.der)), "YES");
    ASSERT_EQ(result("svcset Slot-A " + base64(sixteen.der)), "YES");
    EXPECT_EQ(result("kvget Slot-A"), record("10", sixteen.der));
    EXPECT_EQ(result("svcget Slot-A"), "DATA " + base64(sixteen.der));
    ASSERT_EQ(result("svcset Slot-B " + base64(one.der)), "YES");
    EXPECT_EQ(result("kvget Slot-B"), record("01", one.der));
    EXPECT_EQ(result("svcserial 0a"), "DATA " + base64(ten.der));
    // Hexadecimal digits are accepted in either case.
    EXPECT_EQ(result("svcserial 0A"), "DATA " + base64(ten.der));
    EXPECT_EQ(result("svcserial 10"), "DATA " + base64(sixteen.der));
    // Two digits are read as hexadecimal, so "16" means 0x16, which is 22, and no certificate here
    // has that number. The one with sixteen is found under "10".
    EXPECT_EQ(result("svcserial 16").rfind("NIL -25300 ", 0), 0u);
    EXPECT_EQ(result("svcserial 1"), "DATA " + base64(one.der));  // without two digits: decimal
}

TEST_F(CertificateStoreTest, TwoReadsOfOneSerialNumberMakeOneServiceCallAndAnAdditionEmptiesTheCache) {
    const auto cert = testpki::makeCert(certSpec("Cached", {0x01, 0x02}), testpki::rsaKey(1024));
    ASSERT_EQ(result("svcadd " + base64(cert.der)), "YES");
    // Adding a certificate does not put it into the cache; the read below is what fills it.
    EXPECT_EQ(result("cachesize"), "CACHE 0");
    EXPECT_EQ(result("svcserial 01 02"), "DATA " + base64(cert.der));
    EXPECT_EQ(result("cachesize"), "CACHE 1");
    {
        // The second read does not reach the service: it answers even while the keychain cannot be read.
        BrokenKeychain broken(keychain_);
        EXPECT_EQ(result("svcserial 01 02"), "DATA " + base64(cert.der));
    }
    const auto other = testpki::makeCert(certSpec("Other", {0x03}), testpki::rsaKey(1024));
    ASSERT_EQ(result("svcadd " + base64(other.der)), "YES");
    // The addition concerned another certificate, and still the entry for 01 02 is gone: the cache
    // is emptied as a whole.
    EXPECT_EQ(result("cachesize"), "CACHE 0");
    {
        BrokenKeychain broken(keychain_);
        // The counterpart of the read above: with the cache empty the question has to reach the
        // service, which fails. So the earlier answer did come from the cache.
        EXPECT_EQ(result("svcserial 01 02").rfind("NIL ", 0), 0u);
    }
    // The failure was not remembered. Once the keychain is readable again, the same read succeeds.
    EXPECT_EQ(result("svcserial 01 02"), "DATA " + base64(cert.der));
}

TEST_F(CertificateStoreTest, RootAndCaAdditionsAreRefusedForTrustedTwinsAndAcceptedOtherwise) {
    // Held certificates: "Trusted" with trust 1, "Denied" with trust 3, "Plain" without trust settings.
    // Trust 1 (a root) is taken only for a self-signed authority.
    const auto trusted = testpki::makeCert(certSpec("Trusted", {0x10}, true), testpki::rsaKey(1024));
    // A plain leaf is enough for setting 3; the authority flag is needed just for the certificate
    // that gets setting 1.
    const auto denied = testpki::makeCert(certSpec("Denied", {0x11, 0x12}), testpki::rsaKey(1024));
    const auto plain = testpki::makeCert(certSpec("Plain", {0x0a}), testpki::rsaKey(1024));
    for (const auto* held : {&trusted, &denied, &plain}) ASSERT_EQ(result("svcadd " + base64(held->der)), "YES");
    ASSERT_EQ(result("svcsettrust 1 " + thumbprint(trusted.der)), "YES");
    ASSERT_EQ(result("svcsettrust 3 " + thumbprint(denied.der)), "YES");

    // Twins: same common name and serial number, another key.
    const auto trustedTwin = testpki::makeCert(certSpec("Trusted", {0x10}), testpki::rsaKey(1024, 1));
    const auto deniedTwin = testpki::makeCert(certSpec("Denied", {0x11, 0x12}), testpki::rsaKey(1024, 1));
    const auto plainTwin = testpki::makeCert(certSpec("Plain", {0x0a}), testpki::rsaKey(1024, 1));
    // Shares its name and serial number with none of the held certificates.
    const auto unknown = testpki::makeCert(certSpec("Unknown", {0x7f, 0x01}), testpki::rsaKey(1024, 1));

    // A held certificate of the same name and serial number blocks the addition when it has a
    // trust setting, be it 1 or 3. The log names the twin's thumbprint, not that of the held one.
    for (const auto* twin : {&trustedTwin, &deniedTwin}) {
        auto lines = run("add " + base64(twin->der) + " ROOT");
        EXPECT_TRUE(logged(lines, "Attempt to add a not trusted certificate '" + thumbprint(twin->der) +
                                      "' to store 'ROOT'. Request ignored."));
    }
    // The refusals came before the slot was written.
    EXPECT_EQ(result("kvget ROOT"), "NIL");

    run("add " + base64(plainTwin.der) + " ROOT");
    // This path records hexadecimal letters in upper case, "0A" and "7F 01", while the committed
    // agent certificate above is recorded as "5a 01 02". The records are compared as exact
    // strings.
    EXPECT_EQ(result("kvget ROOT"), record("0A", plainTwin.der));
    EXPECT_EQ(result("svcget ROOT"), "DATA " + base64(plainTwin.der));  // the twin was replaced

    // Not being found at all is no obstacle either: this certificate goes in without any held
    // counterpart.
    run("add " + base64(unknown.der) + " CA");
    EXPECT_EQ(result("kvget CA"), record("7F 01", unknown.der));
    EXPECT_EQ(result("svcget CA"), "DATA " + base64(unknown.der));
}

TEST_F(CertificateStoreTest, StoreNamesOtherThanRootAndCaAreIgnoredWithoutAskingTheService) {
    const auto cert = testpki::makeCert(certSpec("Anything", {0x05}), testpki::rsaKey(1024));
    // Also creates the keychain file that `BrokenKeychain` needs for its rename.
    ASSERT_EQ(result("svcadd " + base64(cert.der)), "YES");
    // With the keychain unreadable, a call to the service would log its failure.
    BrokenKeychain broken(keychain_);
    // Names are compared with regard to case, so "root" and "ca" are as invalid as "My".
    for (const std::string name : {"root", "Root", "My", "ca"}) {
        auto lines = run("add " + base64(cert.der) + " " + name);
        EXPECT_TRUE(logged(lines, "Invalid storename '" + name + "'. Request ignored."));
        // The one line is the complaint about the name. A second one would mean that the service
        // had been asked.
        EXPECT_EQ(logCount(lines), 1u);
        EXPECT_EQ(result("kvget " + name), "NIL");
    }
}

TEST_F(CertificateStoreTest, DistrustAndRemovalByThumbprintIgnoreTheStoreName) {
    const auto cert = testpki::makeCert(certSpec("Doomed", {0x66, 0x01}), testpki::rsaKey(1024));
    ASSERT_EQ(result("svcset CA " + base64(cert.der)), "YES");
    // The two lookups report missing trust settings differently: by fingerprint it is the error
    // -25263, by name and serial number a plain setting 0.
    EXPECT_EQ(result("svctrustfp " + thumbprint(cert.der)), "NIL -25263 No Trust Settings were found.");
    EXPECT_EQ(result("svctrustname Doomed 66 01"), "SETTING 0");  // held, without trust settings

    // Distrusting writes setting 3, although the store name is not one that "add" would accept.
    run("distrust " + thumbprint(cert.der) + " NotAStore");
    EXPECT_EQ(result("svctrustfp " + thumbprint(cert.der)), "SETTING 3");
    EXPECT_EQ(result("svctrustname Doomed 66 01"), "SETTING 3");

    // Lower-case thumbprints name the same certificate.
    std::string lower = thumbprint(cert.der);
    // The cast matters because `tolower` is undefined for negative values, which a plain `char`
    // can hold.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    run("deletefp " + lower + " Whatever");
    // The keychain holds no certificate any more: the walk's own error.
    EXPECT_EQ(result("svctrustfp " + thumbprint(cert.der)),
              "NIL -25300 The specified item could not be found in the keychain.");
    // The certificate was deleted just above, so this second removal has to fail. It shows that
    // the lower-case thumbprint really found it.
    auto again = run("deletefp " + thumbprint(cert.der) + " CA");  // no error out-parameter: logged
    EXPECT_TRUE(logged(again, "Code=-25300"));
    EXPECT_EQ(result("svctrustname Doomed 66 01"), "NIL -25300 The specified item could not be found in the keychain.");
}

TEST_F(CertificateStoreTest, TrustSettingsTravelBackOverXpc) {
    // Made as a self-signed authority, since setting 1 is refused for anything else.
    const auto cert = testpki::makeCert(certSpec("Traveller", {0x02, 0x03}, true), testpki::rsaKey(1024));
    ASSERT_EQ(result("svcadd " + base64(cert.der)), "YES");
    // The settings go onto one certificate in turn, so each round also checks that the new value
    // replaces the previous one.
    for (int setting : {1, 2, 4}) {
        ASSERT_EQ(result("svcsettrust " + std::to_string(setting) + " " + thumbprint(cert.der)), "YES");
        EXPECT_EQ(result("svctrustfp " + thumbprint(cert.der)), "SETTING " + std::to_string(setting));
    }
    // An unknown setting is turned down by the service; just the code is compared, not the
    // message.
    EXPECT_EQ(result("svcsettrust 9 " + thumbprint(cert.der)).rfind("NO -50", 0), 0u);
}

TEST_F(CertificateStoreTest, WithoutAccessToTheKeychainNothingIsAdded) {
    const auto held = testpki::makeCert(certSpec("Held", {0x31}), testpki::rsaKey(1024));
    // Makes sure that a keychain file exists before it is broken.
    ASSERT_EQ(result("svcadd " + base64(held.der)), "YES");
    const auto cert = testpki::makeCert(certSpec("Newcomer", {0x32}), testpki::rsaKey(1024));
    {
        BrokenKeychain broken(keychain_);
        // A certificate that is merely unknown would be accepted. Here the lookup itself fails, so
        // whether a trusted twin exists cannot be known, and the addition is refused.
        auto lines = run("add " + base64(cert.der) + " ROOT");
        EXPECT_TRUE(logged(lines, "No Keyhold (keychain) access"));
        EXPECT_TRUE(logged(lines, "Attempt to add a not trusted certificate"));
    }
    EXPECT_EQ(result("kvget ROOT"), "NIL");
}

TEST_F(CertificateStoreTest, AFailedImportLeavesTheSlotWithItsPreviousCertificate) {
    const auto first = testpki::makeCert(certSpec("First", {0x01, 0x01}), testpki::rsaKey(1024));
    const auto second = testpki::makeCert(certSpec("Second", {0x02, 0x02}), testpki::rsaKey(1024));
    ASSERT_EQ(result("svcset Certificate-Console " + base64(first.der)), "YES");
    {
        BrokenKeychain broken(keychain_);
        // The import comes before the slot is written. In the other order the slot would now name
        // a certificate that the keychain does not hold.
        EXPECT_EQ(result("svcset Certificate-Console " + base64(second.der)).rfind("NO -2070 ", 0), 0u);
        EXPECT_EQ(result("kvget Certificate-Console"), record("01 01", first.der));
    }
    EXPECT_EQ(result("getconsole"), "CERT " + base64(first.der));
}

TEST_F(CertificateStoreTest, ASlotIsDroppedOnlyWhenItsCertificateIsGone) {
    const auto cert = testpki::makeCert(certSpec("Slotted", {0x09, 0x09}), testpki::rsaKey(1024));
    ASSERT_EQ(result("svcset Slot " + base64(cert.der)), "YES");
    {
        BrokenKeychain broken(keychain_);
        // The service fails before it can tell whether the certificate exists, so the record must
        // stay; without it a later deletion would have nothing to go by.
        EXPECT_EQ(result("svcdelete Slot"), "NO -25294 Keychain could not be opened or is missing.");
        EXPECT_EQ(result("kvget Slot"), record("09 09", cert.der));  // the certificate may still be held
    }
    EXPECT_EQ(result("svcdelete Slot"), "YES");
    EXPECT_EQ(result("kvget Slot"), "NIL");

    // Already gone from the keychain: the slot goes too.
    ASSERT_EQ(result("svcset Slot " + base64(cert.der)), "YES");
    // Deletes by thumbprint, which leaves the slot's record behind without its certificate.
    ASSERT_EQ(result("svcdeletefp " + thumbprint(cert.der)), "YES");
    // The answer is NO, yet the slot is emptied. The return value alone does not tell whether the
    // slot is still filled; the error code does.
    EXPECT_EQ(result("svcdelete Slot"), "NO -25300 The specified item could not be found in the keychain.");
    EXPECT_EQ(result("kvget Slot"), "NIL");
}

// The same client with the real secure store service in the bundle.
class CertificateStoreOnTheServiceTest : public ::testing::Test {
protected:
    // No keychain path is kept here, since these tests do not break the keychain.
    void SetUp() override {
        ::setenv("BX_PREFERENCES_DIR", (bundle_.root() / "prefs").c_str(), 1);
        bundle_.addSecureStoreService();
        client_ = std::make_unique<Child>(bundle_.launch());
    }
    void TearDown() override { EXPECT_EQ(client_->wait(), 0); }
    // Returns the first line that is not a log line, or an empty text. Log lines are dropped, so a
    // failing command shows through its outcome alone.
    std::string result(const std::string& command) {
        for (const auto& line : client_->command(command))
            if (line.rfind("LOG ", 0) != 0) return line;
        return "";
    }

    bxtest::TestBundle bundle_{CERTIFICATE_TEST_CLIENT, "client", false};
    std::unique_ptr<Child> client_;
};

// The subject key identifier of a request, as OpenSSL reads it; empty when the request does not verify.
Bytes verifiedRequestKeyIdentifier(const std::string& base64, const std::string& agentId) {
    const auto der = pk::crypto::CCertificate(base64).GetRawData();  // Base64 decoding only
    // The parser moves this pointer to the end of what it read. Comparing it with the end of the
    // buffer later reveals trailing bytes.
    const unsigned char* p = der.data();
    X509_REQ* request = d2i_X509_REQ(nullptr, &p, long(der.size()));
    if (!request) return {};
    Bytes identifier;
    EVP_PKEY* key = X509_REQ_get_pubkey(request);
    // Zeroed so that a subject without a common name compares as an empty text and not as leftover
    // memory.
    char commonName[256] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(request), NID_commonName, commonName, sizeof commonName);
    // May be null when the request has no extensions; the lookup below then gives null as well.
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
    auto* ski =
        static_cast<ASN1_OCTET_STRING*>(X509V3_get_d2i(extensions, NID_subject_key_identifier, nullptr, nullptr));
    // The identifier is handed out when four things hold: no bytes are left over, the signature
    // verifies with the request's own key, the common name is the agent id, and the extension is
    // present. If one is missing, the result stays empty.
    if (p == der.data() + der.size() && X509_REQ_verify(request, key) == 1 && commonName == agentId && ski)
        identifier.assign(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
    // These four objects belong to this function and are freed on both outcomes. The identifier's
    // bytes were copied above, and the free functions accept null.
    ASN1_OCTET_STRING_free(ski);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    EVP_PKEY_free(key);
    X509_REQ_free(request);
    return identifier;
}

TEST_F(CertificateStoreOnTheServiceTest, RequestsTakeTheStoreFromUncertifiedToPending) {
    EXPECT_EQ(result("state"), "STATE 0 UnCertified");
    const std::string csr = result("csr " + kAgentId + " 0");
    ASSERT_EQ(csr.rfind("CSR ", 0), 0u) << csr;
    const Bytes requestKeyIdentifier = verifiedRequestKeyIdentifier(csr.substr(4), kAgentId);
    // An empty result, meaning that the request did not verify, stops the test here, before it
    // could match another empty identifier below.
    ASSERT_EQ(requestKeyIdentifier.size(), 20u);
    EXPECT_EQ(result("state"), "STATE 3 RequestCreated");
    const std::string prePending = result("kvget Certificate-Agent-PrePending");

    result("setnew");  // acknowledged, not issued yet
    EXPECT_EQ(result("state"), "STATE 4 RequestPending");
    const std::string pending = result("get 1");
    ASSERT_EQ(pending.rfind("CERT ", 0), 0u) << pending;
    const pk::crypto::CCertificate temporary(pending.substr(5));
    EXPECT_EQ(temporary.GetSubjectName(), kAgentId);
    // Links the temporary certificate to the request by key, the same link by which an issued
    // certificate is later recognised.
    EXPECT_EQ(temporary.GetSubjectKeyIdentifier(), requestKeyIdentifier);
    EXPECT_EQ(prePending, record("1", temporary.GetRawData()));
    // The acknowledgement carries the record over unchanged from the pre-pending slot.
    EXPECT_EQ(result("kvget Certificate-Agent-Pending"), prePending);

    // Acknowledged again while pending: a new request, whose temporary certificate takes the place of the
    // first one (same issuer, serial number 1) instead of being refused as its duplicate.
    result("agentid " + kAgentId);
    // The agent id has to be set first, because this acknowledgement creates its request without a
    // "csr" command.
    result("setnew");
    EXPECT_EQ(result("state"), "STATE 4 RequestPending");
    const std::string renewed = result("get 1");
    ASSERT_EQ(renewed.rfind("CERT ", 0), 0u) << renewed;
    EXPECT_NE(renewed, pending);
    // Serial number and subject stay the same on renewal, so the key identifier is what proves
    // that a new key pair was made.
    EXPECT_NE(pk::crypto::CCertificate(renewed.substr(5)).GetSubjectKeyIdentifier(), requestKeyIdentifier);
}

}  // namespace
