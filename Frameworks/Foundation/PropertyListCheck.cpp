#include "Frameworks/Foundation/PropertyListCheck.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace ns::plistcheck {
namespace {

uint64_t readBigEndian(const uint8_t* p, size_t size) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) v = v << 8 | p[i];
    return v;
}

bool isTagEnd(const char* p, size_t n, size_t k) {
    return k < n && (p[k] == '>' || p[k] == '/' || p[k] == ' ' || p[k] == '\t' || p[k] == '\n' || p[k] == '\r');
}

// A numeric character reference "&#...;" at p[i] ('&'): false when it denotes U+0000, which libplist would
// put into a string and then cut the string at.
bool characterReferenceAllowed(const char* p, size_t n, size_t i) {
    size_t j = i + 2;
    bool hex = j < n && (p[j] == 'x' || p[j] == 'X');
    if (hex) ++j;
    bool digits = false;
    for (; j < n && p[j] != ';'; ++j) {
        const char c = p[j];
        const bool digit = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit) return true;  // not a reference libplist reads as one
        if (c != '0') return true;
        digits = true;
    }
    return !digits;
}

}  // namespace

std::string checkXML(const char* p, size_t n, int maxDepth) {
    if (std::memchr(p, '\0', n)) return "the property list holds a NUL character";
    int depth = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (p[i] == '&' && p[i + 1] == '#') {
            if (!characterReferenceAllowed(p, n, i)) return "the property list holds a NUL character";
            continue;
        }
        if (p[i] != '<') continue;
        // Only open <array> and <dict> elements nest; self-closing ones do not.
        const bool closing = p[i + 1] == '/';
        const size_t j = i + 1 + (closing ? 1 : 0);
        size_t len = 0;
        if (n - j >= 5 && std::memcmp(p + j, "array", 5) == 0 && isTagEnd(p, n, j + 5))
            len = 5;
        else if (n - j >= 4 && std::memcmp(p + j, "dict", 4) == 0 && isTagEnd(p, n, j + 4))
            len = 4;
        if (!len) continue;
        if (closing) {
            --depth;
            continue;
        }
        const void* gt = std::memchr(p + j, '>', n - j);
        if (gt && static_cast<const char*>(gt)[-1] == '/') continue;
        if (++depth > maxDepth) return "the property list is nested too deeply";
    }
    return {};
}

// Walks the object graph from the top object once, without recursion: every reachable object must lie
// inside the object area with its whole payload, be of a kind we read, and (strings) hold no NUL and be
// valid UTF-16; dictionary keys must be strings; there must be no cycle, no container path deeper than
// maxDepth, and the tree libplist would build (each shared reference copied) must fit the budget.
std::string checkBinary(const uint8_t* d, size_t n, int maxDepth) {
    if (n < 8 + 32) return "malformed binary property list: too short";
    const uint8_t* t = d + n - 32;
    const size_t offSize = t[6], refSize = t[7];
    const uint64_t count = readBigEndian(t + 8, 8), top = readBigEndian(t + 16, 8), table = readBigEndian(t + 24, 8);
    if (offSize < 1 || offSize > 8 || refSize < 1 || refSize > 8 || count == 0 || top >= count || table < 8 ||
        table >= n - 32 || count > (n - 32 - table) / offSize || count > table - 8)
        return "malformed binary property list: bad trailer";

    const uint64_t budget = std::min<uint64_t>(expansionBudget(n), std::numeric_limits<uint32_t>::max() - 1);
    enum Kind : uint8_t { Leaf, Array, Dict };
    struct Frame {
        uint64_t object;
        size_t refs;      // where its references start
        uint64_t keys;    // how many of the first references are dictionary keys
        uint64_t total;   // how many references
        uint64_t next;    // the next one to look at
        uint64_t weight;  // its own and its children's so far
        int height;       // of what is below it so far
    };
    std::vector<uint8_t> state(count, 0);  // 0 unseen, 1 on the current path, 2 done; 4 set: a string
    std::vector<uint16_t> height(count, 0);
    std::vector<uint32_t> weight(count, 0);
    std::vector<Frame> path;
    std::string why;

    // Reads a length that follows a marker whose low nibble is 0xF.
    auto readLength = [&](size_t& pos, uint64_t& length) {
        if (pos >= table || (d[pos] >> 4) != 0x1 || (d[pos] & 0xF) > 3) return false;
        const size_t size = size_t{1} << (d[pos] & 0xF);
        if (pos + 1 + size > table) return false;
        length = readBigEndian(d + pos + 1, size);
        pos += 1 + size;
        return true;
    };
    // Checks one object; a container gets a frame on the path, anything else is done at once.
    auto enter = [&](uint64_t object, bool mustBeString) -> bool {
        const uint64_t off = readBigEndian(d + table + object * offSize, offSize);
        if (off < 8 || off >= table) return why = "an object offset is out of range", false;
        const uint8_t marker = d[off];
        const uint8_t type = marker >> 4, low = marker & 0xF;
        size_t pos = static_cast<size_t>(off) + 1;
        const size_t room = static_cast<size_t>(table) - pos;
        uint64_t own = kNodeWeight;
        uint64_t length = low;
        if ((type == 0x4 || type == 0x5 || type == 0x6 || type == 0xA || type == 0xD) && low == 0xF &&
            !readLength(pos, length))
            return why = "an object length is malformed", false;
        const size_t left = static_cast<size_t>(table) - pos;
        if (mustBeString && type != 0x5 && type != 0x6) return why = "a dictionary key is not a string", false;
        switch (type) {
            case 0x0:
                if (marker != 0x08 && marker != 0x09) return why = "an object of an unsupported kind", false;
                break;
            case 0x1:
                if (low > 4 || (size_t{1} << low) > room) return why = "an integer is malformed", false;
                break;
            case 0x2:
                if ((low != 2 && low != 3) || (size_t{1} << low) > room) return why = "a real is malformed", false;
                break;
            case 0x3:
                if (low != 3 || room < 8) return why = "a date is malformed", false;
                break;
            case 0x4:
            case 0x5:
                if (length > left) return why = "a string or data object runs past its area", false;
                if (type == 0x5 && std::memchr(d + pos, '\0', static_cast<size_t>(length)))
                    return why = "a string holds a NUL character", false;
                own += length;
                break;
            case 0x6: {
                if (length > left / 2) return why = "a string runs past its area", false;
                for (uint64_t i = 0; i < length; ++i) {
                    const unsigned unit = d[pos + 2 * i] << 8 | d[pos + 2 * i + 1];
                    if (unit == 0) return why = "a string holds a NUL character", false;
                    if (unit >= 0xDC00 && unit <= 0xDFFF) return why = "a string is not valid UTF-16", false;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        const unsigned low = i + 1 < length ? (d[pos + 2 * i + 2] << 8 | d[pos + 2 * i + 3]) : 0;
                        if (low < 0xDC00 || low > 0xDFFF) return why = "a string is not valid UTF-16", false;
                        ++i;
                    }
                }
                own += 3 * length;  // as UTF-8
                break;
            }
            case 0xA:
            case 0xD: {
                const uint64_t refs = type == 0xD ? length * 2 : length;
                if (length > n || refs > left / refSize) return why = "a container runs past its area", false;
                if (path.size() >= static_cast<size_t>(maxDepth))
                    return why = "the property list is nested too deeply", false;
                state[object] = 1;
                path.push_back(Frame{object, pos, type == 0xD ? length : 0, refs, 0, own, 0});
                return true;
            }
            default:
                return why = "an object of an unsupported kind", false;
        }
        state[object] = 2 | (type == 0x5 || type == 0x6 ? 4 : 0);
        weight[object] = static_cast<uint32_t>(std::min(own, budget + 1));
        return true;
    };

    if (!enter(top, false)) return "malformed binary property list: " + why;
    if (path.empty() && weight[top] > budget) return "the property list expands too much";
    while (!path.empty()) {
        Frame& f = path.back();
        if (f.next == f.total) {
            const int h = f.height + 1;
            const uint64_t w = std::min(f.weight, budget + 1);
            height[f.object] = static_cast<uint16_t>(h);
            weight[f.object] = static_cast<uint32_t>(w);
            state[f.object] = 2;
            path.pop_back();
            if (!path.empty()) {
                path.back().height = std::max(path.back().height, h);
                path.back().weight += w;
            }
            if (w > budget) return "the property list expands too much";  // shared references copied over and over
            continue;
        }
        const bool key = f.next < f.keys;
        const uint64_t child = readBigEndian(d + f.refs + f.next * refSize, refSize);
        ++f.next;
        if (child >= count) return "malformed binary property list: a reference is out of range";
        const uint8_t s = state[child] & 3;
        if (s == 1) return "malformed binary property list: it holds a cycle";
        if (s == 2) {
            if (key && !(state[child] & 4)) return "malformed binary property list: a dictionary key is not a string";
            if (path.size() + height[child] > static_cast<size_t>(maxDepth))
                return "the property list is nested too deeply";
            f.height = std::max<int>(f.height, height[child]);
            f.weight += weight[child];
            if (f.weight > budget) return "the property list expands too much";
            continue;
        }
        Frame* parent = &f;
        const size_t depthBefore = path.size();
        if (!enter(child, key)) return "malformed binary property list: " + why;
        if (path.size() == depthBefore) {  // a leaf: done at once
            parent->weight += weight[child];
            if (parent->weight > budget) return "the property list expands too much";
        }
    }
    return {};
}

}  // namespace ns::plistcheck
