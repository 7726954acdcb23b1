/*
 * Carries the download service's requests, results and settings between three forms: the core
 * structs, the native value classes and the coded objects that cross XPC. On the way out an
 * initWithXplat function converts inside an exception bridge, which turns a throw into a logged
 * nil, and encode() writes a fixed set of keys. On the way in decode() checks the class name and
 * the kind of each value it reads, and an xplat function rebuilds the core struct.
 * registerForXPC() gives the coder a check made of decode() and a key count, so encode(), decode()
 * and that count have to change together. The interface function registers the four classes first,
 * and the array rules at the end name the element classes of the download call.
 */
#include "Mac/Common/IPC/DownloadServiceProtocol.h"

#include <mutex>
#include <string>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Bridge/Conversions.h"
#include "Mac/Common/Bridge/UrlConversions.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/IPC/IPCService.h"

namespace {

using ak::download::zqdownload::CZQDownloadSettings;
using ak::download::zqdownload::CZQPeerServiceSettings;

// A macro and not a function, so that file, line and function are those of the place that logs.
#define DS_LOG(level, ...) writeToLog(BXLogCategoryDownload, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// ---- conversions from the core values ----

// Runs the conversion inside the exception bridge; the error's description, or nothing when it completed.
std::optional<std::string> convertInBridge(const char* function, const BXWork& work) {
    // File and line are this helper's own, so the caller's name in `function` is what tells the
    // conversions apart in an error. Callers pass __func__ from outside their lambda, since inside
    // it the name would be that of the lambda's call operator.
    const ns::ErrorPtr error = __GetReturnExceptionAsNSErrorImp(function, __FILE__, __LINE__)(
        BXLogCategoryDownload, kSharedDownloadSettingsErrorDomain, work);
    // Nothing means success here, so callers read a present string as the failure.
    if (!error) return std::nullopt;
    return error->description();
}

// A platform string has no bytes that are not UTF-8, and the wire refuses them.
std::string nativeText(const std::string& text, const char* field) {
    // A conversion that yields no string is the sign of text that is not UTF-8. The throw below
    // names the field and is meant for convertInBridge(), so call this inside its work function;
    // elsewhere the exception reaches the caller.
    ns::Value value = convertXToNative(text);
    if (const std::string* converted = value.string()) return *converted;
    throw pk::CArgumentException(field, "not UTF-8 text", __func__, __FILE__, __LINE__);
}

// Empty text becomes nil before the UTF-8 check, for properties where "not set" has to be absent
// on the wire. Use nativeText() where an empty string must stay a present, empty string.
std::optional<std::string> nativeTextUnlessEmpty(const std::string& text, const char* field) {
    if (text.empty()) return std::nullopt;
    return nativeText(text, field);
}

// Unlike nativeText(), a conversion that yields no URL value does not throw: the property becomes
// nil and the rest of the object is still converted.
std::optional<ns::URL> nativeURL(const pk::CUrl& url) {
    const ns::Value value = convertXToNative(url);
    if (const ns::URL* converted = value.url()) return *converted;
    return std::nullopt;
}

// The bridge takes a pointer, so a nil URL is handed over as null.
pk::CUrl xplatURL(const std::optional<ns::URL>& url) { return convertNativeToX(url ? &*url : nullptr); }

// ---- coded objects ----

ns::Value optionalText(const std::optional<std::string>& text) { return text ? ns::Value(*text) : ns::Value(); }
// Nil becomes an empty value under its key instead of a missing key. member() treats the two
// alike, so nil comes back as nil.
ns::Value optionalURL(const std::optional<ns::URL>& url) { return url ? ns::Value(*url) : ns::Value(); }
ns::Value optionalData(const std::optional<ns::Data>& data) { return data ? ns::Value(*data) : ns::Value(); }
// Data even when there are no bytes, so the credentials have one kind on the wire; decodeBytes()
// turns zero bytes back into an empty text.
ns::Value bytes(const qvstd::zeromemory_string& text) { return ns::Value(ns::Data(text.begin(), text.end())); }

// The present member of a key, or nullptr when it is absent or nil.
const ns::Value* member(const ns::CodedObject& object, std::string_view key) {
    // An empty value counts as absent, which is how the nil properties written by encode() are
    // read back. The pointer refers into the object's own fields and is good only as long as they
    // are.
    const auto found = object.fields.find(key);
    return found == object.fields.end() || found->second.isEmpty() ? nullptr : &found->second;
}

// Each reader: false for a value of the wrong kind; an absent key leaves the field as it is.
bool decodeText(const ns::CodedObject& object, std::string_view key, std::optional<std::string>& field) {
    const ns::Value* value = member(object, key);
    if (!value) return true;
    const std::string* text = value->string();
    if (!text) return false;
    // Assigned only after the kind check, so a failed read leaves the field as it was.
    field = *text;
    return true;
}

bool decodeURL(const ns::CodedObject& object, std::string_view key, std::optional<ns::URL>& field) {
    const ns::Value* value = member(object, key);
    if (!value) return true;
    const ns::URL* url = value->url();
    if (!url) return false;
    field = *url;
    return true;
}

bool decodeData(const ns::CodedObject& object, std::string_view key, std::optional<ns::Data>& field) {
    const ns::Value* value = member(object, key);
    if (!value) return true;
    const ns::Data* data = value->data();
    if (!data) return false;
    field = *data;
    return true;
}

// Raw bytes: none or zero of them leave the text empty.
bool decodeBytes(const ns::CodedObject& object, std::string_view key, qvstd::zeromemory_string& field) {
    // Cleared before the lookup, so here, unlike in the other readers, an absent key or a wrong
    // kind leaves the field empty and not at its earlier value.
    field.clear();
    const ns::Value* value = member(object, key);
    if (!value) return true;
    const ns::Data* data = value->data();
    if (!data) return false;
    field.assign(data->begin(), data->end());
    return true;
}

// Accepts whatever counts as a number, not just a boolean, and a number that has no boolean value
// reads as false. A text such as "true" is the wrong kind and fails the whole decode.
bool decodeFlag(const ns::CodedObject& object, std::string_view key, bool& field) {
    const ns::Value* value = member(object, key);
    if (!value) return true;
    if (!value->isNumber()) return false;
    field = value->boolValue().value_or(false);
    return true;
}

// The unsigned 64-bit view of an integer (a negative one through its bits), as the platform's
// unsignedIntegerValue gives it.
bool decodeUnsigned(const ns::CodedObject& object, std::string_view key, uint64_t& field) {
    const ns::Value* value = member(object, key);
    if (!value) return true;
    // This test also covers the dereferences on the next line, which expect a value that can give
    // a 64-bit integer.
    if (!value->isInteger() && !value->isBool()) return false;
    // Signed values are read as signed and then cast, which wraps modulo 2^64: -1 becomes
    // 18446744073709551615.
    field = value->isSigned() ? static_cast<uint64_t>(*value->int64Value()) : *value->uint64Value();
    return true;
}

// Through the 32-bit view (unsignedIntValue).
bool decodeUnsigned32(const ns::CodedObject& object, std::string_view key, uint64_t& field) {
    // Starts from the field's present value, so an absent key passes through with the default. A
    // present number keeps its low 32 bits: 4294967376 (2^32 + 80) gives 80, and -1 gives
    // 4294967295.
    uint64_t bits = field;
    if (!decodeUnsigned(object, key, bits)) return false;
    field = static_cast<uint32_t>(bits);
    return true;
}

// The class name has to match exactly; otherwise the result is nullptr, the same as for a value
// that is no object. The pointer comes from `value`, so use it only while that value lives.
const ns::CodedObject* objectOf(const ns::Value& value, std::string_view className) {
    const ns::CodedObject* object = value.object();
    return object && object->className == className ? object : nullptr;
}

// Registers a check under the class name: an object passes when it has at most `keys` fields and
// T::decode() accepts it. `keys` has to equal the number of entries encode() writes, nil ones
// included. If a property is added to encode() and the count stays, a full object has one field
// too many and the check answers false.
template <class T>
void registerClass(size_t keys) {
    ns::registerSecureCodingClass(std::string(T::kClassName), [keys](const ns::CodedObject& object) {
        return object.fields.size() <= keys && T::decode(ns::Value(object)).has_value();
    });
}

// The overloads let each description() join its properties without testing for nil; "(null)" is
// what the platform's own formatting prints for a nil object.
std::string described(const std::optional<std::string>& text) { return text ? *text : std::string("(null)"); }
std::string described(const std::optional<ns::URL>& url) { return url ? url->absoluteString() : "(null)"; }
std::string described(const std::optional<ns::Data>& data) {
    return data ? ns::Value(*data).description() : std::string("(null)");
}
// For real flags only: a character pointer converts to bool more readily than to an optional
// string, so a literal passed to described() would end up here.
std::string described(bool flag) { return flag ? "true" : "false"; }
// Secrets never show, only whether there is one.
std::string masked(const qvstd::zeromemory_string& secret) { return secret.empty() ? "<empty>" : "****"; }

// The keys of DownloadRequest. encode() and decode() share the constants, so the two cannot drift
// apart, but a changed string also changes the contract with the other process.
constexpr std::string_view kFilenameKey = "filename";
constexpr std::string_view kDownloadUrlKey = "downloadUrl";
constexpr std::string_view kDownloadLocationKey = "downloadLocation";
constexpr std::string_view kDigestKey = "digest";
constexpr std::string_view kDigestAlgorithmKey = "digestAlgorithm";
constexpr std::string_view kUsernameKey = "username";
constexpr std::string_view kPasswordKey = "password";

// The keys of DownloadResult.
constexpr std::string_view kRequestedFilenameKey = "requestedFilename";
constexpr std::string_view kRequestedDownloadUrlKey = "requestedDownloadUrl";
constexpr std::string_view kDownloadedFileKey = "downloadedFile";
constexpr std::string_view kErrorCodeKey = "errorCode";
constexpr std::string_view kDownloadSourceIndexKey = "downloadSourceIndex";

// The keys of both settings classes. The share, download, port, cache and verbose keys serve both,
// so changing one of them changes two wire formats. The class name in the coded object, not the
// set of keys, tells the two classes apart.
constexpr std::string_view kShareKey = "shareWithPeers";
constexpr std::string_view kDownloadKey = "downloadFromPeers";
constexpr std::string_view kLanKey = "percentLanUtilization";
constexpr std::string_view kWanKey = "percentWanUtilization";
constexpr std::string_view kPortKey = "multicastPort";
constexpr std::string_view kCacheKey = "cacheDirectory";
constexpr std::string_view kLogStatsKey = "logStatsDirectory";
constexpr std::string_view kVerboseKey = "verboseLogging";
constexpr std::string_view kProxyKey = "httpProxy";
constexpr std::string_view kIPv4Key = "multicastAddressIPv4";
constexpr std::string_view kIPv6Key = "multicastAddressIPv6";
constexpr std::string_view kVpnKey = "detectVpnKeywords";

ns::CodedObject codedObject(std::string_view className, ns::Dictionary fields) {
    return ns::CodedObject{std::string(className), std::move(fields)};
}

}  // namespace

// ---- DownloadRequest ----

std::optional<std::string> DownloadRequest::username() const {
    // The result is an ordinary string, outside the wiping storage. encode() and xplatRequest()
    // therefore work on the members themselves and do not go through this getter.
    if (m_username.empty()) return std::nullopt;
    return std::string(m_username.begin(), m_username.end());
}

std::optional<std::string> DownloadRequest::password() const {
    if (m_password.empty()) return std::nullopt;
    return std::string(m_password.begin(), m_password.end());
}

// Nil and an empty text both store no bytes, so username() answers nil after either.
void DownloadRequest::setUsername(const std::optional<std::string>& text) {
    m_username = text ? qvstd::zeromemory_string(text->begin(), text->end()) : qvstd::zeromemory_string();
}

void DownloadRequest::setPassword(const std::optional<std::string>& text) {
    m_password = text ? qvstd::zeromemory_string(text->begin(), text->end()) : qvstd::zeromemory_string();
}

// Fills a local object inside the bridge and hands it out only when the whole conversion
// completed. A file name or download location that is not UTF-8 ends it; a URL without a native
// form merely stays nil.
std::optional<DownloadRequest> DownloadRequest::initWithXplatRequest(const pk::CDownloadRequest& request) {
    DownloadRequest converted;
    const auto error = convertInBridge(__func__, [&] {
        converted.filename = nativeText(request.filename, "filename");
        converted.downloadUrl = nativeURL(request.downloadUrl);
        converted.downloadLocation = nativeText(request.downloadLocation, "downloadLocation");
        if (request.digest) {
            // The bytes are carried whatever the algorithm is. An empty digest becomes present but
            // empty data, which xplatRequest() treats as no digest.
            converted.digest = ns::Data(request.digest->value.begin(), request.digest->value.end());
            // The cast to unsigned makes one comparison enough, since a negative number would turn
            // into a huge one. 2 is carried as 2; 4 fails the test and digestAlgorithm keeps its
            // default 0.
            if (static_cast<uint64_t>(request.digest->algorithm) < 4)
                converted.digestAlgorithm = static_cast<uint64_t>(request.digest->algorithm);
        }
        // The credentials are copied as bytes, with no text conversion, so bytes that are not
        // UTF-8 in them do not fail the request.
        converted.m_username = request.username;
        converted.m_password = request.password;
    });
    // The object may be half filled at this point, so it is dropped as a whole.
    if (error) {
        DS_LOG(BXLogLevelError, "Error converting from x-plat to native download request: %@", *error);
        return std::nullopt;
    }
    return converted;
}

pk::CDownloadRequest DownloadRequest::xplatRequest() const {
    qvstd::optional<pk::crypto::CDigest> xplatDigest;
    // Without digest bytes the algorithm number is dropped too, whatever it holds.
    if (digest && !digest->empty()) {
        // The range is tested before the cast, so a number read from the wire cannot become an
        // enumerator outside 1 to 3. With digest bytes present, 3 stays 3, while 0 (no algorithm
        // carried) and 7 both give SHA-1.
        const auto algorithm = digestAlgorithm >= 1 && digestAlgorithm <= 3
                                   ? static_cast<pk::crypto::SignatureHashAlgorithm>(digestAlgorithm)
                                   : pk::crypto::SHA1;
        xplatDigest = pk::crypto::CDigest(algorithm, std::vector<uint8_t>(digest->begin(), digest->end()));
    }
    return pk::CDownloadRequest(filename.value_or(""), xplatURL(downloadUrl), downloadLocation.value_or(""),
                                std::move(xplatDigest), m_username, m_password);
}

// Writes all seven keys each time, nil properties as empty values, so the number of fields matches
// the 7 in registerForXPC().
ns::Value DownloadRequest::encode() const {
    return ns::Value(codedObject(kClassName, {
                                                 {std::string(kFilenameKey), optionalText(filename)},
                                                 {std::string(kDownloadUrlKey), optionalURL(downloadUrl)},
                                                 {std::string(kDownloadLocationKey), optionalText(downloadLocation)},
                                                 {std::string(kDigestKey), optionalData(digest)},
                                                 {std::string(kDigestAlgorithmKey), ns::Value(digestAlgorithm)},
                                                 {std::string(kUsernameKey), bytes(m_username)},
                                                 {std::string(kPasswordKey), bytes(m_password)},
                                             }));
}

std::optional<DownloadRequest> DownloadRequest::decode(const ns::Value& value) {
    const ns::CodedObject* object = objectOf(value, kClassName);
    if (!object) return std::nullopt;
    DownloadRequest request;
    // The chain stops at the first value of the wrong kind and the partly read request is
    // discarded. A missing key is no failure, so an object of this class with no keys decodes to a
    // default request.
    if (!decodeText(*object, kFilenameKey, request.filename) ||
        !decodeURL(*object, kDownloadUrlKey, request.downloadUrl) ||
        !decodeText(*object, kDownloadLocationKey, request.downloadLocation) ||
        !decodeData(*object, kDigestKey, request.digest) ||
        !decodeUnsigned(*object, kDigestAlgorithmKey, request.digestAlgorithm) ||
        !decodeBytes(*object, kUsernameKey, request.m_username) ||
        !decodeBytes(*object, kPasswordKey, request.m_password))
        return std::nullopt;
    return request;
}

// The algorithm is shown through its low 32 bits, so 4294967297 prints as 1 although the property
// keeps the full number.
std::string DownloadRequest::description() const {
    return "DownloadRequest{ filename: " + described(filename) + ", downloadUrl: " + described(downloadUrl) +
           ", downloadLocation: " + described(downloadLocation) + ", digest: " + described(digest) +
           ",  digestAlgorithm: " + std::to_string(static_cast<uint32_t>(digestAlgorithm)) +
           ", username: " + masked(m_username) + ", password: " + masked(m_password) + "}";
}

// The flag is local to this function, so the class is registered once per process however often
// interfaces are made, from whichever thread. 7 is the number of keys in encode().
void DownloadRequest::registerForXPC() {
    static std::once_flag registered;
    std::call_once(registered, [] { registerClass<DownloadRequest>(7); });
}

// ---- DownloadResult ----

std::optional<DownloadResult> DownloadResult::initWithXplatResult(const pk::CDownloadResult& result) {
    // Only the two texts can stop this conversion through nativeText(); the error code and the
    // source index are copied unchanged.
    DownloadResult converted;
    const auto error = convertInBridge(__func__, [&] {
        converted.requestedFilename = nativeText(result.requestedFilename, "requestedFilename");
        converted.requestedDownloadUrl = nativeURL(result.requestedDownloadUrl);
        converted.downloadedFile = nativeText(result.downloadedFile, "downloadedFile");
        converted.errorCode = result.errorCode;
        converted.downloadSourceIndex = result.downloadSourceIndex;
    });
    if (error) {
        DS_LOG(BXLogLevelError, "Error converting from x-plat to native download result: %@", *error);
        return std::nullopt;
    }
    return converted;
}

// Nil texts turn into empty ones, and initWithXplatResult() keeps those as empty strings, so a nil
// file name does not survive the trip through the core struct.
pk::CDownloadResult DownloadResult::xplatResult() const {
    return pk::CDownloadResult(requestedFilename.value_or(""), xplatURL(requestedDownloadUrl),
                               downloadedFile.value_or(""), errorCode, downloadSourceIndex);
}

ns::Value DownloadResult::encode() const {
    return ns::Value(
        codedObject(kClassName, {
                                    {std::string(kRequestedFilenameKey), optionalText(requestedFilename)},
                                    {std::string(kRequestedDownloadUrlKey), optionalURL(requestedDownloadUrl)},
                                    {std::string(kDownloadedFileKey), optionalText(downloadedFile)},
                                    {std::string(kErrorCodeKey), ns::Value(errorCode)},
                                    {std::string(kDownloadSourceIndexKey), ns::Value(downloadSourceIndex)},
                                }));
}

std::optional<DownloadResult> DownloadResult::decode(const ns::Value& value) {
    const ns::CodedObject* object = objectOf(value, kClassName);
    if (!object) return std::nullopt;
    DownloadResult result;
    // The 32-bit reader fills a 64-bit variable, hence the local. It has already cut the number to
    // 32 bits, so the cast at the end loses nothing: a code sent as -5 arrives as 4294967291.
    uint64_t errorCode = 0;
    if (!decodeText(*object, kRequestedFilenameKey, result.requestedFilename) ||
        !decodeURL(*object, kRequestedDownloadUrlKey, result.requestedDownloadUrl) ||
        !decodeText(*object, kDownloadedFileKey, result.downloadedFile) ||
        !decodeUnsigned32(*object, kErrorCodeKey, errorCode) ||
        !decodeUnsigned(*object, kDownloadSourceIndexKey, result.downloadSourceIndex))
        return std::nullopt;
    result.errorCode = static_cast<uint32_t>(errorCode);
    return result;
}

// The labels are shorter than the property names: filename, downloadUrl and sourceIndex stand for
// requestedFilename, requestedDownloadUrl and downloadSourceIndex.
std::string DownloadResult::description() const {
    return "DownloadResult{ filename: " + described(requestedFilename) +
           ", downloadUrl: " + described(requestedDownloadUrl) + ", downloadedFile: " + described(downloadedFile) +
           ", errorCode: " + std::to_string(errorCode) + ",  sourceIndex: " + std::to_string(downloadSourceIndex) + "}";
}

// 5 is the number of keys in encode().
void DownloadResult::registerForXPC() {
    static std::once_flag registered;
    std::call_once(registered, [] { registerClass<DownloadResult>(5); });
}

// ---- DownloadSettings ----

std::optional<DownloadSettings> DownloadSettings::initWithXplatSettings(const CZQDownloadSettings& settings) {
    DownloadSettings converted;
    const auto error = convertInBridge(__func__, [&] {
        converted.shareWithPeers = settings.shareWithPeers;
        converted.downloadFromPeers = settings.downloadFromPeers;
        converted.percentLanUtilization = settings.percentLanUtilization;
        converted.percentWanUtilization = settings.percentWanUtilization;
        converted.multicastPort = settings.multicastPort;
        // An empty cache folder stays a present, empty string, while the log folder and the proxy
        // below become nil when empty.
        converted.cacheDirectory = nativeText(settings.cacheDirectory, "cacheDirectory");
        converted.logStatsDirectory = nativeTextUnlessEmpty(settings.logStatsDirectory, "logStatsDirectory");
        converted.verboseLogging = settings.verboseLogging;
        converted.httpProxy = nativeTextUnlessEmpty(settings.httpProxy, "httpProxy");
    });
    if (error) {
        DS_LOG(BXLogLevelError, "Error converting from x-plat to native download settings: %@", *error);
        return std::nullopt;
    }
    return converted;
}

// The way back folds nil into empty text. An absent proxy goes out as "" and returns through
// initWithXplatSettings() as nil, but an absent cache folder returns as an empty string.
CZQDownloadSettings DownloadSettings::xplatSettings() const {
    CZQDownloadSettings settings;
    settings.shareWithPeers = shareWithPeers;
    settings.downloadFromPeers = downloadFromPeers;
    settings.percentLanUtilization = percentLanUtilization;
    settings.percentWanUtilization = percentWanUtilization;
    settings.multicastPort = multicastPort;
    settings.cacheDirectory = cacheDirectory.value_or("");
    settings.logStatsDirectory = logStatsDirectory.value_or("");
    settings.verboseLogging = verboseLogging;
    settings.httpProxy = httpProxy.value_or("");
    return settings;
}

// Nine entries, the count registerForXPC() passes on. The percentages are written in full,
// although decode() keeps just their low 32 bits.
ns::Value DownloadSettings::encode() const {
    return ns::Value(codedObject(kClassName, {
                                                 {std::string(kShareKey), ns::Value(shareWithPeers)},
                                                 {std::string(kDownloadKey), ns::Value(downloadFromPeers)},
                                                 {std::string(kLanKey), ns::Value(percentLanUtilization)},
                                                 {std::string(kWanKey), ns::Value(percentWanUtilization)},
                                                 {std::string(kPortKey), ns::Value(multicastPort)},
                                                 {std::string(kCacheKey), optionalText(cacheDirectory)},
                                                 {std::string(kLogStatsKey), optionalText(logStatsDirectory)},
                                                 {std::string(kVerboseKey), ns::Value(verboseLogging)},
                                                 {std::string(kProxyKey), optionalText(httpProxy)},
                                             }));
}

std::optional<DownloadSettings> DownloadSettings::decode(const ns::Value& value) {
    const ns::CodedObject* object = objectOf(value, kClassName);
    if (!object) return std::nullopt;
    DownloadSettings settings;
    // decodeUnsigned32() needs a 64-bit target, so the port is read aside and narrowed once the
    // other fields have been accepted.
    uint64_t port = 0;
    if (!decodeFlag(*object, kShareKey, settings.shareWithPeers) ||
        !decodeFlag(*object, kDownloadKey, settings.downloadFromPeers) ||
        !decodeUnsigned32(*object, kLanKey, settings.percentLanUtilization) ||
        !decodeUnsigned32(*object, kWanKey, settings.percentWanUtilization) ||
        !decodeUnsigned32(*object, kPortKey, port) || !decodeText(*object, kCacheKey, settings.cacheDirectory) ||
        !decodeText(*object, kLogStatsKey, settings.logStatsDirectory) ||
        !decodeFlag(*object, kVerboseKey, settings.verboseLogging) ||
        !decodeText(*object, kProxyKey, settings.httpProxy))
        return std::nullopt;
    // Keeps the low 16 bits: 65616 (65536 + 80) becomes port 80.
    settings.multicastPort = static_cast<uint16_t>(port);
    return settings;
}

std::string DownloadSettings::description() const {
    return "DownloadSettings{ cache: " + described(cacheDirectory) + ", log: " + described(logStatsDirectory) +
           ", shareWithPeers: " + described(shareWithPeers) + ", downloadFromPeers: " + described(downloadFromPeers) +
           ", percentLanUtilization: " + std::to_string(percentLanUtilization) +
           ", percentWanUtilization: " + std::to_string(percentWanUtilization) +
           ", multicastPort: " + std::to_string(multicastPort) + ", verboseLogging: " + described(verboseLogging) +
           ", httpProxy: " + described(httpProxy) + " }";
}

// 9 is the number of keys in encode().
void DownloadSettings::registerForXPC() {
    static std::once_flag registered;
    std::call_once(registered, [] { registerClass<DownloadSettings>(9); });
}

// ---- PeerDownloadServiceSettings ----

std::optional<PeerDownloadServiceSettings> PeerDownloadServiceSettings::initWithXplatSettings(
    const CZQPeerServiceSettings& settings) {
    PeerDownloadServiceSettings converted;
    const auto error = convertInBridge(__func__, [&] {
        converted.multicastAddressIPv4 = nativeTextUnlessEmpty(settings.multicastAddressIPv4, "multicastAddressIPv4");
        converted.multicastAddressIPv6 = nativeTextUnlessEmpty(settings.multicastAddressIPv6, "multicastAddressIPv6");
        // Here an empty cache folder becomes nil like the other texts; DownloadSettings keeps it
        // as an empty string.
        converted.cacheDirectory = nativeTextUnlessEmpty(settings.cacheDirectory, "cacheDirectory");
        converted.detectVpnKeywords = nativeTextUnlessEmpty(settings.detectVpnKeywords, "detectVpnKeywords");
        converted.multicastPort = settings.multicastPort;
        converted.shareWithPeers = settings.shareWithPeers;
        converted.downloadFromPeers = settings.downloadFromPeers;
        converted.verboseLogging = settings.verboseLogging;
    });
    if (error) {
        DS_LOG(BXLogLevelError, "Error converting from x-plat to native download service settings: %@", *error);
        return std::nullopt;
    }
    return converted;
}

// Nil texts become empty, and initWithXplatSettings() turns empty ones back into nil. The round
// trip therefore keeps nil as nil, which copy() builds on.
CZQPeerServiceSettings PeerDownloadServiceSettings::xplatSettings() const {
    CZQPeerServiceSettings settings;
    settings.multicastAddressIPv4 = multicastAddressIPv4.value_or("");
    settings.multicastAddressIPv6 = multicastAddressIPv6.value_or("");
    settings.cacheDirectory = cacheDirectory.value_or("");
    settings.detectVpnKeywords = detectVpnKeywords.value_or("");
    settings.multicastPort = multicastPort;
    settings.shareWithPeers = shareWithPeers;
    settings.downloadFromPeers = downloadFromPeers;
    settings.verboseLogging = verboseLogging;
    return settings;
}

std::optional<PeerDownloadServiceSettings> PeerDownloadServiceSettings::copy() const {
    std::optional<PeerDownloadServiceSettings> copied;
    // There are two bridges here. A text that fails to convert is caught and logged within
    // initWithXplatSettings(), which returns nil without an error at this level; this outer bridge
    // reports what is thrown outside that inner one. Callers get nil either way.
    const auto error = convertInBridge(__func__, [&] { copied = initWithXplatSettings(xplatSettings()); });
    if (error) {
        DS_LOG(BXLogLevelError, "Error copying settings: %@", *error);
        return std::nullopt;
    }
    return copied;
}

// Compares the decoded objects, not the coded fields, so a missing key equals its default: an
// object without multicastPort matches one whose port is 0. A field of the wrong kind makes the
// decode fail and the answer false.
bool PeerDownloadServiceSettings::isEqual(const ns::Value& other) const {
    const auto decoded = objectOf(other, kClassName) ? decode(other) : std::nullopt;
    return decoded && *decoded == *this;
}

// Eight entries, nil texts included, to match the count in registerForXPC().
ns::Value PeerDownloadServiceSettings::encode() const {
    return ns::Value(codedObject(kClassName, {
                                                 {std::string(kIPv4Key), optionalText(multicastAddressIPv4)},
                                                 {std::string(kIPv6Key), optionalText(multicastAddressIPv6)},
                                                 {std::string(kCacheKey), optionalText(cacheDirectory)},
                                                 {std::string(kVpnKey), optionalText(detectVpnKeywords)},
                                                 {std::string(kPortKey), ns::Value(multicastPort)},
                                                 {std::string(kShareKey), ns::Value(shareWithPeers)},
                                                 {std::string(kDownloadKey), ns::Value(downloadFromPeers)},
                                                 {std::string(kVerboseKey), ns::Value(verboseLogging)},
                                             }));
}

std::optional<PeerDownloadServiceSettings> PeerDownloadServiceSettings::decode(const ns::Value& value) {
    const ns::CodedObject* object = objectOf(value, kClassName);
    if (!object) return std::nullopt;
    PeerDownloadServiceSettings settings;
    uint64_t port = 0;
    if (!decodeText(*object, kIPv4Key, settings.multicastAddressIPv4) ||
        !decodeText(*object, kIPv6Key, settings.multicastAddressIPv6) ||
        !decodeText(*object, kCacheKey, settings.cacheDirectory) ||
        !decodeText(*object, kVpnKey, settings.detectVpnKeywords) || !decodeUnsigned32(*object, kPortKey, port) ||
        !decodeFlag(*object, kShareKey, settings.shareWithPeers) ||
        !decodeFlag(*object, kDownloadKey, settings.downloadFromPeers) ||
        !decodeFlag(*object, kVerboseKey, settings.verboseLogging))
        return std::nullopt;
    // The same narrowing as in DownloadSettings, so -1 on the wire becomes 65535.
    settings.multicastPort = static_cast<uint16_t>(port);
    return settings;
}

// Two settings that differ only in verboseLogging print the same text, so compare with isEqual()
// or == and not by description.
std::string PeerDownloadServiceSettings::description() const {
    return "PeerDownloadServiceSettings{ multicastAddressIPv4: " + described(multicastAddressIPv4) +
           ", multicastAddressIPv6: " + described(multicastAddressIPv6) +
           ", multicastPort: " + std::to_string(multicastPort) + ", cache: " + described(cacheDirectory) +
           ", shareWithPeers: " + described(shareWithPeers) + ", downloadFromPeers: " + described(downloadFromPeers) +
           ", detectVpnKeywords: " + described(detectVpnKeywords) + " }";
}

// 8 is the number of keys in encode(). This class can be registered on its own or together with
// the other three, and the once flag lets both happen in either order.
void PeerDownloadServiceSettings::registerForXPC() {
    static std::once_flag registered;
    std::call_once(registered, [] { registerClass<PeerDownloadServiceSettings>(8); });
}

// Can be called repeatedly, since each class guards its own registration.
void registerDownloadServiceClassesForXPC() {
    DownloadRequest::registerForXPC();
    DownloadResult::registerForXPC();
    DownloadSettings::registerForXPC();
    PeerDownloadServiceSettings::registerForXPC();
}

// ---- DownloadServiceProtocol ----

namespace {
// The proxy takes the same method list that declares the protocol and fills its table, so a method
// added to that list reaches all three.
XPC_PROTOCOL_PROXY(DownloadServiceProtocolProxy, DownloadServiceProtocol, kDownloadServiceProtocolMethods,
                   DOWNLOAD_SERVICE_PROTOCOL_METHODS);
}  // namespace

std::shared_ptr<ns::NSXPCInterface> DownloadServiceProtocolInterface() {
    // Comes before the interface is made, so the classes are known before a connection can use
    // that interface to carry them.
    registerDownloadServiceClassesForXPC();
    return xpcprotocol::makeInterface<DownloadServiceProtocol, DownloadServiceProtocolProxy,
                                      kDownloadServiceProtocolMethods>("DownloadServiceProtocol");
}

std::vector<IPCCustomClassParam> DownloadServiceCustomClasses() {
    // Taken from the method table and not typed again, so the rules follow when the selector in
    // the method list changes.
    const std::string selector(kDownloadServiceDownloadSelector);
    // Both rules name argument 0 of the same selector; the last flag separates the call (false)
    // from its reply (true). They are needed because both arrays are declared as plain ns::Value,
    // which says nothing about the elements, while a DownloadSettings argument gets its class from
    // its Codec.
    return {IPCCustomClassParam::paramWithArrayOfClass(std::string(DownloadRequest::kClassName), 0, selector, false),
            IPCCustomClassParam::paramWithArrayOfClass(std::string(DownloadResult::kClassName), 0, selector, true)};
}
