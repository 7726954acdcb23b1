/*
 * Keeps keys and values in one settings file, going through read and write, which both check first
 * that a path was given. setValue starts from an empty dictionary when nothing can be read,
 * whereas remove stops there with its own status. removeAll writes an empty dictionary without
 * reading, so it does not depend on the old content being readable.
 */
#include "Keyhold/Service/KeyValueManager.h"

#include <filesystem>

#include "Frameworks/Foundation/Error.h"
#include "Mac/Common/Logging/LumoUtility.h"

KeyValueManager::KeyValueManager(std::optional<ns::URL> settingsFile) : settingsFile_(std::move(settingsFile)) {}

std::optional<ns::Dictionary> KeyValueManager::read() {
    if (!settingsFile_) return std::nullopt;
    return lumo_.dictionaryReadFrom(*settingsFile_);
}

uint32_t KeyValueManager::write(const ns::Dictionary& dictionary) {
    if (!settingsFile_) return kWriteFailed;
    return lumo_.dictionaryWriteTo(*settingsFile_, dictionary) ? kSuccess : kWriteFailed;
}

uint32_t KeyValueManager::setValue(const ns::Value& value, const std::string& key) {
    auto dictionary = read();
    if (!dictionary) {
        if (settingsFile_) {
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(settingsFile_->path()).parent_path(), ec);
            // A folder that cannot be made is only reported; the write below still runs and alone
            // decides the status.
            if (ec)
                LumoUtility::reportError(ns::Error::make(ns::NSPOSIXErrorDomain, ec.value(), ec.message()),
                                         "-[KeyValueManager setValue:forKey:]");
        }
        dictionary.emplace();
    }
    (*dictionary)[key] = value;
    return write(*dictionary);
}

std::optional<ns::Value> KeyValueManager::valueForKey(const std::string& key) {
    auto dictionary = read();
    if (!dictionary) return std::nullopt;
    auto it = dictionary->find(key);
    if (it == dictionary->end()) return std::nullopt;
    return it->second;
}

uint32_t KeyValueManager::remove(const std::string& key) {
    auto dictionary = read();
    if (!dictionary) return kUnreadable;
    if (dictionary->erase(key) == 0) return kKeyNotFound;
    return write(*dictionary);
}

uint32_t KeyValueManager::removeAll() { return write({}); }
