#pragma once
// The blob storage emulator (Azurite, installed by scripts/setup into build/azurite) for the tests that
// fetch blobs: HTTPS on 127.0.0.1 at a port it chose, everything in memory, its certificate from the test
// authority (clients trust it through the agent-trusted folder only). It takes seconds to start: one a
// test program. Containers and blobs are made through an account signature of the emulator's published
// development key.

#include <memory>
#include <string>

#include "tests/support/Child.h"
#include "tests/support/HttpServer.h"
#include "tests/support/TempDir.h"

namespace httpstest {
struct Pki;
}

namespace bxtest {

class Azurite {
public:
    // Throws std::runtime_error (with the setup hint when it is not installed) when it cannot start. Blobs
    // are kept in memory up to the limit.
    explicit Azurite(const httpstest::Pki& pki, int memoryLimitMiB = 64);
    // Ends it by its pid.
    ~Azurite();
    Azurite(const Azurite&) = delete;
    Azurite& operator=(const Azurite&) = delete;

    int port() const { return m_port; }
    // Ends it (its port then refuses connections) and starts it again on the same port, empty.
    void stop();
    void restart();
    // The test authority's root (PEM), for clients that check its certificate.
    std::string caFile() const { return (m_folder.path() / "root.pem").string(); }
    // "https://127.0.0.1:<port>/devstoreaccount1/<container>/<blob>", and its path alone.
    std::string blobUrl(const std::string& container, const std::string& blob) const;
    static std::string blobPath(const std::string& container, const std::string& blob);
    // The query (without "?") of a read signature of the blob, valid for an hour.
    static std::string readSas(const std::string& container, const std::string& blob);

    // Both through the account signature; false with the reason in `error` on any other answer.
    bool createContainer(const std::string& name, std::string* error = nullptr);
    // The blob's new entity tag, "" on failure.
    std::string putBlob(const std::string& container, const std::string& blob, const std::string& bytes,
                        std::string* error = nullptr);
    // One request to the emulator (path and query), its chain checked against the test authority.
    http::HttpsReply request(const std::string& method, const std::string& target, const http::Headers& headers = {},
                             const std::string& body = {}) const;

    // Where scripts/setup installs it.
    static std::string program();

private:
    // Launches it on the port (0: one it chooses) and learns the port.
    void launch(int port);

    TempDir m_folder{"azurite"};
    int m_memoryLimitMiB = 64;
    std::unique_ptr<Child> m_child;
    int m_port = 0;
};

}  // namespace bxtest
