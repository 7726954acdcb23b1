#pragma once
// The agent's certification state, as check-in names it; the certificate store (PlatformKit) owns the type.

#include "Common/PlatformKit/certstore/CertificateState.h"

namespace ak::checkin {

using CertificateState = pk::crypto::CertificateState;
using CertificateStateExt = pk::crypto::CertificateStateExt;

}  // namespace ak::checkin
