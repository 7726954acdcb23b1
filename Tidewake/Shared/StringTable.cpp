/*
 * Loads tables of localized texts from property lists and answers lookups by key. forLanguages()
 * tries the language folders in order and reads each candidate through fromFile(), which hands the
 * bytes to fromData(); the first that parses wins. A table is not changed after loading.
 */
#include "Tidewake/Shared/StringTable.h"

#include "Frameworks/Foundation/PropertyList.h"

namespace tidewake {
namespace {

// The language becomes part of a folder name, so separators and dots are refused: "pt-BR" passes,
// "../de" does not.
bool plainLanguage(std::string_view language) {
    if (language.empty() || language.size() > 35) return false;
    for (const char c : language)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace

std::optional<StringTable> StringTable::fromData(const ns::Data& data, ns::ErrorPtr* error) {
    // Checked here too, because callers may pass bytes that did not come through fromFile().
    if (data.size() > kMaxStringTableSize) {
        ns::setError(error, ns::Error::make("NSCocoaErrorDomain", 263, "The string table is too large."));
        return std::nullopt;
    }
    const auto value = ns::PropertyListSerialization::propertyListWithData(data, error);
    if (!value) return std::nullopt;
    const ns::Dictionary* root = value->dictionary();
    if (!root) {
        ns::setError(error, ns::Error::make("NSCocoaErrorDomain", 3840, "The string table is not a dictionary."));
        return std::nullopt;
    }
    StringTable table;
    for (const auto& [key, text] : *root)
        if (const std::string* string = text.string()) table.texts_.emplace(key, *string);
    return table;
}

std::optional<StringTable> StringTable::fromFile(const std::filesystem::path& file, ns::ErrorPtr* error) {
    const auto data = ns::dataWithContentsOfFile(file, error, kMaxStringTableSize);
    if (!data) return std::nullopt;
    return fromData(*data, error);
}

std::optional<StringTable> StringTable::forLanguages(const std::filesystem::path& resources,
                                                     const std::vector<std::string>& preferredLanguages,
                                                     ns::ErrorPtr* error, std::string* chosenLanguage) {
    std::vector<std::string> candidates;
    for (const auto& language : preferredLanguages)
        if (plainLanguage(language)) candidates.push_back(language);
    // The fallbacks come last. With {"fr", "en"} the order is fr, en, en, Base; the repeat is
    // harmless.
    candidates.push_back("en");
    candidates.push_back("Base");
    ns::ErrorPtr last;
    for (const auto& language : candidates) {
        const auto file = resources / (language + ".lproj") / "Localizable.strings";
        std::error_code ec;
        // The error_code form does not throw; a missing file is passed over without touching last.
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        // A file that exists but cannot be read leaves its error in last, and the search goes on.
        if (auto table = fromFile(file, &last)) {
            if (chosenLanguage) *chosenLanguage = language;
            return table;
        }
    }
    // The last read error is reported if there was one, otherwise that no table was found.
    ns::setError(error,
                 last ? last : ns::Error::make("NSCocoaErrorDomain", 260, "No string table in " + resources.string()));
    return std::nullopt;
}

std::string StringTable::localizedString(std::string_view key, std::string_view fallback) const {
    // The map's transparent comparison finds a string_view without building a std::string.
    const auto found = texts_.find(key);
    return found != texts_.end() ? found->second : std::string(fallback);
}

bool StringTable::contains(std::string_view key) const { return texts_.find(key) != texts_.end(); }

}  // namespace tidewake
