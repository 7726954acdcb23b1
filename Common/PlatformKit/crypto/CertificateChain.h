#pragma once
// pk::crypto::CCertificateChain: whether certificates in path order (end entity first, root last) form a
// valid X.509 chain ending in its own root or in an anchor the system trusts.

#include <vector>

#include "Common/PlatformKit/crypto/Certificate.h"

namespace pk::crypto {

class CCertificateChain {
public:
    // False (with a log line) for every bad chain; never throws for one.
    static bool Validate(const std::vector<CCertificate>& chain);
};

}  // namespace pk::crypto
