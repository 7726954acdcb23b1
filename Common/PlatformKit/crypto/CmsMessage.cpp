/*
 * Decodes a CMS SignedData message with OpenSSL and judges its signers in the platform's status
 * numbers. CmsDecoder holds the state and has to be driven in order: UpdateMessage,
 * FinalizeMessage, then the queries, which work on the parsed message. For a signer it settles two
 * separate matters, the certificate chain and the signature, and the callers weigh both.
 * TryVerifyMessage looks for one signer that is the reference certificate and answers with a bool,
 * whereas DecodeAndVerify holds every signer to the test and throws at the first failure.
 */
#include "Common/PlatformKit/crypto/CmsMessage.h"

#include <climits>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/crypto/Anchors.h"
#include "Common/PlatformKit/crypto/CmsVerifyResult.h"
#include "Common/PlatformKit/crypto/NativeCertificate.h"

namespace pk::crypto {

namespace {

// Decoder steps return 0 for success and one of these otherwise, which is what lets callers write
// `if (const int32_t status = ...)`.
constexpr int32_t errSecParam = -50;
constexpr int32_t errSecItemNotFound = -25300;
constexpr int32_t errSecDecode = -26275;

struct CmsDeleter {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
// For stacks from the CMS_get1_ calls, which hold a reference on each certificate: freeing the
// stack alone would leak them.
struct OwningStackDeleter {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
struct CmsStoreCtxDeleter {
    void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};

// Starts out as a failure, so a status that was never filled in is not accepted.
struct SignerStatus {
    int32_t signerStatus = kCMSSignerUnsigned;
    uint32_t verifyResult = kCmsVerifyResultRejected;
};

// Collects every verification error and lets verification go on, so that a chain that ends in an
// untrusted root is still checked for its dates, signatures and key usage.
int collectErrors(int ok, X509_STORE_CTX* ctx) {
    // The errors vector travels as the context's app data, so EvaluateTrust has to set it before
    // verification starts.
    if (!ok) {
        auto* errors = static_cast<std::vector<int>*>(X509_STORE_CTX_get_app_data(ctx));
        if (errors) errors->push_back(X509_STORE_CTX_get_error(ctx));
    }
    // Returning 1 overrides the error, so X509_verify_cert can report success although errors were
    // collected; the vector is what counts, not its return value.
    return 1;
}

// Without an anchor OpenSSL leaves the dates of the topmost certificate it could chain unchecked (and of a
// lone leaf), so an expired intermediate under an unknown root would pass as merely "not trusted". Every
// certificate of the built chain is checked here against the verification's own time.
void checkDates(X509_STORE_CTX* ctx, std::vector<int>& errors) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        X509* cert = sk_X509_value(chain, i);
        // Negative before notBefore, positive after notAfter, 0 inside the period. An error that
        // verification already reported may be added again, which does no harm: CmsVerifyResultFor
        // looks at codes, not at how often they occur.
        const int position = X509_cmp_timeframe(param, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
        if (position < 0)
            errors.push_back(X509_V_ERR_CERT_NOT_YET_VALID);
        else if (position > 0)
            errors.push_back(X509_V_ERR_CERT_HAS_EXPIRED);
    }
}

// The platform's CMS decoder, in the steps its callers take.
class CmsDecoder {
public:
    // OpenSSL's error queue belongs to the thread, so entries left by a failed step would
    // otherwise show up in unrelated later calls.
    ~CmsDecoder() { ERR_clear_error(); }

    int32_t UpdateMessage(const uint8_t* message, size_t length) {
        // The upper bound is LONG_MAX because d2i_CMS_ContentInfo takes the length as a long, and
        // FinalizeMessage casts to it.
        if (!message || length == 0 || length > static_cast<size_t>(LONG_MAX)) return errSecParam;
        // Replaces the earlier bytes instead of appending, so the whole message has to come in one
        // call.
        m_message.assign(message, message + length);
        return 0;
    }

    int32_t FinalizeMessage() {
        if (m_message.empty()) return errSecParam;
        // The parser advances the pointer it is given, hence a separate variable.
        const unsigned char* p = m_message.data();
        m_cms.reset(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(m_message.size())));
        // Other CMS types, such as enveloped data, parse well but have no signers to query; they
        // are dropped and reported like undecodable input.
        if (!m_cms || OBJ_obj2nid(CMS_get0_type(m_cms.get())) != NID_pkcs7_signed) {
            m_cms.reset();
            return errSecDecode;
        }
        // A get0 result: the stack is owned by m_cms and must not be freed here.
        m_signers = CMS_get0_SignerInfos(m_cms.get());
        // Pairs each signer with its certificate among those the message carries.
        CMS_set1_signers_certs(m_cms.get(), nullptr, 0);
        // The result of the pairing is not needed: a signer without a certificate among those
        // carried shows up later as errSecItemNotFound. Only the queue entries it may leave are
        // removed.
        ERR_clear_error();
        return 0;
    }

    // A message without signers is a success with count 0; the error is kept for a decoder that
    // holds no parsed message.
    int32_t GetNumSigners(size_t& count) const {
        if (!m_cms) return errSecParam;
        count = m_signers ? static_cast<size_t>(sk_CMS_SignerInfo_num(m_signers)) : 0;
        return 0;
    }

    // Borrowed from the message.
    int32_t CopySignerCert(size_t index, X509*& cert) const {
        CMS_SignerInfo* si = signer(index);
        if (!si) return errSecParam;
        cert = nullptr;
        // Yields the certificate paired in FinalizeMessage, with no reference added; it stays null
        // for an unpaired signer.
        CMS_SignerInfo_get0_algs(si, nullptr, &cert, nullptr, nullptr);
        return cert ? 0 : errSecItemNotFound;
    }

    // Fills in both verdicts on a signer: verifyResult for its chain and signerStatus for the
    // signature, with the chain as tie-breaker. A good signature under an unknown root gives
    // kCmsVerifyResultNotTrusted and kCMSSignerInvalidCert. Without a certificate, `status` keeps
    // what the caller put in.
    int32_t CopySignerStatus(size_t index, int purpose, SignerStatus& status) {
        CMS_SignerInfo* si = signer(index);
        if (!si) {
            status.signerStatus = kCMSSignerInvalidIndex;
            return errSecParam;
        }
        X509* cert = nullptr;
        CMS_SignerInfo_get0_algs(si, nullptr, &cert, nullptr, nullptr);
        if (!cert) return errSecItemNotFound;
        status.verifyResult = EvaluateTrust(cert, purpose);
        // Content comes first, since without it there is nothing to compute the digest over; then
        // the signature, so kCMSSignerInvalidCert implies that the signature did verify.
        if (!HasContent())
            status.signerStatus = kCMSSignerNeedsDetachedContent;
        else if (!SignatureVerifies(si))
            status.signerStatus = kCMSSignerInvalidSignature;
        else
            status.signerStatus =
                status.verifyResult == kCmsVerifyResultTrusted ? kCMSSignerValid : kCMSSignerInvalidCert;
        ERR_clear_error();
        return 0;
    }

    // Owned copies, in message order; none when the message carries no certificates.
    std::vector<std::vector<uint8_t>> CopyAllCerts() const {
        std::vector<std::vector<uint8_t>> result;
        std::unique_ptr<STACK_OF(X509), OwningStackDeleter> certs(CMS_get1_certs(m_cms.get()));
        for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i)
            result.push_back(CertificateDer(sk_X509_value(certs.get(), i)));
        return result;
    }

    // Empty both for absent and for zero-length content; HasContent tells them apart. Needs a
    // successful FinalizeMessage.
    std::vector<uint8_t> CopyContent() const {
        ASN1_OCTET_STRING** content = CMS_get0_content(m_cms.get());
        if (!content || !*content) return {};
        const unsigned char* bytes = ASN1_STRING_get0_data(*content);
        return std::vector<uint8_t>(bytes, bytes + ASN1_STRING_length(*content));
    }

private:
    // Null for an index past the end as well as before a message was parsed, so callers need only
    // one check.
    CMS_SignerInfo* signer(size_t index) const {
        if (!m_signers || index >= static_cast<size_t>(sk_CMS_SignerInfo_num(m_signers))) return nullptr;
        return sk_CMS_SignerInfo_value(m_signers, static_cast<int>(index));
    }

    // OpenSSL returns the address of the content pointer; for a detached signature that address is
    // valid but the pointer in it is null.
    bool HasContent() const {
        ASN1_OCTET_STRING** content = CMS_get0_content(m_cms.get());
        return content && *content;
    }

    bool SignatureVerifies(CMS_SignerInfo* si) const {
        // With signed attributes the signature covers the attributes, and these hold the content's
        // digest, so both links are checked: the signature here, the digest below. Without them
        // the count is negative and the check below tests the signature against the content
        // itself.
        if (CMS_signed_get_attr_count(si) >= 0 && CMS_SignerInfo_verify(si) != 1) return false;
        BIO* digests = CMS_dataInit(m_cms.get(), nullptr);
        if (!digests) return false;
        char buffer[4096];
        // Reading to the end is what feeds the digests; the bytes themselves are not used.
        // Stopping early would leave the digest incomplete and a good signature would fail.
        while (BIO_read(digests, buffer, sizeof buffer) > 0) {
        }
        const bool verified = CMS_SignerInfo_verify_content(si, digests) == 1;
        // CMS_dataInit returns a chain of BIOs, so the whole chain has to be freed, not just its
        // head.
        BIO_free_all(digests);
        return verified;
    }

    // Builds and checks the chain from `cert` up to the current anchors, using the certificates
    // the message carries as untrusted intermediates. Collected errors and the extra date check
    // are then reduced to one verify result. A purpose of 0 leaves out the check for a particular
    // use.
    uint32_t EvaluateTrust(X509* cert, int purpose) const {
        // The context borrows the store and the carried certificates, so both are declared before
        // it and outlive it.
        const auto anchors = CurrentAnchors();
        std::unique_ptr<STACK_OF(X509), OwningStackDeleter> carried(CMS_get1_certs(m_cms.get()));
        std::unique_ptr<X509_STORE_CTX, CmsStoreCtxDeleter> ctx(X509_STORE_CTX_new());
        bool built = ctx && anchors->store();
        built = built && X509_STORE_CTX_init(ctx.get(), anchors->store(), cert, carried.get()) == 1;
        if (!built) return kCmsVerifyResultRejected;
        if (purpose) X509_STORE_CTX_set_purpose(ctx.get(), purpose);
        // OpenSSL skips the signature of a self-signed root by default; this flag has it verified
        // too.
        X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()), X509_V_FLAG_CHECK_SS_SIGNATURE);
        std::vector<int> errors;
        X509_STORE_CTX_set_app_data(ctx.get(), &errors);
        X509_STORE_CTX_set_verify_cb(ctx.get(), collectErrors);
        // Covers a failure that never reached the callback. Without an entry the empty list would
        // be read as kCmsVerifyResultTrusted.
        if (X509_verify_cert(ctx.get()) != 1 && errors.empty()) errors.push_back(X509_STORE_CTX_get_error(ctx.get()));
        checkDates(ctx.get(), errors);
        return CmsVerifyResultFor(errors);
    }

    std::vector<uint8_t> m_message;
    std::unique_ptr<CMS_ContentInfo, CmsDeleter> m_cms;
    // Borrowed from m_cms; null until a message has been parsed.
    STACK_OF(CMS_SignerInfo) * m_signers = nullptr;
};

// Tells a chain that merely lacks a known anchor, which passes, from one with a bad certificate in
// it. kCmsVerifyResultNotTrusted passes, kCmsVerifyResultExpired does not.
bool accepted(uint32_t verifyResult) {
    return verifyResult == kCmsVerifyResultTrusted || verifyResult == kCmsVerifyResultInvalidAnchor ||
           verifyResult == kCmsVerifyResultNotTrusted;
}

// For error texts only: parses the certificate again from its DER form to get at the summaries,
// and leaves a missing one blank.
std::string describe(X509* cert) {
    const NativeCCertificate parsed(CertificateDer(cert));
    return "<cert s: " + parsed.subjectSummary.value_or("") + " i: " + parsed.issuerSummary.value_or("") + ">";
}

// Walks the signers in message order until one is the reference certificate and verifies. Each way
// out goes through traceExit, for failures by way of `fail`, to match the traceEnter.
bool findReferenceSigner(CmsDecoder& decoder, const std::vector<uint8_t>& reference) {
    traceEnter(BXLogCategoryCertificate);
    auto fail = [&](const char* message, int32_t status, bool withStatus) {
        if (withStatus)
            writeToLog(BXLogCategoryCertificate, BXLogLevelError, __FILE__, __LINE__, __func__, message, status);
        else
            writeToLog(BXLogCategoryCertificate, BXLogLevelError, __FILE__, __LINE__, __func__, message);
        traceExit(BXLogCategoryCertificate);
        return false;
    };
    if (reference.empty()) return fail("Error: Could not extract the reference certificate data.", 0, false);
    size_t count = 0;
    if (const int32_t status = decoder.GetNumSigners(count))
        return fail("Error %d: Could not determine the number of message signers.", status, true);
    if (count == 0) return fail("The message has 0 signers. CMS message is not trusted.", 0, false);
    for (size_t i = 0; i < count; ++i) {
        X509* cert = nullptr;
        if (const int32_t status = decoder.CopySignerCert(i, cert)) {
            writeToLog(BXLogCategoryCertificate, BXLogLevelWarning, __FILE__, __LINE__, __func__,
                       "Error %d: Could not get signer certificate for signer '%lu'.", status,
                       static_cast<unsigned long>(i));
            // Another signer may still be the reference, so one without a certificate does not end
            // the search.
            continue;
        }
        // The comparison comes before the costlier signature and chain checks, so other signers
        // cannot influence the outcome.
        if (CertificateDer(cert) != reference) {
            writeToLog(BXLogCategoryCertificate, BXLogLevelInfo, __FILE__, __LINE__, __func__,
                       "Certificate '%lu' is not the reference certificate. Skipping checks.",
                       static_cast<unsigned long>(i));
            continue;
        }
        SignerStatus signer;
        if (const int32_t status = decoder.CopySignerStatus(i, X509_PURPOSE_SMIME_SIGN, signer)) {
            writeToLog(BXLogCategoryCertificate, BXLogLevelWarning, __FILE__, __LINE__, __func__,
                       "Error %d: Could not get signer status for signer '%lu'.", status,
                       static_cast<unsigned long>(i));
            // The reference signer was found but could not be judged; this ends the search, as
            // does a rejected chain below.
            break;
        }
        if (!accepted(signer.verifyResult)) {
            writeToLog(BXLogCategoryCertificate, BXLogLevelWarning, __FILE__, __LINE__, __func__,
                       "Error %d: Certificate verification failed for signer '%lu'.",
                       static_cast<int32_t>(signer.verifyResult), static_cast<unsigned long>(i));
            break;
        }
        // kCMSSignerInvalidCert is enough here because accepted() has already ruled out bad
        // chains: what remains is a verified signature under an unknown anchor. With another
        // status the loop moves on to the next signer.
        if (signer.signerStatus == kCMSSignerValid || signer.signerStatus == kCMSSignerInvalidCert) {
            writeToLog(BXLogCategoryCertificate, BXLogLevelInfo, __FILE__, __LINE__, __func__,
                       "Verified signer at index '%lu'.", static_cast<unsigned long>(i));
            traceExit(BXLogCategoryCertificate);
            return true;
        }
    }
    return fail("The CMS message could not be verified.", 0, false);
}

}  // namespace

bool CCmsMessage::TryVerifyMessage(const uint8_t* message, size_t length, const CCertificate& reference,
                                   std::vector<uint8_t>& content) {
    CmsDecoder decoder;
    if (const int32_t status = decoder.UpdateMessage(message, length)) {
        writeToLog(BXLogCategoryCertificate, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Error %d: Could not add data to decoder.", status);
        return false;
    }
    if (const int32_t status = decoder.FinalizeMessage()) {
        writeToLog(BXLogCategoryCertificate, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Error %d: Could not finailize message with decoder.", status);
        return false;
    }
    if (reference.IsEmpty()) {
        writeToLog(BXLogCategoryCertificate, BXLogLevelWarning, __FILE__, __LINE__, __func__,
                   "Reference certificate is empty. CMS message is not trusted.");
        return false;
    }
    if (!findReferenceSigner(decoder, reference.GetRawData())) {
        writeToLog(BXLogCategoryCertificate, BXLogLevelInfo, __FILE__, __LINE__, __func__,
                   "No signer matches the reference certificate. CMS message is not trusted.");
        return false;
    }
    // Reached only with a verified signer, so `content` is untouched on every earlier return. A
    // detached message cannot get here, as its signers end as kCMSSignerNeedsDetachedContent.
    const auto bytes = decoder.CopyContent();
    content.resize(bytes.size());
    std::copy(bytes.begin(), bytes.end(), content.begin());
    return true;
}

CSignedCms CSignedCms::DecodeAndVerify(const uint8_t* message, size_t length) {
    traceEnter([&] { return pk::CString::Format("%lu bytes", static_cast<unsigned long>(length)); },
               BXLogCategoryCryptoServices);
    // Traces the text and returns the exception instead of throwing it, so each call site shows
    // its own `throw`.
    auto fail = [](const std::string& text) {
        traceWithin([&] { return "EXCEPTION: " + text + "."; }, BXLogCategoryCryptoServices);
        return pk::CInvalidOperationException(text, "DecodeAndVerify", __FILE__, __LINE__);
    };
    CmsDecoder decoder;
    if (const int32_t status = decoder.UpdateMessage(message, length))
        throw fail(pk::CString::Format("Error adding data to cms decoder: %d", status));
    if (const int32_t status = decoder.FinalizeMessage())
        throw fail(pk::CString::Format("Error finalizing data in cms decoder: %d", status));
    size_t count = 0;
    if (const int32_t status = decoder.GetNumSigners(count))
        throw fail(pk::CString::Format("Error counting signer certs in cms decoder: %d", status));

    CSignedCms result;
    for (size_t i = 0; i < count; ++i) {
        const int index = static_cast<int>(i);
        X509* cert = nullptr;
        if (const int32_t status = decoder.CopySignerCert(i, cert))
            throw fail(pk::CString::Format("Error getting signer cert #%d from cms decoder: %d", index, status));
        SignerStatus signer;
        // Purpose 0: unlike TryVerifyMessage, no S/MIME usage is demanded of the certificate.
        if (const int32_t status = decoder.CopySignerStatus(i, 0, signer))
            throw fail(pk::CString::Format("Error validating cms signer #%d: %d", index, status));
        // Tested before the signer status, so when both chain and signature are bad, the chain is
        // what gets reported.
        if (!accepted(signer.verifyResult))
            throw fail(pk::CString::Format("Verification of cms signer #%d failed: %s (%d) - signer cert: %s", index,
                                           CmsVerifyResultText(signer.verifyResult),
                                           static_cast<int32_t>(signer.verifyResult), describe(cert)));
        if (signer.signerStatus != kCMSSignerValid && signer.signerStatus != kCMSSignerInvalidCert)
            throw fail(
                pk::CString::Format("Verification of cms signer #%d failed with signer status %d - signer cert: %s",
                                    index, signer.signerStatus, describe(cert)));
        auto der = CertificateDer(cert);
        if (der.empty()) throw fail(pk::CString::Format("Error copying data for signer cert #%d", index));
        result.signers.emplace_back(der);
    }
    // Takes in certificates that belong to no signer too, such as intermediates; these are copied,
    // not judged one by one.
    for (const auto& der : decoder.CopyAllCerts()) {
        if (der.empty()) throw fail("Error copying data for embedded certificate");
        result.certificates.emplace_back(der);
    }
    result.content = decoder.CopyContent();
    traceExit(
        [&] {
            return pk::CString::Format("ok (%lu signers, %lu certs, %lu bytes content)",
                                       static_cast<unsigned long>(result.signers.size()),
                                       static_cast<unsigned long>(result.certificates.size()),
                                       static_cast<unsigned long>(result.content.size()));
        },
        BXLogCategoryCryptoServices);
    return result;
}

}  // namespace pk::crypto
