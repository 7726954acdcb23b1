// The store a server chain is evaluated against: the Security stand-in's anchors (the system anchors and
// the certificates the agent trusts). Both the service's own evaluation and libcurl's check use it.
#pragma once

#include <memory>

typedef struct x509_store_st X509_STORE;

namespace fetchling {

struct X509StoreDeleter {
  void operator()(X509_STORE* store) const;
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// A new reference to the shared store; rebuilt when the anchors change.
X509StorePtr trustStore();

}  // namespace fetchling
