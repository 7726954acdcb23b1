// ReportResult of 1 KB results on one thread, on the default route (wrapped for upload) and on a custom
// route, with and without an instance id, against writing the same bytes to a temporary name and renaming
// it (two files with an instance id); on the default route also against wrapping the result and writing it
// so. The handler runs its queue over a temporary folder; its client fails for a passing reason and its
// retry timer never fires, so that nothing is sent meanwhile. Then the durability figures: write + rename of 1 KB, and the same with fdatasync before the rename. Interleaved
// pairs; the ratio is the median of the per-pair ratios. Arguments: pairs (21) and results a side per pair
// (200).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/AgentKit/policy/CustomResultRoutes.h"
#include "Common/AgentKit/results/ResultHeader.h"
#include "Common/AgentKit/results/ResultReportHandler.h"
#include "Frameworks/Program/Program.h"
#include "tests/support/FakeTimers.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPki.h"

namespace {

namespace fs = std::filesystem;
using namespace ak::results;
using Bytes = std::vector<uint8_t>;

const pk::CGuid kEngine("00112233-4455-6677-8899-AABBCCDDEEFF");
const pk::CGuid kDefaultType("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
const pk::CGuid kRouteType("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
const std::string kInstance = "8D2C4F6A-1B3E-4A5C-9D7E-0F1A2B3C4D5E";

// Text-like bytes, as engines report (XML), so that deflate has work to do.
Bytes ResultOf(size_t size) {
    const std::string words = "<item name=\"value\" state=\"ok\">0123456789</item>\n";
    Bytes result(size);
    unsigned seed = 7;
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245 + 12345;
        result[i] = uint8_t(words[(i + (seed >> 20) % 3) % words.size()]);
    }
    return result;
}

class FailingClient final : public IResultImportClient {
public:
    void SendResult(const std::string&, const std::string&) override {
        throw CResultImportTransientError("Console unreachable", "SendResult", __FILE__, __LINE__);
    }
};

// Writes the bytes to a temporary name and renames it, optionally syncing the data first.
class PlainWriter {
public:
    explicit PlainWriter(fs::path folder) : m_folder(std::move(folder)) { fs::create_directories(m_folder); }

    void Put(const Bytes& bytes, const char* extension, bool sync) {
        const std::string name = (m_folder / (std::to_string(m_counter++) + extension)).string();
        const std::string temporary = name + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("open: " + std::string(std::strerror(errno)));
        const bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
        const bool synced = !sync || ::fdatasync(fd) == 0;
        ::close(fd);
        if (!written || !synced || ::rename(temporary.c_str(), name.c_str()) != 0)
            throw std::runtime_error("write or rename: " + std::string(std::strerror(errno)));
    }

private:
    fs::path m_folder;
    uint64_t m_counter = 0;
};

int runProgram(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 21;
    const size_t perSide = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
    bxtest::TempDir dir("result-take");
    bxtest::FakeTimers timers;

    const testpki::Key key = testpki::rsaKey(2048);
    const testpki::Cert cert = testpki::makeCert(testpki::specFor("11111111-2222-3333-4444-555555555555"), key);
    CResultSender sender;
    sender.consoleCertificate = pk::crypto::CCertificate(cert.der);
    sender.consoleId = pk::CGuid("11111111-2222-3333-4444-555555555555");
    sender.agentId = "5C0FFEE01D2E4F308A41B2C3D4E5F60712345678";
    sender.hostName = "mac";
    sender.fqdn = "mac.corp.example";
    sender.platform.version = "14.2.1";
    const CUploadSeam seam = CUploadSeam::System();

    CResultReportHandlerServices services;
    services.hasPolicy = [] { return true; };
    services.makeConfig = [&] {
        return CFileTransferQueueConfig({}, kAgentDispatchQueue, 30, 30, (dir.path() / "FTQ").string());
    };
    const CFileTransferQueueServices::Routes routes{std::make_shared<ak::policy::CCustomUrlResultRoute>(
        kRouteType, std::vector<ak::policy::CRelyingParty>{}, pk::web::HTTPVerb::PUT, ak::policy::RouteHeaders{})};
    services.queue.customRoutes = [&] { return routes; };
    services.queue.wrapForUpload = [&](const pk::CGuid& engine, const pk::CGuid& type, const std::string& instance,
                                       const Bytes& data) {
        return CResultHeader::AddHeaderForUpload(sender, seam, engine, type, instance, data);
    };
    services.queue.makeClient = [](const CFileTransferQueueConfig&, const ak::policy::CCustomResultRoute*,
                                   pk::mqtt::IMqttClient*) -> std::unique_ptr<IResultImportClient> {
        return std::make_unique<FailingClient>();
    };
    services.queue.timerRunner = timers.Factory();
    services.queue.now = [] { return pk::CUtcDateTime::Now(); };
    services.queue.counter = std::make_shared<std::atomic<int64_t>>(0);

    CResultReportHandler handler(nullptr, services);
    if (!handler.Start()) throw std::runtime_error("the handler did not start");

    const Bytes result = ResultOf(1024);
    const Bytes document = CResultHeader::AddHeaderForUpload(sender, seam, kEngine, kDefaultType, kInstance, result);
    const Bytes instance(kInstance.begin(), kInstance.end());
    PlainWriter plain(dir.path() / "plain");

    for (const bool defaultRoute : {true, false}) {
        for (const bool withInstance : {false, true}) {
            const pk::CGuid& type = defaultRoute ? kDefaultType : kRouteType;
            const std::string instanceId = withInstance ? kInstance : "";
            const Bytes& bytes = defaultRoute ? document : result;
            const auto pairs = benchpairs::runPairs(
                count, perSide,
                [&] {
                    if (withInstance) plain.Put(instance, ".instance", false);
                    plain.Put(bytes, ".dat", false);
                },
                [&] { handler.ReportResult(kEngine, type, instanceId, result); });
            benchpairs::printPairs(std::string("ReportResult 1 KB, ") + (defaultRoute ? "default" : "custom") +
                                       " route, " + (withInstance ? "with" : "without") +
                                       " an instance id vs write + rename",
                                   count, pairs);
            std::printf("  %.0f results/s (reference %.0f/s)\n", 1 / pairs.subject, 1 / pairs.reference);
            if (!defaultRoute) continue;
            // The queue's own share: the reference wraps the result too.
            const auto wrapped = benchpairs::runPairs(
                count, perSide,
                [&] {
                    const Bytes made =
                        CResultHeader::AddHeaderForUpload(sender, seam, kEngine, type, instanceId, result);
                    if (withInstance) plain.Put(instance, ".instance", false);
                    plain.Put(made, ".dat", false);
                },
                [&] { handler.ReportResult(kEngine, type, instanceId, result); });
            benchpairs::printPairs(std::string("ReportResult 1 KB, default route, ") +
                                       (withInstance ? "with" : "without") +
                                       " an instance id vs AddHeaderForUpload + write + rename",
                                   count, wrapped);
        }
    }
    handler.Stop();

    const auto durability = benchpairs::runPairs(
        count, 20, [&] { plain.Put(result, ".dat", false); }, [&] { plain.Put(result, ".dat", true); });
    benchpairs::printPairs("write + fdatasync + rename 1 KB vs write + rename", count, durability);
    std::printf("  write + rename %.1f us (%.0f/s), with fdatasync %.2f ms (%.0f/s)\n", durability.reference * 1e6,
                1 / durability.reference, durability.subject * 1e3, 1 / durability.subject);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
