#pragma once
// The console's result service: an agent posts each result of the default route as an upload document
// (a tagged header, then the result compressed with zlib and encrypted with AES-128-CBC under a key wrapped
// with RSA PKCS#1 v1.5 to the console certificate). The service checks the token as the agent support
// service does, opens the document with the console key the header names, and keeps the newest results
// for tests. The wire format is the agents'; its key wrap and unauthenticated cipher are not a pattern.

#include <openssl/evp.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/console/core/ConsolePki.h"
#include "tools/console/core/TokenService.h"

namespace console {

struct ResultDocument {
    std::vector<std::pair<int16_t, std::vector<uint8_t>>> entries;  // in document order
    std::vector<uint8_t> payload;                                   // after the terminator

    const std::vector<uint8_t>* find(int16_t tag) const;
};

// Limits of what a document may hold; a body is at most what the server takes.
inline constexpr size_t kMaxResultEntries = 256;
inline constexpr size_t kMaxResultBytes = 16 * 1024 * 1024;  // inflated

// Magic "QVBHDR01", entries (signed 16-bit tag, 16-bit length, bytes; tags ascending, so none twice),
// four zero bytes, a payload of whole cipher blocks. Nothing and the reason when it is not one.
std::optional<ResultDocument> ParseResultDocument(const std::string& body, std::string& why);
// The result's bytes: tag 102 unwrapped with the key, tag 103 as IV, AES-128-CBC, then zlib inflate up to
// kMaxResultBytes. Nothing and the reason when one step fails.
std::optional<std::vector<uint8_t>> OpenResultDocument(const ResultDocument& document, EVP_PKEY* key, std::string& why);
// The header as tests read it: every tag (hex bytes) and the named values decoded.
nlohmann::json DescribeResultHeader(const ResultDocument& document);

struct ResultAnswer {
    int status = 0;
    std::string body;     // JSON
    std::string outcome;  // for the log; never a token, key or result
};

class ResultService {
public:
    // The console identities whose keys may open a document: the current one first.
    using Identities = std::function<std::vector<std::shared_ptr<const Identity>>()>;

    ResultService(std::string consoleIdN, const TokenService& tokens, Identities identities)
        : m_consoleIdN(std::move(consoleIdN)), m_tokens(tokens), m_identities(std::move(identities)) {}

    // A POST of the path's console id and agent id with its Authorization header.
    ResultAnswer handle(const std::string& consoleId, const std::string& agentId, const std::string& authorization,
                        const std::string& body, int64_t now);
    // The same once the token is accepted.
    ResultAnswer accept(const std::string& agentId, const std::string& body);

    // The kept results, oldest first (at most kMaxKept).
    nlohmann::json results() const;
    void clear();

    static constexpr size_t kMaxKept = 1000;

private:
    const std::string m_consoleIdN;
    const TokenService& m_tokens;
    const Identities m_identities;
    mutable std::mutex m_mutex;
    std::deque<nlohmann::json> m_results;
};

}  // namespace console
