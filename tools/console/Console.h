#pragma once
// The local console: the HTTPS services the agent calls (token, registration, agent support) on
// 127.0.0.1, and a control endpoint for tests on the socket "control.sock" of the state folder (reachable
// only by the folder's owner). httplib stays inside Console.cpp.

#include <cstdint>
#include <memory>
#include <string>

namespace console {

class StateFolder;

class Console {
public:
    // Makes or loads the PKI, binds both listeners (port 0 picks a free one) and writes "port".
    Console(const StateFolder& folder, int port);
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
