/*
 * Converts three value structs to and from keyed coded objects and prints them as text. encode()
 * writes the fields under a class name and leaves out nil ones. decode() checks that name, then
 * runs the take helpers in a chain that stops at the first field of a wrong kind and gives nullopt
 * for the whole object. The helpers leave their output alone when a key is absent, so the defaults
 * of a freshly made struct show through. registerValueClasses() gives the coder a check for each
 * class that runs the same decode().
 */
#include "Mac/Common/EngineSDK/EngineSDKValueClasses.h"

#include <cstdio>
#include <mutex>

#include "Frameworks/XPC/NSXPCInterface.h"

namespace {

constexpr const char* kNilText = "(null)";

// The name must match exactly. The pointer refers into value, so it is good only while value
// lives; null covers both a value that is no object and an object of another class.
const ns::CodedObject* codedObjectOfClass(const ns::Value& value, std::string_view className) {
    const ns::CodedObject* object = value.object();
    return object && object->className == className ? object : nullptr;
}

// Null means the key is absent, which the take helpers treat as success, unlike a key of a wrong
// kind.
const ns::Value* codedField(const ns::CodedObject& object, std::string_view key) {
    auto it = object.fields.find(key);
    return it == object.fields.end() ? nullptr : &it->second;
}

// An object field: nil when absent; false when present with another kind.
template <class T>
bool takeCodedObject(const ns::CodedObject& object, std::string_view key, const T* (ns::Value::*get)() const,
                     std::optional<T>& out) {
    const ns::Value* value = codedField(object, key);
    // out is not touched here, so the caller must pass an empty optional for an absent key to come
    // out as nil.
    if (!value) return true;
    const T* typed = (value->*get)();
    if (!typed) return false;
    out = *typed;
    return true;
}

// An integer field: 0 when absent; false for another kind. Taken as it comes (a 32-bit field keeps the
// low 32 bits of a wider number, as a 32-bit read of it would).
bool takeCodedInteger(const ns::CodedObject& object, std::string_view key, int64_t& out) {
    const ns::Value* value = codedField(object, key);
    if (!value) return true;
    if (!value->isInteger()) return false;
    // A number with no int64_t form is read as unsigned and keeps its bits: 18446744073709551615
    // becomes -1. The dereference below relies on the isInteger() test above.
    if (auto i = value->int64Value())
        out = *i;
    else
        out = static_cast<int64_t>(*value->uint64Value());
    return true;
}

// Accepts an integer as well as a bool, since a flag may arrive as a plain number. An absent key
// leaves out at the caller's default.
bool takeCodedBool(const ns::CodedObject& object, std::string_view key, bool& out) {
    const ns::Value* value = codedField(object, key);
    if (!value) return true;
    if (!value->isBool() && !value->isInteger()) return false;
    out = value->boolValue().value_or(false);
    return true;
}

// A nil value writes no key at all, which the take helpers read back as nil. emplace does not
// replace a key that is already there.
template <class T>
void putCoded(ns::Dictionary& fields, std::string_view key, const std::optional<T>& value) {
    if (value) fields.emplace(std::string(key), ns::Value(*value));
}

// Only nil gives the marker; an empty text stays empty.
std::string textOrNil(const std::optional<std::string>& value) { return value ? *value : kNilText; }

}  // namespace

OCDigest OCDigest::digestWithAlgorithm(std::string algorithm, ns::Data data) {
    return OCDigest{std::move(algorithm), std::move(data)};
}

ns::Value OCDigest::encode() const {
    ns::CodedObject object{std::string(kClassName), {}};
    putCoded(object.fields, "hashAlgorithm", hashAlgorithm);
    putCoded(object.fields, "data", data);
    return object;
}

// The keys and kinds here must stay in step with encode(), or a field is lost or the object
// refused.
std::optional<OCDigest> OCDigest::decode(const ns::Value& value) {
    const ns::CodedObject* object = codedObjectOfClass(value, kClassName);
    if (!object) return std::nullopt;
    OCDigest digest;
    if (!takeCodedObject(*object, "hashAlgorithm", &ns::Value::string, digest.hashAlgorithm) ||
        !takeCodedObject(*object, "data", &ns::Value::data, digest.data))
        return std::nullopt;
    return digest;
}

std::string OCDigest::description() const {
    std::string hex;
    if (!data) {
        hex = kNilText;
    } else {
        for (uint8_t byte : *data) {
            // Two hex digits and the terminating zero. With "SHA256" and the bytes 0x0A, 0xFF the
            // result is "SHA256:0AFF"; the padding keeps the leading zero.
            char two[3];
            std::snprintf(two, sizeof two, "%02X", byte);
            hex += two;
        }
    }
    return textOrNil(hashAlgorithm) + ":" + hex;
}

OCDownloadResult OCDownloadResult::downloadResultWithFile(ns::URL fileURL, int64_t sourceIndex) {
    return OCDownloadResult{std::move(fileURL), sourceIndex};
}

// Stores the path as a file URL, so both factories fill the same field and filePath() works for
// either.
OCDownloadResult OCDownloadResult::downloadResultWithFilePath(std::string_view path, int64_t sourceIndex) {
    return OCDownloadResult{ns::URL::fileURLWithPath(path), sourceIndex};
}

std::optional<std::string> OCDownloadResult::filePath() const {
    if (!fileURL) return std::nullopt;
    return fileURL->path();
}

ns::Value OCDownloadResult::encode() const {
    ns::CodedObject object{std::string(kClassName), {}};
    putCoded(object.fields, "fileURL", fileURL);
    // Written even when 0, unlike a nil fileURL, which leaves no key.
    object.fields.emplace("downloadSourceIndex", downloadSourceIndex);
    return object;
}

std::optional<OCDownloadResult> OCDownloadResult::decode(const ns::Value& value) {
    const ns::CodedObject* object = codedObjectOfClass(value, kClassName);
    if (!object) return std::nullopt;
    OCDownloadResult result;
    if (!takeCodedObject(*object, "fileURL", &ns::Value::url, result.fileURL) ||
        !takeCodedInteger(*object, "downloadSourceIndex", result.downloadSourceIndex))
        return std::nullopt;
    return result;
}

std::string OCDownloadResult::description() const {
    return "{ fileUrl: " + (fileURL ? fileURL->absoluteString() : std::string(kNilText)) +
           ", sourceIndex: " + std::to_string(downloadSourceIndex) + " }";
}

ns::Value OCManagedContentResultInternal::encode() const {
    ns::CodedObject object{std::string(kClassName), {}};
    object.fields.emplace("status", int64_t(status));
    putCoded(object.fields, "contentFilePath", contentFilePath);
    object.fields.emplace("isManagedFile", isManagedFile);
    putCoded(object.fields, "contentDateTime", contentDateTime);
    putCoded(object.fields, "expirationDateTime", expirationDateTime);
    return object;
}

std::optional<OCManagedContentResultInternal> OCManagedContentResultInternal::decode(const ns::Value& value) {
    const ns::CodedObject* object = codedObjectOfClass(value, kClassName);
    if (!object) return std::nullopt;
    OCManagedContentResultInternal result;
    // Read into 64 bits because takeCodedInteger() writes an int64_t, then narrowed once every
    // field has been accepted.
    int64_t status = 0;
    if (!takeCodedInteger(*object, "status", status) ||
        !takeCodedObject(*object, "contentFilePath", &ns::Value::string, result.contentFilePath) ||
        !takeCodedBool(*object, "isManagedFile", result.isManagedFile) ||
        !takeCodedObject(*object, "contentDateTime", &ns::Value::date, result.contentDateTime) ||
        !takeCodedObject(*object, "expirationDateTime", &ns::Value::date, result.expirationDateTime))
        return std::nullopt;
    // Keeps the low 32 bits: 4294967297 becomes 1 (stale) and 4294967295 becomes -1. Values
    // outside 0 to 2 are kept, not refused.
    result.status = static_cast<int32_t>(static_cast<uint32_t>(status));
    return result;
}

std::string OCManagedContentResultInternal::description() const {
    static const char* const names[] = {"current", "stale", "missing"};
    const auto date = [](const std::optional<ns::Date>& d) { return d ? d->description() : std::string(kNilText); };
    // The range test comes before the index, so a status such as 3 or -1 prints "(null)" instead
    // of reading past the names. A default object prints "OCManagedContentResultInternal{current,
    // (null), unmanaged, (null), (null)}".
    return std::string("OCManagedContentResultInternal{") + (status >= 0 && status <= 2 ? names[status] : kNilText) +
           ", " + textOrNil(contentFilePath) + ", " + (isManagedFile ? "managed" : "unmanaged") + ", " +
           date(contentDateTime) + ", " + date(expirationDateTime) + "}";
}

namespace enginesdk {

void registerValueClasses() {
    // Several interface functions call this, possibly from different threads; call_once lets one
    // run the registrations while the others wait for it to finish.
    static std::once_flag registered;
    std::call_once(registered, [] {
        // The check decodes the object only to learn whether it is well formed and drops the
        // result; the receiver calls decode() again for the struct.
        ns::registerSecureCodingClass(std::string(OCDigest::kClassName), [](const ns::CodedObject& o) {
            return OCDigest::decode(ns::Value(o)).has_value();
        });
        ns::registerSecureCodingClass(std::string(OCDownloadResult::kClassName), [](const ns::CodedObject& o) {
            return OCDownloadResult::decode(ns::Value(o)).has_value();
        });
        ns::registerSecureCodingClass(
            std::string(OCManagedContentResultInternal::kClassName),
            [](const ns::CodedObject& o) { return OCManagedContentResultInternal::decode(ns::Value(o)).has_value(); });
    });
}

}  // namespace enginesdk
