/*
 * Answers an agent's registration: it lists the policies a passphrase offers, then checks the
 * agent's request and issues a certificate for the key in it. configure replaces the settings as a
 * whole, and the two answering methods read them under m_mutex. registerAgent accepts either a
 * configured cookie or a passphrase with one of its policies, and calls IssueFromRequest, which
 * signs with the authority's key. Registering changes no state here; what the caller may need to
 * keep is returned in the answer.
 */
#include "tools/console/core/RegistrationService.h"

#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "tools/console/core/TokenRequest.h"

namespace console {

namespace {

// Applies to the Base64 text and is tested before decoding, so at most 12288 bytes of DER reach
// the parser.
constexpr size_t kMaxRequest = 16 * 1024;

// The reason goes both into the reply body and into the outcome, so it must not quote a passphrase
// or cookie. The agent id and request stay empty.
RegistrationAnswer refuseRegistration(int status, const std::string& why) {
    return {status, nlohmann::json{{"error", why}}.dump(), why, {}, {}};
}

struct RequestFree {
    void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};

// The value is in OpenSSL's extension syntax. X509_add_ext stores a copy, so the extension is
// freed on success and failure alike; freeing null does nothing.
bool addCertificateExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The key identifiers are worked out from these two certificates: the subject's from cert,
    // whose public key must already be set, and the authority's from issuer.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    const bool ok = extension && X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

// Takes the first common name, and gives an empty text when there is none or it does not convert.
std::string commonNameOf(const X509_NAME* name) {
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int size = ASN1_STRING_to_UTF8(&utf8, data);
    if (size < 0) return {};
    // Built with its length, so a zero byte inside the name is kept and cannot make a longer name
    // equal to a short agent id.
    std::string text(reinterpret_cast<char*>(utf8), size_t(size));
    OPENSSL_free(utf8);
    return text;
}

// Null means the member is absent. A member holding JSON null still gives a pointer, so it fails
// the callers' string checks instead of counting as left out.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Only the subject and the public key are taken from the request; the extensions are set here, so
// a request cannot ask to become an authority. On failure it returns null and sets why. The common
// name is handed back for the caller to compare, not judged here.
CertPtr IssueFromRequest(const std::string& requestText, const Identity& issuer, int64_t now, int64_t notBeforeSeconds,
                         int64_t notAfterSeconds, std::string& commonName, std::string& why) {
    if (requestText.size() > kMaxRequest) {
        why = "certificate request too large";
        return nullptr;
    }
    const auto der = DecodeBase64(requestText);
    if (!der || der->empty()) {
        why = "certificate request is not Base64";
        return nullptr;
    }
    const unsigned char* p = der->data();
    std::unique_ptr<X509_REQ, RequestFree> request(d2i_X509_REQ(nullptr, &p, long(der->size())));
    // The parser moves p past what it read, so bytes left after the request are refused as well.
    if (!request || p != der->data() + der->size()) {
        why = "certificate request does not parse";
        return nullptr;
    }
    KeyPtr key(X509_REQ_get_pubkey(request.get()));
    // The request must be signed with the private key that belongs to its public key, which shows
    // that the sender holds it.
    if (!key || X509_REQ_verify(request.get(), key.get()) != 1) {
        why = "certificate request signature does not verify";
        return nullptr;
    }
    commonName = commonNameOf(X509_REQ_get_subject_name(request.get()));

    CertPtr cert(X509_new());
    const std::string serial = RandomBytes(16);
    BIGNUM* number = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), int(serial.size()), nullptr);
    // Clears the top bit of the 128, so the serial number is positive and still fits 16 bytes: a
    // first byte of 0xff becomes 0x7f.
    BN_clear_bit(number, 127);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    time_t at = time_t(now);
    // Version 2 is how X.509 encodes v3, which extensions need. Both times are offsets in seconds
    // from now: with now at 1000000 and notBeforeSeconds at -3600, validity starts at 996400.
    bool ok = X509_set_version(cert.get(), 2) == 1 &&
              X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, long(notBeforeSeconds), &at) &&
              X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, long(notAfterSeconds), &at) &&
              X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(request.get())) == 1 &&
              X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.certificate.get())) == 1 &&
              X509_set_pubkey(cert.get(), key.get()) == 1;
    // "hash" is the SHA-1 of the subject public key's bits, as the agent names its own key.
    ok = ok && addCertificateExtension(cert.get(), issuer.certificate.get(), NID_subject_key_identifier, "hash") &&
         addCertificateExtension(cert.get(), issuer.certificate.get(), NID_authority_key_identifier, "keyid:always") &&
         addCertificateExtension(cert.get(), issuer.certificate.get(), NID_basic_constraints, "critical,CA:FALSE") &&
         addCertificateExtension(cert.get(), issuer.certificate.get(), NID_key_usage,
                                 "critical,digitalSignature,keyEncipherment") &&
         X509_sign(cert.get(), issuer.key.get(), EVP_sha256()) > 0;
    // Signing was the last link of the chain, because the signature covers every field and
    // extension set before it.
    if (!ok) {
        why = "cannot issue the certificate";
        return nullptr;
    }
    return cert;
}

std::string RegistrationService::configure(const std::string& json) {
    const nlohmann::json body = nlohmann::json::parse(json, nullptr, false);
    if (!body.is_object()) return "the body is not a JSON object";
    // Starts from the defaults, so a member left out returns to its default instead of keeping its
    // earlier value.
    RegistrationSettings settings;
    try {
        if (const auto* passphrases = member(body, "passphrases")) {
            for (const auto& [name, offer] : passphrases->items()) {
                RegistrationSettings::Passphrase passphrase;
                passphrase.policies = offer.value("policies", std::vector<std::string>());
                passphrase.currentSelection = offer.value("currentSelection", int64_t(0));
                settings.passphrases[name] = std::move(passphrase);
            }
        }
        settings.cookies = body.value("cookies", std::vector<std::string>());
        settings.issueCertificate = body.value("issueCertificate", true);
        settings.emptyChain = body.value("emptyChain", false);
        settings.notBeforeSeconds = body.value("notBeforeSeconds", settings.notBeforeSeconds);
        settings.notAfterSeconds = body.value("notAfterSeconds", settings.notAfterSeconds);
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    // Reached only when the whole body was read; after an error the earlier settings stay in
    // force.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings = std::move(settings);
    return {};
}

// Only passphrases are looked up here, so a cookie that registerAgent would accept gets a 401. A
// missing or repeated parameter is a 400.
RegistrationAnswer RegistrationService::policies(const std::multimap<std::string, std::string>& query) const {
    if (query.count("authorizationCookie") != 1) return refuseRegistration(400, "one authorizationCookie expected");
    const std::string& passphrase = query.find("authorizationCookie")->second;
    // Held until the answer is built, because offer points into m_settings.
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto offer = m_settings.passphrases.find(passphrase);
    if (offer == m_settings.passphrases.end()) return refuseRegistration(401, "unknown passphrase");
    return {
        200,
        nlohmann::json{{"policyNames", offer->second.policies}, {"currentSelection", offer->second.currentSelection}}
            .dump(),
        "policy list of " + std::to_string(offer->second.policies.size()),
        {},
        {}};
}

RegistrationAnswer RegistrationService::registerAgent(const std::string& text, const std::string& self,
                                                      int64_t now) const {
    const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (!body.is_object()) return refuseRegistration(400, "the body is not a JSON object");
    for (const char* name : {"agentId", "certRequest", "authorizationCookie"}) {
        const auto* value = member(body, name);
        if (!value || !value->is_string()) return refuseRegistration(400, std::string(name) + " must be a string");
    }
    const auto* policy = member(body, "policySelection");
    if (policy && !policy->is_string()) return refuseRegistration(400, "policySelection must be a string");
    const std::string agentId = body["agentId"].get<std::string>();
    const std::string cookie = body["authorizationCookie"].get<std::string>();

    RegistrationSettings settings;
    {
        // Working on a copy gives this request one consistent set of settings even if configure
        // runs meanwhile, and lets the certificate be issued without the lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        settings = m_settings;
    }
    const bool enrolment =
        std::find(settings.cookies.begin(), settings.cookies.end(), cookie) != settings.cookies.end();
    // A cookie is enough alone, and a policy sent with it is not checked. A passphrase needs a
    // policySelection that is among its own policies.
    if (!enrolment) {
        const auto offer = settings.passphrases.find(cookie);
        if (offer == settings.passphrases.end()) return refuseRegistration(401, "unknown passphrase or cookie");
        if (!policy) return refuseRegistration(400, "a passphrase needs a policySelection");
        const auto& names = offer->second.policies;
        if (std::find(names.begin(), names.end(), policy->get<std::string>()) == names.end())
            return refuseRegistration(400, "the passphrase offers no such policy");
    }

    std::string commonName, why;
    const std::string request = body["certRequest"].get<std::string>();
    // Issued even when the reply will be provisional, so a bad request is refused in both cases.
    CertPtr issued = IssueFromRequest(request, m_pki.authority(), now, settings.notBeforeSeconds,
                                      settings.notAfterSeconds, commonName, why);
    if (!issued) return refuseRegistration(400, why);
    // The comparison is exact, including case. On a mismatch the certificate just made is freed
    // without leaving this method.
    if (commonName != agentId) return refuseRegistration(400, "the request does not name the agent");

    nlohmann::json reply{
        {"consoleCert", Base64DerOf(m_pki.console().certificate.get())},
        {"certChain", settings.emptyChain ? std::string() : Base64DerOf(m_pki.authority().certificate.get())},
        {"supportRPUri", self + "/"},
        {"supportStsUri", self + "/sts/token"}};
    RegistrationAnswer answer{200, {}, "registered agent " + agentId, agentId, request};
    // Without this a provisional reply has no "certResponse" at all, and agentKey stays empty.
    if (settings.issueCertificate) {
        answer.agentKey = Base64DerOf(issued.get());
        reply["certResponse"] = answer.agentKey;
        answer.outcome += ", certificate issued";
    } else {
        answer.outcome += ", provisional";
    }
    answer.body = reply.dump();
    return answer;
}

}  // namespace console
