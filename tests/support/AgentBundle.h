#pragma once
// The agent side in a test bundle: a test client program (the fixture's, given by the test) with the secure
// store double and the REST service beside it, and the local console (tools/console) on a state folder of
// the test, driven through its control socket. The client trusts the console's authority through the
// agent-trusted folder only. Test programs link `bx_agent_bundle`.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/TestBundle.h"

namespace agenttest {

using bxtest::Child;

namespace fs = std::filesystem;

class AgentBundleTest : public ::testing::Test {
protected:
    // The client program the bundle runs, one command per line.
    explicit AgentBundleTest(const std::string& clientProgram) : m_bundle(clientProgram) {}

    void SetUp() override;
    void TearDown() override;

    // Tab-separated command; the answer's lines, log lines ("LOG …") included.
    std::vector<std::string> Run(const std::string& command);
    // The first line of the answer that is not a log line, or "".
    std::string Result(const std::string& command);
    static std::vector<std::string> LogLines(const std::vector<std::string>& lines);
    // Ends the client and starts a new one (the services keep running).
    void RestartClient();

    // The console, started on a state folder of the test; its control endpoint.
    void StartConsole();
    void StopConsole();
    // The control endpoint's answer body (JSON text); fails the test on another status than 200.
    std::string Control(const std::string& method, const std::string& path, const std::string& body = {});
    // The agent provisioned as a provisional registration would leave it: agent id, a certification request
    // (its temporary certificate is the provisional identity, told to the console) and the console certificate.
    void ProvisionAgent();

    bxtest::TestBundle m_bundle;
    fs::path m_root;
    fs::path m_consoleState;
    std::unique_ptr<Child> m_client;
    std::unique_ptr<Child> m_console;
    std::string m_agentId = "5c0ffee0-1d2e-4f30-8a41-b2c3d4e5f607";
    std::string m_agentCertificate;  // Base64 DER
    std::string m_consoleId;
    std::string m_tokenUrl;
    std::string m_consoleBase;  // the console's base URL: what registration and check-in are given
};

}  // namespace agenttest
