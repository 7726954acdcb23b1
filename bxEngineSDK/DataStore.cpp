/*
 * Reads, writes and deletes protected items in a store kept by the daemon, and has the daemon
 * protect and unprotect data. Calls enter through the C functions at the end, which check pointers
 * and convert records, or directly through the C++ functions. Those send one request each, either
 * through askStore, which returns the raw reply dictionary, or through objectCall, which turns the
 * reply into a value or an error. The item functions share one process-wide store id, read under a
 * lock at the start of each call.
 */
#include "bxEngineSDK/DataStore.h"

#include <mutex>
#include <string>
#include <utility>

#include "Frameworks/Log/Log.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "bxEngineSDK/CInterface.h"
#include "bxEngineSDK/FunctionLayer.h"
#include "bxEngineSDK/bxEngineSDK.h"

namespace bxEngineSDK {
namespace {

// Names the protocol version used for both kinds of call, so it has to stay in step with the proxy
// type below.
constexpr const char* kStoreVersion = "EngineSDKProtocolv1_0";
// Compared with an error's whole description in loggedCode, so the text has to match exactly.
constexpr const char* kNoSuchItem = "No such item";
using StoreProxy = EngineSDKProtocolv1_0;
using StoreReply = EngineSDKProtocolv1_0::DictionaryReply;

// Created with new and never deleted, like the id below, so both can still be used while the
// process exits.
std::mutex& storeIdLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
// Returns a reference to the shared text: hold storeIdLock for as long as it is used.
std::string& storeId() {
    static auto* id = new std::string(kDefaultDataStoreId);
    return *id;
}

// The reply a refused input gets, shaped like a daemon reply so that callers read its code in the
// usual way.
ns::Dictionary badParameter() {
    return ns::Dictionary{{RDK_Error, kBadParameterCode}, {RDK_Description, kBadParameterText}};
}

// The pointer refers into the given reply and is valid only while that dictionary lives unchanged.
const ns::Value* replyMember(const ns::Dictionary& reply, const char* key) {
    const auto found = reply.find(key);
    return found == reply.end() ? nullptr : &found->second;
}

// A missing member and one that is not data both read as empty data.
ns::Data replyData(const ns::Dictionary& reply, const char* key) {
    const ns::Value* value = replyMember(reply, key);
    return value && value->data() ? *value->data() : ns::Data{};
}

// A reply without an error member, or with one that is no number, reads as 0. An empty dictionary
// therefore looks like success, so a caller that must tell the two apart has to test for it first.
uint32_t replyCode(const ns::Dictionary& reply) {
    const ns::Value* value = replyMember(reply, RDK_Error);
    return value ? uint32_t(value->int64Value().value_or(0)) : 0u;
}

ns::Dictionary askStore(const char* signature, const std::string& arguments,
                        const std::function<void(StoreProxy&, StoreReply)>& send) {
    return dictionaryCall<StoreProxy>(signature, kStoreVersion, arguments, StringValue::shown, send);
}

// The object functions' frame: a refused input answers 87 without a connection; otherwise the daemon's
// reply, folded into an error by the transport's rule.
template <class Result, class Make>
std::optional<Result> objectCall(const char* signature, bool inputOk, const std::string& arguments,
                                 const std::function<void(StoreProxy&, StoreReply)>& send, ns::ErrorPtr* error,
                                 Make&& make) {
    TelemetryRecord record(signature);
    const NativeLogging& logging = NativeLogging::shared();
    logging.trace(logging.nativeSDKLog(), std::string("[->] ") + signature + " " + arguments);
    // Starts as the refusal, so the exit trace below has a reply to show on either path.
    ns::Dictionary reply = badParameter();
    ns::ErrorPtr failure;
    if (inputOk) {
        // The preset reply stands when there is no proxy or no answer comes, and is then what
        // normalizeError judges.
        reply = presetReply();
        IPCService service(serviceDescription(kStoreVersion));
        if (auto proxy = service.vendedService<StoreProxy>())
            send(*proxy, [&reply](ns::Dictionary answer) { reply = std::move(answer); });
        // The answer is written into a local variable through a reference, so it has to arrive
        // before this function returns.
        service.closeConnection();
        failure = service.normalizeError(reply);
    } else {
        failure = ns::Error::make(ns::NSCocoaErrorDomain, kBadParameterCode, kBadParameterText);
    }
    logging.trace(logging.nativeSDKLog(), std::string("[<-] ") + signature + " " + traceReply(reply));
    // Written on success too, as null, so an old error in the caller's variable does not survive
    // the call.
    if (error) *error = failure;
    if (failure) return std::nullopt;
    return make(reply);
}

OCQVProtectedData protectedOf(const ns::Dictionary& reply) {
    return OCQVProtectedData{replyData(reply, RDK_ProtectedDataValue), replyData(reply, RDK_EncContext)};
}

bool nonEmpty(const std::optional<ns::Data>& data) { return data && !data->empty(); }

// The frame of one C function here: timed under its prototype, traced on entry and exit.
class StoreCCall {
public:
    // Only the pointer is kept, and the destructor reads it again, so the signature must be a
    // literal or live as long.
    explicit StoreCCall(const char* signature) : signature_(signature), record_(signature) { trace("[->]"); }
    ~StoreCCall() { trace("[<-]"); }
    StoreCCall(const StoreCCall&) = delete;
    StoreCCall& operator=(const StoreCCall&) = delete;
    const char* signature() const { return signature_; }

private:
    void trace(const char* marker) const {
        const NativeLogging& logging = NativeLogging::shared();
        logging.trace(logging.cSDKLog(), std::string(marker) + " " + signature_);
    }
    const char* signature_;
    TelemetryRecord record_;
};

// Turns an error into the low 32 bits of its code. With logMissingItem false, a "No such item"
// error is returned but not logged, which keeps ordinary lookups of absent keys out of the error
// log.
uint32_t loggedCode(const char* signature, const ns::ErrorPtr& error, bool logMissingItem) {
    if (!error) return QV_SUCCESS;
    const std::string description = error->localizedDescription();
    if (logMissingItem || description != kNoSuchItem)
        oslog::write(NativeLogging::shared().cSDKLog(), oslog::Type::Error,
                     std::string(signature) + ": error " + error->description());
    return uint32_t(int64_t(error->code()));
}

// Null bytes or a length of 0 gives empty data, so a C record may use either to say that it has
// none.
ns::Data bytesOf(const uint8_t* bytes, uint64_t length) {
    return bytes && length ? ns::Data(bytes, bytes + length) : ns::Data{};
}

}  // namespace

// An empty id is ignored and the previous one stays in use.
void setDataStoreId(const std::string& id) {
    if (id.empty()) return;
    std::lock_guard lock(storeIdLock());
    storeId() = id;
}

// Returns a copy made under the lock, so a later change of the id does not affect a call already
// under way.
std::string dataStoreId() {
    std::lock_guard lock(storeIdLock());
    return storeId();
}

// The lambda captures the store and the key by reference, which works because both live until
// askStore has returned.
ns::Dictionary dataStoreDeleteData(const std::string& key) {
    const std::string store = dataStoreId();
    return askStore("NSDictionary * _Nonnull dataStoreDeleteData(NSString *__strong _Nonnull)",
                    traceArgument(ns::Value(key)),
                    [&](StoreProxy& p, StoreReply r) { p.storeDeleteData(store, key, std::move(r)); });
}

// Absent parts are sent as empty data, so the daemon always gets both a data and a context
// argument.
ns::Dictionary dataStoreSetItem(const std::string& key, const OCQVProtectedData& item) {
    const std::string store = dataStoreId();
    return askStore(
        "NSDictionary * _Nonnull dataStoreSetItem(NSString *__strong _Nonnull, OCQVProtectedData *__strong _Nonnull)",
        traceArgument(ns::Value(key)), [&](StoreProxy& p, StoreReply r) {
            p.storeSetData(store, key, item.protectedData.value_or(ns::Data{}),
                           item.encryptionContext.value_or(ns::Data{}), std::move(r));
        });
}

// The request carries no store id, unlike those for items. An empty name is refused here without
// asking the daemon.
ns::Dictionary dataStoreGetCredential(const std::string& credentialName) {
    if (credentialName.empty()) return badParameter();
    return askStore("NSDictionary * _Nonnull dataStoreGetCredential(NSString *__strong _Nonnull)",
                    traceArgument(ns::Value(credentialName)),
                    [&](StoreProxy& p, StoreReply r) { p.storeGetCredential(credentialName, std::move(r)); });
}

std::optional<OCQVProtectedData> dataStoreGetItem(const std::string& key, ns::ErrorPtr* error) {
    const std::string store = dataStoreId();
    return objectCall<OCQVProtectedData>(
        "OCQVProtectedData * _Nullable dataStoreGetItem(NSString *__strong _Nonnull, NSError *__autoreleasing * "
        "_Nullable)",
        !key.empty(), traceArgument(ns::Value(key)),
        [&](StoreProxy& p, StoreReply r) { p.storeGetData(store, key, std::move(r)); }, error, protectedOf);
}

// Empty input counts as a bad parameter and does not reach the daemon.
std::optional<OCQVProtectedData> protectData(const ns::Data& plain, ns::ErrorPtr* error) {
    return objectCall<OCQVProtectedData>(
        "OCQVProtectedData * _Nullable protectData(NSData * _Nonnull __strong, NSError *__autoreleasing * _Nullable)",
        !plain.empty(), traceArgument(ns::Value(plain)),
        [&](StoreProxy& p, StoreReply r) { p.protectData(plain, std::move(r)); }, error, protectedOf);
}

std::optional<ns::Data> unprotectData(const OCQVProtectedData& value, ns::ErrorPtr* error) {
    return objectCall<ns::Data>(
        "NSData * _Nullable unprotectData(OCQVProtectedData * _Nonnull __strong, NSError *__autoreleasing * "
        "_Nullable)",
        nonEmpty(value.encryptionContext) && nonEmpty(value.protectedData), {},
        [&](StoreProxy& p, StoreReply r) {
            p.unprotectData(*value.protectedData, *value.encryptionContext, std::move(r));
        },
        error, [](const ns::Dictionary& reply) { return replyData(reply, RDK_DataValue); });
}

}  // namespace bxEngineSDK

// ---- C interface ----

using namespace bxEngineSDK;

extern "C" {

// The output is written only on success. The block then belongs to the caller and holds data and
// context together, so one free() releases it.
uint32_t DataStoreGetItem(QVNullTerminatedString key, QVProtectedData** item) {
    StoreCCall call("uint32_t DataStoreGetItem(QVNullTerminatedString, QVProtectedData **)");
    if (!key || !item) return QV_INVALID_PARAMETER;
    ns::ErrorPtr error;
    // The key is checked for null above because it is converted to a std::string here. An empty
    // key passes that check and is refused by dataStoreGetItem.
    const auto value = dataStoreGetItem(key, &error);
    const uint32_t code = loggedCode(call.signature(), error, false);
    if (code != QV_SUCCESS || !value) return code;
    *item = helperAllocProtectData(value->protectedData.value_or(ns::Data{}),
                                   value->encryptionContext.value_or(ns::Data{}));
    return QV_SUCCESS;
}

// Fetches the whole item through the C function and throws it away. Any failure, a null key
// included, gives 0 in exists while the return value stays QV_SUCCESS.
uint32_t DataStoreItemExists(QVNullTerminatedString key, QVBOOL* exists) {
    StoreCCall call("uint32_t DataStoreItemExists(QVNullTerminatedString, QVBOOL *)");
    if (!exists) return QV_INVALID_PARAMETER;
    QVProtectedData* item = nullptr;
    const bool found = DataStoreGetItem(key, &item) == QV_SUCCESS;
    // On failure the pointer is still null, which free() accepts.
    std::free(item);
    *exists = found ? 1 : 0;
    return QV_SUCCESS;
}

// The record's bytes are copied before the request, so the caller keeps ownership of the item.
uint32_t DataStoreSetItem(QVNullTerminatedString key, const QVProtectedData* item) {
    StoreCCall call("uint32_t DataStoreSetItem(QVNullTerminatedString, const QVProtectedData *)");
    if (!key || !item) return QV_E_POINTER;
    const OCQVProtectedData value{bytesOf(item->data, item->dataLength),
                                  bytesOf(item->encryptionContext, item->contextLength)};
    return replyCode(dataStoreSetItem(key, value));
}

uint32_t DataStoreClearData(QVNullTerminatedString key) {
    StoreCCall call("uint32_t DataStoreClearData(QVNullTerminatedString)");
    if (!key) return QV_INVALID_PARAMETER;
    return replyCode(dataStoreDeleteData(key));
}

uint32_t DataStoreGetCredential(QVNullTerminatedString name, QVProtectedData** userName, QVProtectedData** password) {
    StoreCCall call("uint32_t DataStoreGetCredential(QVNullTerminatedString, QVProtectedData **, QVProtectedData **)");
    if (!name || !userName || !password) return QV_E_POINTER;
    const ns::Dictionary reply = dataStoreGetCredential(name);
    // Must come before replyCode, which reads an empty reply as 0 and would let it pass as success
    // with two empty credentials.
    if (reply.empty()) return QV_E_COMMUNICATION;
    const uint32_t code = replyCode(reply);
    // From here on both outputs are filled. They are separate blocks, so the caller frees the user
    // name and the password one by one.
    if (code != QV_SUCCESS) return code;
    *userName = helperAllocProtectData(replyData(reply, RDK_ProtectedUserNameData),
                                       replyData(reply, RDK_ProtectedUserNameContext));
    *password = helperAllocProtectData(replyData(reply, RDK_ProtectedPasswordData),
                                       replyData(reply, RDK_ProtectedPasswordContext));
    return QV_SUCCESS;
}

uint32_t ProtectData(const QVBlob* data, QVProtectedData** protectedData) {
    StoreCCall call("uint32_t ProtectData(const QVBlob *, QVProtectedData **)");
    if (!data || !protectedData) return QV_E_POINTER;
    ns::ErrorPtr error;
    const auto value = protectData(bytesOf(data->bytes, data->length), &error);
    // Every error is logged here, as no missing item is to be expected when protecting data.
    const uint32_t code = loggedCode(call.signature(), error, true);
    if (code != QV_SUCCESS || !value) return code;
    *protectedData = helperAllocProtectData(value->protectedData.value_or(ns::Data{}),
                                            value->encryptionContext.value_or(ns::Data{}));
    return QV_SUCCESS;
}

// The reverse of ProtectData: it needs the context that came with the data, and a record lacking
// either part ends with the bad parameter code. The plain bytes come back in a new block the
// caller frees.
uint32_t UnprotectData(const QVProtectedData* protectedData, QVBlob** data) {
    StoreCCall call("uint32_t UnprotectData(const QVProtectedData *, QVBlob **)");
    if (!protectedData || !data) return QV_E_POINTER;
    const OCQVProtectedData value{bytesOf(protectedData->data, protectedData->dataLength),
                                  bytesOf(protectedData->encryptionContext, protectedData->contextLength)};
    ns::ErrorPtr error;
    const auto plain = unprotectData(value, &error);
    const uint32_t code = loggedCode(call.signature(), error, true);
    if (code != QV_SUCCESS || !plain) return code;
    *data = helperAllocQVBlob(*plain);
    return QV_SUCCESS;
}

}  // extern "C"
