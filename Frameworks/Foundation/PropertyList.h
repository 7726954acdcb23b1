// Property lists: ns::Value <-> XML or binary property-list bytes, and property-list files.
//
// Mapping (both formats): bool, integer, real, string, data, date, array and dictionary map to the
// property-list types of the same name. Signed and unsigned integers share the one integer type:
// unsigned values above INT64_MAX are written as the format's 16-byte unsigned integers and read
// back as unsigned, every other integer reads back as signed (Value equality treats them alike).
// The kinds a property list lacks travel as coded objects: a dictionary whose "$class" key names
// the class, with the class's coder keys beside it:
//   NSNull  {"$class": "NSNull"}
//   UUID    {"$class": "NSUUID", "NS.uuidbytes": <16 bytes>}
//   URL     {"$class": "NSURL", "NS.relative": "<absolute string>"}
//   CodedObject{name, fields}  {"$class": name, ...fields}
// An empty Value (nil) inside a dictionary is left out; anywhere else it cannot be written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"

namespace ns {

enum class PropertyListFormat { XML, Binary };

// Bounds on outside input: bigger files or buffers and deeper nesting are refused with an error.
inline constexpr size_t kMaxPropertyListSize = 64u * 1024 * 1024;
inline constexpr int kMaxPropertyListDepth = 256;

class PropertyListSerialization {
public:
    // XML or binary bytes to a value; nullopt and NSCocoaErrorDomain 3840 when they are not a
    // well-formed property list. `format`, when given, receives the format found.
    static std::optional<Value> propertyListWithData(const Data& data, ErrorPtr* error = nullptr,
                                                     PropertyListFormat* format = nullptr);
    static std::optional<Value> propertyListWithBytes(const void* bytes, size_t length, ErrorPtr* error = nullptr,
                                                      PropertyListFormat* format = nullptr);
    // A value to bytes; nullopt and NSCocoaErrorDomain 3852 when it holds what cannot be written.
    static std::optional<Data> dataWithPropertyList(const Value& value, PropertyListFormat format,
                                                    ErrorPtr* error = nullptr);
};

// Whole-file reads, bounded by `maxSize`. Errors (NSCocoaErrorDomain, with NSFilePathErrorKey and the
// POSIX error underneath): 260 missing, 257 not permitted, 263 too large, 256 other.
std::optional<Data> dataWithContentsOfFile(const std::filesystem::path& path, ErrorPtr* error = nullptr,
                                           size_t maxSize = kMaxPropertyListSize);

// Replaces the file atomically: the bytes go to a dot-prefixed, randomly suffixed sibling that is
// fsynced and renamed over the target (then the folder is fsynced). The file keeps the mode (and,
// for root, the owner) of the file it replaces; a new file gets `mode` when given, else 0666 less
// the umask. An explicit `mode` also applies when replacing. Errors: NSCocoaErrorDomain 513 not
// permitted, 640 out of space, 4 missing folder, 512 other.
bool writeDataToFileAtomically(const Data& data, const std::filesystem::path& path, ErrorPtr* error = nullptr,
                               std::optional<unsigned> mode = std::nullopt);

// A property-list file (XML or binary) of any root kind. Besides the file errors above, a file
// that is not a property list gives NSCocoaErrorDomain 259 with the parse error underneath.
std::optional<Value> propertyListWithContentsOfFile(const std::filesystem::path& path, ErrorPtr* error = nullptr);
// The same, refusing any root but a dictionary (NSCocoaErrorDomain 259).
std::optional<Dictionary> dictionaryWithContentsOfFile(const std::filesystem::path& path, ErrorPtr* error = nullptr);

// Writes the value as an XML property list, atomically (writeDataToFileAtomically).
bool writePropertyListToFile(const Value& value, const std::filesystem::path& path, ErrorPtr* error = nullptr,
                             std::optional<unsigned> mode = std::nullopt);
// The same for a dictionary root, without copying it into a value first.
bool writePropertyListToFile(const Dictionary& root, const std::filesystem::path& path, ErrorPtr* error = nullptr,
                             std::optional<unsigned> mode = std::nullopt);

// A root dictionary kept as its members' XML, key -> lines, so that a writer that rewrites a large
// dictionary often but changes few members encodes only those. Writing it gives the same bytes as
// writing the dictionary.
using XMLDictionaryMembers = std::map<std::string, std::string, std::less<>>;
// One member's lines; "" for an empty (nil) value, which a dictionary leaves out. Nullopt and
// NSCocoaErrorDomain 3852 for what cannot be written.
std::optional<std::string> xmlDictionaryMember(std::string_view key, const Value& value, ErrorPtr* error = nullptr);
bool writePropertyListToFile(const XMLDictionaryMembers& root, const std::filesystem::path& path,
                             ErrorPtr* error = nullptr, std::optional<unsigned> mode = std::nullopt);
// A root dictionary kept in a form of the caller's: `members` hands each member to `put` (in ascending key
// order, for the bytes of the dictionary's write), and each goes to the file as it comes, so the document
// is never whole in memory.
using XMLMemberSink = std::function<void(std::string_view key, const Value& value)>;
bool writePropertyListToFile(const std::function<void(const XMLMemberSink& put)>& members,
                             const std::filesystem::path& path, ErrorPtr* error = nullptr,
                             std::optional<unsigned> mode = std::nullopt);

}  // namespace ns
