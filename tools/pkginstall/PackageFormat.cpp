/*
 * Turns the Distribution, PackageInfo and Bom texts of a package into structures and back, and
 * builds the names of the parts that hold payloads and scripts. The parsers cut a text into lines
 * with linesOf, test them one after the other with the small predicates, and stop at the first bad
 * one with a reason in `error`. The format functions write the same layouts without checking them.
 * No state is kept between calls. The helpers pass views into the caller's text, which must stay
 * alive during the call, while the returned structures own copies.
 */
#include "tools/pkginstall/PackageFormat.h"

#include <charconv>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace pkginstall {

namespace {

constexpr char kDistributionHeader[] = "DISTRIBUTION 1";
constexpr char kBomHeader[] = "BOM 1";
// Both limits count bytes, not characters: the first bounds a whole relative path or link target,
// the second one name within a path, or an identifier.
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxName = 255;

// Taking an unsigned char matters: as a negative signed char, a UTF-8 byte such as 0xC3 would
// count as below 0x20. Bytes from 0x80 up pass, so names outside ASCII are accepted.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Keeps empty parts, so n separators give n + 1 parts: "a//b" yields "a", "" and "b", and an empty
// text yields one empty part. The result therefore has a front() in every case, which the parsers
// rely on. The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Lines of a text that ends with a line feed; nothing when it does not.
std::optional<std::vector<std::string_view>> linesOf(std::string_view text, std::string& error) {
    if (text.empty() || text.back() != '\n') {
        error = "the text does not end with a line feed";
        return std::nullopt;
    }
    // The final line feed ends the last line; left in place, it would make split add an empty
    // line. A text of a single line feed gives one empty line, which the callers then refuse.
    text.remove_suffix(1);
    return split(text, '\n');
}

// Components of a relative path; false for an empty, absolute, "." or ".." component, a control character
// or an overlong path or name.
bool isRelativePath(std::string_view path) {
    if (path.empty() || path.size() > kMaxPath) return false;
    // Since split keeps empty parts, a leading slash, a trailing slash ("a/") and a doubled one
    // ("a//b") all show up as an empty part and are refused.
    for (const std::string_view part : split(path, '/')) {
        if (part.empty() || part == "." || part == ".." || part.size() > kMaxName) return false;
        for (const char c : part)
            if (isControl(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool isAbsolutePath(std::string_view path) {
    // The root alone is a special case, because what follows its slash is empty. Otherwise the
    // rest must be a plain relative path, so "/opt/x" passes while "//opt", "/opt/" and
    // "/opt/../x" do not.
    return path == "/" || (path.size() > 1 && path.front() == '/' && isRelativePath(path.substr(1)));
}

bool parseMode(std::string_view text, mode_t& mode) {
    // Three or four octal digits: "755" and "0755" both give 0755, and "4755" keeps the
    // set-user-ID bit. from_chars stops at the first character that is not an octal digit, so
    // comparing `end` with the end of the text refuses "75x" and "0789".
    if (text.size() < 3 || text.size() > 4) return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
    if (ec != std::errc() || end != text.data() + text.size() || value > 07777) return false;
    mode = static_cast<mode_t>(value);
    return true;
}

bool parseSize(std::string_view text, uint64_t& size) {
    // A leading zero is refused, so a size has one spelling. Twenty digits are as many as the
    // largest 64-bit value has; a twenty-digit number beyond it is reported by from_chars as out
    // of range.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0')) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size, 10);
    // `size` may already have been changed when this answers false, so callers must drop it then.
    return ec == std::errc() && end == text.data() + text.size() && size <= kMaxFileSize;
}

bool isDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "a/b/c" gives "a/b". A name without a slash gives an empty string, which stands for the install
// location itself.
std::string parentOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string modeText(mode_t mode) {
    char text[8];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, static_cast<unsigned>(mode), 8);
    std::string digits(text, end);
    // Pads with zeros to four digits: 0755 becomes "0755" and 0 becomes "0000". parseMode would
    // refuse the bare "0" as too short.
    return std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

}  // namespace

bool isPlainIdentifier(std::string_view text) {
    // Refusing a leading dot also rules out "." and "..", and no slash is in the accepted set, so
    // an identifier stays a single name when it is used in a part name or a file name.
    if (text.empty() || text.size() > kMaxName || text.front() == '.') return false;
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

bool isPackageVersion(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

std::optional<std::vector<std::string>> parseDistribution(std::string_view text, std::string& error) {
    auto lines = linesOf(text, error);
    if (!lines) return std::nullopt;
    if (lines->front() != kDistributionHeader) {
        error = "the distribution does not start with \"" + std::string(kDistributionHeader) + "\"";
        return std::nullopt;
    }
    std::vector<std::string> components;
    std::set<std::string> seen;
    for (size_t i = 1; i < lines->size(); ++i) {
        const std::string_view id = (*lines)[i];
        if (!isPlainIdentifier(id)) {
            error = "the distribution names a component that is not a plain identifier";
            return std::nullopt;
        }
        // Folding ASCII letters is enough here, as isPlainIdentifier has already refused other
        // letters. "com.Example" after "com.example" counts as a repeat, yet the list keeps the
        // spelling given in the text.
        std::string folded(id);
        for (char& c : folded) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // Parts are looked up ignoring case: two such components would share their parts.
        if (!seen.insert(folded).second) {
            error = "the distribution names component '" + std::string(id) + "' twice";
            return std::nullopt;
        }
        components.emplace_back(id);
    }
    // A distribution with nothing but its header ends up here and is refused.
    if (components.empty() || components.size() > kMaxComponents) {
        error = "the distribution names no components or more than " + std::to_string(kMaxComponents);
        return std::nullopt;
    }
    return components;
}

std::optional<PackageInfo> parsePackageInfo(std::string_view text, std::string& error) {
    auto lines = linesOf(text, error);
    if (!lines) return std::nullopt;
    PackageInfo info;
    std::set<std::string_view> seen;
    for (const std::string_view line : *lines) {
        const size_t equals = line.find('=');
        // Cut at the first "=", so a value may hold more of them: "install-location=/a=b" gives
        // "/a=b". Without any "=", `key` is the whole line, which then appears in the error.
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
        if (equals == std::string_view::npos || !seen.insert(key).second) {
            error = "package information line '" + std::string(key) + "' is malformed or repeated";
            return std::nullopt;
        }
        // A known key with a bad value falls through to the last branch, just like an unknown key.
        // The three keys may come in any order.
        if (key == "identifier" && isPlainIdentifier(value))
            info.identifier = value;
        else if (key == "version" && isPackageVersion(value))
            info.version = value;
        else if (key == "install-location" && isAbsolutePath(value))
            info.installLocation = value;
        else {
            error = "package information '" + std::string(key) + "' is unknown or not valid";
            return std::nullopt;
        }
    }
    // Keys in `seen` are distinct and unknown ones were refused above, so three of them means that
    // each needed key was given.
    if (seen.size() != 3) {
        error = "package information needs identifier, version and install-location";
        return std::nullopt;
    }
    return info;
}

std::optional<std::vector<BomEntry>> parseBom(std::string_view text, std::string& error) {
    auto lines = linesOf(text, error);
    if (!lines) return std::nullopt;
    if (lines->front() != kBomHeader) {
        error = "the Bom does not start with \"" + std::string(kBomHeader) + "\"";
        return std::nullopt;
    }
    // The header is one of the lines, so the subtraction cannot wrap. A Bom with the header alone
    // is valid and gives an empty list.
    if (lines->size() - 1 > kMaxBomEntries) {
        error = "the Bom lists more than " + std::to_string(kMaxBomEntries) + " entries";
        return std::nullopt;
    }
    std::vector<BomEntry> entries;
    // Paths accepted so far with their kinds, used to find parents and repeated entries.
    std::unordered_map<std::string, EntryKind> kinds;
    for (size_t i = 1; i < lines->size(); ++i) {
        // Tabs separate the fields, so a path holding a tab changes the field count and the line
        // is refused.
        const std::vector<std::string_view> fields = split((*lines)[i], '\t');
        const auto fail = [&](const std::string& why) {
            error = "Bom line " + std::to_string(i) + ": " + why;
            return std::nullopt;
        };
        BomEntry entry;
        if (fields.front() == "d" && fields.size() == 3 && parseMode(fields[1], entry.mode)) {
            entry.kind = EntryKind::folder;
            entry.path = fields[2];
        } else if (fields.front() == "f" && fields.size() == 5 && parseMode(fields[1], entry.mode) &&
                   parseSize(fields[2], entry.size) && isDigest(fields[3])) {
            entry.kind = EntryKind::file;
            entry.sha256 = fields[3];
            entry.path = fields[4];
        } else if (fields.front() == "l" && fields.size() == 3 && !fields[2].empty() && fields[2].size() <= kMaxPath) {
            // The target is not held to the rules for paths, so "../lib/x" is accepted. What keeps
            // entries from being placed through a link is the parent check below.
            entry.kind = EntryKind::link;
            entry.path = fields[1];
            entry.linkTarget = fields[2];
            for (const char c : entry.linkTarget)
                if (isControl(static_cast<unsigned char>(c))) return fail("the link target holds a control character");
        } else {
            return fail("not a folder, file or link entry");
        }
        if (!isRelativePath(entry.path))
            return fail("'" + entry.path + "' is not a plain relative path (\"..\", absolute, empty or control parts)");
        // Only into folders the Bom lists before: never below a link, a file or an unlisted folder.
        const std::string parent = parentOf(entry.path);
        if (!parent.empty()) {
            // Checking the direct parent is enough: for "a/b/c", "a/b" must be a listed folder,
            // and it was accepted only because "a" was one before it.
            const auto it = kinds.find(parent);
            if (it == kinds.end()) return fail("'" + entry.path + "' lies in a folder the Bom does not list before it");
            if (it->second != EntryKind::folder) return fail("'" + entry.path + "' lies below a link or a file");
        }
        // This copies the path into the map, so it has to come before the entry is moved into the
        // list.
        if (!kinds.emplace(entry.path, entry.kind).second) return fail("'" + entry.path + "' is listed twice");
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string formatDistribution(const std::vector<std::string>& components) {
    std::string text = std::string(kDistributionHeader) + "\n";
    for (const auto& id : components) text += id + "\n";
    return text;
}

std::string formatPackageInfo(const PackageInfo& info) {
    return "identifier=" + info.identifier + "\nversion=" + info.version +
           "\ninstall-location=" + info.installLocation + "\n";
}

// Field order must match parseBom, for example "d", "0755", "usr" with tabs between. A link's line
// carries no mode.
std::string formatBom(const std::vector<BomEntry>& entries) {
    std::string text = std::string(kBomHeader) + "\n";
    for (const auto& e : entries) {
        switch (e.kind) {
            case EntryKind::folder:
                text += "d\t" + modeText(e.mode) + "\t" + e.path + "\n";
                break;
            case EntryKind::file:
                text +=
                    "f\t" + modeText(e.mode) + "\t" + std::to_string(e.size) + "\t" + e.sha256 + "\t" + e.path + "\n";
                break;
            case EntryKind::link:
                text += "l\t" + e.path + "\t" + e.linkTarget + "\n";
                break;
        }
    }
    return text;
}

std::string payloadPart(const std::string& component, size_t index, uint64_t chunk) {
    return component + "/Payload/" + std::to_string(index) + "/" + std::to_string(chunk);
}

std::string scriptPart(const std::string& component, const std::string& name) { return component + "/Scripts/" + name; }

std::string componentPart(const std::string& component, const std::string& part) { return component + "/" + part; }

// Rounds up: 0 bytes need no chunk, exactly 32 MiB need one, and one byte more needs two. Sizes up
// to kMaxFileSize are far from overflowing the sum.
uint64_t chunkCount(uint64_t size) { return (size + kChunkSize - 1) / kChunkSize; }

}  // namespace pkginstall
