/*
 * Keeps one OpenSSL store of the trust anchors for the whole process and hands out counted
 * references to it, building a new one only when the list of anchors has changed.
 */
#include "Fetchling/Service/TrustStore.h"

#include <openssl/x509.h>

#include <mutex>
#include <vector>

#include "Frameworks/Security/TrustStore.h"

namespace fetchling {

void X509StoreDeleter::operator()(X509_STORE* store) const { X509_STORE_free(store); }

X509StorePtr trustStore() {
  static std::mutex lock;
  static X509_STORE* cached = nullptr;
  static std::vector<ns::Data> cachedAnchors;
  std::vector<ns::Data> anchors = sec::TrustStore::anchorCertificates();

  std::lock_guard guard(lock);
  if (!cached || anchors != cachedAnchors) {
    X509_STORE* store = X509_STORE_new();
    for (const auto& der : anchors) {
      const unsigned char* in = der.data();
      // Bytes that do not parse are skipped. The store takes its own reference, so ours is
      // released.
      if (X509* cert = d2i_X509(nullptr, &in, static_cast<long>(der.size()))) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
    }
    if (cached) X509_STORE_free(cached);
    cached = store;
    cachedAnchors = std::move(anchors);
  }
  // The caller's own reference keeps a store alive after a later call has replaced it.
  X509_STORE_up_ref(cached);
  return X509StorePtr(cached);
}

}  // namespace fetchling
