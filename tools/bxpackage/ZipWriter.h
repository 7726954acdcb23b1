#pragma once
// A plain zip writer for the package tool: entries are written in the order given, deflated (or stored),
// and names are taken as they are, so a test can also write entries a careful writer would refuse
// (repeated names, names that collide by case).

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace bxpackage
