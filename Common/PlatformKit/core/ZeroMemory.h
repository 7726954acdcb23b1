#pragma once
// Memory that is wiped before it is freed, for keys, passwords and decrypted data. Text kept inside a
// short string's own storage is not heap memory and is not wiped by the allocator.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace qvstd {

namespace details {
// Zero fill that the optimiser may not remove.
void SecureZero(void* data, std::size_t size) noexcept;
}  // namespace details

template <typename T>
class zeromemory_allocator {
public:
    using value_type = T;

    zeromemory_allocator() noexcept = default;
    template <typename U>
    zeromemory_allocator(const zeromemory_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        details::SecureZero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <typename U>
    bool operator==(const zeromemory_allocator<U>&) const noexcept {
        return true;
    }
};

using zeromemory_bytes = std::vector<uint8_t, zeromemory_allocator<uint8_t>>;
using zeromemory_string = std::basic_string<char, std::char_traits<char>, zeromemory_allocator<char>>;

}  // namespace qvstd

namespace pk {

// Wipes the whole content of the buffer it guards when the scope ends, then empties it. The buffer's
// elements must be plain values (bytes, code units).
template <typename Buffer>
class CZeroMemoryGuard {
public:
    explicit CZeroMemoryGuard(Buffer& buffer) noexcept : m_buffer(buffer) {}
    ~CZeroMemoryGuard() {
        qvstd::details::SecureZero(m_buffer.data(), m_buffer.size() * sizeof(*m_buffer.data()));
        m_buffer.clear();
    }
    CZeroMemoryGuard(const CZeroMemoryGuard&) = delete;
    CZeroMemoryGuard& operator=(const CZeroMemoryGuard&) = delete;

private:
    Buffer& m_buffer;
};

}  // namespace pk
