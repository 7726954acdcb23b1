#pragma once

// A real Samba server for a test program: smbd on 127.0.0.1:445 of the program's private network namespace
// (bxtest::enterPrivateNetwork, entered before the program's first thread), all of its state in a temporary
// folder, one tdbsam user and one read-only share "share" over a folder the test fills. Started once per
// test program; ended by its process group (made for it), never by name.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

namespace bxtest {

class SambaServer {
public:
    static constexpr const char* kUser = "nobody";
    static constexpr const char* kPassword = "Sh4re-Pa55word";
    static constexpr const char* kShare = "share";

    // Throws std::runtime_error when the server cannot be set up or does not listen within 20 s.
    SambaServer();
    ~SambaServer();
    SambaServer(const SambaServer&) = delete;
    SambaServer& operator=(const SambaServer&) = delete;

    // The folder the share serves (readable by kUser).
    const std::filesystem::path& shareFolder() const { return m_share; }
    // Writes a file of the share (folders made as needed), readable by kUser.
    void writeFile(const std::string& relativePath, const std::string& bytes) const;
    pid_t pid() const { return m_pid; }

    // Whether this process may run the server: root (smbd serves as another user) in a network namespace of its
    // own with loopback up, which `enterPrivateNetworkAsRoot` makes.
    static bool enterPrivateNetworkAsRoot();

private:
    void stop();

    TempDir m_root{"bxsamba", 0755};
    std::filesystem::path m_share;
    pid_t m_pid = -1;
};

}  // namespace bxtest
