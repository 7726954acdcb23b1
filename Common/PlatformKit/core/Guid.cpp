/*
 * Converts 16-byte identifiers to and from their text forms and creates random ones. Parsing
 * strips the punctuation of a form and hands the remaining digits to ParseN, which does the length
 * check and the write to m_bytes for all forms. ToString goes the other way, cutting one run of 32
 * digits into pieces. Generate draws on a pool of kernel random bytes that belongs to the calling
 * thread, so it takes no lock.
 */
#include "Common/PlatformKit/core/Guid.h"

#include <sys/mman.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"

namespace pk {

namespace {

void FillRandom(uint8_t* bytes, size_t count) {
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what is already filled.
    while (filled < count) {
        ssize_t n = getrandom(bytes + filled, count - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CInvalidOperationException(CString::Format("Cannot generate guid: %s", std::strerror(errno)),
                                             "Generate", __FILE__, __LINE__);
        }
        filled += static_cast<size_t>(n);
    }
}

// Kernel random bytes taken a page at a time: one system call for about 250 identifiers instead of one each.
// The page is wiped in a forked child (MADV_WIPEONFORK), so a child never hands out its parent's next
// identifiers; where the page cannot be had every identifier asks the kernel.
class RandomPool {
public:
    RandomPool() {
        void* page = ::mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return;
        // A page that cannot be marked is given back: m_page stays null, and Take then goes to the
        // kernel each time.
        if (::madvise(page, sizeof(Page), MADV_WIPEONFORK) != 0) {
            ::munmap(page, sizeof(Page));
            return;
        }
        m_page = static_cast<Page*>(page);
    }
    ~RandomPool() {
        if (m_page) ::munmap(m_page, sizeof(Page));
        m_page = nullptr;
    }
    RandomPool(const RandomPool&) = delete;
    RandomPool& operator=(const RandomPool&) = delete;

    // Hands out bytes from the end of the page downwards, so left is both the number of unused
    // bytes and the offset just past them. With an 8-byte size_t the page holds 4088 bytes: the
    // first 16-byte request gets bytes 4072 to 4087, and after 255 requests the last 8 are dropped
    // by the refill.
    void Take(uint8_t* bytes, size_t count) {
        if (!m_page || count > sizeof m_page->bytes) return FillRandom(bytes, count);
        if (m_page->left < count) {
            FillRandom(m_page->bytes, sizeof m_page->bytes);
            // Set after FillRandom has returned: if that throws, left stays too small and the next
            // call tries the refill again instead of handing out stale bytes.
            m_page->left = sizeof m_page->bytes;
        }
        m_page->left -= count;
        std::memcpy(bytes, m_page->bytes + m_page->left, count);
    }

private:
    // All zero after a fork: nothing left.
    struct Page {
        // The counter shares the page with the bytes so that one wipe resets both; kept outside,
        // it would still promise bytes that are now zero.
        size_t left;
        uint8_t bytes[4096 - sizeof(size_t)];
    };
    Page* m_page = nullptr;
};

std::string RemoveAll(const std::string& text, const std::string& search) {
    return CString::Remove(text, search, StringComparison::Ordinal);
}

// The text between a one-character opening and closing mark of a 38-character form.
bool ParseEnclosed(CGuid& guid, const std::string& value, char open, char close) {
    // 38 is the 36-character dashed form plus the two marks.
    if (value.size() != 38 || value.front() != open || value.back() != close) return false;
    return guid.ParseN(RemoveAll(value.substr(1, 36), "-"));
}

}  // namespace

CGuid::CGuid(const std::string& value) {
    if (!TryParse(value)) {
        throw CArgumentException("value", "Invalid guid format", "CGuid", __FILE__, __LINE__);
    }
}

bool CGuid::TryParse(const std::string& value) {
    return ParseN(value) || ParseD(value) || ParseB(value) || ParseP(value) || ParseX(value);
}

bool CGuid::ParseN(const std::string& value) {
    std::vector<uint8_t> bytes;
    try {
        bytes = CConvert::FromHexString(value);
    } catch (const std::exception&) {
        return false;  // odd length or a character outside the hexadecimal alphabet
    }
    if (bytes.size() != m_bytes.size()) return false;
    // Copied after both checks, so a failed ParseN leaves the old bytes in place.
    std::memcpy(m_bytes.data(), bytes.data(), m_bytes.size());
    return true;
}

bool CGuid::ParseD(const std::string& value) {
    if (value.size() != 36) return false;
    // 36 characters must shrink to 32 digits for ParseN to accept them, which takes exactly four
    // dashes.
    return ParseN(RemoveAll(value, "-"));
}

bool CGuid::ParseB(const std::string& value) { return ParseEnclosed(*this, value, '{', '}'); }

bool CGuid::ParseP(const std::string& value) { return ParseEnclosed(*this, value, '(', ')'); }

bool CGuid::ParseX(const std::string& value) {
    std::string text = RemoveAll(value, " ");
    // Without spaces the form has 68 characters: 32 digits, eleven "0x" prefixes, ten commas and
    // four braces.
    if (text.size() != 68 || text[0] != '{' || text[1] != '0' || text[67] != '}' || text[66] != '}') {
        return false;
    }
    // An upper-case "0X" stays, so such text fails below.
    for (const char* search : {"0x", "}", "{", ","}) text = RemoveAll(text, search);
    return ParseN(text);
}

std::string CGuid::ToString(char format) const {
    const std::string n = CConvert::ToHexString(m_bytes.data(), m_bytes.size());
    auto d = [&n] {
        // The 32 digits are cut 8-4-4-4-12.
        return n.substr(0, 8) + "-" + n.substr(8, 4) + "-" + n.substr(12, 4) + "-" + n.substr(16, 4) + "-" +
               n.substr(20);
    };
    switch (format) {
        case 'N':
        case 'n':
            return n;
        case 'D':
        case 'd':
            return d();
        case 'B':
        case 'b':
            return "{" + d() + "}";
        case 'P':
        case 'p':
            return "(" + d() + ")";
        case 'X':
        case 'x': {
            std::string x = "{0x" + n.substr(0, 8) + ",0x" + n.substr(8, 4) + ",0x" + n.substr(12, 4) + ",{";
            // Digits 16 to 31 are the last eight bytes, each written as its own "0x" pair inside
            // the inner braces.
            for (size_t i = 16; i < 32; i += 2) {
                if (i != 16) x += ",";
                x += "0x" + n.substr(i, 2);
            }
            return x + "}}";
        }
        default:
            throw CInvalidOperationException("Invalid string format", "ToString", __FILE__, __LINE__);
    }
}

CGuid CGuid::Generate() {
    thread_local RandomPool pool;
    Bytes bytes;
    pool.Take(bytes.data(), bytes.size());
    // Just the marker bits are overwritten and the rest stay random: 0xAB becomes 0x4B here, and
    // 0xFF becomes 0xBF in byte 8.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return CGuid(bytes);
}

}  // namespace pk
