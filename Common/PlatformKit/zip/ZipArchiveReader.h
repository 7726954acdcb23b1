#pragma once
// The seam between the zip facade and the platform's zip reader: the facade opens archives through
// OpenPlatformZipArchiveReader, which the platform binding (mac_platform) defines, so the portable kit
// never links the platform layer and no program has to install anything.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Optional.h"

namespace pk {

// An open archive as the platform's reader offers it. Failures are reported by their one-line description.
class IZipArchiveReader {
public:
    virtual ~IZipArchiveReader() = default;

    virtual bool HasFile(const std::string& name) const = 0;
    // The declared uncompressed size of the entry; empty when there is no such entry.
    virtual qvstd::optional<uint64_t> GetEntrySize(const std::string& name) const = 0;
    // The entry's bytes; false with error set to the failure's description. Without checkCrc the entry's
    // CRC-32 is not compared: for callers that compare the bytes with a stronger digest they trust.
    virtual bool GetFileData(const std::string& name, std::vector<uint8_t>& data, std::string& error,
                             bool checkCrc) = 0;
    // The same bytes handed to sink in slices, never whole in memory for a stored entry; they count only
    // when the call answers true (a bad CRC is found after sink has seen them). What sink throws passes on.
    using Sink = std::function<void(const uint8_t* bytes, size_t size)>;
    virtual bool ReadFileData(const std::string& name, const Sink& sink, std::string& error, bool checkCrc) = 0;
    virtual std::vector<std::string> GetEntryNames() const = 0;
};

// Opens the archive at path with the platform's reader; null with error set to the failure's description
// when it cannot. Defined by the platform binding.
std::unique_ptr<IZipArchiveReader> OpenPlatformZipArchiveReader(const std::string& path, std::string& error);

}  // namespace pk
