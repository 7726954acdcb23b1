#pragma once
// The prompt bundle's string tables: <lang>.lproj/Localizable.strings in its resources, each a property list
// whose root is a dictionary of texts by key. The tool's notices and the prompt read the same tables.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"

namespace tidewake {

// A table file is small; a bigger one is refused rather than read.
inline constexpr std::size_t kMaxStringTableSize = 1024 * 1024;

class StringTable {
public:
    StringTable() = default;

    // The bytes of one table; nullopt and the error when they are no property list or its root is no
    // dictionary. Members whose value is not a text are left out.
    static std::optional<StringTable> fromData(const ns::Data& data, ns::ErrorPtr* error);
    static std::optional<StringTable> fromFile(const std::filesystem::path& file, ns::ErrorPtr* error);
    // The table of the first of the languages that the resources folder has, else of "en", else of "Base";
    // nullopt and the error when none of them can be read. A language is a name such as "de" or "pt-BR"
    // (letters, digits, '-' and '_'); others are passed over.
    static std::optional<StringTable> forLanguages(const std::filesystem::path& resources,
                                                   const std::vector<std::string>& preferredLanguages,
                                                   ns::ErrorPtr* error, std::string* chosenLanguage = nullptr);

    // The text of the key; `fallback` when the table has none.
    std::string localizedString(std::string_view key, std::string_view fallback) const;
    bool contains(std::string_view key) const;
    std::size_t size() const { return texts_.size(); }

private:
    std::map<std::string, std::string, std::less<>> texts_;
};

}  // namespace tidewake
