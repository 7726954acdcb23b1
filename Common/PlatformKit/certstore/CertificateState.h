#pragma once
// The agent's certification state: which stage of certification its certificates are in.

#include <cstdint>
#include <string>

namespace pk::crypto {

enum class CertificateState : int32_t {
    UnCertified = 0,
    Valid = 1,
    RequiresRecertification = 2,
    RequestCreated = 3,
    RequestPending = 4,
    LocalUpdate = 5,
};

struct CertificateStateExt {
    // "UnCertified", "Valid", ...; a value outside the enumeration throws CArgumentOutOfRangeException
    // (parameter "value").
    static std::string ToString(CertificateState value);
};

}  // namespace pk::crypto
