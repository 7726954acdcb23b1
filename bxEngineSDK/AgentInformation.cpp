/*
 * Answers an engine's questions about the agent in two layers. The functions in the namespace
 * mostly send one request to the daemon over the version 1.0 protocol and return its reply as a
 * dictionary, in which RDK_Error carries the outcome and a key such as RDK_StringValue the result.
 * The C functions at the end check their pointers, call the layer above them and turn the
 * dictionary into a QV code and an allocated out value. Nothing is kept between calls here.
 */
#include "bxEngineSDK/AgentInformation.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Frameworks/Foundation/Text.h"
#include "Frameworks/Log/Log.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "bxEngineSDK/CInterface.h"
#include "bxEngineSDK/EngineEnvironment.h"
#include "bxEngineSDK/FunctionLayer.h"
#include "bxEngineSDK/bxEngineSDK.h"

namespace bxEngineSDK {
namespace {

// This name selects the service description, while Proxy below selects the matching C++ type, so
// the two have to change together.
constexpr const char* kVersion10 = "EngineSDKProtocolv1_0";
using Proxy = EngineSDKProtocolv1_0;
using Reply = EngineSDKProtocolv1_0::DictionaryReply;

// Has the shape of a reply with an error, so a caller reading RDK_Error needs no special case for
// a refusal.
ns::Dictionary deniedReply() {
    return ns::Dictionary{{RDK_Error, kAccessDeniedCode}, {RDK_Description, kAccessDeniedText}};
}

// Binds the protocol name and proxy type, so each caller supplies only its signature, its argument
// text for the trace and the lambda that sends the request.
ns::Dictionary askVersion10(const char* signature, const std::string& arguments,
                            const std::function<void(Proxy&, Reply)>& send,
                            StringValue stringValue = StringValue::shown) {
    return dictionaryCall<Proxy>(signature, kVersion10, arguments, stringValue, send);
}

// The frame of one C function here: timed under its prototype, traced on entry and exit.
class AgentCCall {
public:
    // Keeps the pointer and not a copy of the text, so the signature must outlive the object; the
    // callers pass string literals.
    explicit AgentCCall(const char* signature) : signature_(signature), record_(signature) { trace("[->]"); }
    // Runs on every return path, so early refusals are traced too. The exit line is written before
    // record_ is destroyed.
    ~AgentCCall() { trace("[<-]"); }
    AgentCCall(const AgentCCall&) = delete;
    AgentCCall& operator=(const AgentCCall&) = delete;

private:
    void trace(const char* marker) const {
        const NativeLogging& logging = NativeLogging::shared();
        logging.trace(logging.cSDKLog(), std::string(marker) + " " + signature_);
    }
    const char* signature_;
    TelemetryRecord record_;
};

// The pointer leads into the reply and is valid only as long as that dictionary lives. Null means
// the key is absent.
const ns::Value* member(const ns::Dictionary& reply, const char* key) {
    const auto found = reply.find(key);
    return found == reply.end() ? nullptr : &found->second;
}

// A malloc copy of the text with its NUL.
char* copyAgentText(const std::string& text) {
    // Returns null when malloc fails, which the callers check. The memory comes from malloc, so it
    // must be released with free and not delete.
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The presence of a string decides the result; RDK_Error is not consulted. An empty optional means
// nobody answered and gives QV_E_COMMUNICATION, while a reply without a string gives
// QV_E_CALL_FAILED. The out pointer is written only on success, and an empty string is a success
// with an allocated empty text.
uint32_t textResult(const std::optional<ns::Dictionary>& reply, QVNullTerminatedString* out) {
    if (!reply) return QV_E_COMMUNICATION;
    const ns::Value* value = member(*reply, RDK_StringValue);
    if (!value || !value->string()) return QV_E_CALL_FAILED;
    char* copy = copyAgentText(*value->string());
    if (!copy) return QV_E_CALL_FAILED;
    *out = copy;
    return QV_SUCCESS;
}

uint32_t folderResult(const ns::Dictionary& reply, QVNullTerminatedString* out) {
    const ns::Value* error = member(reply, RDK_Error);
    // A missing or non-integer error counts as a folder that is not configured, unlike failed()
    // below, where a missing error means success. Other codes pass through to the caller, so an
    // RDK_Error of 5 is returned as 5.
    const uint32_t code =
        error ? uint32_t(error->int64Value().value_or(QV_FOLDER_NOT_CONFIGURED)) : QV_FOLDER_NOT_CONFIGURED;
    if (code != QV_SUCCESS) return code;
    const ns::Value* value = member(reply, RDK_StringValue);
    if (!value || !value->string()) return QV_SUCCESS;
    char* copy = copyAgentText(*value->string());
    // One branch covers both a failed allocation and a path that is not valid UTF-8. free accepts
    // null, so the first case needs no check of its own.
    if (!copy || !ns::isValidUTF8(*value->string())) {
        std::free(copy);
        *out = nullptr;
        return QV_INVALID_PARAMETER;
    }
    *out = copy;
    return QV_SUCCESS;
}

// No error entry or a zero one means success. An error entry that cannot be read as an integer
// falls back to 1 and so counts as a failure.
bool failed(const ns::Dictionary& reply) {
    const ns::Value* error = member(reply, RDK_Error);
    return error && error->int64Value().value_or(1) != 0;
}

// Entries that are not strings are skipped, so the list can be shorter than the daemon's array. A
// missing key or a value that is not an array gives an empty list.
std::vector<std::string> textsOf(const ns::Dictionary& reply) {
    std::vector<std::string> texts;
    if (const ns::Value* value = member(reply, RDK_ArrayValue))
        if (const auto* array = value->array())
            for (const auto& entry : *array)
                if (entry.string()) texts.push_back(*entry.string());
    return texts;
}

// Shared by the two C functions that return lists; ask is the function-layer call to make. The out
// pointer is written only after the reply has passed the error check. A reply without names still
// succeeds and passes an empty list to the helper.
uint32_t namesResult(const char* name, QVNullTerminatedStringArray** out, ns::Dictionary (*ask)(const std::string&)) {
    if (!name || !out) return QV_E_INVALIDARG;
    const ns::Dictionary reply = ask(name);
    if (failed(reply)) return QV_E_CALL_FAILED;
    *out = helperAllocQVNullTerminatedStringArray(textsOf(reply));
    return QV_SUCCESS;
}

}  // namespace

// ---- function layer ----

ns::Dictionary getAgentCertificate() { return deniedReply(); }
ns::Dictionary getConsoleCertificate() { return deniedReply(); }

ns::Dictionary getAgentDataDirectory() {
    return askVersion10("NSDictionary * _Nonnull getAgentDataDirectory(void)", {},
                        [](Proxy& p, Reply r) { p.getAgentDataDirectory(std::move(r)); });
}

ns::Dictionary getAgentLogDirectory() {
    return askVersion10("NSDictionary * _Nonnull getAgentLogDirectory(void)", {},
                        [](Proxy& p, Reply r) { p.getAgentLogDirectory(std::move(r)); });
}

// Does by hand what the other getters leave to dictionaryCall, because it must be able to return
// no reply at all.
std::optional<ns::Dictionary> getAgentId() {
    // The one call without a preset reply: a daemon that never answered leaves none.
    const char* signature = "NSDictionary * _Nonnull getAgentId(void)";
    TelemetryRecord record(signature);
    const NativeLogging& logging = NativeLogging::shared();
    logging.trace(logging.nativeSDKLog(), std::string("[->] ") + signature);
    // Declared before service and therefore destroyed after it, because the reply block writes
    // into this variable by reference.
    std::optional<ns::Dictionary> reply;
    IPCService service(serviceDescription(kVersion10));
    if (auto proxy = service.vendedService<Proxy>())
        proxy->getAgentId([&reply](ns::Dictionary answer) { reply = std::move(answer); });
    service.closeConnection();
    // A connection error turns even a missing answer into a reply, so textResult then no longer
    // returns QV_E_COMMUNICATION. The optional stays empty only if there was neither an answer nor
    // a connection error.
    if (service.error()) reply = service.checkErrorAndFormReply(reply.value_or(ns::Dictionary{}));
    logging.trace(logging.nativeSDKLog(),
                  std::string("[<-] ") + signature + " " + (reply ? traceReply(*reply) : std::string("(null)")));
    return reply;
}

std::string getManufacturerId() { return EngineEnvironment::getManufacturerId(); }

// The lambda captures partName by reference, so it must run before this function returns. The
// other calls with arguments rely on the same rule.
ns::Dictionary getPolicyPartBytes(const std::string& partName) {
    return askVersion10("NSDictionary * _Nonnull getPolicyPartBytes(NSString *__strong _Nonnull)",
                        traceArgument(ns::Value(partName)),
                        [&](Proxy& p, Reply r) { p.getPolicyPartBytes(partName, std::move(r)); });
}

// The protocol's method is called getPolicyPartExists; only the function here drops the prefix.
ns::Dictionary policyPartExists(const std::string& partName) {
    return askVersion10("NSDictionary * _Nonnull policyPartExists(NSString *__strong _Nonnull)",
                        traceArgument(ns::Value(partName)),
                        [&](Proxy& p, Reply r) { p.getPolicyPartExists(partName, std::move(r)); });
}

ns::Dictionary getPolicyPartNames(const std::string& sectionName) {
    return askVersion10("NSDictionary * _Nonnull getPolicyPartNames(NSString *__strong _Nonnull)",
                        traceArgument(ns::Value(sectionName)),
                        [&](Proxy& p, Reply r) { p.getPolicyPartNames(sectionName, std::move(r)); });
}

ns::Dictionary getPolicySectionNames(const std::string& sectionName) {
    return askVersion10("NSDictionary * _Nonnull getPolicySectionNames(NSString *__strong _Nonnull)",
                        traceArgument(ns::Value(sectionName)),
                        [&](Proxy& p, Reply r) { p.getPolicySectionNames(sectionName, std::move(r)); });
}

ns::Dictionary getProxyCredentialId() {
    return askVersion10("NSDictionary * _Nonnull getProxyCredentialId(void)", {},
                        [](Proxy& p, Reply r) { p.getProxyCredentialId(std::move(r)); });
}

// The reply's string is the token itself, so it is marked secret, unlike the other replies in this
// layer, which use the default.
ns::Dictionary requestToken(const std::string& resourceUrl, const std::string& scope) {
    return askVersion10(
        "NSDictionary * _Nonnull requestToken(NSString *__strong _Nonnull, NSString *__strong _Nonnull)",
        traceArgument(ns::Value(resourceUrl)) + " " + traceArgument(ns::Value(scope)),
        [&](Proxy& p, Reply r) { p.requestToken(resourceUrl, scope, std::move(r)); }, StringValue::secret);
}

}  // namespace bxEngineSDK

// ---- C interface ----

using namespace bxEngineSDK;

extern "C" {

// The certificate calls return before any tracing or telemetry and leave the caller's pointer
// untouched.
uint32_t GetAgentCertificate(QVBlob**) { return QV_E_ACCESSDENIED; }
uint32_t GetConsoleCertificate(QVBlob**) { return QV_E_ACCESSDENIED; }

// The frame is created before the pointer check, so a refused call is traced and timed as well.
uint32_t GetAgentDataDirectory(QVNullTerminatedString* path) {
    AgentCCall call("uint32_t GetAgentDataDirectory(QVNullTerminatedString *)");
    if (!path) return QV_E_POINTER;
    // The temporary reply lives until the end of this statement, so the pointers folderResult
    // takes into it remain valid while it copies the path.
    return folderResult(getAgentDataDirectory(), path);
}

uint32_t GetAgentLogDirectory(QVNullTerminatedString* path) {
    AgentCCall call("uint32_t GetAgentLogDirectory(QVNullTerminatedString *)");
    if (!path) return QV_E_POINTER;
    return folderResult(getAgentLogDirectory(), path);
}

uint32_t GetAgentId(QVNullTerminatedString* agentId) {
    AgentCCall call("uint32_t GetAgentId(QVNullTerminatedString *)");
    if (!agentId) return QV_E_POINTER;
    // The only use of textResult that can pass an empty optional. The other callers convert a
    // plain dictionary, which always fills it.
    return textResult(getAgentId(), agentId);
}

uint32_t GetProxyCredentialId(QVNullTerminatedString* credentialId) {
    AgentCCall call("uint32_t GetProxyCredentialId(QVNullTerminatedString *)");
    if (!credentialId) return QV_E_POINTER;
    return textResult(getProxyCredentialId(), credentialId);
}

uint32_t RequestToken(QVNullTerminatedString resourceUrl, QVNullTerminatedString scope, QVNullTerminatedString* token) {
    AgentCCall call("uint32_t RequestToken(QVNullTerminatedString, QVNullTerminatedString, QVNullTerminatedString *)");
    if (!token) return QV_E_POINTER;
    // A null argument becomes empty text, because a std::string cannot be built from null. The
    // request is still sent, whereas the policy functions below refuse a null name.
    return textResult(requestToken(resourceUrl ? resourceUrl : "", scope ? scope : ""), token);
}

uint32_t GetPolicyPartBytes(QVNullTerminatedString partName, QVBlob** bytes) {
    AgentCCall call("uint32_t GetPolicyPartBytes(QVNullTerminatedString, QVBlob **)");
    if (!partName || !bytes) return QV_E_INVALIDARG;
    const ns::Dictionary reply = getPolicyPartBytes(partName);
    if (failed(reply)) return QV_E_CALL_FAILED;
    // A reply without an error but also without data gives a blob made from empty data, and the
    // call succeeds.
    const ns::Value* value = member(reply, RDK_DataValue);
    *bytes = helperAllocQVBlob(value && value->data() ? *value->data() : ns::Data{});
    return QV_SUCCESS;
}

uint32_t GetPolicyPartExists(QVNullTerminatedString partName, QVBOOL* exists) {
    AgentCCall call("uint32_t GetPolicyPartExists(QVNullTerminatedString, QVBOOL *)");
    if (!partName || !exists) return QV_E_INVALIDARG;
    const ns::Dictionary reply = policyPartExists(partName);
    // A missing or non-boolean value is reported as 0 with QV_SUCCESS; the reply's error entry is
    // not consulted.
    const ns::Value* value = member(reply, RDK_BoolValue);
    *exists = value && value->boolValue().value_or(false) ? 1 : 0;
    return QV_SUCCESS;
}

uint32_t GetPolicyPartNames(QVNullTerminatedString sectionName, QVNullTerminatedStringArray** names) {
    AgentCCall call("uint32_t GetPolicyPartNames(QVNullTerminatedString, QVNullTerminatedStringArray **)");
    // The null checks for both arguments are made in namesResult.
    return namesResult(sectionName, names, &getPolicyPartNames);
}

uint32_t GetPolicySectionNames(QVNullTerminatedString sectionName, QVNullTerminatedStringArray** names) {
    AgentCCall call("uint32_t GetPolicySectionNames(QVNullTerminatedString, QVNullTerminatedStringArray **)");
    return namesResult(sectionName, names, &getPolicySectionNames);
}

}  // extern "C"
