// Results survive a killed process: a child runs the report handler over a data folder and publishes
// numbered results, saying which calls returned; it is killed with SIGKILL at random moments, with the
// "console" (a folder the uploads are copied to) up in some rounds and down in others. A last child with
// the console up drains the queues; every result whose call returned must have arrived whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "Common/AgentKit/results/ResultReportHandler.h"
#include "tests/support/Child.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace kill_tests {

namespace fs = std::filesystem;
using namespace ak::results;

const pk::CGuid kEngine("00112233-4455-6677-8899-AABBCCDDEEFF");
const pk::CGuid kDefaultType("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
const pk::CGuid kRouteType("6F9619FF-8B86-D011-B42D-00CF4FC964FF");

// Odd numbers take the custom route (queued as they are), even ones the default route (behind the magic).
std::string Payload(long number) {
    return "result " + std::to_string(number) + " " + std::string(200 + number % 700, char('a' + number % 26));
}
std::string Delivered(long number) { return (number % 2 ? "" : "QVBHDR01") + Payload(number); }

// Plain reads at the file's size: the drain and the check pass thousands of small files through here.
std::string ReadText(const fs::path& path) { return bxtest::fileText(path); }

// Copies each upload to <sink>/<instance id>.got, replacing it atomically; fails passingly while down.
class SinkClient final : public IResultImportClient {
public:
    SinkClient(fs::path sink, bool up) : sink_(std::move(sink)), up_(up) {}
    void SendResult(const std::string& filePath, const std::string& instanceId) override {
        if (!up_) throw CResultImportTransientError("console down", "SendResult", __FILE__, __LINE__);
        const std::string name = instanceId.empty() ? "no-instance-id" : instanceId;
        const std::string bytes = ReadText(filePath);
        const fs::path temporary = sink_ / (name + ".part");
        std::ofstream(temporary, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        fs::rename(temporary, sink_ / (name + ".got"));
    }

private:
    fs::path sink_;
    bool up_;
};

CResultReportHandlerServices ChildServices(const std::string& base, const fs::path& sink, bool up) {
    CResultReportHandlerServices services;
    services.hasPolicy = [] { return true; };
    services.makeConfig = [base] { return CFileTransferQueueConfig({}, kAgentDispatchQueue, 1, 1, base); };
    services.queue = CFileTransferQueueServices::Agent();
    auto route = std::make_shared<ak::policy::CCustomUrlResultRoute>(
        kRouteType, std::vector<ak::policy::CRelyingParty>{}, pk::web::HTTPVerb::POST, ak::policy::RouteHeaders{});
    services.queue.customRoutes = [route] { return CFileTransferQueueServices::Routes{route}; };
    services.queue.wrapForUpload = [](const pk::CGuid&, const pk::CGuid&, const std::string&,
                                      const std::vector<uint8_t>& data) {
        std::vector<uint8_t> document{'Q', 'V', 'B', 'H', 'D', 'R', '0', '1'};
        document.insert(document.end(), data.begin(), data.end());
        return document;
    };
    services.queue.makeClient = [sink, up](const CFileTransferQueueConfig&, const ak::policy::CCustomResultRoute*,
                                           pk::mqtt::IMqttClient*) -> std::unique_ptr<IResultImportClient> {
        return std::make_unique<SinkClient>(sink, up);
    };
    return services;
}

size_t DatFilesIn(const fs::path& base) {
    size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(base)) count += entry.path().extension() == ".dat";
    return count;
}

// <base> <sink> <first number> up|down publish|drain
BX_TEST_CHILD(PublishNumberedResults) {
    const std::string base = arguments.at(0);
    const fs::path sink = arguments.at(1);
    long number = std::stol(arguments.at(2));
    CResultReportHandler handler(nullptr, ChildServices(base, sink, arguments.at(3) == "up"));
    if (!handler.Start()) return 2;
    if (arguments.at(4) == "drain") {
        // Each look lists the whole queue (thousands of files): the pause between looks grows to 200 ms.
        bxtest::waitUntil([&] { return DatFilesIn(base) == 0; }, std::chrono::seconds(30),
                          std::chrono::milliseconds(200));
        handler.Stop();
        const std::string line = DatFilesIn(base) == 0 ? "DRAINED\n" : "STUCK\n";
        return ::write(1, line.data(), line.size()) == ssize_t(line.size()) ? 0 : 3;
    }
    for (;; ++number) {
        const std::string payload = Payload(number);
        handler.ReportResult(kEngine, number % 2 ? kRouteType : kDefaultType, std::to_string(number),
                             std::vector<uint8_t>(payload.begin(), payload.end()));
        const std::string line = "OK " + std::to_string(number) + "\n";
        if (::write(1, line.data(), line.size()) != ssize_t(line.size())) return 4;
    }
}

TEST(ResultQueueKillTest, EveryResultAcceptedBeforeAKillArrivesWhole) {
    bxtest::TempDir dir("ftqkill");
    const std::string base = (dir.path() / "FTQ").string();
    const fs::path sink = dir.path() / "console";
    fs::create_directories(sink);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::set<long> accepted;
    long next = 1;
    for (int round = 0; round < 20; ++round) {
        bxtest::Child child(bxtest::Launch::self("PublishNumberedResults", {base, sink.string(), std::to_string(next),
                                                                            round % 2 ? "up" : "down", "publish"}));
        // The kill comes at a random moment once the child publishes (its start-up is slow under load).
        std::string output = child.readLine() + "\n";
        // Read while it runs, so that a full pipe never holds it up.
        std::thread reader([&] { output += child.readAll(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
        child.signal(SIGKILL);
        reader.join();
        EXPECT_EQ(child.wait(), -SIGKILL);
        std::istringstream lines(output);
        std::string word;
        long number = 0;
        while (lines >> word >> number) {
            if (word == "OK") accepted.insert(number);
        }
        // Leave a gap: the call in progress at the kill may have queued its number without saying so.
        next = (accepted.empty() ? next : *accepted.rbegin()) + 1000;
    }
    ASSERT_GE(accepted.size(), 20u);
    RecordProperty("accepted", std::to_string(accepted.size()));

    const auto drained =
        bxtest::run(bxtest::Launch::self("PublishNumberedResults", {base, sink.string(), "0", "up", "drain"}));
    ASSERT_EQ(drained.status, 0) << drained.err;
    EXPECT_EQ(drained.out, "DRAINED\n");

    size_t missing = 0;
    for (const long number : accepted) {
        const fs::path got = sink / (std::to_string(number) + ".got");
        if (!fs::exists(got)) {
            ++missing;
            continue;
        }
        EXPECT_EQ(ReadText(got), Delivered(number)) << number;
    }
    EXPECT_EQ(missing, 0u) << "of " << accepted.size();
    EXPECT_FALSE(fs::exists(sink / "no-instance-id.got"));
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
        EXPECT_NE(entry.path().extension(), ".dat") << entry.path();
    }
}

}  // namespace kill_tests
