#pragma once

// XPC domains and the shared test bundle. A test that drives a program through its services runs that
// program as the client of a bundle in a domain of its own: "Agent.app" with the client as its program
// and the secure-store service inside it, where the XPC stand-in looks
// services up.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Child.h"

namespace bxtest {

// A fresh XPC domain root for one test, used by this process and the children it starts (BX_XPC_ROOT).
// Services started from it end soon after their last client; any still running are stopped with it, and
// the process goes back to the domain it used before (a test program's cases share one process).
class TemporaryDomain {
public:
    TemporaryDomain();
    ~TemporaryDomain();
    TemporaryDomain(const TemporaryDomain&) = delete;
    TemporaryDomain& operator=(const TemporaryDomain&) = delete;
    const std::string& root() const { return root_; }

private:
    std::string root_;
    std::optional<std::string> previousRoot_;
    std::optional<std::string> previousIdleExit_;
};

// The test bundle in a fresh domain: `client` copied in as Contents/MacOS/<programName>, and unless
// `secureStore` is false the secure-store service "com.brellix.Keyhold" (see addSecureStoreService).
class TestBundle {
public:
    explicit TestBundle(const std::string& client, const std::string& programName = "client", bool secureStore = true);
    // The domain root (tests keep their other files here too).
    std::filesystem::path root() const { return domain_.root(); }
    const std::filesystem::path& bundle() const { return bundle_; }
    const std::filesystem::path& program() const { return program_; }
    // Puts the secure-store service in (for a bundle made without it). The bundle's programs and the
    // service then keep the agent's test configuration (its Data folder with the keychain) in
    // configurationHome().
    void addSecureStoreService();
    std::filesystem::path configurationHome() const { return root() / "home"; }
    // The bundle's program with these arguments.
    Launch launch(std::vector<std::string> arguments = {}) const {
        Launch launch = Launch::program(program_.string(), std::move(arguments));
        if (ownConfiguration_) launch.set("BX_TEST_CONFIGURATION_HOME", configurationHome().string());
        return launch;
    }

private:
    TemporaryDomain domain_;
    std::filesystem::path bundle_;
    std::filesystem::path program_;
    bool ownConfiguration_ = false;
};

// Copies a program, executable for everyone (helpers that drop to another user run it).
void copyProgram(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace bxtest
