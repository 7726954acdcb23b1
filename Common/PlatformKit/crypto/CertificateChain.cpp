#include "Common/PlatformKit/crypto/CertificateChain.h"

#include <chrono>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/crypto/Anchors.h"
#include "Common/PlatformKit/crypto/NativeCertificate.h"

namespace pk::crypto {

namespace {

// The duration of a validation that took 0.1 s or longer, at info level (the stop watch of the
// platform layer is not reachable from here).
class ValidateTimer {
public:
    ~ValidateTimer() {
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        if (elapsed >= 0.1)
            writeToLog(BXLogCategoryCertificate, BXLogLevelInfo, __FILE__, __LINE__, "Validate",
                       "⏱ CCertificateChain::Validate took %.3f sec", elapsed);
    }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

struct StackDeleter {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }  // elements are borrowed
};
struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreCtxDeleter {
    void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};

}  // namespace

bool CCertificateChain::Validate(const std::vector<CCertificate>& chain) {
    ValidateTimer timer;
    if (chain.empty()) {
        writeToLog(BXLogCategoryCertificate, BXLogLevelWarning, __FILE__, __LINE__, __func__,
                   "Empty certificate chain");
        return false;
    }
    // The parsed forms of the cache: the chain of a signed container is the same on every open.
    std::vector<std::shared_ptr<const NativeCCertificate>> forms;
    std::vector<x509_st*> parsed;
    forms.reserve(chain.size());
    for (const auto& certificate : chain) {
        auto form = NativeCertificateCache::shared().getCachedCertificate(certificate.GetRawData());
        if (form->certificate()) parsed.push_back(form->certificate());
        forms.push_back(std::move(form));
    }
    const auto& root = forms.back();
    if (!root->isSelfSigned || parsed.empty()) {
        writeToLog(BXLogCategoryCertificate, BXLogLevelWarning, __FILE__, __LINE__, __func__,
                   "Certificate chain validation error: missing or invalid root certificate");
        return false;
    }

    // The chain's root and the system anchors are the anchors; no revocation, no purpose, current time.
    const auto anchors = CurrentAnchors();
    std::unique_ptr<STACK_OF(X509), StackDeleter> untrusted(sk_X509_new_null());
    std::unique_ptr<X509_STORE, StoreDeleter> store(anchors->newStoreTrusting(parsed.back()));
    std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
    bool built = untrusted && store && ctx;
    for (size_t i = 1; i < parsed.size(); ++i) built = built && sk_X509_push(untrusted.get(), parsed[i]) > 0;
    built = built && X509_STORE_CTX_init(ctx.get(), store.get(), parsed.front(), untrusted.get()) == 1;
    if (!built) {
        writeToLog(BXLogCategoryCertificate, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Error creating certificate chain trust: %d - %@", -108, std::string("Memory allocation failure"));
        return false;
    }
    const bool valid = X509_verify_cert(ctx.get()) == 1;
    if (!valid)
        writeToLog(BXLogCategoryCertificate, BXLogLevelWarning, __FILE__, __LINE__, __func__,
                   "Certificate chain validation error: %d - %@", 0,
                   std::string(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
    return valid;
}

}  // namespace pk::crypto
