/*
 * Turns a Message into one frame's payload and back. encodeMessage puts the kind byte and that
 * kind's fields through a Writer, which appends to one growing buffer; decodeMessage reads the
 * same layout with a Reader, which moves a cursor over the caller's bytes. Both classes recurse
 * between value and fields and pass the nesting depth down. Trouble is thrown as a private failure
 * struct, which the two entry points turn into an error text and nullopt. The Reader also counts
 * the values it decodes, and that count sets the message's cost. A change to a tag or a body on
 * one side needs its match on the other.
 */
#include "Frameworks/XPC/XPCWire.h"

#include "Frameworks/Foundation/Text.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace ns::xpc {

namespace {
// A dictionary entry adds a tree node and its key's string to its value.
constexpr size_t kPerValue = sizeof(Value) + 64;
// Values decoded from one message at most: 48 MiB of them, whatever the frame's size.
constexpr size_t kMaxDecodedValues = std::min(kMaxValuesPerMessage, size_t(48u * 1024 * 1024) / kPerValue);
}  // namespace

namespace {

// These numbers are the wire form itself, so renumbering one makes a peer with the old numbers
// misread the value. A Boolean has a tag for each state and no body.
enum Tag : uint8_t {
    kNil = 0,  // an argument slot only
    kNull = 1,
    kFalse = 2,
    kTrue = 3,
    kSigned = 4,    // zigzag varint
    kUnsigned = 5,  // varint; only above INT64_MAX, as the property-list mapping keeps it
    kReal = 6,      // 8 bytes, little-endian IEEE 754
    kString = 7,
    kData = 8,
    kDate = 9,  // 8 bytes: seconds since 2001-01-01
    kUUID = 10,
    kURL = 11,
    kArray = 12,
    kDictionary = 13,
    kObject = 14,  // class name, then its fields as a dictionary body
};

// Nesting as the property-list path counted it: the message body and its argument dictionary were two
// levels, so an argument sits at depth 2.
constexpr int kArgumentDepth = 2;
// The test is depth > kMaxDepth, so a value at depth 256 still passes. With arguments at depth 2,
// an argument may hold 254 further levels. The limit also bounds the recursion of Writer and
// Reader.
constexpr int kMaxDepth = 256;

// Coded objects of these three classes are not kept as objects on decoding: Reader::coded turns
// them into the matching value kinds, using the two field keys below.
constexpr std::string_view kNullClass = "NSNull";
constexpr std::string_view kUUIDClass = "NSUUID";
constexpr std::string_view kURLClass = "NSURL";
constexpr std::string_view kUUIDBytesKey = "NS.uuidbytes";
constexpr std::string_view kURLKey = "NS.relative";

// Owns its text because several messages are put together at run time. It is thrown at any depth
// inside Writer and caught in encodeMessage, so a half-written buffer is dropped with its Writer.
struct EncodeFailure {
    std::string text;
};

// Writes each value as its tag followed by its body, with no way to take bytes back: a count has
// to be known before the members it announces are written.
class Writer {
public:
    std::vector<uint8_t> out;

    void byte(uint8_t b) { out.push_back(b); }
    // Writes seven bits a byte, lowest first, with the top bit set while more follow. 300 becomes
    // AC 02: its low seven bits are 2C, plus 80, then 300 >> 7 is 2. The largest 64-bit number
    // takes ten bytes.
    void varint(uint64_t v) {
        while (v >= 0x80) {
            out.push_back(uint8_t(v) | 0x80);
            v >>= 7;
        }
        out.push_back(uint8_t(v));
    }
    // Shifting, rather than copying memory, gives the lowest byte first whatever the host's byte
    // order.
    void fixed64(uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
    }
    void real(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        fixed64(bits);
    }
    // The length goes first, so an empty run is the single byte 0.
    void bytes(const void* p, size_t n) {
        varint(n);
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    // `what` opens the error text, so the caller learns which part of the message was refused.
    void text(std::string_view s, const char* what) {
        if (!isCleanText(s)) throw EncodeFailure{std::string(what) + " holds a NUL character or is not UTF-8"};
        bytes(s.data(), s.size());
    }
    // Looks at the size after the bytes were appended, so the buffer can pass the limit by the
    // last item before this throws. A message of exactly the limit is accepted.
    void check() const {
        if (out.size() > kMaxMessageSize)
            throw EncodeFailure{"the message is larger than " + std::to_string(kMaxMessageSize) + " bytes"};
    }

    // Serves dictionaries and the fields of coded objects. Both passes must skip the same members,
    // or the count would disagree with what follows. Keys go out in the Dictionary's own order,
    // and Reader::fields refuses any that are not strictly ascending.
    void fields(const Dictionary& d, int depth) {
        size_t count = 0;
        for (const auto& [k, v] : d) count += v.isEmpty() ? 0 : 1;  // nil members are left out
        varint(count);
        for (const auto& [k, v] : d) {
            if (v.isEmpty()) continue;
            if (k == kClassNameKey) throw EncodeFailure{"a dictionary uses the reserved key \"$class\""};
            text(k, "a dictionary key");
            value(v, depth + 1);
        }
    }

    // Writes one value at the given depth; members of a container go one level deeper. The depth
    // is tested before the tag is written or any recursion starts.
    void value(const Value& v, int depth) {
        if (depth > kMaxDepth) throw EncodeFailure{"the value is nested too deeply"};
        switch (v.kind()) {
            case Value::Kind::Empty:
                throw EncodeFailure{"an empty value (nil) cannot be written"};
            case Value::Kind::Null:
                return byte(kNull);
            case Value::Kind::Bool:
                return byte(*v.boolValue() ? kTrue : kFalse);
            case Value::Kind::Signed: {
                int64_t i = *v.int64Value();
                byte(kSigned);
                // Zigzag moves the sign into the lowest bit, so numbers near zero stay short: 0,
                // -1, 1, -2 become 0, 1, 2, 3. The shift is done unsigned, because the top bit may
                // be lost for large magnitudes.
                return varint((uint64_t(i) << 1) ^ uint64_t(i >> 63));
            }
            case Value::Kind::Unsigned: {
                uint64_t u = *v.uint64Value();
                // An unsigned number that fits int64_t is written as a signed one: 5 gives kSigned
                // and 10, the same bytes as a signed 5. Doubling is the zigzag of a non-negative
                // number and cannot overflow here. The Reader refuses kUnsigned for this range.
                if (u <= uint64_t(std::numeric_limits<int64_t>::max())) {
                    byte(kSigned);
                    return varint(u << 1);
                }
                byte(kUnsigned);
                return varint(u);
            }
            case Value::Kind::Real:
                byte(kReal);
                return real(*v.doubleValue());
            case Value::Kind::String:
                byte(kString);
                return text(*v.string(), "a string");
            case Value::Kind::Data:
                byte(kData);
                return bytes(v.data()->data(), v.data()->size());
            case Value::Kind::Date:
                byte(kDate);
                return real(v.date()->timeIntervalSinceReferenceDate());
            // The length is fixed, so none is written; the Reader takes exactly 16 bytes.
            case Value::Kind::UUID: {
                byte(kUUID);
                const auto& b = v.uuid()->bytes();
                out.insert(out.end(), b.begin(), b.end());
                return;
            }
            case Value::Kind::URL:
                byte(kURL);
                return text(v.url()->absoluteString(), "a URL");
            case Value::Kind::Array:
                byte(kArray);
                varint(v.array()->size());
                for (const Value& item : *v.array()) {
                    if (item.isEmpty()) throw EncodeFailure{"an empty value (nil) cannot be written"};
                    value(item, depth + 1);
                    // Testing after each item stops a huge array soon after it passes the limit,
                    // instead of building it whole first.
                    check();
                }
                return;
            case Value::Kind::Dictionary:
                byte(kDictionary);
                fields(*v.dictionary(), depth);
                return check();
            case Value::Kind::Object: {
                const CodedObject& o = *v.object();
                if (o.className.empty()) throw EncodeFailure{"a coded object has no class name"};
                byte(kObject);
                text(o.className, "a class name");
                fields(o.fields, depth);
                return check();
            }
        }
        // Each case above returns or throws, so this is reached only by a kind the switch does not
        // list.
        throw EncodeFailure{"unknown value kind"};
    }

    // Writes kNil, which value() refuses to write, for empty slots. The count therefore includes
    // them, unlike the count in fields().
    void arguments(const Array& values) {
        if (values.size() > kMaxArguments)
            throw EncodeFailure{"a message has at most " + std::to_string(kMaxArguments) + " arguments"};
        varint(values.size());
        for (const Value& v : values) {
            if (v.isEmpty())
                byte(kNil);
            else
                value(v, kArgumentDepth);
        }
    }
};

// Holds only a pointer, so it must be given a string literal and not the text of a temporary.
struct DecodeFailure {
    const char* text;
};

// Borrows the bytes, which must outlive it, while decoded texts and data are copies. The cursor
// only moves forward, and each step tests the bytes left before moving it.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}

    size_t left() const { return size_t(end_ - p_); }
    bool atEnd() const { return p_ == end_; }

    uint8_t byte() {
        if (p_ == end_) throw DecodeFailure{"the message is truncated"};
        return *p_++;
    }
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            uint8_t b = byte();
            // The tenth byte is shifted by 63 and has room for one bit. Anything above 1 would
            // lose bits or announce an eleventh byte.
            if (shift == 63 && b > 1) throw DecodeFailure{"a number is out of range"};
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        throw DecodeFailure{"a number is out of range"};
    }
    // A count or length, checked against the bytes left (each member takes at least `unit` bytes).
    size_t length(size_t unit = 1) {
        // Dividing the bytes left avoids the overflow that n * unit could have. With 7 bytes left
        // and a unit of 2, a count of 3 passes and 4 fails.
        uint64_t n = varint();
        if (n > left() / unit) throw DecodeFailure{"a length runs past the end of the message"};
        return size_t(n);
    }
    // A collection's count: every member is a value, so a count past the values still allowed fails here,
    // before the members it would fail on are decoded (a frame of a million nulls costs no work).
    size_t members(size_t unit) {
        // The subtraction cannot wrap, because value() throws before it lets values_ stand above
        // kMaxDecodedValues and go on.
        size_t n = length(unit);
        if (n > kMaxDecodedValues - values_) throw DecodeFailure{"the message holds too many values"};
        return n;
    }
    // The returned pointer aims into the caller's buffer, so what must last has to be copied from
    // it.
    const uint8_t* take(size_t n) {
        if (n > left()) throw DecodeFailure{"the message is truncated"};
        const uint8_t* at = p_;
        p_ += n;
        return at;
    }
    double real() {
        const uint8_t* b = take(8);
        uint64_t bits = 0;
        // Goes from the last byte to the first, undoing fixed64 without regard to the host's byte
        // order.
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[i];
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    std::string text() {
        size_t n = length();
        const char* s = reinterpret_cast<const char*>(take(n));
        if (!isCleanText(std::string_view(s, n))) throw DecodeFailure{"a text holds a NUL character or is not UTF-8"};
        return std::string(s, n);
    }

    // `depth` is the container's own, and members are read one deeper, as in Writer::fields. Nil
    // is refused for them, since the Writer leaves such members out.
    Dictionary fields(int depth) {
        size_t count = members(2);  // a key's length byte and a value's tag at least
        Dictionary d;
        for (size_t i = 0; i < count; ++i) {
            std::string key = text();
            if (key == kClassNameKey) throw DecodeFailure{"a dictionary uses the reserved key \"$class\""};
            // Ascending keys: each goes in at the end (linear), and duplicates cannot hide a value.
            if (!d.empty() && !(d.rbegin()->first < key))
                throw DecodeFailure{"dictionary keys are not in ascending order"};
            Value v = value(depth + 1, false);
            d.emplace_hint(d.end(), std::move(key), std::move(v));
        }
        return d;
    }

    // Only arguments() passes nilAllowed as true. Containers and nil slots count as values too: an
    // argument holding an array of two numbers adds three to values_.
    Value value(int depth, bool nilAllowed) {
        if (depth > kMaxDepth) throw DecodeFailure{"the message is nested too deeply"};
        if (++values_ > kMaxValuesPerMessage || values_ > kMaxDecodedValues)
            throw DecodeFailure{"the message holds too many values"};
        switch (byte()) {
            case kNil:
                if (!nilAllowed) throw DecodeFailure{"nil inside a collection"};
                return Value();
            case kNull:
                return Null{};
            case kFalse:
                return false;
            case kTrue:
                return true;
            case kSigned: {
                uint64_t z = varint();
                // Undoes the zigzag. ~(z & 1) + 1 is 0 for an even z and all ones for an odd one,
                // so 3 gives 1 with all bits flipped, which is -2.
                return int64_t((z >> 1) ^ (~(z & 1) + 1));
            }
            case kUnsigned: {
                uint64_t u = varint();
                if (u <= uint64_t(std::numeric_limits<int64_t>::max()))
                    throw DecodeFailure{"an unsigned number in the signed range"};
                return u;
            }
            case kReal:
                return real();
            case kString:
                return text();
            case kData: {
                size_t n = length();
                const uint8_t* b = take(n);
                return Data(b, b + n);
            }
            case kDate:
                return Date::dateWithTimeIntervalSinceReferenceDate(real());
            case kUUID: {
                UUID::Bytes b{};
                std::memcpy(b.data(), take(16), 16);
                return UUID(b);
            }
            case kURL: {
                auto url = URL::URLWithString(text());
                if (!url) throw DecodeFailure{"an invalid URL"};
                return *url;
            }
            case kArray: {
                // members() must bound the count before reserve allocates for it.
                size_t count = members(1);
                Array a;
                a.reserve(count);
                for (size_t i = 0; i < count; ++i) a.push_back(value(depth + 1, false));
                return a;
            }
            case kDictionary:
                return fields(depth);
            case kObject: {
                std::string className = text();
                if (className.empty()) throw DecodeFailure{"a coded object has no class name"};
                Dictionary f = fields(depth);
                return coded(std::move(className), std::move(f));
            }
            default:
                throw DecodeFailure{"an unknown value tag"};
        }
    }

    // The count includes nil slots, each of which has its own tag byte, so length() with a unit of
    // one byte fits.
    Array arguments() {
        size_t count = length();
        if (count > kMaxArguments) throw DecodeFailure{"too many arguments"};
        Array a;
        a.reserve(count);
        for (size_t i = 0; i < count; ++i) a.push_back(value(kArgumentDepth, true));
        return a;
    }

private:
    // The value kinds the property-list mapping carried as coded objects read back as those kinds.
    static Value coded(std::string className, Dictionary fields) {
        // Whatever fields the object carried are dropped here.
        if (className == kNullClass) return Null{};
        if (className == kUUIDClass) {
            auto it = fields.find(kUUIDBytesKey);
            // The tests run in this order because the size can be read only once the entry exists
            // and holds data.
            if (it == fields.end() || !it->second.data() || it->second.data()->size() != 16)
                throw DecodeFailure{"an NSUUID object lacks its 16 bytes"};
            UUID::Bytes b{};
            std::memcpy(b.data(), it->second.data()->data(), 16);
            return UUID(b);
        }
        if (className == kURLClass) {
            auto it = fields.find(kURLKey);
            auto url =
                it != fields.end() && it->second.string() ? URL::URLWithString(*it->second.string()) : std::nullopt;
            if (!url) throw DecodeFailure{"an NSURL object lacks a valid URL"};
            return *url;
        }
        return CodedObject{std::move(className), std::move(fields)};
    }

    const uint8_t* p_;
    const uint8_t* end_;
    // Raised once for each call of value(), and never lowered, so it covers the whole message and
    // not one container.
    size_t values_ = 0;

public:
    size_t values() const { return values_; }
};

}  // namespace

// On failure fills `error`, when given, and returns nullopt; on success `error` is left as it was.
std::optional<std::vector<uint8_t>> encodeMessage(const Message& message, std::string* error) {
    try {
        Writer w;
        w.out.reserve(64);
        w.byte(uint8_t(message.kind));
        switch (message.kind) {
            case MessageKind::Accept:
            case MessageKind::Hello:
                break;
            case MessageKind::Call:
                if (message.selector.empty()) throw EncodeFailure{"a call has no selector"};
                // Id 0 is accepted for a call only when no reply is wanted, and decodeMessage
                // applies the same rule.
                if (message.wantsReply && message.id == 0) throw EncodeFailure{"a call that wants a reply has no id"};
                w.varint(message.id);
                w.text(message.selector, "a selector");
                w.byte(message.wantsReply ? 1 : 0);
                w.arguments(message.arguments);
                break;
            case MessageKind::Reply:
                w.varint(message.id);
                w.arguments(message.arguments);
                break;
            case MessageKind::Error:
                w.varint(message.id);
                w.varint((uint64_t(message.errorCode) << 1) ^ uint64_t(message.errorCode >> 63));
                w.text(message.errorText, "an error text");
                break;
            default:
                throw EncodeFailure{"unknown message kind"};
        }
        w.check();
        // `out` is a member, so without the move the whole buffer would be copied into the result.
        return std::move(w.out);
    } catch (const EncodeFailure& failure) {
        if (error) *error = failure.text;
        return std::nullopt;
    }
}

// Twice the length covers the frame and the copies of its texts and data. The values' share stops
// at 48 MiB, so a frame of the full 64 MiB is charged at most 128 + 48 = 176 MiB.
size_t frameCharge(size_t length) {
    // The cheapest value is one byte.
    return 2 * length + std::min(length, kMaxDecodedValues) * kPerValue;
}

std::optional<Message> decodeMessage(const uint8_t* bytes, size_t size, std::string* error) {
    try {
        if (size == 0 || size > kMaxMessageSize) throw DecodeFailure{"the message is empty or too large"};
        Reader r(bytes, size);
        Message message;
        uint8_t kind = r.byte();
        // Kinds run from 0 to Hello without gaps, so one comparison makes the cast below valid. A
        // kind added after Hello needs this bound moved and a case in both switches.
        if (kind > uint8_t(MessageKind::Hello)) throw DecodeFailure{"an unknown message kind"};
        message.kind = MessageKind(kind);
        switch (message.kind) {
            case MessageKind::Accept:
            case MessageKind::Hello:
                break;
            case MessageKind::Call: {
                message.id = r.varint();
                message.selector = r.text();
                if (message.selector.empty()) throw DecodeFailure{"a call has no selector"};
                uint8_t flag = r.byte();
                if (flag > 1) throw DecodeFailure{"an invalid reply flag"};
                message.wantsReply = flag == 1;
                if (message.wantsReply && message.id == 0) throw DecodeFailure{"a call that wants a reply has no id"};
                message.arguments = r.arguments();
                break;
            }
            case MessageKind::Reply:
                message.id = r.varint();
                message.arguments = r.arguments();
                break;
            case MessageKind::Error: {
                message.id = r.varint();
                uint64_t z = r.varint();
                message.errorCode = int64_t((z >> 1) ^ (~(z & 1) + 1));
                message.errorText = r.text();
                break;
            }
        }
        if (!r.atEnd()) throw DecodeFailure{"bytes follow the end of the message"};
        // Charges the values really decoded. A Reply with id 1 and one null argument is the 4
        // bytes 02 01 01 01, so it costs 4 + kPerValue, where its frame was charged 8 + 4 *
        // kPerValue.
        message.decodedCost = std::min(frameCharge(size), size + r.values() * kPerValue);
        return message;
    } catch (const DecodeFailure& failure) {
        if (error) *error = failure.text;
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        // Running out of memory is reported like a refused frame, so the caller has one failure
        // path.
        if (error) *error = "out of memory";
        return std::nullopt;
    }
}

}  // namespace ns::xpc
