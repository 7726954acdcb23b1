/*
 * Parses, holds and writes JSON documents. Text runs through nlohmann's event parser into
 * CJsonBuilder, which fills the object and array containers directly; Serialize walks the
 * containers back into an ordered_json tree and dumps that. The object and array types are handles
 * with a shared pointer to their container, which lets the builder attach a container to its
 * parent first and fill it afterwards. Reading goes through CJsonValue, whose conversions look at
 * the stored variant alternative and throw CJsonException when it does not suit. Errors from
 * nlohmann are shortened and rethrown as CJsonException too.
 */
#include "Common/PlatformKit/core/Json.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"

namespace pk {

// The containers. Members keep their insertion order, which is also the order Serialize writes.
class CJsonCoreObjectImpl {
public:
    // Replaces the value of a known name in place, so the member keeps its first position: setting
    // a, b and a again leaves the order a, b with the new value for a. Parsed text with a repeated
    // name ends up with the last value in the same way.
    void Set(const std::string& name, CJsonValue value) {
        auto found = m_index.find(name);
        if (found != m_index.end()) {
            m_members[found->second].second = std::move(value);
            return;
        }
        m_members.emplace_back(name, std::move(value));
        // m_index holds positions in m_members. They stay right because members are appended or
        // overwritten, never removed or moved to another position.
        m_index.emplace(name, m_members.size() - 1);
    }

    const CJsonValue* Find(const std::string& name) const {
        auto found = m_index.find(name);
        // The pointer is good until the next Set, which may reallocate the vector.
        return found == m_index.end() ? nullptr : &m_members[found->second].second;
    }

    const std::vector<std::pair<std::string, CJsonValue>>& Members() const { return m_members; }

private:
    std::vector<std::pair<std::string, CJsonValue>> m_members;
    std::unordered_map<std::string, size_t> m_index;
};

class CJsonCoreArrayImpl {
public:
    std::vector<CJsonValue> elements;
};

namespace {

// Deeper documents are refused: nothing the agent reads comes close, and the limit keeps recursion
// over a parsed document (copying, writing, destruction) far from the end of the stack.
constexpr size_t kMaxParseDepth = 512;

// nlohmann's messages start with "[json.exception.<kind>.<id>] " and may quote the offending input
// ("; last read: '...'", "parsing '...'"), which can be any bytes of any length; both are cut so that the
// text stays short and UTF-8.
std::string DescribeJsonError(const std::string& what) {
    std::string text = what;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("] ");
        // Drops the bracketed prefix with its "] ", so "[json.exception.parse_error.101] parse
        // error" becomes "parse error".
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    const std::string lastRead = "; last read: '";
    auto quoted = text.find(lastRead);
    if (quoted != std::string::npos) {
        const std::string expected = "'; expected ";
        // Searched from the end, since the quoted input may itself contain this text and the
        // parser's own words come last. From "; last read: 'x'; expected end of input" the part ";
        // expected end of input" is kept; tail + 1 skips the closing quote.
        auto tail = text.rfind(expected);
        std::string rest =
            (tail != std::string::npos && tail >= quoted + lastRead.size() - 1) ? text.substr(tail + 1) : std::string();
        text.erase(quoted);
        text += rest;
    }
    // "number overflow parsing '<the whole number>'"
    const std::string parsing = " parsing '";
    if (auto at = text.find(parsing); at != std::string::npos) text.erase(at);
    return text;
}

[[noreturn]] void ThrowParseError(const std::string& description) {
    throw CJsonException(CString::Format("Construction from string error: %s", description), "CJsonCoreObjectImpl",
                         __FILE__, __LINE__);
}

// Builds the containers straight from the parser's events, so no intermediate document is made and
// the depth limit applies while parsing.
class CJsonBuilder {
public:
    using json = nlohmann::json;

    // Set by the first start_object, so it can be non-null even when parsing fails later on.
    std::shared_ptr<CJsonCoreObjectImpl> root;
    std::string error;

    bool null() { return Put(CJsonValue()); }
    bool boolean(bool value) { return Put(CJsonValue(value)); }
    // Whole numbers come back signed whenever they fit in 64 signed bits.
    bool number_integer(json::number_integer_t value) { return Put(CJsonValue(static_cast<int64_t>(value))); }
    bool number_unsigned(json::number_unsigned_t value) {
        // 9223372036854775807 is still stored as signed; 9223372036854775808 is the first value
        // stored as unsigned.
        if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return Put(CJsonValue(static_cast<int64_t>(value)));
        return Put(CJsonValue(static_cast<uint64_t>(value)));
    }
    bool number_float(json::number_float_t value, const std::string&) { return Put(CJsonValue(value)); }
    bool string(json::string_t& value) { return Put(CJsonValue(std::move(value))); }
    bool binary(json::binary_t&) { return Fail("binary values are not JSON"); }

    // Attaches the new object to its parent while still empty, then pushes a frame that shares the
    // container, so members that arrive later show up in the parent as well. Put must run before
    // Push: it stores into the frame on top of the stack, which has to be the parent's.
    bool start_object(size_t) {
        auto impl = std::make_shared<CJsonCoreObjectImpl>();
        if (m_stack.empty()) {
            if (root) return Fail("unexpected content after the top-level object");
            root = impl;
        } else if (!Put(CJsonValue(detail::CJsonCoreObject(impl)))) {
            return false;
        }
        return Push(Frame{impl, nullptr, {}});
    }
    bool key(json::string_t& name) {
        // The parser reports a name before its value, so the name waits in the frame until Put
        // stores the value under it.
        m_stack.back().key = std::move(name);
        return true;
    }
    bool end_object() {
        m_stack.pop_back();
        return true;
    }
    bool start_array(size_t) {
        if (m_stack.empty()) return Fail("top-level value is not an object");
        auto impl = std::make_shared<CJsonCoreArrayImpl>();
        if (!Put(CJsonValue(detail::CJsonCoreArray(impl)))) return false;
        return Push(Frame{nullptr, impl, {}});
    }
    bool end_array() {
        m_stack.pop_back();
        return true;
    }
    // Called for the parser's own errors. A callback that returns false just stops the parser, so
    // a text set by Fail reaches the constructor unchanged.
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
        if (error.empty()) error = DescribeJsonError(e.what());
        return false;
    }

private:
    // One container that is still open. Exactly one of object and array is set, and key matters
    // for objects alone.
    struct Frame {
        std::shared_ptr<CJsonCoreObjectImpl> object;
        std::shared_ptr<CJsonCoreArrayImpl> array;
        std::string key;
    };

    bool Fail(const char* text) {
        error = text;
        return false;
    }
    bool Push(Frame frame) {
        // Tested before the push, so 512 containers may be open at once and the 513th is refused.
        // That one is already attached to its parent, but the whole tree is discarded when parsing
        // fails.
        if (m_stack.size() >= kMaxParseDepth) return Fail("too many nested arrays or objects");
        m_stack.push_back(std::move(frame));
        return true;
    }
    bool Put(CJsonValue value) {
        // With no container open, a value such as 5 or "x" is the whole document, which is refused
        // because the root must be an object.
        if (m_stack.empty()) return Fail("top-level value is not an object");
        Frame& top = m_stack.back();
        if (top.object)
            top.object->Set(top.key, std::move(value));
        else
            top.array->elements.push_back(std::move(value));
        return true;
    }

    std::vector<Frame> m_stack;
};

using ordered_json = nlohmann::ordered_json;

[[noreturn]] void ThrowSerializationError(const std::string& description) {
    throw CJsonException(CString::Format("Serialization error: %s", description), "Serialize", __FILE__, __LINE__);
}

// Containers on the path from the root: a container reached again is one that holds itself.
using Path = std::vector<const void*>;

// Declared ahead because the overload for CJsonValue and those for containers call each other.
ordered_json ToJson(const CJsonCoreObjectImpl& object, Path& path);
ordered_json ToJson(const CJsonCoreArrayImpl& array, Path& path);

// Path holds just the containers that are open now, and each ToJson pops its own when done. The
// same container may therefore appear twice side by side, while one that is reached from inside
// itself is refused before the recursion runs away. When an exception skips the pops, the path is
// thrown away with it.
void Enter(Path& path, const void* container) {
    for (const void* seen : path)
        if (seen == container) ThrowSerializationError("a container holds itself");
    path.push_back(container);
}

ordered_json ToJson(const CJsonValue& value, Path& path) {
    switch (value.type()) {
        case CJsonValue::ValueType::Null:
            return nullptr;
        case CJsonValue::ValueType::Boolean:
            return value.as_bool();
        case CJsonValue::ValueType::String:
            return value.as_string();
        case CJsonValue::ValueType::Number:
            switch (value.number_kind()) {
                case CJsonValue::NumberKind::Int64:
                    // as_uint64 keeps the bit pattern, so the cast restores the sign: -1 travels
                    // as 18446744073709551615 and comes back as -1.
                    return static_cast<int64_t>(value.as_uint64());
                case CJsonValue::NumberKind::UInt64:
                    return value.as_uint64();
                case CJsonValue::NumberKind::Double: {
                    double number = value.as_double();
                    // nlohmann would write null here; the text would no longer say what was stored.
                    if (!std::isfinite(number)) ThrowSerializationError("invalid number value (not finite)");
                    return number;
                }
            }
            break;
        case CJsonValue::ValueType::Object:
            // The temporary handle lives until the return expression is finished, which covers the
            // whole recursive call.
            return ToJson(*value.as_object().Impl(), path);
        case CJsonValue::ValueType::Array:
            return ToJson(*value.as_array().Impl(), path);
    }
    ThrowSerializationError("unsupported value");
}

ordered_json ToJson(const CJsonCoreObjectImpl& object, Path& path) {
    Enter(path, &object);
    ordered_json result = ordered_json::object();
    // Names are unique already: append without the ordered map's linear duplicate search.
    auto& members = result.get_ref<ordered_json::object_t&>();
    members.reserve(object.Members().size());
    for (const auto& [name, member] : object.Members()) members.emplace_back(name, ToJson(member, path));
    path.pop_back();
    return result;
}

ordered_json ToJson(const CJsonCoreArrayImpl& array, Path& path) {
    Enter(path, &array);
    ordered_json result = ordered_json::array();
    auto& elements = result.get_ref<ordered_json::array_t&>();
    elements.reserve(array.elements.size());
    for (const auto& element : array.elements) elements.push_back(ToJson(element, path));
    path.pop_back();
    return result;
}

template <typename Impl>
std::string SerializeContainer(const Impl& impl) {
    std::string text;
    try {
        Path path;
        // dump throws when a string is not valid UTF-8; the handler below turns that into a
        // CJsonException.
        text = ToJson(impl, path).dump();
    } catch (const nlohmann::json::exception& e) {
        ThrowSerializationError(DescribeJsonError(e.what()));
    }
    // "/" occurs only inside strings in JSON text, so escaping every one is exact.
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        // "a/b" is written as "a\/b", which any JSON parser reads back as "a/b".
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace

namespace detail {

CJsonCoreObject::CJsonCoreObject() : m_impl(std::make_shared<CJsonCoreObjectImpl>()) {}

CJsonCoreObject::CJsonCoreObject(const std::string& text) {
    CJsonBuilder builder;
    bool parsed = nlohmann::json::sax_parse(text, &builder);
    // Both tests are needed: a document that breaks off halfway has a root but was not parsed. The
    // root is taken over after them, so a half-built tree goes away with the builder.
    if (!parsed || !builder.root)
        ThrowParseError(builder.error.empty() ? std::string("top-level value is not an object") : builder.error);
    m_impl = std::move(builder.root);
}

CJsonCoreObject::CJsonCoreObject(std::shared_ptr<CJsonCoreObjectImpl> impl) : m_impl(std::move(impl)) {}

void CJsonCoreObject::AddSigned(const std::string& name, int64_t value) { m_impl->Set(name, CJsonValue(value)); }
void CJsonCoreObject::AddUnsigned(const std::string& name, uint64_t value) { m_impl->Set(name, CJsonValue(value)); }
void CJsonCoreObject::Add(const std::string& name, bool value) { m_impl->Set(name, CJsonValue(value)); }
void CJsonCoreObject::Add(const std::string& name, const std::string& value) { m_impl->Set(name, CJsonValue(value)); }
// Without this overload a string literal would go to the bool one, because C++ prefers the
// built-in pointer-to-bool conversion over constructing a std::string.
void CJsonCoreObject::Add(const std::string& name, const char* value) { m_impl->Set(name, CJsonValue(value)); }
void CJsonCoreObject::Add(const std::string& name, const CJsonCoreObject& value) {
    m_impl->Set(name, CJsonValue(value));
}
void CJsonCoreObject::Add(const std::string& name, const CJsonCoreArray& value) {
    m_impl->Set(name, CJsonValue(value));
}

size_t CJsonCoreObject::Size() const { return m_impl->Members().size(); }

CJsonFindResult CJsonCoreObject::At(const std::string& name) const {
    const CJsonValue* member = m_impl->Find(name);
    // The flag tells a missing name from a member that is stored as null; the value is null in
    // both cases.
    if (!member) return {false, CJsonValue()};
    return {true, *member};
}

std::string CJsonCoreObject::Serialize() const { return SerializeContainer(*m_impl); }

CJsonCoreArray::CJsonCoreArray() : m_impl(std::make_shared<CJsonCoreArrayImpl>()) {}

CJsonCoreArray::CJsonCoreArray(std::shared_ptr<CJsonCoreArrayImpl> impl) : m_impl(std::move(impl)) {}

void CJsonCoreArray::Add(const std::string& value) { m_impl->elements.emplace_back(value); }
void CJsonCoreArray::Add(const char* value) { m_impl->elements.emplace_back(value); }
void CJsonCoreArray::Add(const CJsonCoreObject& value) { m_impl->elements.emplace_back(value); }

size_t CJsonCoreArray::Size() const { return m_impl->elements.size(); }

CJsonFindResult CJsonCoreArray::At(size_t index) const {
    // An index past the end is reported through the flag, not by an exception; CJsonArray::at is
    // the variant that throws.
    if (index >= m_impl->elements.size()) return {false, CJsonValue()};
    return {true, m_impl->elements[index]};
}

std::string CJsonCoreArray::Serialize() const { return SerializeContainer(*m_impl); }

}  // namespace detail

CJsonValue::ValueType CJsonValue::type() const {
    // The cases follow the order of the alternatives in m_value, so a change to that order has to
    // be repeated here. An index not listed counts as null.
    switch (m_value.index()) {
        case 1:
        case 2:
        case 3:
            return ValueType::Number;
        case 4:
            return ValueType::Boolean;
        case 5:
            return ValueType::String;
        case 6:
            return ValueType::Object;
        case 7:
            return ValueType::Array;
        default:
            return ValueType::Null;
    }
}

CJsonValue::NumberKind CJsonValue::number_kind() const {
    if (std::holds_alternative<uint64_t>(m_value)) return NumberKind::UInt64;
    if (std::holds_alternative<double>(m_value)) return NumberKind::Double;
    // Int64 is also the answer for values that are no numbers, so check type() first, as ToJson
    // does.
    return NumberKind::Int64;
}

const char* CJsonValue::TypeName(ValueType type) {
    switch (type) {
        case ValueType::Number:
            return "number";
        case ValueType::Boolean:
            return "boolean";
        case ValueType::String:
            return "string";
        case ValueType::Object:
            return "object";
        case ValueType::Array:
            return "array";
        case ValueType::Null:
            return "null";
    }
    return "";
}

void CJsonValue::ThrowConversionError(ValueType required) const {
    throw CJsonException(CString::Format("Exception converting %s to %s", TypeName(type()), TypeName(required)),
                         "JsonThrowConversionError", __FILE__, __LINE__);
}

bool CJsonValue::is_int32() const {
    const int64_t* value = std::get_if<int64_t>(&m_value);
    return value && *value < 2147483648LL;
}

double CJsonValue::as_double() const {
    // Whole numbers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    if (auto v = std::get_if<int64_t>(&m_value)) return static_cast<double>(*v);
    if (auto v = std::get_if<uint64_t>(&m_value)) return static_cast<double>(*v);
    if (auto v = std::get_if<double>(&m_value)) return *v;
    ThrowConversionError(ValueType::Number);
}

namespace {

// Truncation toward zero that stays defined for every double: values from 2^63 up go through the
// unsigned type, values outside the 64-bit range saturate, NaN gives 0.
uint64_t TruncateToBits(double value) {
    // NaN has to be caught first: it compares false with everything and would fall through to the
    // signed cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    // The limits are 2^64 and 2^63, both exact as doubles. The larger is tested first, so the
    // unsigned cast below sees just values that fit: 1e20 saturates here, 1e19 is cast.
    if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    if (value >= 9223372036854775808.0) return static_cast<uint64_t>(value);
    if (value < -9223372036854775808.0) return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
    // Going through the signed type keeps negative values in two's complement: -1.5 becomes -1,
    // which is 18446744073709551615 as bits.
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

}  // namespace

// Keeps the low 32 bits of any number instead of refusing large ones: 4294967297 gives 1, and the
// double 3e9 gives -1294967296. A double beyond the 64-bit range is saturated first, so 1e20 ends
// as -1.
int32_t CJsonValue::as_int32() const {
    if (auto v = std::get_if<int64_t>(&m_value)) return static_cast<int32_t>(static_cast<uint32_t>(*v));
    if (auto v = std::get_if<uint64_t>(&m_value)) return static_cast<int32_t>(static_cast<uint32_t>(*v));
    if (auto v = std::get_if<double>(&m_value)) return static_cast<int32_t>(static_cast<uint32_t>(TruncateToBits(*v)));
    ThrowConversionError(ValueType::Number);
}

uint64_t CJsonValue::as_uint64() const {
    // A negative number wraps around modulo 2^64; the caller sees no error.
    if (auto v = std::get_if<int64_t>(&m_value)) return static_cast<uint64_t>(*v);
    if (auto v = std::get_if<uint64_t>(&m_value)) return *v;
    if (auto v = std::get_if<double>(&m_value)) return TruncateToBits(*v);
    ThrowConversionError(ValueType::Number);
}

bool CJsonValue::as_bool() const {
    // Nothing is converted to a boolean: the number 1 and the string "true" both throw.
    if (auto v = std::get_if<bool>(&m_value)) return *v;
    ThrowConversionError(ValueType::Boolean);
}

std::string CJsonValue::as_string() const {
    if (auto v = std::get_if<std::string>(&m_value)) return *v;
    ThrowConversionError(ValueType::String);
}

CJsonObject CJsonValue::as_object() const {
    if (auto v = std::get_if<detail::CJsonCoreObject>(&m_value)) return CJsonObject(*v);
    ThrowConversionError(ValueType::Object);
}

CJsonArray CJsonValue::as_array() const {
    if (auto v = std::get_if<detail::CJsonCoreArray>(&m_value)) return CJsonArray(*v);
    ThrowConversionError(ValueType::Array);
}

// A value that is no object counts as "not found" here, whereas at throws a conversion error for
// it.
CJsonFindResult CJsonValue::find(const std::string& name) const {
    if (auto v = std::get_if<detail::CJsonCoreObject>(&m_value)) return v->At(name);
    return {false, CJsonValue()};
}

// Fails in two ways: a conversion error when this value is no object, "Value not found" when the
// name is missing.
CJsonValue CJsonValue::at(const std::string& name) const { return as_object().at(name); }

CJsonValue CJsonObject::at(const std::string& name) const {
    auto [found, value] = At(name);
    if (!found) throw CJsonException("Value not found", "at", __FILE__, __LINE__);
    return value;
}

CJsonValue CJsonArray::at(size_t index) const {
    // Checked before At, so the null placeholder that At returns for a bad index never reaches the
    // caller as if it were an element.
    if (index >= Size()) throw CJsonException("Index out of range", "at", __FILE__, __LINE__);
    return At(index).second;
}

}  // namespace pk
