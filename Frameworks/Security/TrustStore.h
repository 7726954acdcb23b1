#pragma once
// The certificates every trust decision of the machine may end in: the system anchors (the machine's CA
// store) and the certificates the agent trusts as roots (the administrator trust settings). Server trust,
// chain validation and CMS signer checks all read this one store.

#include <memory>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Value.h"

namespace sec {

class TrustStore {
public:
    TrustStore() = delete;

    // DER bytes of every anchor, the system anchors first, each certificate once. Read from the two
    // folders below; a folder that is missing, or that another user could have written into, adds nothing.
    // Re-read only when a folder changed.
    static std::vector<ns::Data> anchorCertificates();
    // The same certificates, shared: one object as long as the certificates stay the same, a new one
    // after they changed, so a caller can keep what it derived from them while the pointer is unchanged.
    static std::shared_ptr<const std::vector<ns::Data>> anchorSnapshot();
    // The same certificates as one PEM text (for TLS libraries that take a CA bundle).
    static std::string anchorCertificatesPEM();

    // `$BX_SYSTEM_ANCHORS_DIR`, else /etc/ssl/certs.
    static std::string systemAnchorsFolder();
    // `$BX_ADMIN_TRUST_DIR`, else /Library/Keychains/AdminTrust: one certificate file (DER or PEM) per
    // certificate trusted as a root.
    static std::string adminTrustFolder();

    // The roots a code signature may end in, apart from the anchors above (a TLS root signs no code).
    // Read on each call from codeSigningAnchorsFolder(), under the same ownership rule: the folder and
    // each file must belong to root or to the process's own user and be writable by no one else. A root
    // daemon therefore only ever trusts a folder that root made, wherever the variable points.
    static std::vector<ns::Data> codeSigningAnchors();
    // `$BX_CODESIGN_ANCHORS_DIR` (ignored in set-id programs), else /Library/Keychains/CodeSigningAnchors.
    static std::string codeSigningAnchorsFolder();
};

}  // namespace sec
