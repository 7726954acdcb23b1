// Reading every entry of a mixed archive of about 50 MB (made at start by python3's zipfile) with the
// reader, against zlib's own raw inflate of the same stored bytes (the limit) and against `unzip -p`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Zip/ZipArchive.h"
#include "tests/support/FixedLog.h"

namespace {

// Shared by the three benchmarks. totalBytes is the sum of the uncompressed sizes and is the byte
// count each of them reports per iteration, so their throughputs can be compared directly.
struct Fixture {
    std::string folder;
    std::string archive;
    uint64_t totalBytes = 0;
    struct Item {
        uint64_t dataOffset;
        uint32_t compressedSize, uncompressedSize;
        uint16_t method;
    };
    std::vector<Item> items;
};

// Stays null until fixture() has run, so the cleanup in runProgram can tell whether there is a
// folder to remove without building an archive just to delete it, as when a filter selects no
// benchmark.
Fixture* made = nullptr;

// Builds the archive on the first call and returns the same object afterwards. Each benchmark
// calls it before its timing loop, which keeps the build out of the measured time.
Fixture& fixture() {
    static Fixture f = [] {
        Fixture f;
        std::string pattern = (std::filesystem::temp_directory_path() / "bench_zip.XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, so it needs the string's
        // own buffer, and pattern names the real folder afterwards.
        if (!mkdtemp(pattern.data())) std::abort();
        f.folder = pattern;
        f.archive = f.folder + "/mixed.zip";
        const std::string script = std::filesystem::path(BENCH_ZIP_SOURCE_DIR) / "make_archive.py";
        if (std::system(("python3 '" + script + "' '" + f.archive + "' >/dev/null").c_str()) != 0) std::abort();
        // Where each entry's stored bytes start, from the reader's directory and the local headers.
        ZipArchive zip(f.archive);
        int fd = open(f.archive.c_str(), O_RDONLY);
        for (const FileStoreDetail& d : zip.records().files) {
            uint8_t header[30];
            // The local header is read from the file because its extra field may differ in length
            // from the one in the central directory. Its fixed part is 30 bytes, with the two
            // lengths stored low byte first at 26 and 28. With d.offset 1000, a 9-byte name and 28
            // extra bytes, the data starts at 1000 + 30 + 9 + 28 = 1067.
            if (pread(fd, header, 30, static_cast<off_t>(d.offset)) != 30) std::abort();
            uint64_t nameLength = header[26] | header[27] << 8, extraLength = header[28] | header[29] << 8;
            f.items.push_back(
                {d.offset + 30 + nameLength + extraLength, d.compressedSize, d.uncompressedSize, d.compressionMethod});
            f.totalBytes += d.uncompressedSize;
        }
        close(fd);
        std::fprintf(stderr, "archive: %llu bytes, %zu entries, %llu bytes uncompressed\n",
                     static_cast<unsigned long long>(std::filesystem::file_size(f.archive)), f.items.size(),
                     static_cast<unsigned long long>(f.totalBytes));
        return f;
    }();
    made = &f;
    return f;
}

// The archive is opened inside the loop, so every iteration also pays for reading the directory.
void BM_ZipArchiveReadAll(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        ZipArchive zip(f.archive);
        for (const std::string& name : zip.getEntryNames()) benchmark::DoNotOptimize(zip.getFileData(name));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.totalBytes));
}

// The same bytes read from the same file and inflated by zlib into a buffer of the final size; no
// directory parsing, no header checks, no CRC.
void BM_RawZlibInflate(benchmark::State& state) {
    Fixture& f = fixture();
    int fd = open(f.archive.c_str(), O_RDONLY);
    for (auto _ : state) {
        for (const Fixture::Item& item : f.items) {
            // Both buffers are allocated anew for each entry, so allocation is part of this
            // baseline's time.
            std::vector<uint8_t> in(item.compressedSize);
            if (pread(fd, in.data(), in.size(), static_cast<off_t>(item.dataOffset)) != static_cast<ssize_t>(in.size()))
                std::abort();
            // Method 0 means stored: the bytes read are already the content, and there is nothing
            // to inflate.
            if (item.method == 0) {
                benchmark::DoNotOptimize(in);
                continue;
            }
            std::vector<uint8_t> out(item.uncompressedSize);
            z_stream s{};
            // Negative window bits select raw deflate, the form zip entries use, without a zlib
            // header or checksum trailer.
            inflateInit2(&s, -MAX_WBITS);
            s.next_in = in.data();
            s.avail_in = static_cast<uInt>(in.size());
            s.next_out = out.data();
            s.avail_out = static_cast<uInt>(out.size());
            // One call is enough because the whole input is in memory and the output buffer has
            // the entry's full size.
            inflate(&s, Z_FINISH);
            inflateEnd(&s);
            benchmark::DoNotOptimize(out);
        }
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.totalBytes));
}

// The time includes starting a shell and the unzip process on each iteration.
void BM_UnzipToolPipe(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string command = "unzip -p '" + f.archive + "' >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("unzip -p failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.totalBytes));
}

// Wall-clock time is used for all three because the work of the unzip child process would not show
// up in this process's own CPU time.
BENCHMARK(BM_ZipArchiveReadAll)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawZlibInflate)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_UnzipToolPipe)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Keeps each benchmark's time per iteration for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // A later run with the same name replaces the earlier time, and failed runs leave no entry.
    // The base class still prints the usual table.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

static int runProgram(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Finds a time by name prefix, in the benchmark's own unit, milliseconds here, which cancels
    // out in the ratios. A benchmark that was filtered out or failed gives 0, and the checks below
    // then leave out its ratio.
    auto time = [&](const char* name) {
        for (const auto& [run, seconds] : reporter.times)
            if (run.rfind(name, 0) == 0) return seconds;  // names carry their arguments ("/min_time:…")
        return 0.0;
    };
    const double reader = time("BM_ZipArchiveReadAll"), zlib = time("BM_RawZlibInflate"),
                 unzip = time("BM_UnzipToolPipe");
    if (reader > 0 && zlib > 0) std::printf("reader / raw zlib inflate: %.2fx (goal: within 1.30x)\n", reader / zlib);
    if (reader > 0 && unzip > 0) std::printf("reader / unzip -p:         %.2fx\n", reader / unzip);
    if (made) std::filesystem::remove_all(made->folder);
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
