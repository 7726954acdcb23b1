#pragma once
// The certificates every trust decision of the machine may end in: the system anchors (the machine's CA
// store) and the certificates the agent trusts as roots (the administrator trust settings). Server trust,
// chain validation and CMS signer checks all read this one store.

#include <memory>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Value.h"

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;

namespace sec {

// One version of the anchors: the two folders as they were when it was made. Anchors are found by subject
// when a verification asks for them (the system folder's hash names, as OpenSSL's certificate folders
// have them), so only the few that are needed are ever read, and each file is parsed at most once. A
// system folder without hash names is read whole, once; so is the agent's folder, which is small.
class TrustAnchors {
public:
    struct Index;
    explicit TrustAnchors(std::shared_ptr<Index> index);
    ~TrustAnchors();
    TrustAnchors(const TrustAnchors&) = delete;
    TrustAnchors& operator=(const TrustAnchors&) = delete;

    // The verify store of every TLS connection, chain and CMS check: these anchors and nothing else, no
    // flags. Shared: users only read it (X509_STORE_CTX_init, or a reference handed to a TLS context),
    // and a reference taken from it stays usable after this object is gone.
    X509_STORE* store() const { return store_; }
    // A new store (the caller frees it) that trusts `extra` besides these anchors.
    X509_STORE* newStoreTrusting(X509* extra) const;
    // Every anchor's DER bytes, the system anchors first, each certificate once, in file-name order.
    // Reads every entry: for listings, not for trust decisions.
    std::vector<ns::Data> certificates() const;

private:
    std::shared_ptr<Index> index_;
    X509_STORE* store_ = nullptr;
};

class TrustStore {
public:
    TrustStore() = delete;

    // The anchors as they are now: the same object until a folder changes (its modification time or the
    // folder itself), then a new one, made on first use. A check never compares certificates to find out.
    static std::shared_ptr<const TrustAnchors> current();

    // DER bytes of every anchor, the system anchors first, each certificate once. Read from the two
    // folders below; a folder or file that is missing, or that another user could have written into,
    // adds nothing. Re-read only when a folder changed.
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
