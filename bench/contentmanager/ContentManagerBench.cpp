// The managed content manager against its floors, in interleaved pairs (the ratio is the median of the
// per-pair ratios), over a transport that writes the bytes locally (no network) and a map of sources:
// - a request for a valid cached item with 1,000 items in the cache (its 5 s sweep included) against
//   reading and parsing the 1,000 metadata files, the least the sweep must do (goal: within 1.5x);
// - eight concurrent requests for eight different cached items against one request (goal: within 3x).
// Usage: bench_contentmanager [folder] (default: a new folder under /tmp).
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/AgentKit/managedcontent/AgentManagedContent.h"
#include "Common/PlatformKit/web/WebImpl.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"

namespace {

using namespace ak::ManagedContent;

// Fills a cache by asking the manager for 1,000 generated ids, then times requests that find their
// item already there. MapConfiguration answers where each id comes from and LocalTransport stands
// for the server. The transport, the manager and the floor share one folder: the floor reads the
// metadata files that the filling left behind. The filling must therefore end before any timing
// starts, or the floor would read too few records and the timed requests would include downloads.
constexpr int64_t kHour = 3600LL * pk::CUtcDateTime::TicksPerSecond;

class LocalTransport final : public CManagedContentDownloadImpl {
public:
    explicit LocalTransport(std::string folder) : m_folder(std::move(folder)) {}
    // Answers like a server that has the file: the body goes to targetPath and the response
    // carries status 200 and a fixed ETag, so each download costs one small local write.
    HttpContentDownloadResult DownloadContentFileFromHTTPServer(const pk::CUrl&, const pk::web::HttpHeaders&,
                                                                const std::string& targetPath) override {
        // The stream is a temporary, destroyed at the end of this statement, so all 4,096 bytes
        // are written and the file is closed before the response is built.
        std::ofstream(targetPath, std::ios::binary | std::ios::trunc) << std::string(4096, 'c');
        pk::web::CWebResponse response;
        response.GetImpl().SetUrlResponse(
            ns::NSHTTPURLResponse(std::nullopt, 200, ns::Dictionary{{"ETag", ns::Value("\"v1\"")}}));
        return HttpContentDownloadResult::FromResult(std::move(response));
    }
    // MapConfiguration gives every source the Http type, so this override has no content to offer
    // and answers with an error.
    AzureBlobContentDownloadResult DownloadContentFileFromAzureBlobStorage(const pk::CUrl&, const pk::web::HttpHeaders&,
                                                                           const qvstd::optional<std::string>&,
                                                                           const std::string&) override {
        return AzureBlobContentDownloadResult::FromError(0x80004005, "not here");
    }
    bool ShouldTraceCacheAccess() const override { return false; }
    int64_t GetCacheRequestTimeout() const override { return 600 * pk::CUtcDateTime::TicksPerSecond; }
    // The floor in run() looks for the metadata folder under this same path, so the two must
    // change together.
    qvstd::optional<std::string> GetCustomCacheFolderPath() const override { return m_folder; }

private:
    std::string m_folder;
};

class MapConfiguration final : public ConfigProvider {
public:
    // The keys are the ids in their 'D' text form. ReadContentSource must format its argument the
    // same way or it finds nothing.
    explicit MapConfiguration(const std::vector<pk::CGuid>& ids) {
        for (const auto& id : ids)
            m_sources.emplace(id.ToString('D'),
                              ak::policy::CManagedContentSource(ak::policy::ManagedContentSourceType::Http, id,
                                                                pk::CUrl("https://content.example/" + id.ToString('D')),
                                                                kHour, 24 * kHour, {}));
    }
    qvstd::optional<CGlobalCachePolicy> GetSettings() const override {
        CGlobalCachePolicy policy;
        policy.policyId = pk::CGuid("11111111-2222-3333-4444-555555555555");
        policy.policyVersion = 1;
        // The 1,000 items of 4,096 bytes take about 4 MB, far below this limit, so the cache's
        // size gives no reason to drop an item during the run.
        policy.maxCacheSizeMB = 5000;
        return policy;
    }
    // An unknown id gives an empty optional. The map is filled in the constructor and not changed
    // afterwards, so lookups from several threads need no lock.
    qvstd::optional<ak::policy::CManagedContentSource> ReadContentSource(const pk::CGuid& contentId) const override {
        const auto found = m_sources.find(contentId.ToString('D'));
        if (found == m_sources.end()) return {};
        return found->second;
    }

private:
    std::map<std::string, ak::policy::CManagedContentSource> m_sources;
};

// Collects the file in pieces of up to 4,096 bytes until read returns zero or less. A file that
// can't be opened ends the program, since a skipped record would make the floor look cheaper than
// it is.
std::string readWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

void run(const std::string& folder) {
    std::vector<pk::CGuid> ids;
    for (int i = 0; i < 1000; ++i) ids.push_back(pk::CGuid::Generate());
    CAgentManagedContent manager(std::make_unique<LocalTransport>(folder + "/cache"),
                                 std::make_unique<MapConfiguration>(ids), [] { return std::string("token"); });
    for (const auto& id : ids)
        if (manager.DownloadContentFile(id).state != ManagedContentState::Current) std::abort();

    const std::string metadata = folder + "/cache/metadata";
    size_t parsed = 0;
    auto floor = [&] {
        DIR* dir = ::opendir(metadata.c_str());
        for (dirent* entry; (entry = ::readdir(dir));) {
            const std::string name = entry->d_name;
            // The length test comes first because size() - 5 would wrap around for short names
            // such as "." and "..", and compare would then throw.
            if (name.size() < 5 || name.compare(name.size() - 5, 5, ".info") != 0) continue;
            // Adding up the sizes keeps the parsed results in use. The sum also shows at the end
            // of run() that records were really found.
            parsed += CDataCache::ParseItemMetadata(readWhole(metadata + "/" + name)).size;
        }
        ::closedir(dir);
    };
    auto one = [&] {
        if (manager.DownloadContentFile(ids[0]).state != ManagedContentState::Current) std::abort();
    };
    benchpairs::printPairs("read+parse 1,000 records vs a cached request (goal: within 1.50x)", 9,
                           benchpairs::runPairs(9, 5, floor, one));

    auto eight = [&] {
        std::vector<std::thread> threads;
        // Ids 1 to 8 leave out id 0, which the single request uses. Starting and joining the
        // threads counts towards the measured time.
        for (size_t i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                // The index is captured by value because the loop goes on changing i while the
                // threads run.
                if (manager.DownloadContentFile(ids[i + 1]).state != ManagedContentState::Current) std::abort();
            });
        for (auto& thread : threads) thread.join();
    };
    benchpairs::printPairs("one cached request vs eight at once (goal: within 3.00x)", 9,
                           benchpairs::runPairs(9, 5, one, eight));
    if (parsed == 0) std::abort();
}

}  // namespace

static int runProgram(int argc, char** argv) {
    char pattern[4096];
    // A folder name too long for the buffer loses the end of the template. mkdtemp then refuses it
    // for lacking its six X characters, and the program returns 1.
    std::snprintf(pattern, sizeof pattern, "%s/bench-cm.XXXXXX", argc > 1 ? argv[1] : "/tmp");
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards. The parent folder must already exist.
    if (!::mkdtemp(pattern)) return 1;
    const std::string folder = pattern;
    run(folder);
    // The manager was destroyed when run() returned, so it no longer uses the cache. Only the new
    // subfolder is deleted, not the folder named on the command line.
    std::filesystem::remove_all(folder);
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
