#pragma once
// libcurl's one set-up for every transfer of the agent: one global init before the first handle, and TLS
// that trusts exactly the trust store's anchors (sec::TrustStore): libcurl loads no CA file or folder of
// its own. libcurl and OpenSSL are only named here; their headers stay in the .cpp files.

typedef void CURL;
typedef struct ssl_ctx_st SSL_CTX;

namespace pk::curl {

// A new easy handle (libcurl initialised once before the first), or null. Name look-ups use no signals:
// transfers run on many threads.
CURL* NewEasyHandle();

// Peer and host verification on, no CA file or folder of libcurl's, and every TLS context of the handle
// given the trust store's current anchors (CURLOPT_SSL_CTX_FUNCTION). A caller with a TLS-context callback
// of its own sets it afterwards and calls ApplyTrust from it.
void ConfigureTLS(CURL* handle);

// Gives a new TLS context the verify store of the trust store's current anchors: made once per version of
// the anchors and shared, so a new context costs a reference, not a store. False when there is none.
bool ApplyTrust(SSL_CTX* context);

}  // namespace pk::curl
