#pragma once
// pk::COpc: a signed OPC package (a zip archive of parts with content types, relationships, an XML
// signature part and the signature manifest with its RSA signature), checked whole when it is opened and
// read by part name afterwards. The reader never writes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/packaging/OpcException.h"

namespace pk {

namespace crypto {
class CCertificate;
}

// One Relationship element of a relationships part.
struct OpcPackageRelationship {
    std::string source;  // the part whose relationships part holds it; "OpcPackage" for "_rels/.rels"
    std::string target;  // the Target attribute without one leading "/"
    std::string type;
    std::string id;
};

class COpc {
public:
    // Decides whether the package's signing certificate is acceptable.
    using SignerValidator = std::function<bool(const crypto::CCertificate&)>;
    // Decides on the signature's certificates as they stand, the signing certificate first, so that a
    // validator can build the chain to an anchor of its own.
    using ChainValidator = std::function<bool(const std::vector<crypto::CCertificate>&)>;

    // Only MakeOpc makes one, so every object went through the opening checks.
    class CKey {
        friend class COpc;
        CKey() = default;
    };

    // Opens the archive and checks the whole package; every failure throws and leaves no object. An empty
    // validator throws pk::CArgumentException ("signerValidator") before anything is read.
    static std::unique_ptr<COpc> OpenRead(const std::string& path, SignerValidator signerValidator);
    static std::unique_ptr<COpc> MakeOpc(const std::string& path, SignerValidator signerValidator);
    // The same with a validator of the whole certificate list (at most 16 certificates are read).
    static std::unique_ptr<COpc> OpenReadWithChain(const std::string& path, ChainValidator chainValidator);

    COpc(CKey key, const std::string& path, ChainValidator chainValidator);
    virtual ~COpc();
    COpc(const COpc&) = delete;
    COpc& operator=(const COpc&) = delete;

    // Part names lose one leading "/" and are looked up ignoring ASCII case; an unknown name throws
    // pk::CArgumentException ("partName").
    std::vector<uint8_t> GetPartBytes(const std::string& partName) const;  // digest checked
    // With verify, a part that no signed digest covers is refused and the digest is computed again.
    virtual std::vector<uint8_t> GetPartBytes(const std::string& partName, bool verify) const;
    // The part's bytes handed to sink in slices, never whole in memory, with the digest check of
    // GetPartBytes: they count only when the call returns (a mismatch throws after sink has seen them).
    using PartSink = std::function<void(const uint8_t* bytes, size_t size)>;
    void ReadPartBytes(const std::string& partName, const PartSink& sink) const;
    // The signed digest of the part; empty when none covers it.
    std::vector<uint8_t> GetPartHash(const std::string& partName) const;
    // Reads "<section>/<partName>" with the digest check.
    std::vector<uint8_t> GetSectionPartBytes(const std::string& section, const std::string& partName) const;
    // Signed parts below the section (relative names, deeper ones included); the empty section lists the
    // signed top-level parts.
    std::vector<std::string> GetSectionPartNames(const std::string& section) const;
    // The sub-sections directly below the parent section that hold signed parts, in first-seen order.
    std::vector<std::string> GetSectionNames(const std::string& parentSection) const;
    bool PartExists(const std::string& partName) const;

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};

}  // namespace pk
