// SendResult of 1,000 1-KB results (their upload documents, as the queue holds them) through the HTTP import
// client and the REST service to the local console, against libcurl posting the same files with the same
// bearer token and content type, a fresh handle each, to the same console. The client side runs in a
// client program of a test bundle, as the client's tests run it; both sides time there, in interleaved
// pairs. Arguments: pairs and uploads a side per pair (defaults 50 and 20, 1,000 uploads a side). Then a
// queue draining 10,000 such files against curl posting them (QueueDrainAgainstCurl).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "Common/AgentKit/results/ResultHeader.h"
#include "tests/support/AgentBundle.h"
#include "tools/console/core/ResultService.h"

namespace agenttest {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

size_t gPairs = 50;
size_t gPerSide = 20;
constexpr size_t kFiles = 1000;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Text-like bytes, as engines report (XML), different in each file.
Bytes ResultOf(size_t size, unsigned seed) {
    const std::string words = "<item name=\"value\" state=\"ok\">0123456789</item>\n";
    Bytes result(size);
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245 + 12345;
        result[i] = uint8_t(words[(i + (seed >> 20) % 3) % words.size()]);
    }
    return result;
}

class ResultUploadBench : public AgentBundleTest {
protected:
    ResultUploadBench() : AgentBundleTest(RESULT_UPLOAD_BENCH_CLIENT) {}
    void SetUp() override {
        // Nothing of the run reaches the machine's own stores.
        const fs::path root = m_bundle.root();
        ::setenv("BX_LOG_STORE", (root / "log-store").c_str(), 1);
        ::setenv("BX_NOTIFICATION_DIR", (root / "notifications").c_str(), 1);
        ::setenv("BX_SYSTEM_KEYCHAIN_DIR", (root / "keychains").c_str(), 1);
        ::setenv("BX_TEST_CONFIGURATION_HOME", (root / "test-home").c_str(), 1);
        AgentBundleTest::SetUp();
        StartConsole();
        ProvisionAgent();
    }

    // Upload documents of 1-KB results to the console, "<i>.bin" in the folder; their average size.
    size_t WriteDocuments(const fs::path& folder, size_t count) {
        ak::results::CResultSender sender;
        sender.consoleCertificate = pk::crypto::CCertificate(ReadText(m_consoleState / "console.pem"));
        sender.consoleId = pk::CGuid(m_consoleId);
        sender.agentId = "5C0FFEE01D2E4F308A41B2C3D4E5F607";
        sender.hostName = "mac";
        sender.platform.version = "14.2.1";
        fs::create_directories(folder);
        size_t documentBytes = 0;
        for (size_t i = 0; i < count; ++i) {
            const Bytes document = ak::results::CResultHeader::AddHeaderForUpload(
                sender, ak::results::CUploadSeam::System(), pk::CGuid("00112233-4455-6677-8899-AABBCCDDEEFF"),
                pk::CGuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"), "", ResultOf(1024, unsigned(i)));
            documentBytes += document.size();
            std::ofstream(folder / (std::to_string(i) + ".bin"), std::ios::binary)
                .write(reinterpret_cast<const char*>(document.data()), std::streamsize(document.size()));
        }
        return documentBytes / count;
    }
    std::string ResultUrl() const {
        return m_consoleBase + "/rs/agentsupport/results/" + pk::CGuid(m_consoleId).ToString('D') + "/" + m_agentId;
    }
    // The console's kept requests to the result service, by status.
    std::map<int, size_t> ResultStatuses() {
        std::map<int, size_t> statuses;
        for (const auto& record : json::parse(Control("GET", "/requests")))
            if (record["path"].get<std::string>().find("/agentsupport/results/") != std::string::npos)
                ++statuses[record["status"].get<int>()];
        return statuses;
    }
};

TEST_F(ResultUploadBench, SendResultAgainstCurl) {
    const fs::path folder = m_root / "queue";
    const size_t documentBytes = WriteDocuments(folder, kFiles) * kFiles;
    const std::string port = m_consoleBase.substr(m_consoleBase.rfind(':') + 1);
    const std::string resultUrl = ResultUrl();
    Control("DELETE", "/requests");

    const auto lines =
        Run("bench\t" + folder.string() + "\t" + std::to_string(kFiles) + "\t" + m_consoleBase + "/rs\t" + m_tokenUrl +
            "\t" + resultUrl + "\t" + (m_root / "trusted/console-ca.pem").string() + "\t" + std::to_string(gPairs) +
            "\t" + std::to_string(gPerSide) + "\t" + std::to_string(m_console->pid()));
    std::printf("%zu files, documents of %zu bytes on average\n", kFiles, documentBytes / kFiles);
    for (const auto& line : lines) {
        EXPECT_EQ(line.rfind("THROW", 0), std::string::npos) << line;
        std::printf("%s\n", line.c_str());
    }

    // Every document reached the result service and was opened; both sides sent the same header fields (the
    // console keeps its last 1,000 requests).
    std::map<std::string, size_t> fieldSets;
    for (const auto& record : json::parse(Control("GET", "/requests"))) {
        if (record["path"].get<std::string>().find("/agentsupport/results/") == std::string::npos) continue;
        EXPECT_EQ(record["status"], 200);
        std::string names;
        for (const auto& header : record["headers"]) names += " " + header[0].get<std::string>();
        ++fieldSets[names];
    }
    const size_t kept = json::parse(Control("GET", "/results")).size();
    EXPECT_EQ(kept, std::min<size_t>(2 * (gPairs * gPerSide + 1), console::ResultService::kMaxKept));
    EXPECT_EQ(fieldSets.size(), 1u);
    for (const auto& [names, count] : fieldSets) std::printf("%zu uploads sent:%s\n", count, names.c_str());
    std::printf("%zu results kept by the console\n", kept);
}

// The test bundle's services end after 2 s idle; curl's side of a pair lasts longer, so without this the
// queue's side would start both services again in every pair, which a daemon in use never does.
class QueueDrainBench : public ResultUploadBench {
protected:
    void SetUp() override {
        ::setenv("BX_XPC_SERVICE_IDLE_EXIT", "30", 1);
        ResultUploadBench::SetUp();
    }
    void TearDown() override {
        ResultUploadBench::TearDown();
        ::setenv("BX_XPC_SERVICE_IDLE_EXIT", "2", 1);
    }
};

// A queue sending its default route's files (copies of upload documents, waiting before it starts) until
// none is left, against curl posting the next files with a fresh handle each; 10,000 files a side unless
// BX_RESULT_DRAIN gives "<pairs> <files a side>".
TEST_F(QueueDrainBench, QueueDrainAgainstCurl) {
    size_t pairs = 20, perSide = 500;
    if (const char* given = std::getenv("BX_RESULT_DRAIN")) std::sscanf(given, "%zu %zu", &pairs, &perSide);
    constexpr size_t kWarming = 10;
    const size_t files = kWarming + pairs * perSide;
    const fs::path folder = m_root / "documents";
    const size_t averageBytes = WriteDocuments(folder, files);
    Control("DELETE", "/requests");

    const auto lines = Run("drain\t" + folder.string() + "\t" + std::to_string(files) + "\t" + m_consoleBase + "/rs\t" +
                           m_tokenUrl + "\t" + ResultUrl() + "\t" + (m_root / "trusted/console-ca.pem").string() +
                           "\t" + std::to_string(pairs) + "\t" + std::to_string(perSide) + "\t" +
                           std::to_string(m_console->pid()) + "\t" + (m_root / "FTQ").string());
    std::printf("%zu documents of %zu bytes on average\n", files, averageBytes);
    const std::string each = std::to_string(files);
    bool drained = false;
    for (const auto& line : lines) {
        EXPECT_EQ(line.rfind("THROW", 0), std::string::npos) << line;
        if (line.rfind("DRAINED ", 0) == 0) {
            drained = true;
            // Each side sent every file once; the queue dropped none.
            EXPECT_EQ(line, "DRAINED sent " + each + " removed 0 posted " + each);
        }
        if (line.rfind("LOG ", 0) != 0) std::printf("%s\n", line.c_str());
    }
    EXPECT_TRUE(drained);
    const auto statuses = ResultStatuses();
    EXPECT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses.count(200), 1u);
    EXPECT_EQ(json::parse(Control("GET", "/results")).size(), std::min(2 * files, console::ResultService::kMaxKept));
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
