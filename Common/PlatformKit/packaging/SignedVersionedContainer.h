#pragma once
// pk::packaging::CSignedVersionedContainer: a zip archive whose signed manifest lists the SHA-256 digest
// of every part it vouches for. The container is validated when it is constructed; only the parts the
// manifest lists are visible, and each read checks the part against its listed digest again.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/crypto/Certificate.h"

namespace pk::packaging {

class CSignedVersionedContainer {
public:
    // The caller's decision on the signer's chain (signing certificate first).
    using ChainValidator = std::function<bool(const std::vector<pk::crypto::CCertificate>&)>;

    // What a listing returns.
    enum EntryType : int32_t {
        Parts = 0,
        Sections = 1,
    };

    // Opens and validates the container; every failure throws (pk::COpcException for a refused
    // container, the archive's, XML reader's or CMS layer's own failures otherwise).
    CSignedVersionedContainer(const std::string& path, ChainValidator chainValidator);
    ~CSignedVersionedContainer();
    CSignedVersionedContainer(const CSignedVersionedContainer&) = delete;
    CSignedVersionedContainer& operator=(const CSignedVersionedContainer&) = delete;

    // One leading "/" of the path is dropped and case is ignored. A part that is not listed throws
    // pk::COpcException "Part '<path>' does not exist"; a part whose bytes no longer match the listed
    // digest throws pk::COpcException "Container validation failed".
    std::vector<uint8_t> GetPartBytes(const std::string& partPath) const;
    // The listed SHA-256 digest; valid while the container lives.
    const std::vector<uint8_t>& GetPartHash(const std::string& partPath) const;
    // Reads the part joined from section and name (no leading "/" is dropped).
    std::vector<uint8_t> GetSectionPartBytes(const std::string& section, const std::string& partName) const;
    // Part names directly in the section, and the sub-sections directly below it.
    std::vector<std::string> GetSectionPartNames(const std::string& section) const;
    std::vector<std::string> GetSectionNames(const std::string& section) const;
    bool PartExists(const std::string& partPath) const;

private:
    class impl;
    std::unique_ptr<impl> m_impl;
};

}  // namespace pk::packaging
