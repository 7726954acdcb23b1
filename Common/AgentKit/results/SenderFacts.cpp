/*
 * Keeps one shared, read-only record of the sender's facts and replaces it only when a fact
 * differs or has to be read again. Current compares the generation its certificate was read at
 * with the counter that Changed raises, asks the host watch, then compares the agent id and the
 * port. Differences go into a copy made on first need, stored whole at the end, so a call that
 * throws halfway leaves the last sender as it was. Changed and the change scopes touch atomics
 * alone and need not wait for a Current that holds the mutex.
 */
#include "Common/AgentKit/results/SenderFacts.h"

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/System/Host.h"

namespace ak::results {

namespace {

// A certificate is not copied as an object: the copy is made of its bytes (and parsed again at its first
// use, which happens once a change).
std::shared_ptr<CResultSender> CopyOf(const CResultSender& sender) {
    // Documents may still hold the kept sender, so an edit needs a new object. A field added to
    // the sender must be copied here too, or it falls back to its default whenever another fact
    // changes.
    auto copy = std::make_shared<CResultSender>();
    copy->consoleCertificate = pk::crypto::CCertificate(sender.consoleCertificate.GetRawData());
    copy->consoleId = sender.consoleId;
    copy->agentId = sender.agentId;
    copy->listeningPort = sender.listeningPort;
    copy->processOwnerName = sender.processOwnerName;
    copy->processOwnerId = sender.processOwnerId;
    copy->hostName = sender.hostName;
    copy->fqdn = sender.fqdn;
    copy->dnsDomain = sender.dnsDomain;
    copy->netbiosDomain = sender.netbiosDomain;
    copy->ipAddresses = sender.ipAddresses;
    copy->platform = sender.platform;
    return copy;
}

}  // namespace

CSenderFacts::Sources CSenderFacts::Sources::Agent() {
    Sources sources;
    sources.consoleCertificate = [] { return CAgentEnvironment::GetDefault()->GetConsoleCertificate(); };
    sources.agentId = [] { return CAgentEnvironment::GetDefault()->agentId; };
    sources.listeningPort = [] { return policy::CPolicyStore::GetPolicy()->agentSettings.listeningPort; };
    sources.readHost = [](CResultSender& sender) { CResultHeader::ReadHostFacts(sender); };
    // Asked under the facts' lock only: one reader at a time.
    sources.hostChanged = [changes = std::make_shared<sys::HostChanges>()] { return changes->changed(); };
    return sources;
}

CSenderFacts::CSenderFacts(Sources sources) : m_sources(std::move(sources)) {}

std::shared_ptr<const CResultSender> CSenderFacts::Current() {
    std::lock_guard lock(m_mutex);
    // Taken before the certificate is read: a change announced meanwhile makes the next document read again.
    const uint64_t generation = m_generation.load();
    // The counter starts at 1 and the kept value at 0, so the first call reads the certificate.
    const bool readCertificate = m_certificateGeneration != generation || m_changing.load() > 0;
    std::shared_ptr<CResultSender> next;
    auto editable = [&]() -> CResultSender& {
        if (!next) next = m_sender ? CopyOf(*m_sender) : std::make_shared<CResultSender>();
        return *next;
    };

    if (readCertificate) {
        pk::crypto::CCertificate certificate;
        try {
            certificate = m_sources.consoleCertificate();
        } catch (const pk::CInvalidOperationException&) {
        }
        if (certificate.IsEmpty()) {
            // Zero matches no generation counted up from 1, so the next call asks again even when
            // an earlier certificate is still kept.
            m_certificateGeneration = 0;
            throw pk::CInvalidOperationException(
                "Cannot encrypt result because the console certificate cannot be found", "MakeAgentResultHeader",
                __FILE__, __LINE__);
        }
        // Equal bytes keep the old sender: a Changed() that changed nothing costs one read but no
        // copy and no new console id.
        if (!m_sender || m_sender->consoleCertificate.GetRawData() != certificate.GetRawData()) {
            const pk::CGuid consoleId = CAgentEnvironment::ConsoleIdOf(certificate);
            editable().consoleCertificate = std::move(certificate);
            next->consoleId = consoleId;
        }
    }
    const bool hostChanged = m_sources.hostChanged();  // asked every time: it also resets the watch
    if (!m_hostRead || hostChanged) {
        // Read into an empty sender, so that only the host's fields move over and the certificate,
        // ids and port stay.
        CResultSender host;
        m_sources.readHost(host);
        CResultSender& sender = editable();
        sender.processOwnerName = std::move(host.processOwnerName);
        sender.processOwnerId = host.processOwnerId;
        sender.hostName = std::move(host.hostName);
        sender.fqdn = std::move(host.fqdn);
        sender.dnsDomain = std::move(host.dnsDomain);
        sender.netbiosDomain = std::move(host.netbiosDomain);
        sender.ipAddresses = std::move(host.ipAddresses);
        sender.platform = std::move(host.platform);
    }
    std::string agentId = m_sources.agentId();
    // One of the two pointers is set here: m_hostRead turns true only in a call that stores a
    // sender, and until then the host branch has made next.
    if (agentId != (next ? next->agentId : m_sender->agentId)) editable().agentId = std::move(agentId);
    const uint16_t port = m_sources.listeningPort();
    if (port != (next ? next->listeningPort : m_sender->listeningPort)) editable().listeningPort = port;

    // Kept only once every fact was read. Documents being made keep the sender they were handed.
    if (readCertificate) m_certificateGeneration = generation;
    m_hostRead = true;
    if (next) m_sender = std::move(next);
    return m_sender;
}

void CSenderFacts::Changed() { ++m_generation; }

CSenderFacts::ChangeScope CSenderFacts::Changing() { return ChangeScope(this); }

CSenderFacts::ChangeScope::ChangeScope(CSenderFacts* facts) : m_facts(facts) { ++m_facts->m_changing; }

// The moved-from scope holds null, so its destructor does not count the change down a second time.
CSenderFacts::ChangeScope::ChangeScope(ChangeScope&& other) noexcept : m_facts(std::exchange(other.m_facts, nullptr)) {}

CSenderFacts::ChangeScope::~ChangeScope() {
    if (!m_facts) return;
    // The generation rises before the scope closes. In the other order a Current() between the two
    // steps would see no open scope and no new generation, and would keep the old certificate.
    m_facts->Changed();
    --m_facts->m_changing;
}

}  // namespace ak::results
