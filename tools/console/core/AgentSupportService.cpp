/*
 * Answers the agent's three support calls and keeps what the console has assigned to it. A call
 * passes the token and console checks in handle, then answer parses the body and picks the method.
 * The control side validates a JSON text, changes the state under m_mutex and, for policies and
 * credentials, raises a serial number; synchronize compares those numbers with the agent's and
 * sends what is newer. Policies are built when assigned, so the base URL, platform tag and
 * check-in interval must be set before that.
 */
#include "tools/console/core/AgentSupportService.h"

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <stdexcept>

#include "Frameworks/Foundation/Value.h"
#include "tools/bxpackage/SigningIdentity.h"
#include "tools/bxpackage/SvcWriter.h"
#include "tools/bxpackage/ZipWriter.h"
#include "tools/console/core/RegistrationService.h"
#include "tools/console/core/TokenRequest.h"

namespace console {

namespace {

// The scope the token's claims must carry; handle compares it with case.
constexpr const char* kScope = "agent_support";
constexpr const char* kResultBasePath = "/rs";

// The reason goes out twice: as the "error" member of the JSON body and as the outcome text. The
// last member stays empty, so a refusal hands no certificate back.
SupportAnswer refuse(int status, const std::string& why) {
    return {status, nlohmann::json{{"error", why}}.dump(), why, {}};
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Accepts only the 36-character form with dashes at positions 8, 13, 18 and 23 and hexadecimal
// digits of either case elsewhere; braces or missing dashes fail.
bool isGuidD(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// The kind is tested first, since get<std::string>() throws on a value that is not a string. The
// decoded bytes are dropped; only whether decoding worked counts.
bool isBase64(const nlohmann::json& value) { return value.is_string() && DecodeBase64(value.get<std::string>()); }

std::vector<uint8_t> derOf(X509* certificate) {
    // With a null pointer i2d_X509 allocates the buffer itself, which is why it is copied and then
    // released with OPENSSL_free. A failed encoding gives an empty vector.
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    if (size <= 0) return {};
    std::vector<uint8_t> bytes(der, der + size);
    OPENSSL_free(der);
    return bytes;
}

// The agent sends the SHA-1 of the console certificate it holds, Base64.
std::string thumbprintOf(X509* certificate) {
    const std::vector<uint8_t> der = derOf(certificate);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
    // Only the first size bytes of the buffer are the digest: 20 for SHA-1, which makes 28 Base64
    // characters.
    return EncodeBase64(std::vector<uint8_t>(digest, digest + size));
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::string escapeXml(const std::string& text) { return bxpackage::XmlEscape(text); }

// The time as the agent reads it: "%FT%TZ" with seven fraction digits.
std::string roundTripTime(int64_t unixSeconds) {
    const std::time_t time = unixSeconds;
    std::tm tm{};
    ::gmtime_r(&time, &tm);
    char text[40];
    // The input has whole seconds only, so the seven fraction digits are literal zeros. 0 gives
    // "1970-01-01T00:00:00.0000000Z", 28 characters, well within the buffer.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.0000000Z", &tm);
    return text;
}

// Sixteen random bytes written as lower-case hexadecimal. The dashes come before bytes 4, 6, 8 and
// 10, which gives the 8-4-4-4-12 grouping isGuidD expects.
std::string newGuidText() {
    const std::string bytes = RandomBytes(16);
    std::string text;
    static const char* digits = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        const auto byte = static_cast<unsigned char>(bytes[i]);
        // High half first: the byte 0xa7 becomes "a7".
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Lets synchronize match attachment ids whatever case the agent writes them in.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

// RSA PKCS#1 v1.5 to the agent's public key.
std::vector<uint8_t> rsaEncrypt(EVP_PKEY* key, const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> cipher;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t size = 0;
    // The first EVP_PKEY_encrypt call has no output buffer and only reports the size needed.
    // PKCS#1 v1.5 padding takes at least 11 bytes of the modulus length, so plain must be that
    // much shorter than the key; a 32-byte AES key fits a usual RSA key.
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, nullptr, &size, plain.data(), plain.size()) == 1;
    if (ok) {
        cipher.resize(size);
        ok = EVP_PKEY_encrypt(ctx, cipher.data(), &size, plain.data(), plain.size()) == 1;
        // The second call sets size to the bytes really written, which may be fewer than the first
        // call announced.
        cipher.resize(size);
    }
    // Freeing a null context does nothing, so this also covers a context that could not be made.
    EVP_PKEY_CTX_free(ctx);
    return ok ? cipher : std::vector<uint8_t>();
}

// AES-256-CBC with PKCS#7 padding.
std::vector<uint8_t> aesEncrypt(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                                const std::vector<uint8_t>& plain) {
    // Padding adds 1 to 16 bytes, so one extra block is enough: 20 bytes become 32, 16 become 32
    // and none become 16. An empty result can therefore only mean failure.
    std::vector<uint8_t> cipher(plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int size = 0, last = 0;
    // OpenSSL reads 32 key bytes and 16 IV bytes without being told their lengths, so callers must
    // pass vectors of exactly those sizes. The final call writes the padded last block behind the
    // bytes already produced.
    const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                    EVP_EncryptUpdate(ctx, cipher.data(), &size, plain.data(), int(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, cipher.data() + size, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    cipher.resize(ok ? size_t(size + last) : 0);
    return cipher;
}

// Passes the signer's certificate alone, unlike the policy signature in policyContainer, which
// also passes the authority's.
std::vector<uint8_t> cmsSign(const Identity& signer, const std::vector<uint8_t>& content) {
    const bxpackage::SigningIdentity identity(signer.key.get(), {signer.certificate.get()});
    return identity.CmsSign(content);
}

// Every synchronize carries every pending attachment: their number is bounded.
constexpr size_t kMaxPendingAttachments = 100;

// The id of a built policy that names none. It is fixed, so successive default policies share it
// and differ by their "ver" and "version".
const char* kDefaultPolicyId = "5e1c0a7d-3b2f-4c6e-9a8d-7f6e5d4c3b2a";

// The agent's own updater engine as a console assigns it: its operations, the task data of its built-in tasks
// and the manifest key its package is installed under (the installations of the tests and of scripts/run).
const char* kUpdaterEngineId = "B443F8A1-8AF5-4F43-8537-467648FECC4C";
const char* kCheckInOperationId = "9D77C15B-2685-4223-8C50-17E989367EB0";
const char* kUninstallOperationId = "AB88C5A0-D945-4374-BB4E-B06921E70315";
const char* kUpdateBinariesOperationId = "B985BF90-CD28-4AB8-BCD6-CF7B0D0F6EBA";
// Written as the package's tag in the updater's engine element.
const char* kUpdaterManifestKey = "AGENTMAC64";
// Named twice in a policy: as the part that holds "-checkin" and as the engineArgumentID of the
// check-in schedule. Both must be the same text or the schedule points at no part.
const char* kCheckInTask = "tasks/3AE8D7B3-AFBD-4124-8CBE-E8B90C8B3064.txt";
// Each pair is a part's path in the policy container and the part's whole text, the updater's
// command line argument.
const std::pair<const char*, const char*> kUpdaterTasks[] = {
    {kCheckInTask, "-checkin"},
    {"tasks/3B71457B-43E3-41F9-ABED-C7D44435DC0E.txt", "-checkinAndUpdateAll"},
    {"tasks/F6FE3FEC-61D1-48A3-BA0E-C2B7039FD4A9.txt", "-uninstall"},
    {"tasks/F9CAC0BC-20BA-41F8-B1AC-D347CD8DEE21.txt", "-updateBinaries"},
};
constexpr int64_t kMinimumCheckInInterval = 60;  // what the agent's time trigger accepts

// The members a synchronize request always carries, by JSON kind.
std::string checkSynchronize(const nlohmann::json& request) {
    // The checks stop at the first member that fails and return its complaint; an empty text means
    // the request is good. synchronize relies on this when it reads the serial numbers without
    // further tests.
    for (const char* name : {"reportOnly"})
        if (!request.contains(name) || !request[name].is_boolean()) return std::string(name) + " must be a boolean";
    // The JSON parser marks only non-negative whole numbers as unsigned, so -1 and 1.0 are both
    // refused here.
    for (const char* name : {"policyAssignmentSerialNumber", "credentialsSerialNumber"})
        if (!request.contains(name) || !request[name].is_number_unsigned())
            return std::string(name) + " must be an unsigned integer";
    // Only the kind is checked; an empty string passes.
    for (const char* name : {"dnsDomain", "fqdn", "hostName", "netBiosDomain", "agentVersion"})
        if (!request.contains(name) || !request[name].is_string()) return std::string(name) + " must be a string";
    for (const char* name : {"engineStatus", "serviceCertificateThumbprint"})
        if (!request.contains(name) || !isBase64(request[name])) return std::string(name) + " must be Base64";
    if (!request.contains("hostPlatformInfo") || !request["hostPlatformInfo"].is_object())
        return "hostPlatformInfo must be an object";
    return {};
}

}  // namespace

std::string AgentSupportService::configure(const std::string& json) {
    // With exceptions turned off a malformed text gives a discarded value, which is no object, so
    // the next test answers for bad syntax too.
    const nlohmann::json body = nlohmann::json::parse(json, nullptr, false);
    if (!body.is_object()) return "the body is not a JSON object";
    // Starts from fresh settings, so a member left out of the body goes back to its default
    // instead of keeping what an earlier call set.
    SupportSettings settings;
    try {
        // value() throws when a member has the wrong kind; the catch below turns that into the
        // returned text.
        settings.synchronize = body.value("synchronize", nlohmann::json::object());
        if (!settings.synchronize.is_object()) return "synchronize must be an object";
        settings.issueCertificate = body.value("issueCertificate", true);
        settings.notBeforeSeconds = body.value("notBeforeSeconds", settings.notBeforeSeconds);
        settings.notAfterSeconds = body.value("notAfterSeconds", settings.notAfterSeconds);
        settings.unauthorizedAfterUpdate = body.value("unauthorizedAfterUpdate", false);
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    // Taken only after the whole body is read, so a bad body leaves the settings in use untouched.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings = std::move(settings);
    return {};
}

std::string AgentSupportService::requestUninstall(const std::string& json, nlohmann::json& result) {
    const nlohmann::json body = nlohmann::json::parse(json, nullptr, false);
    if (!body.is_object()) return "the body is not a JSON object";
    const auto uninstall = body.find("uninstall");
    if (uninstall != body.end() && !uninstall->is_boolean()) return "uninstall must be true or false";
    // A body without the member asks for the uninstall: {} sets the flag and {"uninstall": false}
    // withdraws it. The flag stays set after a synchronize has reported it.
    const bool asked = uninstall == body.end() || uninstall->get<bool>();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uninstall = asked;
    result = {{"uninstall", asked}};
    return {};
}

// "mqttBroker" (an mqtts:// or wss:// URL) and "mqttCertificate" (the PEM the broker's chain must lead to):
// one anonymous broker for the agent's MQTT service, with a command subscription and a status topic of the
// agent's own. Without a broker the policy has no MQTT settings and the agent runs no MQTT service.
static std::string MqttSettings(const std::string& self, const nlohmann::json& spec) {
    const auto broker = spec.find("mqttBroker");
    // No broker gives an empty text, which DefaultAgentSettings joins in without effect.
    if (broker == spec.end()) return {};
    if (!broker->is_string()) throw std::invalid_argument("mqttBroker must be a URL text");
    // Line breaks as references: an attribute's own line breaks would read back as spaces.
    std::string certificate;
    // The text is escaped first and its line breaks replaced afterwards; the other way round,
    // escaping would turn the "&" of each "&#10;" into "&amp;".
    for (const char c : escapeXml(spec.value("mqttCertificate", std::string())))
        certificate += c == '\n' ? std::string("&#10;") : std::string(1, c);
    // The [tenantid] and [agentid] marks go into the policy as they stand; they are not filled in
    // here.
    return "<mqttSettings tenantId=\"[tenantid]\" clientId=\"agt-[tenantid]-[agentid]\"><server name=\"console\" "
           "sts=\"" +
           escapeXml(self + "/sts/token") + "\" rp=\"" + escapeXml(broker->get<std::string>()) +
           "\" authtype=\"Anonymous\" serverCertificate=\"" + certificate +
           "\"/><subscription value=\"agents/[agentid]/commands\" format=\"json\"/><devicestatus "
           "topic=\"agents/[agentid]/status\"/></mqttSettings>";
}

// The result service's relying party is this console under a base path: the agent appends
// "/agentsupport/results/..." to the path, and a path of "/" would give "//agentsupport".
std::string DefaultAgentSettings(const std::string& self, const nlohmann::json& spec) {
    // Read as 64-bit numbers so that -1 or 4294967296 is seen and refused below instead of
    // wrapping into the 32-bit range.
    const int64_t minimum = spec.value("minRetryWait", int64_t(30));
    const int64_t maximum = spec.value("maxRetryWait", int64_t(1800));
    if (minimum < 0 || maximum < 0 || minimum > int64_t(UINT32_MAX) || maximum > int64_t(UINT32_MAX))
        throw std::invalid_argument("minRetryWait and maxRetryWait must be 32-bit unsigned numbers");
    const std::string sts = escapeXml(self + "/sts/token");
    // The two services differ in their relying party: agent support gets the base URL with a
    // closing slash, file transfer the base URL with "/rs".
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<agentSettings><agentSupportSettings><uri sts=\"" + sts +
           "\" rp=\"" + escapeXml(self + "/") + "\"/></agentSupportSettings><fileTransferSettings minRetryWait=\"" +
           std::to_string(minimum) + "\" maxRetryWait=\"" + std::to_string(maximum) + "\"><uri sts=\"" + sts +
           "\" rp=\"" + escapeXml(self + kResultBasePath) + "\"/></fileTransferSettings>" + MqttSettings(self, spec) +
           // The download sources and manifest settings, as the test gives them.
           spec.value("agentCommunications", std::string()) + "</agentSettings>\n";
}

SupportAnswer AgentSupportService::handle(SupportCall call, const std::string& consoleId, const std::string& agentId,
                                          const std::string& authorization, const std::string& body,
                                          int64_t now) const {
    // The checks run from the token to the console id, so only a caller with a valid token of the
    // right scope and agent can get the 404 for another console.
    const std::string bearer = "Bearer ";
    // The prefix is matched with its case and its one space. A header shorter than the prefix
    // compares unequal, so an empty one is refused here and the substr below stays in range.
    if (authorization.compare(0, bearer.size(), bearer) != 0) return refuse(401, "no bearer token");
    const auto claims = m_tokens.verify(authorization.substr(bearer.size()), now);
    if (!claims) return refuse(401, "token not valid");
    if (claims->scope != kScope) return refuse(401, "token of another scope");
    // Agent ids are compared exactly, while the console id below is compared without regard to
    // case.
    if (claims->agentId != agentId) return refuse(401, "token of another agent");
    if (lower(consoleId) != lower(m_pki.consoleIdN())) return refuse(404, "another console");
    return answer(call, agentId, body, now);
}

SupportAnswer AgentSupportService::answer(SupportCall call, const std::string& agentId, const std::string& body,
                                          int64_t now) const {
    const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
    if (!request.is_object()) return refuse(400, "the body is not a JSON object");
    switch (call) {
        case SupportCall::Synchronize:
            return synchronize(request, agentId);
        case SupportCall::UpdateCertificate:
            return updateCertificate(request);
        case SupportCall::RequestCertificate:
            return requestCertificate(request, agentId, now);
    }
    // Reached only by a value that none of the cases above takes.
    return refuse(404, "no such call");
}

// The reply is built in layers: the agent's own serial numbers, then what the console holds that
// is newer, and last the members set through configure, which win over both. The call is const but
// drops acknowledged attachments, so it changes shared state.
SupportAnswer AgentSupportService::synchronize(const nlohmann::json& request, const std::string& agentId) const {
    const std::string why = checkSynchronize(request);
    if (!why.empty()) return refuse(400, why);
    // Nothing new by default: the serial numbers the agent has.
    nlohmann::json reply{{"uninstall", false},
                         {"policyAssignmentSerialNumber", request["policyAssignmentSerialNumber"]},
                         {"credentialsSerialNumber", request["credentialsSerialNumber"]}};
    std::string outcome = "synchronized";
    // Held to the end: the reply draws on several members that must fit together, such as a serial
    // number and its policy, and acknowledged attachments are erased on the way.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_uninstall) {
        reply["uninstall"] = true;
        outcome += ", uninstall";
    }
    // Strictly greater: with serial 4 here, an agent that reports 3 gets the policy and one that
    // reports 4 or more gets nothing new. The new number travels with the policy, so an agent that
    // reports it back is not sent the policy again.
    if (m_policySerial > request["policyAssignmentSerialNumber"].get<uint64_t>()) {
        reply["policyAssignmentSerialNumber"] = m_policySerial;
        reply["latestPolicy"] = EncodeBase64(m_policy);
        outcome += ", policy " + std::to_string(m_policySerial);
    }
    if (m_credentialsSerial > request["credentialsSerialNumber"].get<uint64_t>()) {
        nlohmann::json credentials = encryptCredentials(agentId);
        // Null means that there is no usable key or that encrypting failed. The agent's own serial
        // number then stays in the reply, so its next synchronize tries again.
        if (credentials.is_array()) {
            reply["credentialsSerialNumber"] = m_credentialsSerial;
            reply["credentials"] = std::move(credentials);
            outcome += ", credentials " + std::to_string(m_credentialsSerial);
        } else {
            outcome += ", no key to encrypt credentials to";
        }
    }
    // Attachments are sent until the agent acknowledges them.
    if (const auto acknowledged = request.find("acknowledgedAttachments");
        acknowledged != request.end() && acknowledged->is_array()) {
        // Acknowledgements are handled before the pending list is copied into the reply, so an
        // attachment named in this request is not sent once more. Entries that are not strings are
        // skipped, and ids that match nothing have no effect.
        for (const auto& id : *acknowledged) {
            if (!id.is_string()) continue;
            const std::string text = upper(id.get<std::string>());
            // Removes each pending attachment with this id, duplicates included.
            std::erase_if(m_attachments,
                          [&](const nlohmann::json& a) { return upper(a["id"].get<std::string>()) == text; });
        }
    }
    if (!m_attachments.empty()) {
        reply["attachments"] = m_attachments;
        outcome += ", " + std::to_string(m_attachments.size()) + " attachment(s)";
    }
    // A replaced console certificate is sent until the agent names it.
    if (m_replaced && request["serviceCertificateThumbprint"] != thumbprintOf(m_console->certificate.get())) {
        reply["latestServiceCertificate"] = Base64DerOf(m_console->certificate.get());
        outcome += ", console certificate";
    }
    // Runs last so that it can override what was computed above: null removes a member and another
    // value replaces or adds it. {"uninstall": null} leaves "uninstall" out of the reply. The
    // outcome text is not changed and still tells what was computed.
    for (const auto& [name, value] : m_settings.synchronize.items()) {
        if (value.is_null())
            reply.erase(name);
        else
            reply[name] = value;
    }
    return {200, reply.dump(), outcome, {}};
}

// The caller must hold m_mutex: the credentials and m_corrupt are read here without locking, and
// locking the same std::mutex again would not be allowed.
nlohmann::json AgentSupportService::encryptCredentials(const std::string& agentId) const {
    const std::shared_ptr<EVP_PKEY> key = m_tokens.agentKey(agentId);
    // Null tells synchronize to leave the serial number alone. It differs from an empty array,
    // which is the valid answer when no credentials are assigned.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
    nlohmann::json list = nlohmann::json::array();
    for (const Credential& credential : m_credentials) {
        // Each credential gets an AES key of its own, and the user name and password get separate
        // IVs, so equal texts under the same key still encrypt differently.
        const std::string aesKey = RandomBytes(32);
        const std::vector<uint8_t> keyBytes = bytesOf(aesKey);
        const std::vector<uint8_t> userNameIV = bytesOf(RandomBytes(16));
        const std::vector<uint8_t> passwordIV = bytesOf(RandomBytes(16));
        // A key of five bytes decrypts but is no AES key; 15 bytes of cipher text are no CBC message.
        const std::vector<uint8_t> sealedKey = rsaEncrypt(
            key.get(), m_corrupt == "key" ? std::vector<uint8_t>(keyBytes.begin(), keyBytes.begin() + 5) : keyBytes);
        const std::vector<uint8_t> userName =
            aesEncrypt(keyBytes, userNameIV, Utf16LeOf(credential.userName).value_or(std::vector<uint8_t>()));
        std::vector<uint8_t> password =
            aesEncrypt(keyBytes, passwordIV, Utf16LeOf(credential.password).value_or(std::vector<uint8_t>()));
        // Cut after encrypting, so only this value is damaged and the rest of the entry still
        // decrypts.
        if (m_corrupt == "password") password.resize(15);
        // One entry that cannot be sealed voids the whole list, so the agent does not record a new
        // serial number for part of the credentials.
        if (sealedKey.empty() || userName.empty()) return nullptr;
        list.push_back({{"encryptedKey", EncodeBase64(sealedKey)},
                        {"encryptedUserName", EncodeBase64(userName)},
                        {"userNameIV", EncodeBase64(userNameIV)},
                        {"encryptedPassword", EncodeBase64(password)},
                        {"passwordIV", EncodeBase64(passwordIV)},
                        {"entityId", credential.entityId}});
    }
    return list;
}

// Both values are written into a policy when it is built, so this belongs before assignPolicy; a
// policy assigned earlier keeps the old ones.
void AgentSupportService::setSelf(const std::string& baseUrl, const std::string& platformTag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_self = baseUrl;
    m_platformTag = platformTag;
}

// Applies to policies assigned from now on; the one already built keeps its schedule. A policy can
// override the value with its own "checkInIntervalSeconds".
std::string AgentSupportService::setCheckInInterval(int64_t seconds) {
    if (seconds < kMinimumCheckInInterval) return "the check-in interval must be at least 60 seconds";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_checkInInterval = seconds;
    return {};
}

// Only the pointer is kept, and replaceConsoleCertificate uses it later, so the folder must
// outlive that use. With null, a replaced certificate stays in memory only.
void AgentSupportService::setStateFolder(const StateFolder* folder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_folder = folder;
}

// The current identity comes first, then the one it replaced, if there is one. Only one
// predecessor is kept, so a second replacement drops the first identity from this list. The shared
// pointers keep both valid after the lock is gone.
std::vector<std::shared_ptr<const Identity>> AgentSupportService::consoleIdentities() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_previous) return {m_console, m_previous};
    return {m_console};
}

namespace {

// Whether a text has a fixed form: '9' in the form takes an ASCII digit, any other character itself. Checked
// by hand: <regex> cost about 9 s of sanitized compile CPU in this file.
bool HasForm(std::string_view text, std::string_view form) {
    if (text.size() != form.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // Only the shape counts: "2024-01" fits the form "9999-99", while "2024-1" already fails
        // on its length.
        if (form[i] == '9' ? !digit : text[i] != form[i]) return false;
    }
    return true;
}

// Takes whatever forms ns::UUID::fromString takes, while isGuidD spells out the one dashed form
// for attachment and recertification ids.
bool IsGuid(const std::string& text) { return ns::UUID::fromString(text).has_value(); }

// A manifest key names a folder of the agent's engines folder: 1 to 64 ASCII letters, digits, '_', '.' or
// '-', starting with a letter or digit.
bool IsManifestKey(std::string_view key) {
    // Written out as ASCII ranges so that the locale cannot let other letters through.
    const auto alphanumeric = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    };
    // The test of the first character also shuts out "." and "..", which would otherwise pass the
    // character set below and name no folder of their own.
    if (key.empty() || key.size() > 64 || !alphanumeric(key.front())) return false;
    return std::all_of(key.begin(), key.end(),
                       [&](char c) { return alphanumeric(c) || c == '_' || c == '.' || c == '-'; });
}

// A member that must be a text; "" when missing and not required.
std::string TextMember(const nlohmann::json& object, const char* name, const std::string& where, bool required) {
    // A member that is present but null is not treated as missing: it fails the text test below,
    // even when the member is optional.
    const auto found = object.find(name);
    if (found == object.end()) {
        if (required) throw std::invalid_argument(where + ": " + name + " is missing");
        return {};
    }
    if (!found->is_string()) throw std::invalid_argument(where + ": " + name + " must be a text");
    return found->get<std::string>();
}

}  // namespace

// Turns the "engineList" of a policy request into engine elements. The first bad entry throws with
// its position, such as "engineList[1]", and since the text is returned only at the end, no
// partial list reaches the policy.
std::string PolicyEngineElements(const nlohmann::json& engines, const std::string& platformTag) {
    if (!engines.is_array()) throw std::invalid_argument("engineList must be an array");
    std::string elements;
    for (size_t i = 0; i < engines.size(); ++i) {
        const nlohmann::json& engine = engines[i];
        const std::string where = "engineList[" + std::to_string(i) + "]";
        if (!engine.is_object()) throw std::invalid_argument(where + " must be an object");
        const std::string id = TextMember(engine, "id", where, true);
        if (!IsGuid(id)) throw std::invalid_argument(where + ": id must be a GUID");
        const std::string type = TextMember(engine, "executionType", where, true);
        // Being one of three fixed words, the type needs no escaping when it is written below.
        if (type != "CommandLine" && type != "RPCV1" && type != "Service")
            throw std::invalid_argument(where + ": executionType must be \"CommandLine\", \"RPCV1\" or \"Service\"");
        const std::string key = TextMember(engine, "manifestKey", where, true);
        if (!IsManifestKey(key))
            throw std::invalid_argument(where + ": manifestKey must be 1 to 64 letters, digits, '_', '-' or '.'");
        const std::string prefix = TextMember(engine, "executionPrefix", where, false);
        // ".." is refused wherever it stands, so "a/../b" fails just like "../b", and so does an
        // absolute path. An empty prefix is fine and leaves the attribute out.
        if (prefix.find("..") != std::string::npos || (!prefix.empty() && prefix.front() == '/'))
            throw std::invalid_argument(where + ": executionPrefix must stay inside the package");
        std::string operations;
        const auto givenOperations = engine.find("operations");
        if (givenOperations != engine.end()) {
            if (!givenOperations->is_array()) throw std::invalid_argument(where + ": operations must be an array");
            for (const auto& operation : *givenOperations) {
                if (!operation.is_object()) throw std::invalid_argument(where + ": an operation must be an object");
                const std::string operationId = TextMember(operation, "id", where + " operation", true);
                if (!IsGuid(operationId)) throw std::invalid_argument(where + ": an operation's id must be a GUID");
                // Text from the request is escaped before it goes into an attribute; a quote or
                // "<" would otherwise break the XML.
                operations += "<engineOperation id=\"" + escapeXml(operationId) + "\" description=\"" +
                              escapeXml(TextMember(operation, "description", where + " operation", false)) + "\"/>";
            }
        }
        // The signer rules: the subjects the engine's programs must be signed by, or any signer when asked
        // for in so many words; an engine without either could never be trusted.
        const auto any = engine.find("trustAnySigner");
        if (any != engine.end() && !any->is_boolean())
            throw std::invalid_argument(where + ": trustAnySigner must be true or false");
        const bool trustAny = any != engine.end() && any->get<bool>();
        std::string signers;
        const auto givenSigners = engine.find("signers");
        if (givenSigners != engine.end()) {
            if (!givenSigners->is_array()) throw std::invalid_argument(where + ": signers must be an array");
            for (const auto& subject : *givenSigners) {
                // An empty subject is refused because it would still add a signer element and so
                // satisfy the test below without naming a signer.
                if (!subject.is_string() || subject.get<std::string>().empty())
                    throw std::invalid_argument(where + ": a signer must be a subject text");
                signers += "<signer subject=\"" + escapeXml(subject.get<std::string>()) + "\"/>";
            }
        }
        // An empty "signers" array counts like a missing one. Naming subjects and setting
        // trustAnySigner together is allowed, and both are written.
        if (signers.empty() && !trustAny)
            throw std::invalid_argument(where + ": signers must name a subject unless trustAnySigner is true");
        elements += "<engine id=\"" + escapeXml(id) + "\" description=\"" +
                    escapeXml(TextMember(engine, "description", where, false)) + "\" executionType=\"" + type + "\"" +
                    (prefix.empty() ? std::string() : " executionPrefix=\"" + escapeXml(prefix) + "\"") +
                    "><packages><package platformId=\"" + escapeXml(platformTag) + "\" tag=\"" + escapeXml(key) +
                    "\"/></packages><operations>" + operations + "</operations><signerInfo trustAnySigner=\"" +
                    (trustAny ? "true" : "false") + "\">" + signers + "</signerInfo></engine>";
    }
    return elements;
}

std::string MaintenanceWindowPart(const nlohmann::json& window) {
    if (!window.is_object()) throw std::invalid_argument("maintenanceWindow must be an object");
    const std::string start = TextMember(window, "start", "maintenanceWindow", true);
    if (!HasForm(start, "9999-99-99T99:99:99Z"))
        throw std::invalid_argument("maintenanceWindow: start must be a UTC time (YYYY-MM-DDTHH:MM:SSZ)");
    const auto minutes = window.find("lengthMinutes");
    // The integer test comes first because get<int64_t>() would cut 90.5 to 90. A number too large
    // for int64_t turns negative and fails the lower bound. The upper bound, 10080 minutes, is one
    // week.
    if (minutes == window.end() || !minutes->is_number_integer() || minutes->get<int64_t>() < 1 ||
        minutes->get<int64_t>() > 7 * 24 * 60)
        throw std::invalid_argument("maintenanceWindow: lengthMinutes must be a whole number from 1 to 10080");
    // 0, also the value when the member is missing, means a window that does not repeat: no
    // Repetition element is written.
    int64_t everyDays = 0;
    if (const auto days = window.find("everyDays"); days != window.end()) {
        if (!days->is_number_integer() || days->get<int64_t>() < 0 || days->get<int64_t>() > 366)
            throw std::invalid_argument("maintenanceWindow: everyDays must be a whole number from 0 to 366");
        everyDays = days->get<int64_t>();
    }
    // With lengthMinutes 90 and everyDays 7 the length is "PT90M" and the interval "P7D". The
    // start goes in unescaped because its checked form holds only digits, "-", ":", "T" and "Z".
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<maintenanceWindow><maintenanceWindowPeriods>"
           "<maintenanceWindowPeriod length=\"PT" +
           std::to_string(minutes->get<int64_t>()) + "M\"><trigger><TimeTrigger><StartBoundary>" + start +
           "</StartBoundary>" +
           (everyDays > 0 ? "<Repetition><Interval>P" + std::to_string(everyDays) + "D</Interval></Repetition>"
                          : std::string()) +
           "</TimeTrigger></trigger></maintenanceWindowPeriod></maintenanceWindowPeriods></maintenanceWindow>\n";
}

// {"defaults": true, "engines": "<engine .../>...", "parts": {name: text}}: the default policy with more
// engines beside the updater's (each package's platformId "{platform}" is the agent's platform) and parts
// added or replaced.
void AgentSupportService::addToDefaults(const nlohmann::json& spec,
                                        std::map<std::string, bxpackage::Bytes>& parts) const {
    std::string engines = spec.value("engines", std::string());
    // Each search starts again from the front, so the platform tag must not contain the mark
    // itself or the loop would not end. The engineList is added after this and takes the tag
    // directly.
    for (size_t at; (at = engines.find("{platform}")) != std::string::npos;)
        engines.replace(at, std::string("{platform}").size(), escapeXml(m_platformTag));
    if (const auto list = spec.find("engineList"); list != spec.end())
        engines += PolicyEngineElements(*list, m_platformTag);
    if (!engines.empty()) {
        std::string text(parts["engines.xml"].begin(), parts["engines.xml"].end());
        // Goes before the last closing tag, behind the updater's engine. The tag is there because
        // policyContainer has just written the default engines.xml.
        text.insert(text.rfind("</engines>"), engines);
        parts["engines.xml"] = bytesOf(text);
    }
    // Comes after the engines, so a given "engines.xml" replaces the whole part, including engines
    // added above.
    if (const auto given = spec.find("parts"); given != spec.end())
        for (const auto& [name, value] : given->items()) parts[name] = bytesOf(value.get<std::string>());
}

namespace {

// {"binaryParts": {name: Base64}}: parts whose bytes a JSON text cannot carry (an image, say).
void AddBinaryParts(const nlohmann::json& spec, std::map<std::string, bxpackage::Bytes>& parts) {
    const auto given = spec.find("binaryParts");
    if (given == spec.end()) return;
    if (!given->is_object()) throw std::invalid_argument("binaryParts must be an object");
    for (const auto& [name, value] : given->items()) {
        // Stays empty both for a value that is not a string and for one that does not decode, so
        // the one test below covers both.
        std::optional<std::vector<uint8_t>> bytes;
        if (value.is_string()) bytes = DecodeBase64(value.get<std::string>());
        if (!bytes) throw std::invalid_argument("binaryParts: " + name + " must be Base64");
        parts[name] = std::move(*bytes);
    }
}

}  // namespace

// Builds the signed policy container. The caller must hold m_mutex, since the settings, the serial
// number and the console identity are read here without locking. Bad input throws, and
// assignPolicy turns that into its error text.
std::vector<uint8_t> AgentSupportService::policyContainer(const nlohmann::json& spec) const {
    std::map<std::string, bxpackage::Bytes> parts;
    const bool defaults = spec.value("defaults", false);
    // Parts given without "defaults" are the whole policy: nothing is added, not even
    // policyInformation.xml. In all other cases the default parts are built, and with "defaults"
    // the given parts then go on top of them.
    if (const auto given = spec.find("parts"); given != spec.end() && !defaults) {
        for (const auto& [name, text] : given->items()) parts[name] = bytesOf(text.get<std::string>());
    } else {
        const std::string id = spec.value("id", std::string(kDefaultPolicyId));
        // A fresh GUID for each build unless one is given, so two policies with the same content
        // still differ in version.
        const std::string version = spec.value("version", newGuidText());
        const std::string name = spec.value("name", std::string("Local Console Policy"));
        // One above the current serial number, which is the number assignPolicy gives this policy
        // once it is built: with 4 in use, both are 5.
        const uint64_t ver = spec.value("ver", m_policySerial + 1);
        parts["policyInformation.xml"] =
            bytesOf("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<policy id=\"" + escapeXml(id) + "\" ver=\"" +
                    std::to_string(ver) + "\" name=\"" + escapeXml(name) + "\" version=\"" + escapeXml(version) +
                    "\" console=\"" + m_pki.consoleId() + "\"/>\n");
        parts["agentSettings.xml"] = bytesOf(DefaultAgentSettings(m_self, spec));
        parts["engines.xml"] = bytesOf(
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<engines><engine id=\"" + std::string(kUpdaterEngineId) +
            "\" description=\"Agent Updater\" executionType=\"CommandLine\"><packages><package platformId=\"" +
            escapeXml(m_platformTag) + "\" tag=\"" + kUpdaterManifestKey +
            "\"/></packages><operations><engineOperation id=\"" + kCheckInOperationId +
            "\" description=\"CheckIn\"/><engineOperation id=\"" + kUninstallOperationId +
            "\" description=\"Uninstall\"/><engineOperation id=\"" + kUpdateBinariesOperationId +
            "\" description=\"UpdateBinaries\"/></operations></engine></engines>\n");
        for (const auto& [name, arguments] : kUpdaterTasks) parts[name] = bytesOf(arguments);
        // A console policy replaces the agent's built-in check-in schedule with its own.
        const int64_t interval = spec.value("checkInIntervalSeconds", m_checkInInterval);
        // Checked here as well because a value from the request has not passed through
        // setCheckInInterval.
        if (interval < kMinimumCheckInInterval) throw std::invalid_argument("checkInIntervalSeconds must be >= 60");
        // The schedule starts at the moment of building and repeats in seconds: 3600 gives
        // "PT3600S".
        parts["schedules/Checkin_console.xml"] = bytesOf(
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Task><Triggers><TimeTrigger><StartBoundary>" +
            roundTripTime(std::time(nullptr)) + "</StartBoundary><Repetition><Interval>PT" + std::to_string(interval) +
            "S</Interval></Repetition></TimeTrigger></Triggers><Actions><QVDispatcher " + "engineID=\"" +
            kUpdaterEngineId + "\" engineOperationID=\"" + kCheckInOperationId + "\" engineArgumentID=\"" +
            kCheckInTask + "\"/></Actions></Task>\n");
        // Every console policy carries its schedules and operations, even none: without the part an
        // agent cannot list its tasks.
        parts["serializationInformation.xml"] = bytesOf(
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<serializationInformation><schedules/><operations/>"
            "</serializationInformation>\n");
    }
    // The list is read only in addToDefaults, so without "defaults" it would be dropped silently;
    // an error tells the caller instead.
    if (!defaults && spec.contains("engineList")) throw std::invalid_argument("engineList needs \"defaults\": true");
    if (defaults) addToDefaults(spec, parts);
    // Applies to both kinds of policy, and after the parts, so it replaces a given
    // "maintenanceWindow.xml".
    if (const auto window = spec.find("maintenanceWindow"); window != spec.end())
        parts["maintenanceWindow.xml"] = bytesOf(MaintenanceWindowPart(*window));
    // The last step that changes parts, so a binary part wins over a text part of the same name.
    // Signing follows and has to see the final bytes.
    AddBinaryParts(spec, parts);
    const std::string signer = spec.value("signer", std::string("console"));
    std::shared_ptr<const Identity> identity = m_console;
    // "other" gets a new certificate under another name from the same authority, so the signature
    // leads to the same authority but does not come from the console.
    if (signer == "other")
        identity = std::make_shared<const Identity>(IssueIdentity("Another Signer", m_pki.authority()));
    else if (signer != "console")
        throw std::invalid_argument("signer must be \"console\" or \"other\"");
    // Built from raw pointers into identity, whose shared pointer stays in scope until the
    // container is finished.
    const bxpackage::SigningIdentity signing(identity->key.get(),
                                             {identity->certificate.get(), m_pki.authority().certificate.get()});
    return bxpackage::BuildZip(bxpackage::BuildSvcEntries(parts, signing, bxpackage::SvcOptions{}));
}

std::string AgentSupportService::assignPolicy(const std::string& json, nlohmann::json& result) {
    const nlohmann::json spec = nlohmann::json::parse(json, nullptr, false);
    if (!spec.is_object()) return "the body is not a JSON object";
    // Locked before building, because policyContainer reads the guarded members and its "ver" must
    // match the serial number raised below.
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        // If building throws, the assignment does not happen: the former policy and its serial
        // number stay in force.
        m_policy = policyContainer(spec);
    } catch (const std::exception& e) {
        return e.what();
    }
    // Raising the number is what makes synchronize send the policy to agents that report a lower
    // one.
    result = {{"serial", ++m_policySerial}};
    return {};
}

std::string AgentSupportService::assignCredentials(const std::string& json, nlohmann::json& result) {
    const nlohmann::json spec = nlohmann::json::parse(json, nullptr, false);
    if (!spec.is_object()) return "the body is not a JSON object";
    std::vector<Credential> credentials;
    std::string corrupt;
    try {
        // The list replaces the former one as a whole. An empty "entries" array is valid: it still
        // raises the serial number, and agents then receive an empty list. at() throws on a
        // missing member.
        for (const auto& entry : spec.at("entries"))
            credentials.push_back({entry.at("entityId").get<std::string>(), entry.at("userName").get<std::string>(),
                                   entry.at("password").get<std::string>()});
        corrupt = spec.value("corrupt", std::string());
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    // An empty text means no damage; the two words choose which value encryptCredentials spoils on
    // purpose.
    if (!corrupt.empty() && corrupt != "key" && corrupt != "password") return "corrupt must be \"key\" or \"password\"";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_credentials = std::move(credentials);
    m_corrupt = corrupt;
    result = {{"serial", ++m_credentialsSerial}};
    return {};
}

std::string AgentSupportService::addAttachments(const std::string& json, int64_t now, nlohmann::json& result) {
    const nlohmann::json spec = nlohmann::json::parse(json, nullptr, false);
    if (!spec.is_object()) return "the body is not a JSON object";
    // Taken before the entries are read, since making them uses the settings and the console's
    // identities.
    std::lock_guard<std::mutex> lock(m_mutex);
    // New attachments are gathered here first and join the pending ones only at the end, so an
    // error in a later entry leaves nothing of the earlier ones behind.
    std::vector<nlohmann::json> made;
    try {
        for (const auto& entry : spec.at("attachments")) {
            const std::string id = entry.at("id").get<std::string>();
            if (!isGuidD(id)) return "id must be a GUID";
            std::vector<uint8_t> data;
            // The first of "data", "request" and "control" that is present decides; the others are
            // then ignored.
            if (const auto raw = entry.find("data"); raw != entry.end()) {
                const auto bytes = DecodeBase64(raw->get<std::string>());
                if (!bytes) return "data must be Base64";
                data = *bytes;
            } else if (const auto request = entry.find("request"); request != entry.end()) {
                std::string commonName, why;
                // Issues a certificate for the given request and attaches its DER form. The name
                // in the request is not compared with an agent here, unlike in requestCertificate.
                CertPtr issued =
                    IssueFromRequest(request->get<std::string>(), m_pki.authority(), now, m_settings.notBeforeSeconds,
                                     m_settings.notAfterSeconds, commonName, why);
                if (!issued) return why;
                data = derOf(issued.get());
            } else if (const auto control = entry.find("control"); control != entry.end()) {
                const auto content = DecodeBase64(control->get<std::string>());
                if (!content) return "control must be Base64";
                const std::string signer = entry.value("signer", std::string("console"));
                // Stays null for an unknown signer and for "previous" before a replacement, so one
                // test below answers both. "other" is issued under the console's own id but is a
                // different identity.
                std::shared_ptr<const Identity> identity;
                if (signer == "console")
                    identity = m_console;
                else if (signer == "previous")
                    identity = m_previous;
                else if (signer == "other")
                    identity = std::make_shared<const Identity>(IssueIdentity(m_pki.consoleId(), m_pki.authority()));
                if (!identity) return "signer must be \"console\", \"previous\" (after a replacement) or \"other\"";
                data = cmsSign(*identity, *content);
            } else {
                return "an attachment needs data, request or control";
            }
            // "type" is required and must be a number; "created" falls back to the time of this
            // call.
            made.push_back({{"attachmentType", entry.at("type").get<int64_t>()},
                            {"created", entry.value("created", roundTripTime(now))},
                            {"id", id},
                            {"data", EncodeBase64(data)}});
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    // Counts the whole batch: with 98 pending, two more are accepted and three are refused
    // together.
    if (m_attachments.size() + made.size() > kMaxPendingAttachments) return "too many attachments pending";
    m_attachments.insert(m_attachments.end(), made.begin(), made.end());
    result = {{"pending", m_attachments.size()}};
    return {};
}

std::string AgentSupportService::replaceConsoleCertificate(const std::string& json, nlohmann::json& result) {
    // An empty body is allowed and means a replacement without a chosen serial number.
    const nlohmann::json spec = json.empty() ? nlohmann::json::object() : nlohmann::json::parse(json, nullptr, false);
    if (!spec.is_object()) return "the body is not a JSON object";
    std::string serial;
    if (const auto hex = spec.find("serial"); hex != spec.end()) {
        if (!hex->is_string()) return "serial must be hexadecimal digits";
        const std::string digits = hex->get<std::string>();
        // Two digits make a byte, hence the even count; 40 digits are 20 bytes, the longest serial
        // number X.509 certificates may carry.
        if (digits.empty() || digits.size() % 2 != 0 || digits.size() > 40 ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return "serial must be hexadecimal digits";
        // Collects raw bytes, not text: "01ff" becomes the two bytes 0x01 and 0xff.
        for (size_t i = 0; i < digits.size(); i += 2) serial += char(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        auto replacement =
            std::make_shared<const Identity>(IssueIdentity(m_pki.consoleId(), m_pki.authority(), serial));
        // Saved before the members change, so if writing throws, the console goes on with its
        // present identity.
        if (m_folder) SaveIdentity(*m_folder, "console.pem", "console-key.pem", *replacement);
        // The old identity is kept so that consoleIdentities can still list it and addAttachments
        // can sign as "previous".
        m_previous = m_console;
        m_console = std::move(replacement);
        m_replaced = true;
    } catch (const std::exception& e) {
        return e.what();
    }
    result = {{"certificate", Base64DerOf(m_console->certificate.get())},
              {"previous", Base64DerOf(m_previous->certificate.get())}};
    return {};
}

SupportAnswer AgentSupportService::updateCertificate(const nlohmann::json& request) const {
    const auto id = request.find("recertificationId");
    if (id == request.end() || !id->is_string() || !isGuidD(id->get<std::string>()))
        return refuse(400, "recertificationId must be a GUID");
    const auto certificate = request.find("certificate");
    // The key is extracted only to prove that the text is a usable certificate; the result is
    // dropped.
    if (certificate == request.end() || !certificate->is_string() || !PublicKeyOf(certificate->get<std::string>()))
        return refuse(400, "certificate must be a Base64 certificate");
    std::lock_guard<std::mutex> lock(m_mutex);
    // With this setting the certificate is handed back in the answer's last member. Status and
    // body are the same either way, so the agent cannot tell the two answers apart.
    if (m_settings.unauthorizedAfterUpdate)
        return {200, "{}", "certificate update recorded, the agent's key replaced", certificate->get<std::string>()};
    return {200, "{}", "certificate update recorded", {}};
}

SupportAnswer AgentSupportService::requestCertificate(const nlohmann::json& request, const std::string& agentId,
                                                      int64_t now) const {
    const auto text = request.find("certificationRequest");
    if (text == request.end() || !text->is_string()) return refuse(400, "certificationRequest must be a string");
    // Copied under a short lock so that the certificate is issued without holding up other calls,
    // and from one consistent set of settings.
    SupportSettings settings;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        settings = m_settings;
    }
    std::string commonName, why;
    CertPtr issued = IssueFromRequest(text->get<std::string>(), m_pki.authority(), now, settings.notBeforeSeconds,
                                      settings.notAfterSeconds, commonName, why);
    if (!issued) return refuse(400, why);
    // The name is known only once the request has been processed. A certificate made for another
    // name is dropped here and not sent; the comparison is exact, case included.
    if (commonName != agentId) return refuse(400, "the request does not name the agent");
    nlohmann::json reply{{"certificateChain", Base64DerOf(m_pki.authority().certificate.get())}};
    // The pending answer carries the authority's certificate but no "issuedCertificate". The
    // request has been checked in full by then, so a bad one gets 400 even with issuing turned
    // off.
    if (!settings.issueCertificate) return {200, reply.dump(), "certificate request pending", {}};
    reply["issuedCertificate"] = Base64DerOf(issued.get());
    return {200, reply.dump(), "certificate issued", {}};
}

}  // namespace console
