/*
 * Runs the blob storage emulator as a child process and talks to it over HTTPS. The constructor
 * writes the certificate files into the object's own folder, then launch() starts the program
 * there and reads its output up to the line that names the port. request() uses that port and
 * root.pem; createContainer() and putBlob() go through it with a freshly made account signature.
 * stop() leaves the port number in place, so restart() can hand it to launch() again.
 */
#include "tests/support/Azurite.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "tests/support/TestHttpsServer.h"
#include "tools/console/core/BlobSas.h"

namespace bxtest {

namespace {

// launch() takes the port from the digits right after this text, so it must match the emulator's
// output up to the last colon.
constexpr const char* kListening = "successfully listens on https://127.0.0.1:";

std::string KeyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before BIO_free.
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
}

std::string Expiry() { return console::SasTime(std::chrono::system_clock::now() + std::chrono::hours(1)); }

std::string AccountSas() {
    return console::BlobAccountSas(console::kBlobDevAccount, console::kBlobDevAccountKey, Expiry());
}

}  // namespace

std::string Azurite::program() { return BX_AZURITE_PROGRAM; }

Azurite::Azurite(const httpstest::Pki& pki, int memoryLimitMiB) {
    if (::access(program().c_str(), X_OK) != 0)
        throw std::runtime_error("the blob storage emulator is not installed at " + program() +
                                 ": run scripts/setup (it needs node and npm)");
    const auto folder = m_folder.path();
    // The leaf comes first, then the intermediate, so a client that trusts only the root can build
    // the chain. Each temporary stream closes at the end of its statement, so the files are
    // complete before launch().
    std::ofstream(folder / "cert.pem") << pki.server->pem() << pki.intermediate->pem();
    std::ofstream(folder / "key.pem") << KeyPem(pki.serverKey.key);
    std::ofstream(folder / "root.pem") << pki.root->pem();
    m_memoryLimitMiB = memoryLimitMiB;
    launch(0);
}

void Azurite::launch(int port) {
    const auto folder = m_folder.path();
    // In its own folder: it may leave files in its working folder. Silent: its access log would fill the
    // pipe nobody reads once it runs.
    Launch command = Launch::program(
        "/bin/sh", {"-c", "cd \"$0\" && exec \"$@\"", folder.string(), program(), "--blobHost", "127.0.0.1",
                    "--blobPort", std::to_string(port), "--inMemoryPersistence", "--disableTelemetry",
                    "--extentMemoryLimit", std::to_string(m_memoryLimitMiB), "--cert", (folder / "cert.pem").string(),
                    "--key", (folder / "key.pem").string(), "--skipApiVersionCheck", "--loose", "--silent"});
    // A start failure reported on standard error then also lands in `seen`, and so in the
    // exception's text.
    command.mergeErrors = true;
    // The shell's exec keeps its pid, so a SIGTERM sent to m_child's pid reaches the program and
    // not a shell around it.
    m_child = std::make_unique<Child>(std::move(command));
    std::string seen;
    while (seen.size() < 65536) {
        const std::string line = m_child->readLine();
        // "" is the end of its output (it prints no blank lines): it has ended or is ending.
        if (line.empty() && m_child->waitFor(std::chrono::seconds(5))) break;
        seen += line + "\n";
        const size_t at = line.find(kListening);
        if (at != std::string::npos) {
            m_port = std::stoi(line.substr(at + std::string(kListening).size()));
            return;
        }
    }
    ::kill(m_child->pid(), SIGTERM);
    m_child->wait();
    m_child.reset();
    throw std::runtime_error("the blob storage emulator did not start:\n" + seen);
}

Azurite::~Azurite() { stop(); }

void Azurite::stop() {
    if (!m_child) return;
    ::kill(m_child->pid(), SIGTERM);
    m_child->wait();
    m_child.reset();
}

void Azurite::restart() {
    stop();
    launch(m_port);
}

std::string Azurite::blobPath(const std::string& container, const std::string& blob) {
    // The names go in as they are, without URL escaping.
    return std::string("/") + console::kBlobDevAccount + "/" + container + "/" + blob;
}

std::string Azurite::blobUrl(const std::string& container, const std::string& blob) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + blobPath(container, blob);
}

std::string Azurite::readSas(const std::string& container, const std::string& blob) {
    return console::BlobReadSas(console::kBlobDevAccount, console::kBlobDevAccountKey, container, blob, Expiry());
}

http::HttpsReply Azurite::request(const std::string& method, const std::string& target, const http::Headers& headers,
                                  const std::string& body) const {
    return http::requestOverHttps(m_port, (m_folder.path() / "root.pem").string(), method, target, headers, body);
}

bool Azurite::createContainer(const std::string& name, std::string* error) {
    const auto reply =
        request("PUT", std::string("/") + console::kBlobDevAccount + "/" + name + "?restype=container&" + AccountSas());
    // 201 means created; a container that already exists is answered with 409 and so gives false.
    if (reply.status == 201) return true;
    if (error) *error = std::to_string(reply.status) + " " + reply.error + reply.body;
    return false;
}

std::string Azurite::putBlob(const std::string& container, const std::string& blob, const std::string& bytes,
                             std::string* error) {
    // The Put Blob operation requires the blob type header. Writing to an existing name replaces
    // the blob and gives a new entity tag.
    const auto reply =
        request("PUT", blobPath(container, blob) + "?" + AccountSas(), {{"x-ms-blob-type", "BlockBlob"}}, bytes);
    if (reply.status == 201) return reply.header("ETag");
    if (error) *error = std::to_string(reply.status) + " " + reply.error + reply.body;
    return {};
}

}  // namespace bxtest
