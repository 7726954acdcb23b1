// The managed content data cache against its floors, in interleaved pairs (reference block, subject block,
// again and again; the ratio is the median of the per-pair ratios):
// - a sweep over 10,000 items with nothing to remove against reading and parsing every metadata file with
//   open/read and the JSON parser (goal: within 1.3x);
// - FindOrCreate, UpdateCacheItem (move) and unlock of new 4 KB items against writing the same data and
//   metadata files with write and rename (goal: within 2x).
// Usage: bench_managedcontent [folder [sweep|create]] (default: a new folder under /tmp, both; give a folder
// on another file system to measure there).
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Common/AgentKit/managedcontent/DataCache.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/Json.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"

namespace {

using ak::ManagedContent::CDataCache;
using ak::ManagedContent::CDataCacheItem;

// Gives both caches the same fixed details whatever identifier is asked about, and never an empty
// optional. The sweep relies on this: no item may fall due for removal, or the nine runs would not
// cover the same folder.
class NeverExpires final : public ak::ManagedContent::IItemCachePolicyProvider {
public:
    qvstd::optional<ak::ManagedContent::ItemCacheDetails> GetDetailsForItem(const std::string&) const override {
        return ak::ManagedContent::ItemCacheDetails{0, 3600LL * 10'000'000};
    }
};

// Replaces the whole file with one write call. A failed open, an error (-1) or a short count ends
// the program, because a block with incomplete files would still produce a time.
void writeWhole(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
}

// Reads through a 4 KB stack buffer until read returns 0, so a file of 300 bytes costs two reads:
// one returning 300 and one returning 0.
std::string readWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

// Metadata for files the benchmark writes itself. Item i is dated i times 10,000,000 ticks before
// now, so item 3 lies 30,000,000 ticks back, and the modified time equals the created one.
CDataCacheItem::ItemMetadata record(const std::string& id, int i) {
    CDataCacheItem::ItemMetadata m;
    m.identifier = id;
    m.origin = "HttpServer";
    m.version = "\"0x8DC3F2A1B2C3D4E\"";
    m.created = pk::CUtcDateTime::Now() - pk::CUtcDateTime::Ticks(int64_t{i} * 10'000'000);
    m.modified = m.created;
    m.size = 4096;
    return m;
}

// Fills the folder by hand before the cache is constructed on it, then lets both sides walk the
// same 10,000 metadata files.
void sweepBench(const std::string& folder) {
    const std::string root = folder + "/sweep";
    std::filesystem::create_directories(root + "/data");
    std::filesystem::create_directories(root + "/metadata");
    for (int i = 0; i < 10000; ++i) {
        const std::string id = pk::CGuid::Generate().ToString('D');
        const std::string name = CDataCache::NormalizedItemFilename(id);
        // The cache's own functions make the name and the text, so that it finds these files in
        // the form it writes itself and the floor parses the same bytes.
        writeWhole(root + "/metadata/" + name + ".info", CDataCache::SerializeItemMetadata(record(id, i)));
        writeWhole(root + "/data/" + name, std::string(16, 'd'));
    }
    CDataCache cache(root, {UINT64_MAX, 0}, std::make_shared<NeverExpires>(), false);
    // Summing the objects' sizes here uses each parse result outside the loop.
    size_t parsed = 0;
    auto floor = [&] {
        DIR* dir = ::opendir((root + "/metadata").c_str());
        while (dirent* entry = ::readdir(dir)) {
            // Skips "." and "..", which readdir also returns and which cannot be read as metadata.
            if (entry->d_name[0] == '.') continue;
            const pk::CJsonObject object(readWhole(root + "/metadata/" + entry->d_name));
            parsed += object.Size();
        }
        ::closedir(dir);
    };
    auto sweep = [&] {
        // Any result but 0 aborts: a sweep that did something to the items would leave later pairs
        // with different work.
        if (cache.SweepCache(pk::CUtcDateTime::MaxValue(), 0) != 0) std::abort();
    };
    std::printf("sweep of 10,000 items, nothing to remove (%s)\n", root.c_str());
    benchpairs::printPairs("open/read/parse vs SweepCache (goal: within 1.30x)", 9,
                           benchpairs::runPairs(9, 1, floor, sweep));
}

// The two sides work in separate trees, so neither adds entries to the other's folders. Only the
// floor's folders are made here.
void createBench(const std::string& folder) {
    const std::string root = folder + "/create";
    const std::string floorRoot = folder + "/floor";
    std::filesystem::create_directories(floorRoot + "/data");
    std::filesystem::create_directories(floorRoot + "/metadata");
    std::filesystem::create_directories(floorRoot + "/tmp");
    CDataCache cache(root, {UINT64_MAX, 0}, std::make_shared<NeverExpires>(), false);
    const std::string content(4096, 'c');
    constexpr int kBlock = 100;
    // Runs on across blocks: the floor's second block starts at 100, so its records continue the
    // sequence of dates.
    int made = 0;
    auto floor = [&] {
        for (int i = 0; i < kBlock; ++i, ++made) {
            const std::string id = pk::CGuid::Generate().ToString('D');
            const std::string name = CDataCache::NormalizedItemFilename(id);
            // Data is written under tmp and then renamed into place. Both paths are below the same
            // root, so the rename stays on one file system and copies nothing.
            const std::string temporary = floorRoot + "/tmp/" + name;
            writeWhole(temporary, content);
            if (::rename(temporary.c_str(), (floorRoot + "/data/" + name).c_str()) != 0) std::abort();
            const std::string metadata = floorRoot + "/metadata/" + name + ".info";
            // The metadata goes through a ".new" file beside its target, so a reader of the final
            // name sees a complete file or none.
            writeWhole(metadata + ".new", CDataCache::SerializeItemMetadata(record(id, made)));
            if (::rename((metadata + ".new").c_str(), metadata.c_str()) != 0) std::abort();
        }
    };
    auto subject = [&] {
        for (int i = 0; i < kBlock; ++i) {
            auto item =
                cache.FindOrCreate(pk::CGuid::Generate().ToString('D'), "HttpServer", pk::CUtcDateTime::MaxValue());
            // The cache chooses where the new data is written; the file is then handed back to
            // UpdateCacheItem, which takes it by moving. The item stays locked until the Unlock
            // that ends each round.
            const std::string data = cache.CreateTemporaryDataFilePath(item);
            writeWhole(data, content);
            cache.UpdateCacheItem(item, std::string("\"0x8DC3F2A1B2C3D4E\""), data, true, pk::CUtcDateTime::Now());
            item.Unlock();
        }
    };
    std::printf("new 4 KB items, blocks of %d (%s)\n", kBlock, root.c_str());
    benchpairs::printPairs("write+rename vs FindOrCreate+UpdateCacheItem(move)+unlock (goal: within 2.00x)", 10,
                           benchpairs::runPairs(10, 1, floor, subject));
}

}  // namespace

static int runProgram(int argc, char** argv) {
    std::string folder;
    if (argc > 1) {
        char pattern[4096];
        // The given folder must exist, since mkdtemp creates the last component only. A path too
        // long for the buffer loses the end of the XXXXXX suffix, and mkdtemp then refuses it.
        std::snprintf(pattern, sizeof pattern, "%s/bench-mc.XXXXXX", argv[1]);
        if (!::mkdtemp(pattern)) return 1;
        folder = pattern;
    } else {
        char pattern[] = "/tmp/bench-mc.XXXXXX";
        if (!::mkdtemp(pattern)) return 1;
        folder = pattern;
    }
    // Without a second argument the string is empty and both benchmarks run, one after the other
    // in the same new folder.
    const std::string only = argc > 2 ? argv[2] : "";
    if (only.empty() || only == "sweep") sweepBench(folder);
    if (only.empty() || only == "create") createBench(folder);
    std::filesystem::remove_all(folder);
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
