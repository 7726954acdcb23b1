#include "Frameworks/Foundation/PropertyList.h"

#include "Frameworks/Foundation/Text.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <vector>

#include "Frameworks/Foundation/AtomicFile.h"
#include "Frameworks/Foundation/PropertyListCheck.h"

namespace ns {
namespace {

constexpr const char* kPlistNull = "NSNull";
constexpr const char* kPlistUUID = "NSUUID";
constexpr const char* kPlistURL = "NSURL";
constexpr const char* kUUIDBytesKey = "NS.uuidbytes";
constexpr const char* kURLKey = "NS.relative";

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct MallocFree {
    void operator()(void* p) const { std::free(p); }
};

// A description of a failed step that becomes the error's debug description.
struct Failure {
    std::string reason;
};

ErrorPtr corruptDataError(const std::string& reason) {
    return Error::make(NSCocoaErrorDomain, NSPropertyListReadCorruptError,
                       Dictionary{{std::string(NSLocalizedDescriptionKey),
                                   "The data couldn\u2019t be read because it isn\u2019t in the correct format."},
                                  {std::string(NSDebugDescriptionErrorKey), reason}});
}

ErrorPtr invalidValueError(const std::string& reason) {
    return Error::make(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
                       Dictionary{{std::string(NSLocalizedDescriptionKey),
                                   "The data couldn\u2019t be written because it isn\u2019t in the correct format."},
                                  {std::string(NSDebugDescriptionErrorKey), reason}});
}

// libplist 2.2 keeps some facts only in its binary form (a date's full-precision seconds, whether a
// 64-bit integer with the top bit set is unsigned): serialise a standalone copy of the node and read
// the object that follows the 8-byte header.
Data binaryOfNode(plist_t node) {
    PlistPtr copy(plist_copy(node));
    char* out = nullptr;
    uint32_t len = 0;
    plist_to_bin(copy.get(), &out, &len);
    std::unique_ptr<char, MallocFree> guard(out);
    if (!out) return {};
    return Data(out, out + len);
}

bool integerIsUnsigned16(plist_t node) {
    Data bin = binaryOfNode(node);
    return bin.size() > 8 && bin[8] == 0x14;  // int marker with 2^4 = 16 bytes
}

double readDate(plist_t node) {
    Data bin = binaryOfNode(node);
    if (bin.size() >= 17 && bin[8] == 0x33) {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | bin[9 + static_cast<size_t>(i)];
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    int32_t sec = 0, usec = 0;
    plist_get_date_val(node, &sec, &usec);
    return sec + usec / 1e6;
}

plist_t nodeFromXML(const std::string& element) {
    std::string xml = "<plist version=\"1.0\">" + element + "</plist>";
    plist_t p = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &p);
    return p;
}

// What the writer leaves to be put right in libplist's XML text: it writes -0.0 as "0.0", and dates with
// the year unpadded and the seconds truncated towards 2001 (one second late before it). One entry per
// <real> and <date> element, in document order (the order the nodes are made in); none keeps libplist's text.
struct XmlText {
    std::vector<std::optional<std::string>> reals, dates;
};

struct WriteContext {
    bool xml = false;
    XmlText text;
};

// A date node holding exactly this double, through a one-object binary property list (libplist's own
// constructor takes 32-bit seconds and microseconds).
plist_t exactDate(double t) {
    uint64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    std::string bin = "bplist00";
    bin.push_back('\x33');
    for (int shift = 56; shift >= 0; shift -= 8) bin.push_back(static_cast<char>(bits >> shift));
    bin.push_back('\x08');  // offset table: the object at 8
    bin.append(6, '\0');
    bin.push_back('\x01');  // offset size
    bin.push_back('\x01');  // reference size
    auto be64 = [&](uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8) bin.push_back(static_cast<char>(v >> shift));
    };
    be64(1);   // objects
    be64(0);   // top object
    be64(17);  // offset table
    plist_t p = nullptr;
    plist_from_bin(bin.data(), static_cast<uint32_t>(bin.size()), &p);
    if (!p) throw Failure{"a date could not be stored"};
    return p;
}

// XML dates are whole seconds (rounded down, as time runs) with a four-digit year.
std::string xmlDateText(double t) {
    const double unix = std::floor(t) + Date::kTimeIntervalBetween1970AndReferenceDate;
    // 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z
    if (!(unix >= -62135596800.0 && unix < 253402300800.0)) throw Failure{"a date is out of range"};
    time_t tt = static_cast<time_t>(unix);
    struct tm tm {};
    if (!gmtime_r(&tt, &tm)) throw Failure{"a date is out of range"};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

plist_t makeDate(const Date& date, WriteContext& ctx) {
    double t = date.timeIntervalSinceReferenceDate();
    if (!std::isfinite(t)) throw Failure{"a date is not finite"};
    if (ctx.xml) {
        ctx.text.dates.push_back(xmlDateText(t));
        return plist_new_date(0, 0);
    }
    double sec = std::floor(t);
    if (sec >= std::numeric_limits<int32_t>::min() && sec <= std::numeric_limits<int32_t>::max()) {
        int64_t usec = std::llround((t - sec) * 1e6);
        int64_t s = static_cast<int64_t>(sec);
        if (usec >= 1000000) {
            usec -= 1000000;
            ++s;
        }
        if (s <= std::numeric_limits<int32_t>::max())
            return plist_new_date(static_cast<int32_t>(s), static_cast<int32_t>(usec));
    }
    return exactDate(t);
}

plist_t makeReal(double d, WriteContext& ctx) {
    if (ctx.xml)
        ctx.text.reals.push_back(d == 0 && std::signbit(d) ? std::optional<std::string>("-0.0") : std::nullopt);
    return plist_new_real(d);
}

// Replaces the text of the n-th <tag> element by fixes[n] where that has one.
void putRight(std::string& xml, const std::string& tag, const std::vector<std::optional<std::string>>& fixes) {
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    size_t at = 0;
    for (const auto& fix : fixes) {
        at = xml.find(open, at);
        if (at == std::string::npos) throw Failure{"the property-list writer left out a <" + tag + "> element"};
        const size_t from = at + open.size();
        const size_t to = xml.find(close, from);
        if (to == std::string::npos) throw Failure{"the property-list writer left a <" + tag + "> element open"};
        if (fix) xml.replace(from, to - from, *fix);
        at = from + (fix ? fix->size() : to - from) + close.size();
    }
}

// libplist writes what it is given: bytes that are not UTF-8 make a property list no reader takes.
void checkText(const std::string& s, const char* what) {
    if (s.find('\0') != std::string::npos) throw Failure{std::string(what) + " holds a NUL character"};
    if (!isValidUTF8(s)) throw Failure{std::string(what) + " is not valid UTF-8"};
}

plist_t toPlist(const Value& v, int depth, WriteContext& ctx);

plist_t dictToPlist(const Dictionary& d, const std::string* className, int depth, WriteContext& ctx) {
    PlistPtr dict(plist_new_dict());
    if (className) {
        checkText(*className, "a class name");
        plist_dict_set_item(dict.get(), std::string(kClassNameKey).c_str(), plist_new_string(className->c_str()));
    }
    for (const auto& [k, v] : d) {
        if (v.isEmpty()) continue;  // nil cannot be a dictionary member
        checkText(k, "a dictionary key");
        if (k == kClassNameKey) throw Failure{"a dictionary uses the reserved key \"$class\""};
        plist_dict_set_item(dict.get(), k.c_str(), toPlist(v, depth + 1, ctx));
    }
    return dict.release();
}

plist_t toPlist(const Value& v, int depth, WriteContext& ctx) {
    if (depth > kMaxPropertyListDepth) throw Failure{"the value is nested too deeply"};
    switch (v.kind()) {
        case Value::Kind::Empty:
            throw Failure{"an empty value (nil) cannot be written"};
        case Value::Kind::Null: {
            std::string name = kPlistNull;
            return dictToPlist({}, &name, depth, ctx);
        }
        case Value::Kind::Bool:
            return plist_new_bool(*v.boolValue() ? 1 : 0);
        case Value::Kind::Signed:
            return plist_new_uint(static_cast<uint64_t>(*v.int64Value()));
        case Value::Kind::Unsigned: {
            uint64_t u = *v.uint64Value();
            if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return plist_new_uint(u);
            // libplist's constructor would store it as a negative 8-byte integer; its reader keeps it unsigned.
            plist_t p = nodeFromXML("<integer>" + std::to_string(u) + "</integer>");
            if (!p) throw Failure{"an unsigned integer could not be stored"};
            return p;
        }
        case Value::Kind::Real:
            return makeReal(*v.doubleValue(), ctx);
        case Value::Kind::String:
            checkText(*v.string(), "a string");
            return plist_new_string(v.string()->c_str());
        case Value::Kind::Data: {
            const Data& d = *v.data();
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        case Value::Kind::Date:
            return makeDate(*v.date(), ctx);
        case Value::Kind::UUID: {
            std::string name = kPlistUUID;
            const auto& b = v.uuid()->bytes();
            return dictToPlist(Dictionary{{kUUIDBytesKey, Data(b.begin(), b.end())}}, &name, depth, ctx);
        }
        case Value::Kind::URL: {
            std::string name = kPlistURL;
            return dictToPlist(Dictionary{{kURLKey, v.url()->absoluteString()}}, &name, depth, ctx);
        }
        case Value::Kind::Array: {
            PlistPtr arr(plist_new_array());
            for (const Value& item : *v.array()) plist_array_append_item(arr.get(), toPlist(item, depth + 1, ctx));
            return arr.release();
        }
        case Value::Kind::Dictionary:
            return dictToPlist(*v.dictionary(), nullptr, depth, ctx);
        case Value::Kind::Object:
            return dictToPlist(v.object()->fields, &v.object()->className, depth, ctx);
    }
    throw Failure{"unknown value kind"};
}

Value fromPlist(plist_t node, int depth);

// libplist passes XML text and binary ASCII strings on byte for byte, whatever their encoding.
std::string readText(std::string text, const char* what) {
    if (!isValidUTF8(text)) throw Failure{std::string(what) + " is not valid UTF-8"};
    return text;
}

Value codedFromDict(std::string className, Dictionary fields) {
    if (className == kPlistNull) return Null{};
    if (className == kPlistUUID) {
        auto it = fields.find(kUUIDBytesKey);
        if (it == fields.end() || !it->second.data() || it->second.data()->size() != 16)
            throw Failure{"an NSUUID object lacks its 16 bytes"};
        UUID::Bytes b{};
        std::copy(it->second.data()->begin(), it->second.data()->end(), b.begin());
        return UUID(b);
    }
    if (className == kPlistURL) {
        auto it = fields.find(kURLKey);
        if (it == fields.end() || !it->second.string()) throw Failure{"an NSURL object lacks its text"};
        auto url = URL::URLWithString(*it->second.string());
        if (!url) throw Failure{"an NSURL object holds an invalid URL"};
        return *url;
    }
    return CodedObject{std::move(className), std::move(fields)};
}

Value fromPlist(plist_t node, int depth) {
    if (depth > kMaxPropertyListDepth) throw Failure{"the property list is nested too deeply"};
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return b != 0;
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) && integerIsUnsigned16(node)) return u;
            return static_cast<int64_t>(u);
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return d;
        }
        case PLIST_STRING: {
            uint64_t len = 0;
            const char* s = plist_get_string_ptr(node, &len);
            return readText(std::string(s ? s : "", s ? len : 0), "a string");
        }
        case PLIST_DATA: {
            uint64_t len = 0;
            const char* p = plist_get_data_ptr(node, &len);
            if (!p) return Data{};
            return Data(p, p + len);
        }
        case PLIST_DATE:
            return Date::dateWithTimeIntervalSinceReferenceDate(readDate(node));
        case PLIST_ARRAY: {
            Array a;
            uint32_t n = plist_array_get_size(node);
            a.reserve(n);
            // An index look-up walks the list from its start: the iterator keeps the walk linear.
            plist_array_iter it = nullptr;
            plist_array_new_iter(node, &it);
            std::unique_ptr<void, MallocFree> itGuard(it);
            for (;;) {
                plist_t item = nullptr;
                plist_array_next_item(node, it, &item);
                if (!item) break;
                a.push_back(fromPlist(item, depth + 1));
            }
            return a;
        }
        case PLIST_DICT: {
            Dictionary d;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            std::unique_ptr<void, MallocFree> itGuard(it);
            std::optional<std::string> className;
            bool classKeyPresent = false;
            for (;;) {
                char* key = nullptr;
                plist_t val = nullptr;
                plist_dict_next_item(node, it, &key, &val);
                std::unique_ptr<char, MallocFree> keyGuard(key);
                if (!val) break;
                std::string k = readText(key ? key : "", "a dictionary key");
                if (k == kClassNameKey) {
                    classKeyPresent = true;
                    if (plist_get_node_type(val) == PLIST_STRING) {
                        uint64_t len = 0;
                        const char* s = plist_get_string_ptr(val, &len);
                        className = std::string(s ? s : "", s ? len : 0);
                    }
                    continue;
                }
                d.insert_or_assign(std::move(k), fromPlist(val, depth + 1));
            }
            if (classKeyPresent) {
                if (!className || className->empty()) throw Failure{"a \"$class\" entry is not a class name"};
                return codedFromDict(std::move(*className), std::move(d));
            }
            return d;
        }
        case PLIST_UID:
            throw Failure{"keyed-archive references (UID) are not supported"};
        default:
            throw Failure{"the property list holds an unknown node type"};
    }
}

std::string fileName(const std::filesystem::path& path) {
    std::string n = path.filename().string();
    return n.empty() ? path.string() : n;
}

std::string folderName(const std::filesystem::path& path) {
    std::string n = path.parent_path().filename().string();
    return n.empty() ? path.parent_path().string() : n;
}

ErrorPtr fileReadError(const std::filesystem::path& path, int err) {
    const std::string q = "\u201C" + fileName(path) + "\u201D";
    int64_t code;
    std::string text;
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            code = NSFileReadNoSuchFileError;
            text = "The file " + q + " couldn\u2019t be opened because there is no such file.";
            break;
        case EACCES:
        case EPERM:
            code = NSFileReadNoPermissionError;
            text = "The file " + q + " couldn\u2019t be opened because you don\u2019t have permission to view it.";
            break;
        case EFBIG:
            code = NSFileReadTooLargeError;
            text = "The file " + q + " couldn\u2019t be opened because it is too large.";
            break;
        default:
            code = NSFileReadUnknownError;
            text = "The file " + q + " couldn\u2019t be opened.";
    }
    return Error::make(
        NSCocoaErrorDomain, code,
        Dictionary{{std::string(NSLocalizedDescriptionKey), text}, {std::string(NSFilePathErrorKey), path.string()}},
        {Error::posix(err)});
}

ErrorPtr fileWriteError(const std::filesystem::path& path, int err) {
    const std::string q = "\u201C" + fileName(path) + "\u201D";
    const std::string folder = "\u201C" + folderName(path) + "\u201D";
    int64_t code;
    std::string text;
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
            code = NSFileWriteNoPermissionError;
            text = "You don\u2019t have permission to save the file " + q + " in the folder " + folder + ".";
            break;
        case ENOSPC:
        case EDQUOT:
            code = NSFileWriteOutOfSpaceError;
            text = "The file " + q + " couldn\u2019t be saved because there isn\u2019t enough space.";
            break;
        case ENOENT:
        case ENOTDIR:
            code = NSFileNoSuchFileError;
            text = "The folder " + folder + " doesn\u2019t exist.";
            break;
        default:
            code = NSFileWriteUnknownError;
            text = "The file " + q + " couldn\u2019t be saved.";
    }
    return Error::make(
        NSCocoaErrorDomain, code,
        Dictionary{{std::string(NSLocalizedDescriptionKey), text}, {std::string(NSFilePathErrorKey), path.string()}},
        {Error::posix(err)});
}

ErrorPtr corruptFileError(const std::filesystem::path& path, const std::string& reason, ErrorPtr underlying) {
    return Error::make(NSCocoaErrorDomain, NSFileReadCorruptFileError,
                       Dictionary{{std::string(NSLocalizedDescriptionKey),
                                   "The file \u201C" + fileName(path) +
                                       "\u201D couldn\u2019t be opened because it isn\u2019t in the correct format."},
                                  {std::string(NSFilePathErrorKey), path.string()},
                                  {std::string(NSDebugDescriptionErrorKey), reason}},
                       {std::move(underlying)});
}

const char* kindName(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Empty:
            return "empty";
        case Value::Kind::Null:
            return "a null";
        case Value::Kind::Bool:
            return "a boolean";
        case Value::Kind::Signed:
        case Value::Kind::Unsigned:
            return "an integer";
        case Value::Kind::Real:
            return "a real";
        case Value::Kind::String:
            return "a string";
        case Value::Kind::Data:
            return "data";
        case Value::Kind::Date:
            return "a date";
        case Value::Kind::UUID:
            return "a UUID";
        case Value::Kind::URL:
            return "a URL";
        case Value::Kind::Array:
            return "an array";
        case Value::Kind::Dictionary:
            return "a dictionary";
        case Value::Kind::Object:
            return "a coded object";
    }
    return "unknown";
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

}  // namespace

std::optional<Value> PropertyListSerialization::propertyListWithBytes(const void* bytes, size_t length, ErrorPtr* error,
                                                                      PropertyListFormat* format) {
    if (length == 0) {
        setError(error, corruptDataError("the data is empty"));
        return std::nullopt;
    }
    if (length > kMaxPropertyListSize) {
        setError(error, corruptDataError("the data is larger than " + std::to_string(kMaxPropertyListSize) + " bytes"));
        return std::nullopt;
    }
    const char* p = static_cast<const char*>(bytes);
    uint32_t len = static_cast<uint32_t>(length);
    bool binary = plist_is_binary(p, len) != 0;
    const std::string refused =
        binary ? plistcheck::checkBinary(reinterpret_cast<const uint8_t*>(p), length, kMaxPropertyListDepth)
               : plistcheck::checkXML(p, length, kMaxPropertyListDepth);
    if (!refused.empty()) {
        setError(error, corruptDataError(refused));
        return std::nullopt;
    }
    plist_t root = nullptr;
    if (binary)
        plist_from_bin(p, len, &root);
    else
        plist_from_xml(p, len, &root);
    PlistPtr guard(root);
    if (!root) {
        setError(error, corruptDataError(binary ? "malformed binary property list" : "malformed XML property list"));
        return std::nullopt;
    }
    try {
        Value v = fromPlist(root, 0);
        if (format) *format = binary ? PropertyListFormat::Binary : PropertyListFormat::XML;
        return v;
    } catch (const Failure& f) {
        setError(error, corruptDataError(f.reason));
        return std::nullopt;
    }
}

std::optional<Value> PropertyListSerialization::propertyListWithData(const Data& data, ErrorPtr* error,
                                                                     PropertyListFormat* format) {
    return propertyListWithBytes(data.data(), data.size(), error, format);
}

std::optional<Data> PropertyListSerialization::dataWithPropertyList(const Value& value, PropertyListFormat format,
                                                                    ErrorPtr* error) {
    PlistPtr root;
    WriteContext ctx;
    ctx.xml = format == PropertyListFormat::XML;
    try {
        root.reset(toPlist(value, 0, ctx));
    } catch (const Failure& f) {
        setError(error, invalidValueError(f.reason));
        return std::nullopt;
    }
    char* out = nullptr;
    uint32_t len = 0;
    if (format == PropertyListFormat::Binary)
        plist_to_bin(root.get(), &out, &len);
    else
        plist_to_xml(root.get(), &out, &len);
    std::unique_ptr<char, MallocFree> guard(out);
    if (!out) {
        setError(error, invalidValueError("the property-list writer failed"));
        return std::nullopt;
    }
    if (!ctx.xml) return Data(out, out + len);
    // Element texts are escaped ("<" as "&lt;"), so the tags found are elements.
    std::string xml(out, len);
    try {
        putRight(xml, "real", ctx.text.reals);
        putRight(xml, "date", ctx.text.dates);
    } catch (const Failure& f) {
        setError(error, invalidValueError(f.reason));
        return std::nullopt;
    }
    return Data(xml.begin(), xml.end());
}

std::optional<Data> dataWithContentsOfFile(const std::filesystem::path& path, ErrorPtr* error, size_t maxSize) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        setError(error, fileReadError(path, errno));
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        setError(error, fileReadError(path, errno));
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        setError(error, fileReadError(path, EISDIR));
        return std::nullopt;
    }
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > maxSize) {
        setError(error, fileReadError(path, EFBIG));
        return std::nullopt;
    }
    Data data;
    if (S_ISREG(st.st_mode)) data.reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            setError(error, fileReadError(path, errno));
            return std::nullopt;
        }
        if (n == 0) break;
        if (data.size() + static_cast<size_t>(n) > maxSize) {
            setError(error, fileReadError(path, EFBIG));
            return std::nullopt;
        }
        data.insert(data.end(), buf, buf + n);
    }
    return data;
}

bool writeDataToFileAtomically(const Data& data, const std::filesystem::path& path, ErrorPtr* error,
                               std::optional<unsigned> mode) {
    auto file = AtomicFile::create(path, mode ? std::optional<mode_t>(static_cast<mode_t>(*mode)) : std::nullopt);
    if (!file || !file->write(data.data(), data.size()) || !file->commit()) {
        setError(error, fileWriteError(path, errno));
        return false;
    }
    return true;
}

std::optional<Value> propertyListWithContentsOfFile(const std::filesystem::path& path, ErrorPtr* error) {
    auto data = dataWithContentsOfFile(path, error, kMaxPropertyListSize);
    if (!data) return std::nullopt;
    ErrorPtr parseError;
    auto value = PropertyListSerialization::propertyListWithData(*data, &parseError);
    if (!value) {
        std::string reason = "not a property list";
        if (parseError) {
            if (auto r = Value(parseError->userInfo()).stringForKey(NSDebugDescriptionErrorKey)) reason = *r;
        }
        setError(error, corruptFileError(path, reason, parseError));
        return std::nullopt;
    }
    return value;
}

std::optional<Dictionary> dictionaryWithContentsOfFile(const std::filesystem::path& path, ErrorPtr* error) {
    auto value = propertyListWithContentsOfFile(path, error);
    if (!value) return std::nullopt;
    if (Dictionary* d = value->dictionary()) return std::move(*d);
    setError(error, corruptFileError(path, std::string("the root object is ") + kindName(*value) + ", not a dictionary",
                                     nullptr));
    return std::nullopt;
}

bool writePropertyListToFile(const Value& value, const std::filesystem::path& path, ErrorPtr* error,
                             std::optional<unsigned> mode) {
    auto data = PropertyListSerialization::dataWithPropertyList(value, PropertyListFormat::XML, error);
    if (!data) return false;
    return writeDataToFileAtomically(*data, path, error, mode);
}

}  // namespace ns
