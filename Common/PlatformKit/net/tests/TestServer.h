#pragma once
// A local HTTP(S) server for the transfer tests, on a free port of 127.0.0.1, stopped when destroyed.

#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/TempDir.h"

namespace nettest {

using TempFolder = bxtest::TempDir;

class TestServer {
public:
    // Plain HTTP.
    TestServer() : m_server(std::make_unique<httplib::Server>()) {}
    // HTTPS with the given certificate and key files.
    TestServer(const std::string& cert, const std::string& key)
        : m_server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {}
    ~TestServer() { stop(); }
    // Stops serving; what the handlers wrote may be read afterwards.
    void stop() {
        m_server->stop();
        if (m_thread.joinable()) m_thread.join();
    }

    httplib::Server& server() { return *m_server; }

    // Binds and serves on a thread. Returns once the server runs, so that stop() always reaches it.
    void start() {
        m_port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int port() const { return m_port; }
    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
};

// A test certificate authority and a server certificate for 127.0.0.1 signed by it, made with the
// `openssl` tool in `folder`. trust() puts the authority's root into an agent-trusted folder of its own
// (the only anchors besides the system's) and untrust() takes it out again.
class TestCa {
public:
    explicit TestCa(const std::string& folder)
        : m_folder(folder), m_trusted(folder + "/trusted"), cert(folder + "/server.pem"), key(folder + "/server.key") {
        const std::string ca = folder + "/ca";
        const std::string command =
            "cd '" + folder + "' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj '/CN=Agent Test Root' "
            "-keyout ca.key -out ca.pem && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:FALSE -CA ca.pem -CAkey ca.key "
            "-keyout server.key -out server.pem";
        m_ok = std::system((command + " >/dev/null 2>&1").c_str()) == 0 && ::mkdir(m_trusted.c_str(), 0755) == 0;
        ::setenv("BX_ADMIN_TRUST_DIR", m_trusted.c_str(), 1);
    }
    ~TestCa() { ::unsetenv("BX_ADMIN_TRUST_DIR"); }
    bool ok() const { return m_ok; }
    bool trust() const {
        return std::system(("cp '" + m_folder + "/ca.pem' '" + m_trusted + "/agent-root.pem'").c_str()) == 0;
    }
    bool untrust() const { return ::unlink((m_trusted + "/agent-root.pem").c_str()) == 0; }

private:
    std::string m_folder, m_trusted;
    bool m_ok = false;

public:
    const std::string cert, key;
};

}  // namespace nettest
