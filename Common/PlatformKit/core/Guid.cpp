#include "Common/PlatformKit/core/Guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"

namespace pk {

namespace {

std::string RemoveAll(const std::string& text, const std::string& search) {
    return CString::Remove(text, search, StringComparison::Ordinal);
}

// The text between a one-character opening and closing mark of a 38-character form.
bool ParseEnclosed(CGuid& guid, const std::string& value, char open, char close) {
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
    std::memcpy(m_bytes.data(), bytes.data(), m_bytes.size());
    return true;
}

bool CGuid::ParseD(const std::string& value) {
    if (value.size() != 36) return false;
    return ParseN(RemoveAll(value, "-"));
}

bool CGuid::ParseB(const std::string& value) { return ParseEnclosed(*this, value, '{', '}'); }

bool CGuid::ParseP(const std::string& value) { return ParseEnclosed(*this, value, '(', ')'); }

bool CGuid::ParseX(const std::string& value) {
    std::string text = RemoveAll(value, " ");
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
    Bytes bytes;
    size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CInvalidOperationException(CString::Format("Cannot generate guid: %s", std::strerror(errno)),
                                             "Generate", __FILE__, __LINE__);
        }
        filled += static_cast<size_t>(n);
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return CGuid(bytes);
}

}  // namespace pk
