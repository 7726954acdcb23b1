// ReplacePlaceholders: replaces placeholders "[Name]" (ASCII letters only) in strings and in property-list
// values nested to any depth, from a fixed table of named value providers. A backslash right before the
// bracket escapes a placeholder (the backslash is removed). Inserted text is never scanned again, so a value
// that itself holds a placeholder cannot make replacement loop. Instances are immutable; inputs are never
// changed, containers are always rebuilt.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Frameworks/Foundation/Value.h"

class ReplacePlaceholders {
public:
    // Called every time its placeholder is met; nothing leaves the placeholder as it is.
    using ValueProvider = std::function<std::optional<std::string>()>;
    using ReplacementValues = std::map<std::string, ValueProvider, std::less<>>;

    // How a walk treats containers: `values` replaces in every string reached through array elements and
    // dictionary values (keys unchanged); `keys` only in dictionary keys, down to maxDepth dictionary levels.
    struct DictReplaceOptions {
        enum class Mode { values, keys };
        Mode mode = Mode::values;
        int maxDepth = 0;
        static DictReplaceOptions values() { return {Mode::values, 0}; }
        static DictReplaceOptions keys(int maxDepth) { return {Mode::keys, maxDepth}; }
    };

    // Each name yields its fixed string.
    static ReplacementValues staticReplacementValues(const std::map<std::string, std::string>& values);
    static ReplacePlaceholders initWithStaticReplacementValues(const std::map<std::string, std::string>& values);
    // The launchd-job table: "Brand" (the installation's manufacturer id, `brand`; none leaves the
    // placeholder), "EnginePath" (the URL's path), "EngineFolder" (that path without its last component),
    // "ServiceName".
    static ReplacementValues replacementsForLaunchdJob(const ns::URL& serviceEngineURL, const std::string& serviceName,
                                                       const std::optional<std::string>& brand);
    static ReplacePlaceholders initWithServiceEngineURL(const ns::URL& serviceEngineURL, const std::string& serviceName,
                                                        const std::optional<std::string>& brand);
    // Only "Brand": the given text; none leaves the placeholder as it is.
    static ReplacePlaceholders initWithBrandOnly(const std::optional<std::string>& brand);

    explicit ReplacePlaceholders(ReplacementValues replacementValues)
        : replacementValues_(std::move(replacementValues)) {}

    const ReplacementValues& replacementValues() const { return replacementValues_; }

    std::string replacePlaceholdersInString(const std::string& string) const;
    // Nullopt when ignore is set and no placeholder was replaced.
    std::optional<std::string> replacePlaceholdersInString(const std::string& string,
                                                           bool ignoreValuesWithoutPlaceholders) const;
    // The value walk in `values` mode; never empty for a non-empty value.
    ns::Value replacePlaceholders(const ns::Value& value) const;
    // An empty value (nil) when ignore is set and the result is not updated.
    ns::Value replacePlaceholders(const ns::Value& value, bool ignoreValuesWithoutPlaceholders) const;
    ns::Dictionary replacePlaceholdersInDict(const ns::Dictionary& dictionary) const;
    ns::Dictionary replacePlaceholdersInDict(const ns::Dictionary& dictionary,
                                             bool ignoreValuesWithoutPlaceholders) const;
    ns::Array replacePlaceholdersInArray(const ns::Array& array) const;
    ns::Array replacePlaceholdersInArray(const ns::Array& array, bool ignoreValuesWithoutPlaceholders) const;
    ns::Dictionary replacePlaceholdersInDictionaryKeys(const ns::Dictionary& dictionary, int maxDepth) const;
    ns::Dictionary replacePlaceholdersInDictionaryKeys(const ns::Dictionary& dictionary, int maxDepth,
                                                       bool ignoreKeysWithoutPlaceholders) const;

    // The walks: each gives the new value and whether it counts as updated (a string: a placeholder was
    // replaced; an array or a dictionary: always; anything else: never).
    std::pair<std::string, bool> replacePlaceholdersInStringWalk(const std::string& string) const;
    std::pair<ns::Value, bool> replacePlaceholdersInValueWalk(const ns::Value& value, DictReplaceOptions options,
                                                              bool ignoreValuesWithoutPlaceholders) const;
    std::pair<ns::Array, bool> replacePlaceholdersInArrayWalk(const ns::Array& array, DictReplaceOptions options,
                                                              bool ignoreValuesWithoutPlaceholders) const;
    std::pair<ns::Dictionary, bool> replacePlaceholdersInDictionaryWalk(const ns::Dictionary& dictionary,
                                                                        DictReplaceOptions options,
                                                                        bool ignoreValuesWithoutPlaceholders) const;

private:
    const ReplacementValues replacementValues_;
};
