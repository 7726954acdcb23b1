/*
 * Turns a certification state into its enumerator's name, which the certificate store writes to
 * its log.
 */
#include "Common/PlatformKit/certstore/CertificateState.h"

#include "Common/PlatformKit/core/Exception.h"

namespace pk::crypto {

std::string CertificateStateExt::ToString(CertificateState value) {
    // There is no default branch, so compilers that check enumeration switches can point out a new
    // state without a name here.
    switch (value) {
        case CertificateState::UnCertified:
            return "UnCertified";
        case CertificateState::Valid:
            return "Valid";
        case CertificateState::RequiresRecertification:
            return "RequiresRecertification";
        case CertificateState::RequestCreated:
            return "RequestCreated";
        case CertificateState::RequestPending:
            return "RequestPending";
        case CertificateState::LocalUpdate:
            return "LocalUpdate";
    }
    // Reached only by a number cast into the type, such as 6, which the message then carries.
    throw pk::CArgumentOutOfRangeException("value", std::to_string(static_cast<int32_t>(value)), "", __func__, __FILE__,
                                           __LINE__);
}

}  // namespace pk::crypto
