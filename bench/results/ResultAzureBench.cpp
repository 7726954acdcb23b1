// SendResult of 1,000 1-KB results through the blob storage import client (a SAS request to the local
// console, then a block-blob PUT to the storage emulator), against libcurl doing the same two requests per
// file with fresh handles to the same console and emulator. The client side runs in a client program of a
// test bundle, as the client's tests run it; both sides time there, in interleaved pairs. Arguments: pairs
// and uploads a side per pair (defaults 50 and 20).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/AgentBundle.h"
#include "tests/support/Azurite.h"
#include "tests/support/TestHttpsServer.h"

namespace agenttest {
namespace {

using nlohmann::json;

size_t gPairs = 50;
size_t gPerSide = 20;
constexpr size_t kFiles = 1000;

class ResultAzureBench : public AgentBundleTest {
protected:
    ResultAzureBench() : AgentBundleTest(RESULT_AZURE_BENCH_CLIENT) {}
    void SetUp() override {
        // Nothing of the run reaches the machine's own stores.
        const fs::path root = m_bundle.root();
        ::setenv("BX_LOG_STORE", (root / "log-store").c_str(), 1);
        ::setenv("BX_NOTIFICATION_DIR", (root / "notifications").c_str(), 1);
        ::setenv("BX_SYSTEM_KEYCHAIN_DIR", (root / "keychains").c_str(), 1);
        ::setenv("BX_TEST_CONFIGURATION_HOME", (root / "test-home").c_str(), 1);
        // The services stay up across the pairs, as in a daemon in use.
        ::setenv("BX_XPC_SERVICE_IDLE_EXIT", "60", 1);
        AgentBundleTest::SetUp();
        m_azurite = std::make_unique<bxtest::Azurite>(m_pki, 256);
        m_pki.trustRootIn(m_root / "trusted");
        StartConsole();
        ProvisionAgent();
        Control(
            "POST", "/settings/blob-writes",
            json{{"storage", "https://127.0.0.1:" + std::to_string(m_azurite->port())}, {"caFile", m_azurite->caFile()}}
                .dump());
    }
    void TearDown() override {
        AgentBundleTest::TearDown();
        m_azurite.reset();
        ::setenv("BX_XPC_SERVICE_IDLE_EXIT", "2", 1);
    }

    httpstest::Pki m_pki;
    std::unique_ptr<bxtest::Azurite> m_azurite;
};

TEST_F(ResultAzureBench, SendResultAgainstCurl) {
    const fs::path folder = m_root / "queue";
    fs::create_directories(folder);
    for (size_t i = 0; i < kFiles; ++i) {
        std::string bytes;
        while (bytes.size() < 1024) bytes += "<item n=\"" + std::to_string(i) + "\" state=\"ok\"/>\n";
        bytes.resize(1024);
        std::ofstream(folder / (std::to_string(i) + ".dat"), std::ios::binary) << bytes;
    }
    // curl trusts both authorities from one file, the client through the agent-trusted folder.
    const fs::path authorities = m_root / "authorities.pem";
    {
        std::ofstream out(authorities);
        for (const auto& file : {m_root / "trusted/console-ca.pem", fs::path(m_azurite->caFile())})
            out << std::ifstream(file).rdbuf();
    }
    Control("DELETE", "/requests");
    const auto lines =
        Run("bench\t" + folder.string() + "\t" + std::to_string(kFiles) + "\t" + m_consoleBase + "/rs/sas/results\t" +
            m_tokenUrl + "\t" + authorities.string() + "\t" + std::to_string(gPairs) + "\t" + std::to_string(gPerSide) +
            "\t" + std::to_string(m_console->pid()));
    for (const auto& line : lines) {
        EXPECT_EQ(line.rfind("THROW", 0), std::string::npos) << line;
        if (line.rfind("LOG ", 0) != 0) std::printf("%s\n", line.c_str());
    }
    // Every signature request was answered, and one blob was handed out per upload of both sides.
    size_t signatures = 0;
    for (const auto& record : json::parse(Control("GET", "/requests")))
        if (record["path"] == "/rs/sas/results") {
            EXPECT_EQ(record["status"], 200);
            ++signatures;
        }
    const size_t uploads = 2 * (gPairs * gPerSide + 1);
    EXPECT_EQ(signatures, std::min<size_t>(uploads, 1000));
    EXPECT_EQ(json::parse(Control("GET", "/blob-writes"))["issued"].size(), std::min<size_t>(uploads, 1000));
}

}  // namespace
}  // namespace agenttest

// Taken before the tests run: "<pairs> <uploads a side>".
static const bool gArguments = [] {
    std::ifstream in("/proc/self/cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    std::vector<std::string> numbers;
    for (size_t i = 1; i < args.size(); ++i)
        if (!args[i].empty() && args[i][0] != '-') numbers.push_back(args[i]);
    if (numbers.size() > 0) agenttest::gPairs = std::strtoul(numbers[0].c_str(), nullptr, 10);
    if (numbers.size() > 1) agenttest::gPerSide = std::strtoul(numbers[1].c_str(), nullptr, 10);
    return true;
}();
