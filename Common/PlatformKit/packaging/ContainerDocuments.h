#pragma once
// The three XML parts of a signed versioned container, read in one event pass each (no document tree).
// A part that is not well-formed XML, or declares a document type, fails with the XML layer's
// CInvalidOperationException "Failed to read"; a well-formed one that breaks the format fails with its
// first fault in document order: COpcException for the format's own checks, the converters' exceptions
// for a bad value, CArgumentException "Attribute '<name>' not found" for a missing attribute.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/crypto/Certificate.h"

namespace pk::packaging::documents {

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return CString::RawCaseInsensitiveCompare(a.c_str(), b.c_str()) < 0;
    }
};

// Part name to its SHA-256 as the manifest lists it; a second listing of a name (case ignored) is dropped.
using DigestMap = std::map<std::string, std::vector<uint8_t>, CaseInsensitiveLess>;

struct CManifest {
    std::vector<crypto::CCertificate> chain;
    DigestMap digests;
};

struct CProperties {
    CUtcDateTime createdOn = CUtcDateTime::MinValue();
    std::string version;
};

// Every "entry" needs "name" and "contentType"; the types are checked, not kept (nothing reads them).
void CheckContentTypes(const std::vector<uint8_t>& document);
CManifest ReadManifest(const std::vector<uint8_t>& document);
CProperties ReadProperties(const std::vector<uint8_t>& document);

}  // namespace pk::packaging::documents
