// The certificates a server chain is evaluated against: the system anchors and the certificates the agent
// trusts. Both the service's own evaluation and libcurl's check use this one store.
#pragma once

#include <memory>
#include <vector>

#include "Frameworks/Foundation/Value.h"

typedef struct x509_store_st X509_STORE;

namespace fetchling {

struct X509StoreDeleter {
  void operator()(X509_STORE* store) const;
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// DER certificates the agent trusts beyond the system anchors. Until the keychain's admin trust
// settings exist, they are the PEM files of the folder named by $BX_TRUSTED_CERTIFICATES_DIR.
std::vector<ns::Data> agentTrustedCertificates();

// A new reference to the shared store; rebuilt when the agent's trusted certificates change.
X509StorePtr trustStore();

}  // namespace fetchling
