/*
 * Converts between Value trees and property lists in XML or binary form, and reads and writes them
 * as files. Input passes a size limit and a structural check before libplist parses it, and
 * fromPlist then builds the Value. Binary output goes through a libplist tree made by toPlist,
 * while XMLWriter writes XML without one. A value that cannot be converted throws Failure inside,
 * and the public functions turn that into an ErrorPtr, so a new entry point has to catch it too.
 * Files are written through AtomicFile, with the commit as the last step.
 */
#include "Frameworks/Foundation/PropertyList.h"

#include "Frameworks/Foundation/Text.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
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

// Null, UUID and URL have no property-list type of their own and travel as dictionaries under
// these class names and keys. toPlist, XMLWriter and codedFromDict share them; with another class
// name here, lists written earlier would read back as plain coded objects.
constexpr const char* kPlistNull = "NSNull";
constexpr const char* kPlistUUID = "NSUUID";
constexpr const char* kPlistURL = "NSURL";
constexpr const char* kUUIDBytesKey = "NS.uuidbytes";
constexpr const char* kURLKey = "NS.relative";

// Frees a node together with its children, so a node that has been added to a container must not
// be held by a PlistPtr as well.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// For the buffers, keys and iterators that libplist allocates and leaves to its caller to free.
struct MallocFree {
    void operator()(void* p) const { std::free(p); }
};

// A description of a failed step that becomes the error's debug description.
struct Failure {
    std::string reason;
};

// The description is the same for every failure; the particular reason goes under the debug key,
// from which propertyListWithContentsOfFile copies it into its own error.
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
    // Empty data stands for failure; both callers notice it through their size tests.
    if (!out) return {};
    return Data(out, out + len);
}

// Matters only for a number with its top bit set: an 8-byte integer in a binary property list is
// signed, so a large unsigned one is stored in 16 bytes.
bool integerIsUnsigned16(plist_t node) {
    Data bin = binaryOfNode(node);
    return bin.size() > 8 && bin[8] == 0x14;  // int marker with 2^4 = 16 bytes
}

// Takes the double straight from the binary form. The 17 bytes needed are the 8-byte header, the
// marker at offset 8 and the big-endian number at offsets 9 to 16. Without them the accessor at
// the end is used, which is exact only to the microsecond.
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

// The element is inserted as it is, so it must be well-formed markup already. The caller owns the
// node and must test for null, which means that libplist refused the text.
plist_t nodeFromXML(const std::string& element) {
    std::string xml = "<plist version=\"1.0\">" + element + "</plist>";
    plist_t p = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &p);
    return p;
}

// A date node holding exactly this double, through a one-object binary property list (libplist's own
// constructor takes 32-bit seconds and microseconds).
plist_t exactDate(double t) {
    uint64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    // The header puts the object at offset 8. Marker 0x33 is a date of 2^3 = 8 bytes, so the
    // object ends at 17, where the one-byte offset table stands.
    std::string bin = "bplist00";
    bin.push_back('\x33');
    for (int shift = 56; shift >= 0; shift -= 8) bin.push_back(static_cast<char>(bits >> shift));
    bin.push_back('\x08');  // offset table: the object at 8
    // Starts the 32-byte trailer: six zero bytes, the two sizes and three big-endian 64-bit
    // numbers. The whole list is 17 + 1 + 32 = 50 bytes long.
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

// Seconds that fit 32 bits use libplist's constructor, rounded to the microsecond; others keep
// their exact double. floor leaves a fraction that is not negative even before 2001: -1.25 becomes
// -2 seconds and 750000 microseconds.
plist_t makeDate(const Date& date) {
    double t = date.timeIntervalSinceReferenceDate();
    if (!std::isfinite(t)) throw Failure{"a date is not finite"};
    double sec = std::floor(t);
    if (sec >= std::numeric_limits<int32_t>::min() && sec <= std::numeric_limits<int32_t>::max()) {
        int64_t usec = std::llround((t - sec) * 1e6);
        int64_t s = static_cast<int64_t>(sec);
        // Rounding can fill a whole second: 5.9999999 gives 5 and 1000000 microseconds, carried to
        // 6 and 0. A carry past the largest 32-bit second fails the test below and goes to
        // exactDate.
        if (usec >= 1000000) {
            usec -= 1000000;
            ++s;
        }
        if (s <= std::numeric_limits<int32_t>::max())
            return plist_new_date(static_cast<int32_t>(s), static_cast<int32_t>(usec));
    }
    return exactDate(t);
}

// libplist writes what it is given: bytes that are not UTF-8 make a property list no reader takes.
void checkText(const std::string& s, const char* what) {
    if (isCleanText(s)) return;
    if (s.find('\0') != std::string::npos) throw Failure{std::string(what) + " holds a NUL character"};
    throw Failure{std::string(what) + " is not valid UTF-8"};
}

// A plain dictionary with the reserved key would read back as a coded object. The class name that
// dictToPlist sets itself does not pass through here.
void checkKey(const std::string& key) {
    checkText(key, "a dictionary key");
    if (key == kClassNameKey) throw Failure{"a dictionary uses the reserved key \"$class\""};
}

plist_t toPlist(const Value& v, int depth);

// Builds a dictionary node, with a "$class" entry when className is given. The PlistPtr frees the
// half-built tree if a member throws, and release hands the finished one to the caller.
plist_t dictToPlist(const Dictionary& d, const std::string* className, int depth) {
    PlistPtr dict(plist_new_dict());
    if (className) {
        checkText(*className, "a class name");
        plist_dict_set_item(dict.get(), std::string(kClassNameKey).c_str(), plist_new_string(className->c_str()));
    }
    for (const auto& [k, v] : d) {
        if (v.isEmpty()) continue;  // nil cannot be a dictionary member
        checkKey(k);
        // The dictionary takes over the child node, so the child needs no guard of its own.
        plist_dict_set_item(dict.get(), k.c_str(), toPlist(v, depth + 1));
    }
    return dict.release();
}

// The binary form's tree (libplist writes binary property lists).
plist_t toPlist(const Value& v, int depth) {
    // The root is at depth 0, so a value at exactly the limit is still written. fromPlist applies
    // the same test when reading.
    if (depth > kMaxPropertyListDepth) throw Failure{"the value is nested too deeply"};
    switch (v.kind()) {
        case Value::Kind::Empty:
            throw Failure{"an empty value (nil) cannot be written"};
        case Value::Kind::Null: {
            std::string name = kPlistNull;
            return dictToPlist({}, &name, depth);
        }
        case Value::Kind::Bool:
            return plist_new_bool(*v.boolValue() ? 1 : 0);
        case Value::Kind::Signed:
            // The cast keeps the bits: -1 goes in as 2^64 - 1, is held in 8 bytes, and fromPlist
            // casts it back to -1.
            return plist_new_uint(static_cast<uint64_t>(*v.int64Value()));
        case Value::Kind::Unsigned: {
            uint64_t u = *v.uint64Value();
            // Up to 2^63 - 1 the signed and unsigned forms are the same, so such a number reads
            // back as a signed one.
            if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return plist_new_uint(u);
            // libplist's constructor would store it as a negative 8-byte integer; its reader keeps it unsigned.
            plist_t p = nodeFromXML("<integer>" + std::to_string(u) + "</integer>");
            if (!p) throw Failure{"an unsigned integer could not be stored"};
            return p;
        }
        case Value::Kind::Real:
            return plist_new_real(*v.doubleValue());
        case Value::Kind::String:
            // The check has to come first, because c_str would cut a string short at a NUL.
            checkText(*v.string(), "a string");
            return plist_new_string(v.string()->c_str());
        case Value::Kind::Data: {
            const Data& d = *v.data();
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        case Value::Kind::Date:
            return makeDate(*v.date());
        case Value::Kind::UUID: {
            std::string name = kPlistUUID;
            const auto& b = v.uuid()->bytes();
            return dictToPlist(Dictionary{{kUUIDBytesKey, Data(b.begin(), b.end())}}, &name, depth);
        }
        case Value::Kind::URL: {
            std::string name = kPlistURL;
            return dictToPlist(Dictionary{{kURLKey, v.url()->absoluteString()}}, &name, depth);
        }
        case Value::Kind::Array: {
            PlistPtr arr(plist_new_array());
            for (const Value& item : *v.array()) plist_array_append_item(arr.get(), toPlist(item, depth + 1));
            return arr.release();
        }
        case Value::Kind::Dictionary:
            return dictToPlist(*v.dictionary(), nullptr, depth);
        case Value::Kind::Object:
            return dictToPlist(v.object()->fields, &v.object()->className, depth);
    }
    throw Failure{"unknown value kind"};
}

// XML is written straight from the value, in libplist's layout byte for byte (tab indents, "&lt;" "&gt;"
// "&amp;" escapes, base64 lines as wide as its writer makes them), so that files read the same whichever
// wrote them. Building libplist's tree first was most of the cost of writing a large file. Unlike libplist,
// -0.0 keeps its sign and dates get four-digit years and whole seconds rounded down (libplist pads no year
// and truncates towards 2001, one second late before it).
class XMLWriter {
public:
    // Into memory, or (with `file`) into the file in chunks, so that a large document is never whole in memory.
    explicit XMLWriter(AtomicFile* file = nullptr) : file_(file) { out_.reserve(file ? kChunk + 4096 : 4096); }

    // Writes root when it is not null and value otherwise, so value may be null only if root is
    // given. Without a file the finished text stays in buffer().
    void document(const Value* value, const Dictionary* root) {
        put(kProlog);
        if (root)
            dictionary(*root, nullptr, 0);
        else
            element(*value, 0);
        put("</plist>\n");
        flush();
    }

    // One member of a root dictionary: its key and value lines, as document() writes them.
    void member(std::string_view key, const Value& value) {
        // Nothing at all is written for nil, and the overload that takes kept lines skips empty
        // entries, so both ways of writing leave it out alike.
        if (value.isEmpty()) return;  // nil cannot be a dictionary member
        if (key == kClassNameKey) throw Failure{"a dictionary uses the reserved key \"$class\""};
        // Depth 1 is where the members of a root dictionary stand, so the lines fit between its
        // tags unchanged.
        textLeaf(1, "key", key, "a dictionary key");
        element(value, 1);
    }

    // A root dictionary from its members' lines.
    void document(const XMLDictionaryMembers& members) {
        put(kProlog);
        const bool empty = std::all_of(members.begin(), members.end(), [](const auto& m) { return m.second.empty(); });
        if (empty) {
            put("<dict/>\n");
        } else {
            put("<dict>\n");
            // The prolog and the opening tag are still in out_. They must reach the file before
            // the members, which go past that buffer.
            flush();
            // Straight from the kept lines to the file, without copying them.
            std::vector<iovec> parts;
            parts.reserve(kMaxParts);
            // The parts only point into the members' strings, so those must stay unchanged until
            // the write is done.
            auto writeParts = [&] {
                if (!parts.empty() && !file_->write(parts.data(), static_cast<int>(parts.size())))
                    throw WriteFailure{errno};
                parts.clear();
            };
            for (const auto& member : members) {
                if (member.second.empty()) continue;
                // Without a file the lines are collected in out_ like other text.
                if (!file_) {
                    put(member.second);
                    continue;
                }
                parts.push_back({const_cast<char*>(member.second.data()), member.second.size()});
                // With 2500 members that have lines, two full batches of 1024 go out here and the
                // call after the loop writes the last 452.
                if (parts.size() == kMaxParts) writeParts();
            }
            if (file_) writeParts();
            put("</dict>\n");
        }
        put("</plist>\n");
        flush();
    }

    // A root dictionary from members handed over one at a time.
    void document(const std::function<void(const XMLMemberSink&)>& members) {
        put(kProlog);
        // The opening tag waits for the first member that is not nil, because a callback that
        // hands over nothing must give the short empty form.
        bool any = false;
        // Members are written as they arrive, neither sorted nor compared, so the callback decides
        // the order and has to give each key once.
        members([&](std::string_view key, const Value& value) {
            if (value.isEmpty()) return;
            if (!any) put("<dict>\n");
            any = true;
            member(key, value);
        });
        put(any ? "</dict>\n" : "<dict/>\n");
        put("</plist>\n");
        flush();
    }

    std::string& buffer() { return out_; }

    // A write to the file failed (errno kept); the document itself was fine.
    struct WriteFailure {
        int error;
    };

private:
    // The buffer is flushed once it holds this much, but the test is made only at line ends, so it
    // can grow past the mark by a line. The constructor reserves 4096 bytes more for that.
    static constexpr size_t kChunk = 256 * 1024;
    static constexpr size_t kMaxParts = 1024;  // IOV_MAX on Linux
    static constexpr std::string_view kProlog =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";

    void put(std::string_view s) { out_.append(s); }
    void put(char c) { out_.push_back(c); }
    void indent(int depth) {
        // A depth beyond the length of this string is written in several pieces.
        static constexpr std::string_view kTabs = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
        for (auto n = static_cast<size_t>(depth); n > 0; n -= std::min(n, kTabs.size()))
            out_.append(kTabs.data(), std::min(n, kTabs.size()));
    }

    void flush() {
        // Does nothing without a file, which is why a document in memory can still be taken from
        // buffer() afterwards.
        if (!file_ || out_.empty()) return;
        if (!file_->write(out_.data(), out_.size())) throw WriteFailure{errno};
        out_.clear();
    }
    void lineDone() {
        if (file_ && out_.size() >= kChunk) flush();
    }

    // Text checked and escaped in one pass: runs of ASCII without NUL, "<", ">", "&" or CR are copied as they are.
    void text(std::string_view s, const char* what) {
        // 0: copied; 1: escaped; 2: NUL; 3: not ASCII.
        static constexpr auto kClass = [] {
            std::array<uint8_t, 256> t{};
            t['<'] = t['>'] = t['&'] = t['\r'] = 1;
            t[0] = 2;
            for (int c = 0x80; c < 0x100; ++c) t[static_cast<size_t>(c)] = 3;
            return t;
        }();
        bool ascii = true;
        size_t from = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            const uint8_t kind = kClass[static_cast<unsigned char>(s[i])];
            if (kind == 0) continue;
            if (kind == 3) {
                // Only noted here: the UTF-8 check runs once over the whole string after the loop,
                // and plain ASCII text is spared it.
                ascii = false;
                continue;
            }
            // A throw leaves half a line in the buffer, and earlier chunks may be in the file. The
            // callers then drop the writer and do not commit.
            if (kind == 2) throw Failure{std::string(what) + " holds a NUL character"};
            // Copies the run since the last escape and then the escape itself. For "a&b" that is
            // "a" and the escape for "&"; the "b" follows after the loop.
            put(s.substr(from, i - from));
            // A carriage return as is would reach every conforming reader as a line feed.
            put(s[i] == '<' ? "&lt;" : s[i] == '>' ? "&gt;" : s[i] == '\r' ? "&#13;" : "&amp;");
            from = i + 1;
        }
        // libplist writes what it is given: bytes that are not UTF-8 make a property list no reader takes.
        if (!ascii && !isValidUTF8(s)) throw Failure{std::string(what) + " is not valid UTF-8"};
        put(s.substr(from));
    }

    // One line: <tag>content</tag>
    void open(int depth, std::string_view tag) {
        indent(depth);
        put('<');
        put(tag);
        put('>');
    }
    void close(std::string_view tag) {
        put("</");
        put(tag);
        put(">\n");
        lineDone();
    }
    // The content is not escaped, so it must be free of markup characters, as digits, dates and
    // the reserved key are; other text goes through textLeaf.
    void leaf(int depth, std::string_view tag, std::string_view content) {
        open(depth, tag);
        put(content);
        close(tag);
    }
    void textLeaf(int depth, std::string_view tag, std::string_view content, const char* what) {
        open(depth, tag);
        text(content, what);
        close(tag);
    }

    // The XML counterpart of toPlist. Both must handle the same kinds and wrap Null, UUID and URL
    // in the same way, or a value would read back differently depending on the format.
    void element(const Value& v, int depth) {
        if (depth > kMaxPropertyListDepth) throw Failure{"the value is nested too deeply"};
        switch (v.kind()) {
            case Value::Kind::Empty:
                throw Failure{"an empty value (nil) cannot be written"};
            case Value::Kind::Null: {
                const std::string name = kPlistNull;
                return dictionary({}, &name, depth);
            }
            case Value::Kind::Bool:
                indent(depth);
                return put(*v.boolValue() ? "<true/>\n" : "<false/>\n");
            case Value::Kind::Signed:
                return integer(depth, *v.int64Value());
            case Value::Kind::Unsigned:
                return integer(depth, *v.uint64Value());
            case Value::Kind::Real:
                return real(depth, *v.doubleValue());
            case Value::Kind::String:
                return textLeaf(depth, "string", *v.string(), "a string");
            case Value::Kind::Data:
                return data(depth, *v.data());
            case Value::Kind::Date:
                return date(depth, v.date()->timeIntervalSinceReferenceDate());
            case Value::Kind::UUID: {
                const std::string name = kPlistUUID;
                const auto& b = v.uuid()->bytes();
                return dictionary(Dictionary{{kUUIDBytesKey, Data(b.begin(), b.end())}}, &name, depth);
            }
            case Value::Kind::URL: {
                const std::string name = kPlistURL;
                return dictionary(Dictionary{{kURLKey, v.url()->absoluteString()}}, &name, depth);
            }
            case Value::Kind::Array: {
                const Array& a = *v.array();
                indent(depth);
                if (a.empty()) return put("<array/>\n");
                put("<array>\n");
                for (const Value& item : a) element(item, depth + 1);
                indent(depth);
                return put("</array>\n");
            }
            case Value::Kind::Dictionary:
                return dictionary(*v.dictionary(), nullptr, depth);
            case Value::Kind::Object:
                return dictionary(v.object()->fields, &v.object()->className, depth);
        }
        throw Failure{"unknown value kind"};
    }

    void dictionary(const Dictionary& d, const std::string* className, int depth) {
        if (depth > kMaxPropertyListDepth) throw Failure{"the value is nested too deeply"};
        // Nil members do not count, so a dictionary that holds nothing else gets the short form
        // too. With a class name there is an entry to write even when no fields exist.
        const bool empty =
            !className && std::all_of(d.begin(), d.end(), [](const auto& e) { return e.second.isEmpty(); });
        indent(depth);
        if (empty) return put("<dict/>\n");
        put("<dict>\n");
        if (className) {
            leaf(depth + 1, "key", kClassNameKey);
            textLeaf(depth + 1, "string", *className, "a class name");
        }
        for (const auto& [k, v] : d) {
            if (v.isEmpty()) continue;  // nil cannot be a dictionary member
            if (k == kClassNameKey) throw Failure{"a dictionary uses the reserved key \"$class\""};
            textLeaf(depth + 1, "key", k, "a dictionary key");
            element(v, depth + 1);
        }
        indent(depth);
        put("</dict>\n");
    }

    template <typename Integer>
    void integer(int depth, Integer i) {
        // The longest 64-bit numbers, signed or unsigned, take 20 characters, so to_chars has room
        // enough and its error code needs no test.
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, i);
        leaf(depth, "integer", std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    }

    void real(int depth, double d) {
        char buf[64];
        // The special values are spelled out because "%.17g" would write an infinity as "inf" and
        // zero as "0".
        int n;
        if (std::isnan(d))
            n = std::snprintf(buf, sizeof buf, "nan");
        else if (std::isinf(d))
            n = std::snprintf(buf, sizeof buf, "%cinfinity", d > 0 ? '+' : '-');
        else if (d == 0)
            n = std::snprintf(buf, sizeof buf, std::signbit(d) ? "-0.0" : "0.0");
        else {
            // 17 significant digits let every finite double read back as the same number; 0.1 is
            // written as 0.10000000000000001.
            n = std::snprintf(buf, sizeof buf, "%.17g", d);
            // A locale's decimal comma becomes the point the format wants.
            for (int i = 0; i < n && buf[i] != '.'; ++i)
                if (buf[i] == ',') {
                    // One replacement is enough, since this format writes no thousands separators.
                    buf[i] = '.';
                    break;
                }
        }
        leaf(depth, "real", std::string_view(buf, static_cast<size_t>(n)));
    }

    // Base64 in lines of whole groups, narrower as the indent grows (up to eight tabs).
    void data(int depth, const Data& d) {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        indent(depth);
        put("<data>\n");
        const int lineIndent = std::min(depth, 8);
        // A tab counts as 8 columns of 76. At depth 1 this leaves 68 columns, or 68 / 4 * 3 = 51
        // bytes a line. At eight tabs 12 columns hold 9 bytes; without the cap on the indent,
        // deeper levels would bring the step to zero and the loop would not advance.
        const size_t perLine = static_cast<size_t>((76 - lineIndent * 8) / 4 * 3);
        for (size_t at = 0; at < d.size(); at += perLine) {
            indent(lineIndent);
            const size_t end = std::min(d.size(), at + perLine);
            size_t i = at;
            for (; i + 3 <= end; i += 3) {
                // Three bytes make one 24-bit number, which is cut into four 6-bit indexes from
                // the top. The first index needs no mask, since nothing lies above it.
                const uint32_t group = uint32_t{d[i]} << 16 | uint32_t{d[i + 1]} << 8 | d[i + 2];
                const char four[4] = {kAlphabet[group >> 18], kAlphabet[group >> 12 & 63], kAlphabet[group >> 6 & 63],
                                      kAlphabet[group & 63]};
                put(std::string_view(four, 4));
            }
            // Only the last line can leave a remainder, because perLine is a multiple of 3. One
            // byte over gives two characters and two "=", two bytes give three characters and one
            // "=". The single byte 0x4D becomes "TQ==".
            if (i < end) {
                const uint32_t group = uint32_t{d[i]} << 16 | (i + 1 < end ? uint32_t{d[i + 1]} << 8 : 0);
                const char four[4] = {kAlphabet[group >> 18], kAlphabet[group >> 12 & 63],
                                      i + 1 < end ? kAlphabet[group >> 6 & 63] : '=', '='};
                put(std::string_view(four, 4));
            }
            put('\n');
            lineDone();
        }
        indent(depth);
        put("</data>\n");
        lineDone();
    }

    // Whole seconds, rounded down as time runs, with a four-digit year.
    void date(int depth, double t) {
        if (!std::isfinite(t)) throw Failure{"a date is not finite"};
        // For -0.5 floor gives -1 and so 2000-12-31T23:59:59Z, where cutting off the fraction
        // would give 2001-01-01T00:00:00Z.
        const double unix = std::floor(t) + Date::kTimeIntervalBetween1970AndReferenceDate;
        // 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z
        if (!(unix >= -62135596800.0 && unix < 253402300800.0)) throw Failure{"a date is out of range"};
        // The range test keeps the year within 1 to 9999, as the four digits below require, and
        // makes this cast exact.
        const auto seconds = static_cast<int64_t>(unix);
        int64_t days = seconds / 86400, rest = seconds % 86400;
        // Integer division rounds towards zero: -1 / 86400 is 0 with -1 left over, which is
        // corrected here to day -1 and second 86399.
        if (rest < 0) {
            rest += 86400;
            --days;
        }
        // Days since 1970-01-01 to the civil (proleptic Gregorian) date.
        days += 719468;
        // Day 0 is now 1 March of year 0, so a leap day comes last in its counted year. An era is
        // 400 years, or 146097 days. For 2001-01-01 days is 11323 + 719468 = 730791, which gives
        // era 5 and dayOfEra 306.
        const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
        const int64_t dayOfEra = days - era * 146097;
        // The correction terms take out the leap days so that dividing by 365 gives the year
        // within the era. Day 306 gives year 0 and dayOfYear 306.
        const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        // Months count from March as 0; five of them from March or from August last 153 days. Day
        // 306 gives mp = 1532 / 153 = 10, day 306 - 306 + 1 = 1 and month 1. January and February
        // belong to the next calendar year, hence 5 * 400 + 1 = 2001.
        const int64_t mp = (5 * dayOfYear + 2) / 153;
        const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
        const int64_t month = mp < 10 ? mp + 3 : mp - 9;
        const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
        // Holds exactly the 20 characters of a date such as 2001-01-01T00:00:00Z. There is no
        // terminating NUL, so the view at the end takes its length from the array.
        char text[20];
        text[19] = 'Z';
        // Writes exactly two digits, so the number must lie between 0 and 99.
        auto two = [&](char* at, int64_t v) {
            at[0] = static_cast<char>('0' + v / 10);
            at[1] = static_cast<char>('0' + v % 10);
        };
        two(text, year / 100);
        two(text + 2, year % 100);
        text[4] = '-';
        two(text + 5, month);
        text[7] = '-';
        two(text + 8, day);
        text[10] = 'T';
        two(text + 11, rest / 3600);
        text[13] = ':';
        two(text + 14, rest / 60 % 60);
        text[16] = ':';
        two(text + 17, rest % 60);
        leaf(depth, "date", std::string_view(text, sizeof text));
    }

    // Not owned: it must outlive the writer, and committing it is left to the caller. Null means
    // that the document stays in memory.
    AtomicFile* file_;
    // Text that has not reached the file yet, or the whole document when there is no file.
    std::string out_;
};

Value fromPlist(plist_t node, int depth);

// libplist passes XML text and binary ASCII strings on byte for byte, whatever their encoding.
std::string readText(std::string text, const char* what) {
    if (!isValidUTF8(text)) throw Failure{std::string(what) + " is not valid UTF-8"};
    return text;
}

// Undoes the wrapping of Null, UUID and URL; any other class name gives a CodedObject. Extra
// fields of the three are ignored, but a missing or wrong field that they need rejects the whole
// list. The length test for a UUID also guards the copy into its fixed 16 bytes.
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
            // Only a number with its top bit set is ambiguous, so only then is the node serialised
            // to see its width. The bits of 2^63 stored in 16 bytes come back as that unsigned
            // number, and in 8 bytes as -2^63.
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
                // The item still belongs to the array and must not be freed here. Null marks the
                // end.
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
                // The key is allocated for the caller and needs a guard, while the value still
                // belongs to the dictionary. A null value marks the end.
                plist_dict_next_item(node, it, &key, &val);
                std::unique_ptr<char, MallocFree> keyGuard(key);
                if (!val) break;
                std::string k = readText(key ? key : "", "a dictionary key");
                if (k == kClassNameKey) {
                    // Kept apart from className so that an entry of another type is refused below
                    // and not mistaken for a plain dictionary.
                    classKeyPresent = true;
                    if (plist_get_node_type(val) == PLIST_STRING) {
                        uint64_t len = 0;
                        const char* s = plist_get_string_ptr(val, &len);
                        className = std::string(s ? s : "", s ? len : 0);
                    }
                    continue;
                }
                // Should a key turn up twice, the later value wins.
                d.insert_or_assign(std::move(k), fromPlist(val, depth + 1));
            }
            // Decided only after the loop, because the class entry may stand anywhere among the
            // others.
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

// filename() is empty for a path that ends in a slash; the whole path is shown then.
std::string fileName(const std::filesystem::path& path) {
    std::string n = path.filename().string();
    return n.empty() ? path.string() : n;
}

// For /a.plist the parent is "/", which has no file name of its own, so "/" itself is shown.
std::string folderName(const std::filesystem::path& path) {
    std::string n = path.parent_path().filename().string();
    return n.empty() ? path.parent_path().string() : n;
}

// ENOTDIR counts as a missing file, since nothing can exist below something that is not a folder.
// EFBIG also comes from the size limit of dataWithContentsOfFile.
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

// Unlike in reading, ENOENT is blamed on the folder: the file itself need not exist before it is
// written.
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

// The underlying error may be null, as it is for a root of the wrong kind; the Error constructor
// drops it.
ErrorPtr corruptFileError(const std::filesystem::path& path, const std::string& reason, ErrorPtr underlying) {
    return Error::make(NSCocoaErrorDomain, NSFileReadCorruptFileError,
                       Dictionary{{std::string(NSLocalizedDescriptionKey),
                                   "The file \u201C" + fileName(path) +
                                       "\u201D couldn\u2019t be opened because it isn\u2019t in the correct format."},
                                  {std::string(NSFilePathErrorKey), path.string()},
                                  {std::string(NSDebugDescriptionErrorKey), reason}},
                       {std::move(underlying)});
}

// The texts complete the sentence "the root object is ..., not a dictionary", so they bring an
// article where one is needed.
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

// Owns one descriptor and closes it on every way out; a negative number stands for none. Copying
// is ruled out because two owners would close the same descriptor twice.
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

// Failure is the only one of the writer's own exceptions to expect here, since a writer without a
// file makes no file writes.
std::optional<Data> xmlData(const Value* value, const Dictionary* root, ErrorPtr* error) {
    XMLWriter writer;
    try {
        writer.document(value, root);
    } catch (const Failure& f) {
        setError(error, invalidValueError(f.reason));
        return std::nullopt;
    }
    return Data(writer.buffer().begin(), writer.buffer().end());
}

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
    // The cast keeps the length only as long as kMaxPropertyListSize fits in 32 bits.
    uint32_t len = static_cast<uint32_t>(length);
    bool binary = plist_is_binary(p, len) != 0;
    // The raw bytes are checked before libplist sees them, with the depth limit that fromPlist
    // uses. An empty string means accepted; otherwise it is the reason for refusing.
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
    // Takes the tree over at once, so that it is freed even when fromPlist throws.
    PlistPtr guard(root);
    if (!root) {
        setError(error, corruptDataError(binary ? "malformed binary property list" : "malformed XML property list"));
        return std::nullopt;
    }
    try {
        Value v = fromPlist(root, 0);
        // Set only on success; after an error the caller's variable is unchanged.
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
    if (format == PropertyListFormat::XML) return xmlData(&value, nullptr, error);
    PlistPtr root;
    try {
        root.reset(toPlist(value, 0));
    } catch (const Failure& f) {
        setError(error, invalidValueError(f.reason));
        return std::nullopt;
    }
    char* out = nullptr;
    uint32_t len = 0;
    plist_to_bin(root.get(), &out, &len);
    std::unique_ptr<char, MallocFree> guard(out);
    if (!out) {
        setError(error, invalidValueError("the property-list writer failed"));
        return std::nullopt;
    }
    return Data(out, out + len);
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
    // Opening a folder for reading succeeds, so it has to be turned away here.
    if (S_ISDIR(st.st_mode)) {
        setError(error, fileReadError(path, EISDIR));
        return std::nullopt;
    }
    // Refuses a regular file that is too large before reading it. A pipe has no such size and a
    // file may grow meanwhile, so the loop also tests the running total.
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
        // Tested before the insert, so data never holds more than maxSize bytes.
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
    // The steps stop at the first failure, and the error built next relies on errno still
    // belonging to that step.
    if (!file || !file->write(data.data(), data.size()) || !file->commit()) {
        setError(error, fileWriteError(path, errno));
        return false;
    }
    return true;
}

namespace {

// The document goes to the file as it is written; a value that cannot be written leaves the target as it was.
template <typename WriteDocument>
bool writeXMLFile(const std::filesystem::path& path, ErrorPtr* error, std::optional<unsigned> mode,
                  WriteDocument writeDocument) {
    auto file = AtomicFile::create(path, mode ? std::optional<mode_t>(static_cast<mode_t>(*mode)) : std::nullopt);
    if (!file) {
        setError(error, fileWriteError(path, errno));
        return false;
    }
    // Failure means that the value has no property-list form, WriteFailure that the file could not
    // be written; they become different errors. Both return before the commit.
    try {
        XMLWriter writer(&*file);
        writeDocument(writer);
    } catch (const Failure& f) {
        setError(error, invalidValueError(f.reason));
        return false;
    } catch (const XMLWriter::WriteFailure& w) {
        setError(error, fileWriteError(path, w.error));
        return false;
    }
    // Must follow writeDocument, whose last act is to flush the buffer; an earlier commit would
    // put an unfinished document in place.
    if (!file->commit()) {
        setError(error, fileWriteError(path, errno));
        return false;
    }
    return true;
}

bool writeXMLFile(const Value* value, const Dictionary* root, const std::filesystem::path& path, ErrorPtr* error,
                  std::optional<unsigned> mode) {
    return writeXMLFile(path, error, mode, [&](XMLWriter& writer) { writer.document(value, root); });
}

}  // namespace

std::optional<Value> propertyListWithContentsOfFile(const std::filesystem::path& path, ErrorPtr* error) {
    auto data = dataWithContentsOfFile(path, error, kMaxPropertyListSize);
    if (!data) return std::nullopt;
    // The parser's error does not know the path, so it is kept apart and becomes the underlying
    // error of one that names the file.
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
    // The dictionary is moved out of the local value, which is not used again.
    if (Dictionary* d = value->dictionary()) return std::move(*d);
    setError(error, corruptFileError(path, std::string("the root object is ") + kindName(*value) + ", not a dictionary",
                                     nullptr));
    return std::nullopt;
}

bool writePropertyListToFile(const Value& value, const std::filesystem::path& path, ErrorPtr* error,
                             std::optional<unsigned> mode) {
    return writeXMLFile(&value, nullptr, path, error, mode);
}

bool writePropertyListToFile(const Dictionary& root, const std::filesystem::path& path, ErrorPtr* error,
                             std::optional<unsigned> mode) {
    return writeXMLFile(nullptr, &root, path, error, mode);
}

// Writes one member in the form that the XMLDictionaryMembers overload takes, so a caller can keep
// the lines and encode again only what has changed. A nil value gives an empty string, not an
// error.
std::optional<std::string> xmlDictionaryMember(std::string_view key, const Value& value, ErrorPtr* error) {
    XMLWriter writer;
    try {
        writer.member(key, value);
    } catch (const Failure& f) {
        setError(error, invalidValueError(f.reason));
        return std::nullopt;
    }
    // The writer's buffer starts at 4 KiB; a caller keeping thousands of members should not keep that.
    std::string lines = std::move(writer.buffer());
    lines.shrink_to_fit();
    return lines;
}

// The kept lines go to the file as they are, each already holding its key, so they must come from
// xmlDictionaryMember.
bool writePropertyListToFile(const XMLDictionaryMembers& root, const std::filesystem::path& path, ErrorPtr* error,
                             std::optional<unsigned> mode) {
    return writeXMLFile(path, error, mode, [&](XMLWriter& writer) { writer.document(root); });
}

// The callback runs while the file is being written. It has to let exceptions from the sink pass,
// because they carry a failure out to writeXMLFile; an exception type of its own is not caught
// there and reaches the caller.
bool writePropertyListToFile(const std::function<void(const XMLMemberSink&)>& members,
                             const std::filesystem::path& path, ErrorPtr* error, std::optional<unsigned> mode) {
    return writeXMLFile(path, error, mode, [&](XMLWriter& writer) { writer.document(members); });
}

}  // namespace ns
