// Reading a package's details (Updater::extractDiskImageDetails) of a 1 MB and a 1 GB image, against the
// floor: pread of the same trailer and property-list range, then the property list and the JSON parsed
// directly. Paired runs; the ratio should not depend on the image's size (only those bytes are read).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/Security/DiskImageFormat.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvagentd/Updater/Updater.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"

namespace {

namespace fs = std::filesystem;
namespace di = sec::diskimage;

// A sparse data fork of `size` bytes, then details in the property list, then the trailer.
void writeImage(const fs::path& path, uint64_t size) {
    const std::string json =
        R"({"ManifestKey":"ENGINE1","Version":"5.2.1.77","PackageName":"Engine","VolumeName":"Engine"})";
    // The nesting is a contract with floorRead, which walks resource-fork, CTRO, the first array
    // element and Data in that order; change the shape here and the walk there must change too.
    const auto xml = ns::PropertyListSerialization::dataWithPropertyList(
        ns::Value(ns::Dictionary{
            {"resource-fork",
             ns::Dictionary{{"CTRO", ns::Array{ns::Dictionary{{"Data", ns::Data(json.begin(), json.end())}}}}}},
            {"volume-name", "Engine"}}),
        ns::PropertyListFormat::XML);
    di::Trailer trailer;
    // The three parts lie end to end. For the 1 MB image the property list starts at byte
    // 1,048,576 and the trailer follows at 1,048,576 plus the XML's length, so it ends the file,
    // where floorRead looks for it.
    trailer.dataForkLength = size;
    trailer.propertyListOffset = size;
    trailer.propertyListLength = xml->size();
    const auto tail = di::formatTrailer(trailer);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Nothing is written below `size`, so that range stays a hole that reads as zeros, and even
    // the 1 GB image costs little disk or time. A short write aborts, since a truncated image
    // would spoil the measurement.
    if (fd < 0 ||
        ::pwrite(fd, xml->data(), xml->size(), static_cast<off_t>(size)) != static_cast<ssize_t>(xml->size()) ||
        ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size + xml->size())) !=
            static_cast<ssize_t>(tail.size()))
        std::abort();
    ::close(fd);
}

// The floor: the same reads and parses, nothing else.
size_t floorRead(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t length = ::lseek(fd, 0, SEEK_END);
    di::TrailerBytes tail;
    // The trailer has a fixed size and sits last, so its position comes from the file length alone
    // and the data fork is never read.
    if (::pread(fd, tail.data(), tail.size(), length - static_cast<off_t>(tail.size())) !=
        static_cast<ssize_t>(tail.size()))
        std::abort();
    // Just these two fields are decoded, straight from their big-endian bytes, which keeps full
    // trailer parsing out of the floor's cost.
    const uint64_t offset = di::readBigEndian64(tail.data() + di::kPropertyListOffsetAt);
    const uint64_t size = di::readBigEndian64(tail.data() + di::kPropertyListLengthAt);
    ns::Data bytes(size);
    if (::pread(fd, bytes.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
    const auto plist = ns::PropertyListSerialization::propertyListWithData(bytes);
    // Each step is dereferenced unchecked, so this holds only for images laid out as writeImage
    // does.
    const ns::Value* data = plist->find("resource-fork")->find("CTRO")->array()->front().find("Data");
    // With exceptions turned off, malformed JSON gives a discarded value instead of throwing. The
    // JSON from writeImage has four keys, so the size returned is 4.
    const auto json = nlohmann::json::parse(data->data()->begin(), data->data()->end(), nullptr, false);
    return json.size();
}

int runProgram(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 21;
    // mkdtemp replaces the X's in place, hence a writable array and not a string literal.
    char pattern[] = "/tmp/bench-diskimage.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    for (const auto& [name, size] : {std::pair<const char*, uint64_t>{"1 MB", 1ull << 20}, {"1 GB", 1ull << 30}}) {
        const fs::path image = folder / (std::string(name) + ".dmg");
        writeImage(image, size);
        const ns::URL url = ns::URL::fileURLWithPath(image.string());
        const std::string path = image.string();
        // One untimed call first, so an image the updater rejects ends the run instead of having
        // its failure path timed.
        if (!Updater::extractDiskImageDetails(url)) return 1;
        const auto result = benchpairs::runPairs(
            count, 200, [&] { (void)floorRead(path); }, [&] { (void)Updater::extractDiskImageDetails(url); });
        benchpairs::printPairs(std::string("extractDiskImageDetails vs pread + parse, ") + name + " image", count,
                               result);
    }
    fs::remove_all(folder);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    // Stays in scope for the whole run, so the updater's calls happen while the test log is in
    // place.
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
