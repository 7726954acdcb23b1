#pragma once
// ak::results::CSenderFacts: the sender's facts of the upload document, kept in memory between documents.
// Read for every document they cost more than the document itself: the console certificate is a secure-store
// round trip, the addresses an interface enumeration. Each fact is read again when it may have changed:
// - the console certificate and the console id it names: after Changed(), and for every document while a
//   change is under way (a Changing() scope is held: a registration, a check-in that may install a new
//   console certificate);
// - the host's facts (process owner, names, addresses, platform): when the host's change watch says so (an
//   interface or address change, a new host name);
// - the agent id and the listening port: for every document (both are in memory already).
// The daemon makes one and hands it to the result handler and to what changes the certificate.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Common/AgentKit/results/ResultHeader.h"

namespace ak::results {

class CSenderFacts {
public:
    struct Sources {
        // The console certificate; empty or throwing: there is none.
        std::function<pk::crypto::CCertificate()> consoleCertificate;
        std::function<std::string()> agentId;
        std::function<uint16_t()> listeningPort;
        // The host's facts into the sender (owner, names, addresses, platform).
        std::function<void(CResultSender&)> readHost;
        // True when the host's facts may have changed since the last call (true at the first).
        std::function<bool()> hostChanged;

        // The agent environment's certificate and ids, the policy's listening port, pk::CEnvironment's facts and
        // the system's host change watch.
        static Sources Agent();
    };

    explicit CSenderFacts(Sources sources);
    CSenderFacts(const CSenderFacts&) = delete;
    CSenderFacts& operator=(const CSenderFacts&) = delete;

    // The sender of the next document. Without a console certificate it throws pk::CInvalidOperationException
    // ("Cannot encrypt result because the console certificate cannot be found") before any other fact is
    // read, and nothing is kept: the next call asks again.
    std::shared_ptr<const CResultSender> Current();

    // The console certificate may have changed: the next document reads it again.
    void Changed();

    // While one is held every document reads the certificate; its end counts as Changed().
    class ChangeScope {
    public:
        explicit ChangeScope(CSenderFacts* facts);
        ~ChangeScope();
        ChangeScope(ChangeScope&& other) noexcept;
        ChangeScope(const ChangeScope&) = delete;
        ChangeScope& operator=(const ChangeScope&) = delete;
        ChangeScope& operator=(ChangeScope&&) = delete;

    private:
        CSenderFacts* m_facts;
    };
    ChangeScope Changing();

private:
    const Sources m_sources;
    std::atomic<uint64_t> m_generation{1};
    std::atomic<int> m_changing{0};

    std::mutex m_mutex;
    std::shared_ptr<const CResultSender> m_sender;  // the last one handed out
    uint64_t m_certificateGeneration = 0;           // the generation its certificate was read at; 0: none
    bool m_hostRead = false;
};

}  // namespace ak::results
