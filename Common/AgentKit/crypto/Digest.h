#pragma once
// The expected digest of a file, as the agent kit names it; the transfers (PlatformKit) own the type.

#include "Common/PlatformKit/crypto/Digest.h"

namespace ak::crypto {

using CDigest = pk::crypto::CDigest;

}  // namespace ak::crypto
