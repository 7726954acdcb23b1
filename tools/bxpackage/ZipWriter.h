#pragma once
// A plain zip writer for the package tool: entries are written in the order given, deflated (or stored),
// and names are taken as they are, so a test can also write entries a careful writer would refuse
// (repeated names, names that collide by case).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Foundation/AtomicFile.h"

namespace bxpackage {

using Bytes = std::vector<uint8_t>;

struct ZipEntry {
    std::string name;
    Bytes data;
    bool store = false;  // stored instead of deflated
};

// The whole archive as bytes.
Bytes BuildZip(const std::vector<ZipEntry>& entries);

// Writes the archive beside the path and renames it over the path; throws std::runtime_error.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);

// The same archive written entry by entry: memory holds the entry at hand and the central directory, so
// an archive of any size up to the format's 4 GiB is written with little memory. The file is made beside
// the path and renamed over it by commit(); until then (or when a call throws) it is removed again.
class ZipStreamWriter {
public:
    explicit ZipStreamWriter(const std::string& path);
    void add(const std::string& name, const uint8_t* data, size_t size, bool store);
    void commit();

private:
    std::string path_;
    std::optional<ns::AtomicFile> file_;
    Bytes central_;
    uint64_t offset_ = 0;
    size_t count_ = 0;
};

}  // namespace bxpackage
