// The sender's facts kept between documents: each source is read once and again only when it may have
// changed, a change reaches the next document (through the queue's own wrapping), and a missing console
// certificate is never kept.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Common/AgentKit/results/FileTransferQueue.h"
#include "Common/AgentKit/results/SenderFacts.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/TestPki.h"

namespace sender_facts_tests {
namespace {

using namespace ak::results;
using Bytes = std::vector<uint8_t>;

const pk::CGuid kEngine("00112233-4455-6677-8899-AABBCCDDEEFF");
const pk::CGuid kType("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
constexpr const char* kFirstConsole = "11111111-2222-3333-4444-555555555555";
constexpr const char* kSecondConsole = "66666666-7777-4888-9999-AAAAAAAAAAAA";

const testpki::Cert& Console(const char* id) {
    static const testpki::Cert first = testpki::makeCert(testpki::specFor(kFirstConsole), testpki::rsaKey(2048, 91));
    static const testpki::Cert second = testpki::makeCert(testpki::specFor(kSecondConsole), testpki::rsaKey(2048, 92));
    return std::string(id) == kFirstConsole ? first : second;
}

// The key identifier (tag 151) of an upload document.
Bytes KeyIdentifierOf(const Bytes& document) {
    for (size_t at = 8; at + 4 <= document.size();) {
        const auto tag = static_cast<int16_t>(document[at] | document[at + 1] << 8);
        const size_t length = document[at + 2] | document[at + 3] << 8;
        if ((tag == 0 && length == 0) || at + 4 + length > document.size()) break;
        if (tag == 151) return Bytes(document.begin() + long(at + 4), document.begin() + long(at + 4 + length));
        at += 4 + length;
    }
    return {};
}

// Sources that count their reads and answer what the test sets.
struct Machine {
    std::atomic<int> certificateReads{0};
    std::atomic<int> hostReads{0};
    std::atomic<bool> hostChanged{false};
    std::string console = kFirstConsole;  // empty: no certificate
    std::string address = "10.0.0.5";
    std::string agentId = "0A1B2C3D";
    uint16_t port = 8080;

    CSenderFacts::Sources Sources() {
        CSenderFacts::Sources sources;
        sources.consoleCertificate = [this] {
            ++certificateReads;
            if (console.empty())
                throw pk::CInvalidOperationException("Empty console certificate.", "Get", __FILE__, __LINE__);
            return pk::crypto::CCertificate(Console(console.c_str()).der);
        };
        sources.agentId = [this] { return agentId; };
        sources.listeningPort = [this] { return port; };
        sources.readHost = [this](CResultSender& sender) {
            ++hostReads;
            sender.hostName = "mac";
            sender.ipAddresses = {address};
        };
        sources.hostChanged = [this] { return hostChanged.exchange(false); };
        return sources;
    }
};

TEST(SenderFacts, EachFactIsReadOnceUntilItMayHaveChanged) {
    Machine machine;
    CSenderFacts facts(machine.Sources());
    const auto first = facts.Current();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(facts.Current(), first);
    EXPECT_EQ(machine.certificateReads, 1);
    EXPECT_EQ(machine.hostReads, 1);
    EXPECT_EQ(first->consoleId, pk::CGuid(kFirstConsole));
    EXPECT_EQ(first->agentId, "0A1B2C3D");
    EXPECT_EQ(first->listeningPort, 8080);
    EXPECT_EQ(first->ipAddresses, std::vector<std::string>{"10.0.0.5"});

    // The store holds another certificate, but nothing said so: it is a change only the daemon announces.
    machine.console = kSecondConsole;
    EXPECT_EQ(facts.Current()->consoleId, pk::CGuid(kFirstConsole));

    // A host change: the host's facts only.
    machine.address = "10.0.0.6";
    machine.hostChanged = true;
    const auto moved = facts.Current();
    EXPECT_EQ(moved->ipAddresses, std::vector<std::string>{"10.0.0.6"});
    EXPECT_EQ(moved->consoleId, pk::CGuid(kFirstConsole));
    EXPECT_EQ(machine.hostReads, 2);
    EXPECT_EQ(machine.certificateReads, 1);
    EXPECT_EQ(first->ipAddresses, std::vector<std::string>{"10.0.0.5"});  // a sender handed out stays as it was

    // The agent id and the port are read for every document.
    machine.agentId = "0E0F";
    machine.port = 9090;
    const auto renamed = facts.Current();
    EXPECT_EQ(renamed->agentId, "0E0F");
    EXPECT_EQ(renamed->listeningPort, 9090);
    EXPECT_EQ(machine.certificateReads, 1);

    // Announced: the new certificate and the console id it names.
    facts.Changed();
    const auto changed = facts.Current();
    EXPECT_EQ(changed->consoleId, pk::CGuid(kSecondConsole));
    EXPECT_EQ(changed->consoleCertificate.GetThumbprint(),
              pk::crypto::CCertificate(Console(kSecondConsole).der).GetThumbprint());
    EXPECT_EQ(changed->ipAddresses, std::vector<std::string>{"10.0.0.6"});
    EXPECT_EQ(facts.Current(), changed);
    EXPECT_EQ(machine.certificateReads, 2);
}

// While a change is under way (a check-in, a registration) every document reads the certificate; the end of
// the change counts as one more.
TEST(SenderFacts, WhileAChangeIsUnderWayEveryDocumentReadsTheCertificate) {
    Machine machine;
    CSenderFacts facts(machine.Sources());
    facts.Current();
    {
        const auto changing = facts.Changing();
        facts.Current();
        facts.Current();
        EXPECT_EQ(machine.certificateReads, 3);
        machine.console = kSecondConsole;
        EXPECT_EQ(facts.Current()->consoleId, pk::CGuid(kSecondConsole));
        machine.console = kFirstConsole;  // written again before the change ends
    }
    EXPECT_EQ(facts.Current()->consoleId, pk::CGuid(kFirstConsole));
    facts.Current();
    EXPECT_EQ(machine.certificateReads, 5);
}

// Without a console certificate the document fails before any other fact is read, and the next one asks
// again.
TEST(SenderFacts, AMissingCertificateFailsEveryDocumentUntilOneIsThere) {
    Machine machine;
    machine.console.clear();
    CSenderFacts facts(machine.Sources());
    for (int i = 0; i < 2; ++i) {
        try {
            facts.Current();
            FAIL() << "a sender without a console certificate";
        } catch (const pk::CInvalidOperationException& e) {
            EXPECT_EQ(e.GetErrorMessage(), "Cannot encrypt result because the console certificate cannot be found");
        }
    }
    EXPECT_EQ(machine.certificateReads, 2);
    EXPECT_EQ(machine.hostReads, 0);
    machine.console = kFirstConsole;
    EXPECT_EQ(facts.Current()->consoleId, pk::CGuid(kFirstConsole));
}

// The queue's default-route wrapping of the agent's services: the next document after a change is wrapped to
// the new certificate, and documents made on several threads at once are whole.
TEST(SenderFacts, TheNextDocumentAfterAChangeIsWrappedToTheNewCertificate) {
    Machine machine;
    auto facts = std::make_shared<CSenderFacts>(machine.Sources());
    const auto wrap = CFileTransferQueueServices::Agent(facts).wrapForUpload;
    const auto keyIdOf = [](const char* console) {
        return pk::crypto::CCertificate(Console(console).der).GetSubjectKeyIdentifier();
    };
    ASSERT_FALSE(keyIdOf(kFirstConsole).empty());
    ASSERT_NE(keyIdOf(kFirstConsole), keyIdOf(kSecondConsole));
    EXPECT_EQ(KeyIdentifierOf(wrap(kEngine, kType, "", Bytes{1, 2})), keyIdOf(kFirstConsole));

    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                if (KeyIdentifierOf(wrap(kEngine, kType, "", Bytes{3})) != keyIdOf(kFirstConsole)) ++wrong;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(machine.certificateReads, 1);

    machine.console = kSecondConsole;
    facts->Changed();
    EXPECT_EQ(KeyIdentifierOf(wrap(kEngine, kType, "", Bytes{1, 2})), keyIdOf(kSecondConsole));
}

}  // namespace
}  // namespace sender_facts_tests
