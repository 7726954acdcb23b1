/*
 * Holds zero or one value in a std::list, so the list's emptiness is the whole state and no
 * separate flag has to be kept in step. Assignment and emplace clear the list before they add,
 * which keeps it at one element at most. The value, * and -> accessors go through checked(), so
 * reading an empty optional throws instead of being undefined.
 */
#pragma once
// The system's optional value: empty, or holding one value in a one-node list.

#include <list>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace qvstd {

class bad_optional_access : public std::logic_error {
public:
    bad_optional_access() : std::logic_error("access to disengaged optional value") {}
};

template <typename T>
class optional {
public:
    using value_type = T;

    optional() = default;
    optional(const T& value) { m_storage.push_back(value); }
    optional(T&& value) { m_storage.push_back(std::move(value)); }

    // Any value T can be built from (e.g. a text literal for a string optional).
    template <typename U,
              typename = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                          !std::is_same_v<std::decay_t<U>, optional>>>
    optional(U&& value) {
        // The constraint leaves T to the constructors above and optional itself to copy and move;
        // otherwise a non-const optional would bind here in preference to the copy constructor.
        m_storage.emplace_back(std::forward<U>(value));
    }

    optional& operator=(const T& value) {
        reset();
        m_storage.push_back(value);
        return *this;
    }
    optional& operator=(T&& value) {
        reset();
        m_storage.push_back(std::move(value));
        return *this;
    }

    template <typename... Args>
    T& emplace(Args&&... args) {
        // The old value goes first, so if constructing the new one throws, the optional stays
        // empty.
        reset();
        return m_storage.emplace_back(std::forward<Args>(args)...);
    }

    void reset() noexcept { m_storage.clear(); }

    bool has_value() const noexcept { return !m_storage.empty(); }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return checked(); }
    const T& value() const& { return checked(); }
    // Moves the value out but does not disengage: has_value() stays true afterwards.
    T&& value() && { return std::move(checked()); }

    T& operator*() & { return checked(); }
    const T& operator*() const& { return checked(); }
    T&& operator*() && { return std::move(checked()); }

    T* operator->() { return &checked(); }
    const T* operator->() const { return &checked(); }

    template <typename U>
    T value_or(U&& fallback) const& {
        // The fallback is converted to T only when the optional is empty; a held value is copied.
        return has_value() ? m_storage.front() : static_cast<T>(std::forward<U>(fallback));
    }

    // Exists only for a T that has ==. Two empty optionals are equal; an empty one never equals a
    // full one.
    friend bool operator==(const optional& a, const optional& b) requires requires(const T& x) { x == x; }
    {
        if (a.has_value() != b.has_value()) return false;
        return !a.has_value() || a.m_storage.front() == b.m_storage.front();
    }

private:
    T& checked() {
        if (m_storage.empty()) throw bad_optional_access();
        return m_storage.front();
    }
    const T& checked() const {
        if (m_storage.empty()) throw bad_optional_access();
        return m_storage.front();
    }

    std::list<T> m_storage;  // at most one element
};

// T cannot be deduced here, so the caller names it: make_optional<std::string>(3, 'x') holds
// "xxx".
template <typename T, typename... Args>
optional<T> make_optional(Args&&... args) {
    optional<T> result;
    result.emplace(std::forward<Args>(args)...);
    return result;
}

template <typename T>
optional<std::decay_t<T>> make_optional(T&& value) {
    return optional<std::decay_t<T>>(std::forward<T>(value));
}

}  // namespace qvstd
