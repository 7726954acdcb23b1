/*
 * Rewrites "[letters]" markers in strings and in nested property-list values, taking the new text
 * from a table of named providers. The static factories build such a table and the object keeps it
 * unchanged. The public calls choose a mode and an ignore flag and hand over to the walks, which
 * recurse through arrays and dictionaries. One string walk finds the matches, asks the providers
 * and reports whether it replaced anything; with ignore set, the container walks use that report
 * to leave entries out.
 */
#include "qvagentd/LaunchCtl/ReplacePlaceholders.h"

#include <filesystem>

namespace {

// Compares against the ASCII ranges directly, so the locale has no say. A digit, space or
// underscore ends the name, which makes "[Brand2]" ordinary text.
bool isPlaceholderLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of "[letters]" at `at`, or 0.
std::size_t placeholderAt(const std::string& text, std::size_t at) {
    // `at` may equal the size: nextMatch passes the place after a backslash, which can be the last
    // character.
    if (at >= text.size() || text[at] != '[') return 0;
    std::size_t end = at + 1;
    while (end < text.size() && isPlaceholderLetter(text[end])) ++end;
    // At least one letter and a closing bracket are required, so "[]" and an unfinished "[Brand"
    // give 0. For "[Brand]" at 0, `end` stops at 6 and the length is 7.
    return end > at + 1 && end < text.size() && text[end] == ']' ? end + 1 - at : 0;
}

// The first match of an optional backslash followed by "[letters]" from `from` on: its start and length.
std::optional<std::pair<std::size_t, std::size_t>> nextMatch(const std::string& text, std::size_t from) {
    // A backslash with no placeholder right after it is stepped over like any other character.
    // With two backslashes before "[Brand]", the first is passed and the second becomes the
    // escape.
    for (std::size_t at = from; at < text.size(); ++at) {
        if (text[at] == '\\') {
            // The extra 1 counts the backslash, so the caller tells an escape from a plain match
            // by the character at the start.
            if (const std::size_t length = placeholderAt(text, at + 1)) return std::pair(at, length + 1);
        } else if (const std::size_t length = placeholderAt(text, at)) {
            return std::pair(at, length);
        }
    }
    return std::nullopt;
}

// In `keys` mode this decides whether to descend: strings and numbers hold no keys and are taken
// over as they are.
bool isContainer(const ns::Value& value) { return value.isArray() || value.isDictionary(); }

// The brand as given: none leaves "[Brand]" as it is.
ReplacePlaceholders::ValueProvider brandProvider(const std::optional<std::string>& brand) {
    // The lambda owns a copy of the brand, since the provider outlives the caller's reference.
    return [brand] { return brand; };
}

}  // namespace

ReplacePlaceholders::ReplacementValues ReplacePlaceholders::staticReplacementValues(
    const std::map<std::string, std::string>& values) {
    ReplacementValues table;
    // The init-capture copies the string into the provider, so the table does not depend on
    // `values` after the return.
    for (const auto& [name, value] : values)
        table.emplace(name, [value = value] { return std::optional<std::string>(value); });
    return table;
}

ReplacePlaceholders ReplacePlaceholders::initWithStaticReplacementValues(
    const std::map<std::string, std::string>& values) {
    return ReplacePlaceholders(staticReplacementValues(values));
}

ReplacePlaceholders::ReplacementValues ReplacePlaceholders::replacementsForLaunchdJob(
    const ns::URL& serviceEngineURL, const std::string& serviceName, const std::optional<std::string>& brand) {
    std::string path = serviceEngineURL.path();
    // The folder that holds the engine, also for a bundle path written with a final "/".
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // parent_path() of "/Engines/Svc.app/" would be "/Engines/Svc.app", hence the trimmed copy,
    // which gives "/Engines". "EnginePath" below still yields the path as the URL gave it.
    const std::string folder = std::filesystem::path(trimmed).parent_path().string();
    ReplacementValues table;
    // The entry is made even without a brand; its provider then yields nothing, which has the same
    // effect as an unknown name.
    table.emplace("Brand", brandProvider(brand));
    table.emplace("EnginePath", [path] { return std::optional<std::string>(path); });
    table.emplace("EngineFolder", [folder] { return std::optional<std::string>(folder); });
    table.emplace("ServiceName", [serviceName] { return std::optional<std::string>(serviceName); });
    return table;
}

ReplacePlaceholders ReplacePlaceholders::initWithServiceEngineURL(const ns::URL& serviceEngineURL,
                                                                  const std::string& serviceName,
                                                                  const std::optional<std::string>& brand) {
    return ReplacePlaceholders(replacementsForLaunchdJob(serviceEngineURL, serviceName, brand));
}

ReplacePlaceholders ReplacePlaceholders::initWithBrandOnly(const std::optional<std::string>& brand) {
    ReplacementValues table;
    table.emplace("Brand", brandProvider(brand));
    return ReplacePlaceholders(std::move(table));
}

std::pair<std::string, bool> ReplacePlaceholders::replacePlaceholdersInStringWalk(const std::string& string) const {
    std::string text = string;
    bool updated = false;
    // Where the next search begins. It moves past text already dealt with, which ends the loop and
    // keeps inserted text from being scanned.
    std::size_t resume = 0;
    while (const auto match = nextMatch(text, resume)) {
        const auto [start, length] = *match;
        if (text[start] == '\\') {
            // Removing an escape does not set `updated`. A string that holds nothing but escaped
            // placeholders changes, yet counts as not updated and is left out when ignore is set.
            text.erase(start, 1);
            // For an escaped "[Brand]" at 0 the match length is 8, so the search goes on at 6.
            // Going on at 0 would find the bare placeholder just uncovered and replace it.
            resume = start + length - 2;  // the closing bracket, one place earlier now
            continue;
        }
        const std::string name = text.substr(start + 1, length - 2);
        const auto provider = replacementValues_.find(name);
        std::optional<std::string> value;
        // An entry can hold an empty function, and calling that would throw; it is treated like a
        // missing name.
        if (provider != replacementValues_.end() && provider->second) value = provider->second();
        if (!value) {
            // The unknown placeholder stays in the text, and the search goes on at its closing
            // bracket, which cannot start a match.
            resume = start + length - 1;
            continue;
        }
        text.replace(start, length, *value);
        // With "acme" for "[Brand].x" the text becomes "acme.x" and the search resumes at 4, the
        // dot. An empty value just removes the placeholder and still counts as a replacement.
        resume = start + value->size();
        updated = true;
    }
    return {std::move(text), updated};
}

std::pair<ns::Value, bool> ReplacePlaceholders::replacePlaceholdersInValueWalk(const ns::Value& value,
                                                                               DictReplaceOptions options,
                                                                               bool ignore) const {
    if (const std::string* string = value.string()) {
        auto [text, updated] = replacePlaceholdersInStringWalk(*string);
        return {ns::Value(std::move(text)), updated};
    }
    // The inner flag is dropped and true returned, so a nested container is kept under ignore even
    // when nothing is left in it.
    if (const ns::Array* array = value.array())
        return {ns::Value(replacePlaceholdersInArrayWalk(*array, options, ignore).first), true};
    if (const ns::Dictionary* dictionary = value.dictionary())
        return {ns::Value(replacePlaceholdersInDictionaryWalk(*dictionary, options, ignore).first), true};
    // Numbers, booleans and other leaves come back unchanged and not updated, so a `values` walk
    // with ignore drops them from their container.
    return {value, false};
}

std::pair<ns::Array, bool> ReplacePlaceholders::replacePlaceholdersInArrayWalk(const ns::Array& array,
                                                                               DictReplaceOptions options,
                                                                               bool ignore) const {
    ns::Array result;
    result.reserve(array.size());
    for (const auto& element : array) {
        // Starts as the untouched element, which is what goes into the result when the condition
        // below does not let the walk in.
        std::pair<ns::Value, bool> walked{element, false};
        // An array does not use up depth.
        if (options.mode == DictReplaceOptions::Mode::values || (options.maxDepth > 0 && isContainer(element)))
            walked = replacePlaceholdersInValueWalk(element, options, ignore);
        if (ignore && !walked.second) continue;
        result.push_back(std::move(walked.first));
    }
    return {std::move(result), true};
}

std::pair<ns::Dictionary, bool> ReplacePlaceholders::replacePlaceholdersInDictionaryWalk(
    const ns::Dictionary& dictionary, DictReplaceOptions options, bool ignore) const {
    ns::Dictionary result;
    for (const auto& [key, value] : dictionary) {
        // Here keys are copied as they are, and ignore judges an entry by its value.
        if (options.mode == DictReplaceOptions::Mode::values) {
            auto walked = replacePlaceholdersInValueWalk(value, options, ignore);
            if (ignore && !walked.second) continue;
            result.insert_or_assign(key, std::move(walked.first));
            continue;
        }
        // Out of depth: the entry is copied whole, even with ignore set. A maxDepth of 0 or less
        // therefore returns an equal dictionary.
        if (options.maxDepth < 1) {
            result.insert_or_assign(key, value);
            continue;
        }
        const auto nested = DictReplaceOptions::keys(options.maxDepth - 1);
        // At maxDepth 1 the nested walk gets depth 0, where an array's elements are not walked and
        // so count as not updated. Passing ignore on would empty that array; clearing it keeps the
        // array whole.
        const bool nestedIgnore = ignore && options.maxDepth >= 2;
        auto [newKey, keyUpdated] = replacePlaceholdersInStringWalk(key);
        ns::Value newValue =
            isContainer(value) ? replacePlaceholdersInValueWalk(value, nested, nestedIgnore).first : value;
        // The key alone decides. With ignore, {"a": {"[Brand]": 1}} loses "a" and everything below
        // it, although the inner key was replaced.
        if (ignore && !keyUpdated) continue;
        // Two keys that become equal: the later one wins.
        result.insert_or_assign(std::move(newKey), std::move(newValue));
    }
    return {std::move(result), true};
}

std::string ReplacePlaceholders::replacePlaceholdersInString(const std::string& string) const {
    return replacePlaceholdersInStringWalk(string).first;
}

std::optional<std::string> ReplacePlaceholders::replacePlaceholdersInString(const std::string& string,
                                                                            bool ignore) const {
    auto [text, updated] = replacePlaceholdersInStringWalk(string);
    if (ignore && !updated) return std::nullopt;
    return text;
}

ns::Value ReplacePlaceholders::replacePlaceholders(const ns::Value& value) const {
    return replacePlaceholdersInValueWalk(value, DictReplaceOptions::values(), false).first;
}

ns::Value ReplacePlaceholders::replacePlaceholders(const ns::Value& value, bool ignore) const {
    auto [result, updated] = replacePlaceholdersInValueWalk(value, DictReplaceOptions::values(), ignore);
    // Containers count as updated, so this empties the result for a string without a replacement
    // or for another leaf, not for an array or dictionary.
    if (ignore && !updated) return {};
    return result;
}

ns::Dictionary ReplacePlaceholders::replacePlaceholdersInDict(const ns::Dictionary& dictionary) const {
    return replacePlaceholdersInDict(dictionary, false);
}

ns::Dictionary ReplacePlaceholders::replacePlaceholdersInDict(const ns::Dictionary& dictionary, bool ignore) const {
    return replacePlaceholdersInDictionaryWalk(dictionary, DictReplaceOptions::values(), ignore).first;
}

ns::Array ReplacePlaceholders::replacePlaceholdersInArray(const ns::Array& array) const {
    return replacePlaceholdersInArray(array, false);
}

ns::Array ReplacePlaceholders::replacePlaceholdersInArray(const ns::Array& array, bool ignore) const {
    return replacePlaceholdersInArrayWalk(array, DictReplaceOptions::values(), ignore).first;
}

ns::Dictionary ReplacePlaceholders::replacePlaceholdersInDictionaryKeys(const ns::Dictionary& dictionary,
                                                                        int maxDepth) const {
    return replacePlaceholdersInDictionaryKeys(dictionary, maxDepth, false);
}

ns::Dictionary ReplacePlaceholders::replacePlaceholdersInDictionaryKeys(const ns::Dictionary& dictionary, int maxDepth,
                                                                        bool ignore) const {
    // A maxDepth of 1 covers the keys of `dictionary` itself; 2 adds the dictionaries one level
    // below, also those reached through arrays.
    return replacePlaceholdersInDictionaryWalk(dictionary, DictReplaceOptions::keys(maxDepth), ignore).first;
}
