#pragma once
// A local HTTP(S) server for the transfer tests, on a free port of 127.0.0.1, stopped when destroyed.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/Child.h"
#include "tests/support/HttpServer.h"
#include "tests/support/TempDir.h"

namespace nettest {

using TempFolder = bxtest::TempDir;

class TestServer : public bxtest::http::Server {
public:
    using bxtest::http::Server::Server;
    bxtest::http::Routes& server() { return http(); }
    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port()) + path;
    }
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
            "cd '" + folder +
            "' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj '/CN=Agent Test Root' "
            "-keyout ca.key -out ca.pem && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:FALSE -CA ca.pem -CAkey ca.key "
            "-keyout server.key -out server.pem";
        m_ok = bxtest::shell(command + " >/dev/null 2>&1") == 0 && ::mkdir(m_trusted.c_str(), 0755) == 0;
        ::setenv("BX_ADMIN_TRUST_DIR", m_trusted.c_str(), 1);
    }
    ~TestCa() { ::unsetenv("BX_ADMIN_TRUST_DIR"); }
    bool ok() const { return m_ok; }
    bool trust() const { return bxtest::shell("cp '" + m_folder + "/ca.pem' '" + m_trusted + "/agent-root.pem'") == 0; }
    bool untrust() const { return ::unlink((m_trusted + "/agent-root.pem").c_str()) == 0; }

private:
    std::string m_folder, m_trusted;
    bool m_ok = false;

public:
    const std::string cert, key;
};

}  // namespace nettest
