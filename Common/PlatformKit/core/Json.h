#pragma once
// JSON documents as values, objects and arrays. Objects and arrays are handles: every copy, and every
// handle a lookup gives out for a nested container, refers to the same container, so a change made
// through any of them is seen through all of them and by Serialize.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pk {

class CJsonValue;
class CJsonObject;
class CJsonArray;
class CJsonCoreObjectImpl;
class CJsonCoreArrayImpl;

// (found, value); a miss is (false, null).
using CJsonFindResult = std::pair<bool, CJsonValue>;

namespace detail {

template <typename T>
concept JsonInteger = std::integral<T> && !std::same_as<T, bool>;

class CJsonCoreArray;

class CJsonCoreObject {
public:
    // An empty object.
    CJsonCoreObject();
    // Parses JSON text whose top level is an object; anything else throws CJsonException
    // "Construction from string error: ...".
    explicit CJsonCoreObject(const std::string& text);
    explicit CJsonCoreObject(std::shared_ptr<CJsonCoreObjectImpl> impl);

    // Each Add replaces a member of the same name. Integers are stored by their signedness.
    template <JsonInteger T>
    void Add(const std::string& name, T value) {
        if constexpr (std::is_signed_v<T>)
            AddSigned(name, static_cast<int64_t>(value));
        else
            AddUnsigned(name, static_cast<uint64_t>(value));
    }
    void Add(const std::string& name, bool value);
    void Add(const std::string& name, const std::string& value);
    void Add(const std::string& name, const char* value);
    // The member is the container itself, not a copy: later changes to it show through this object.
    void Add(const std::string& name, const CJsonCoreObject& value);
    void Add(const std::string& name, const CJsonCoreArray& value);

    size_t Size() const;
    CJsonFindResult At(const std::string& name) const;
    // Compact text, "/" written as "\/". Throws CJsonException "Serialization error: ..." for text that
    // is not UTF-8 or a container that holds itself.
    std::string Serialize() const;

    const std::shared_ptr<CJsonCoreObjectImpl>& Impl() const { return m_impl; }

private:
    void AddSigned(const std::string& name, int64_t value);
    void AddUnsigned(const std::string& name, uint64_t value);

    std::shared_ptr<CJsonCoreObjectImpl> m_impl;
};

class CJsonCoreArray {
public:
    CJsonCoreArray();
    explicit CJsonCoreArray(std::shared_ptr<CJsonCoreArrayImpl> impl);

    void Add(const std::string& value);
    void Add(const char* value);
    // Appends the object itself, not a copy.
    void Add(const CJsonCoreObject& value);

    size_t Size() const;
    // An index not below Size() gives (false, null).
    CJsonFindResult At(size_t index) const;
    // As CJsonCoreObject::Serialize, for the request bodies that are arrays.
    std::string Serialize() const;

    const std::shared_ptr<CJsonCoreArrayImpl>& Impl() const { return m_impl; }

private:
    std::shared_ptr<CJsonCoreArrayImpl> m_impl;
};

}  // namespace detail

class CJsonValue {
public:
    enum class ValueType : int32_t { Number = 0, Boolean = 1, String = 2, Object = 3, Array = 4, Null = 5 };
    enum class NumberKind : int32_t { Int64 = 0, UInt64 = 1, Double = 2 };

    CJsonValue() = default;  // null
    template <detail::JsonInteger T>
    CJsonValue(T value) {
        if constexpr (std::is_signed_v<T>)
            m_value = static_cast<int64_t>(value);
        else
            m_value = static_cast<uint64_t>(value);
    }
    CJsonValue(double value) : m_value(value) {}
    CJsonValue(bool value) : m_value(value) {}
    CJsonValue(std::string value) : m_value(std::move(value)) {}
    CJsonValue(const char* value) : m_value(std::string(value ? value : "")) {}
    // Shares the container.
    CJsonValue(const detail::CJsonCoreObject& value) : m_value(value) {}
    CJsonValue(const detail::CJsonCoreArray& value) : m_value(value) {}

    ValueType type() const;
    // Meaningful for numbers only.
    NumberKind number_kind() const;

    // A signed number below 2^31 (no lower limit).
    bool is_int32() const;

    // Each throws CJsonException "Exception converting <type> to <required type>" for another type.
    double as_double() const;
    int32_t as_int32() const;    // low 32 bits; a double truncated toward zero
    uint64_t as_uint64() const;  // the 64-bit pattern; a double truncated toward zero
    bool as_bool() const;
    std::string as_string() const;
    CJsonObject as_object() const;
    CJsonArray as_array() const;

    // (false, null) when this is not an object or has no such member.
    CJsonFindResult find(const std::string& name) const;
    // as_object, then the member; a missing member throws CJsonException "Value not found".
    CJsonValue at(const std::string& name) const;

    // "number", "boolean", "string", "object", "array", "null"; "" for any other value.
    static const char* TypeName(ValueType type);

private:
    [[noreturn]] void ThrowConversionError(ValueType required) const;

    std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, detail::CJsonCoreObject,
                 detail::CJsonCoreArray>
        m_value;
};

class CJsonObject : public detail::CJsonCoreObject {
public:
    using detail::CJsonCoreObject::CJsonCoreObject;
    CJsonObject(const detail::CJsonCoreObject& other) : detail::CJsonCoreObject(other) {}

    CJsonFindResult find(const std::string& name) const { return At(name); }
    // Throws CJsonException "Value not found" when there is no such member.
    CJsonValue at(const std::string& name) const;
};

class CJsonArray : public detail::CJsonCoreArray {
public:
    using detail::CJsonCoreArray::CJsonCoreArray;
    CJsonArray(const detail::CJsonCoreArray& other) : detail::CJsonCoreArray(other) {}

    // Throws CJsonException "Index out of range" for an index not below Size().
    CJsonValue at(size_t index) const;
};

}  // namespace pk
