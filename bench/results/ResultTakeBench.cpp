// ReportResult of 1 KB results on one thread through the result report handler as the daemon builds it
// (MakeAgentResultReportHandler, which the daemon's core services call, over the agent's services: the policy store, the agent environment, the
// secure store's console certificate, the sender's facts kept between documents), in a test bundle whose
// secure store service is the double, with a committed policy whose file transfer settings and custom Http
// route point at a closed port (nothing is sent meanwhile: the first pass fails for a passing reason and the
// retry waits an hour). On the default route, with and without an instance id, against the reference the
// document format requires: the upload document made of the same facts, then written to a temporary name
// and renamed (two files with an instance id); and against the same handler reading its sender for every
// document (CurrentSender, as the daemon did before it kept them), which is the figure before. On the custom
// route, against writing and renaming the same bytes. Then the durability figures: write + rename of 1 KB,
// and the same with fdatasync before the rename. Interleaved pairs; the ratio is the median of the per-pair
// ratios. Arguments: pairs (21) and results a side per pair (200).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/results/ResultHeader.h"
#include "Common/AgentKit/results/ResultReportHandler.h"
#include "Common/AgentKit/results/SenderFacts.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/PolicyBenchBundle.h"

namespace {

namespace fs = std::filesystem;
using namespace ak::results;
using Bytes = std::vector<uint8_t>;

constexpr const char* kInBundle = "BENCH_RESULT_TAKE_ROOT";
const pk::CGuid kEngine("00112233-4455-6677-8899-AABBCCDDEEFF");
const pk::CGuid kDefaultType("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
const pk::CGuid kRouteType("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
const std::string kInstance = "8D2C4F6A-1B3E-4A5C-9D7E-0F1A2B3C4D5E";
// Nothing listens there: the queue's uploads fail for a passing reason.
constexpr const char* kClosed = "https://127.0.0.1:9";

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

// A policy whose file transfer settings and custom Http route (for kRouteType) point at the closed port.
bool CommitPolicy(const benchbundle::Console& console) {
    using benchbundle::BytesOf;
    const std::string closed = kClosed;
    benchbundle::Parts parts;
    parts["policyInformation.xml"] =
        BytesOf("<?xml version=\"1.0\"?><policy id=\"5A0B1C2D-3E4F-4051-8263-748596A7B8C9\" ver=\"1\" name=\"Take\"/>");
    parts["agentSettings.xml"] = BytesOf(
        "<?xml version=\"1.0\"?><agentSettings><fileTransferSettings minRetryWait=\"3600\" maxRetryWait=\"3600\">"
        "<uri sts=\"" +
        closed + "/sts/token\" rp=\"" + closed + "/rs\"/></fileTransferSettings></agentSettings>");
    parts["engines.xml"] = BytesOf("<?xml version=\"1.0\"?><engines/>");
    parts["customResultRoutes/take.xml"] =
        BytesOf("<routes><route type=\"Http\" uri=\"" + closed + "/sink\" verb=\"Post\" documentId=\"" +
                kRouteType.ToString('D') + "\"/></routes>");
    return console.Commit(parts) && ak::policy::CPolicyStore::HasPolicy();
}

int RunInBundle(size_t count, size_t perSide, const fs::path& root) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // what a run printed survives a crash
    pk::CConfigurationStore::GetLowIntegrityStore().SetValue("agentId", "5C0FFEE01D2E4F308A41B2C3D4E5F60712345678");
    const benchbundle::Console console(root);
    benchbundle::QuietLog quiet;
    if (!CommitPolicy(console)) {
        quiet.PrintKept();
        std::fprintf(stderr, "the policy was not committed\n");
        return 1;
    }

    // As the daemon builds it: one sender facts object, handed to the handler.
    auto facts = std::make_shared<CSenderFacts>(CSenderFacts::Sources::Agent());
    auto daemonHandler = MakeAgentResultReportHandler(nullptr, facts);
    daemonHandler->Start();
    if (daemonHandler->GetResultQueues().values.empty()) {
        quiet.PrintKept();
        std::fprintf(stderr, "the daemon's handler did not start\n");
        return 1;
    }
    // Before: the same services, the sender read for every document.
    auto services = CResultReportHandlerServices::Agent(facts);
    services.queue.wrapForUpload = [](const pk::CGuid& engine, const pk::CGuid& type, const std::string& instance,
                                      const Bytes& data) {
        return CResultHeader::AddHeaderForUpload(engine, type, instance, data);
    };
    CResultReportHandler readingHandler(nullptr, services);
    if (!readingHandler.Start()) throw std::runtime_error("the handler did not start");

    const Bytes result = ResultOf(1024);
    const CResultSender sender = CResultHeader::CurrentSender();
    const CUploadSeam seam = CUploadSeam::System();
    const Bytes instance(kInstance.begin(), kInstance.end());
    PlainWriter plain(root / "plain");

    std::printf("load %s\n", benchpairs::loadAverage().c_str());
    for (const bool withInstance : {false, true}) {
        const std::string instanceId = withInstance ? kInstance : "";
        const std::string what =
            std::string("ReportResult 1 KB, default route, ") + (withInstance ? "with" : "without") + " an instance id";
        const auto reference = [&] {
            const Bytes document =
                CResultHeader::AddHeaderForUpload(sender, seam, kEngine, kDefaultType, instanceId, result);
            if (withInstance) plain.Put(instance, ".instance", false);
            plain.Put(document, ".dat", false);
        };
        const auto daemon = [&] { daemonHandler->ReportResult(kEngine, kDefaultType, instanceId, result); };
        const auto reading = [&] { readingHandler.ReportResult(kEngine, kDefaultType, instanceId, result); };

        const auto after = benchpairs::runPairs(count, perSide, reference, daemon);
        benchpairs::printPairs(what + " vs document + write + rename", count, after);
        std::printf("  %.0f results/s (reference %.0f/s)\n", 1 / after.subject, 1 / after.reference);
        const auto before = benchpairs::runPairs(count, perSide, reference, reading);
        benchpairs::printPairs(what + ", sender read per document, vs document + write + rename", count, before);
        std::printf("  %.0f results/s (reference %.0f/s)\n", 1 / before.subject, 1 / before.reference);
        const auto kept = benchpairs::runPairs(count, perSide, reading, daemon);
        benchpairs::printPairs(what + ", sender kept vs read per document", count, kept);
        const auto bare = benchpairs::runPairs(
            count, perSide,
            [&] {
                if (withInstance) plain.Put(instance, ".instance", false);
                plain.Put(result, ".dat", false);
            },
            daemon);
        benchpairs::printPairs(what + " vs write + rename of the result", count, bare);
    }
    for (const bool withInstance : {false, true}) {
        const std::string instanceId = withInstance ? kInstance : "";
        const auto pairs = benchpairs::runPairs(
            count, perSide,
            [&] {
                if (withInstance) plain.Put(instance, ".instance", false);
                plain.Put(result, ".dat", false);
            },
            [&] { daemonHandler->ReportResult(kEngine, kRouteType, instanceId, result); });
        benchpairs::printPairs(std::string("ReportResult 1 KB, custom route, ") + (withInstance ? "with" : "without") +
                                   " an instance id vs write + rename",
                               count, pairs);
        std::printf("  %.0f results/s (reference %.0f/s)\n", 1 / pairs.subject, 1 / pairs.reference);
    }
    readingHandler.Stop();
    daemonHandler->Stop();

    const auto durability = benchpairs::runPairs(
        count, 20, [&] { plain.Put(result, ".dat", false); }, [&] { plain.Put(result, ".dat", true); });
    benchpairs::printPairs("write + fdatasync + rename 1 KB vs write + rename", count, durability);
    std::printf("  write + rename %.1f us (%.0f/s), with fdatasync %.2f ms (%.0f/s)\n", durability.reference * 1e6,
                1 / durability.reference, durability.subject * 1e3, 1 / durability.subject);
    return 0;
}

int runProgram(int argc, char** argv) {
    bxtest::useFixedLog(std::string("com.example.benchresulttake"), 1, false);
    if (const char* root = benchbundle::BundleRoot(kInBundle))
        return RunInBundle(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 21,
                           argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200, root);
    return benchbundle::RunAsBundleClient(argc, argv, kInBundle);
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
