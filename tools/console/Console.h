#pragma once
// The local console: the HTTPS services the agent calls (token, registration, agent support) on
// 127.0.0.1, optionally the telemetry ingestion service on port 443 of another loopback address, and a
// control endpoint for tests on the socket "control.sock" of the state folder (reachable only by the
// folder's owner). httplib stays inside Console.cpp.

#include <cstdint>
#include <memory>
#include <string>

namespace console {

class StateFolder;

struct ConsoleOptions {
    int port = 0;  // 0 picks a free one
    // The default policy's check-in schedule.
    int64_t checkInIntervalSeconds = 3600;
    // Serves the agent's telemetry ingestion URIs' hosts on port 443 of a free 127.x.y.z address (root only);
    // the namespace that holds the agent resolves those names to it.
    bool telemetry = false;
    // The code-signing identity folder engine packages are signed with; empty: the build's.
    std::string signingIdentity;
};

class Console {
public:
    // Makes or loads the PKI, binds the listeners and writes "port".
    Console(const StateFolder& folder, const ConsoleOptions& options);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    int port() const;
    // Serves on threads of its own until stop().
    void start();
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace console
