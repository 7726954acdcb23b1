#pragma once
// A local HTTP(S) server for the transfer tests, on a free port of 127.0.0.1, stopped when destroyed.

#include <httplib.h>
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
    ~TestServer() {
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

}  // namespace nettest
