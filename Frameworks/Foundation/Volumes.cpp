#include "Frameworks/Foundation/Volumes.h"

#include <map>
#include <mutex>
#include <optional>

namespace ns::volumes {
namespace {

struct Table {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<UserSpaceVolume>> volumes;
};

// The kernel's mount table is the system's; this one is the process's, for the process's whole life.
Table& table() {
    static Table* t = new Table;
    return *t;
}

// The path's components, or none for a relative path or one with "..".
std::optional<std::vector<std::string>> components(const std::string& path) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t from) {
    std::string out;
    for (size_t i = from; i < parts.size(); ++i) {
        if (!out.empty()) out += '/';
        out += parts[i];
    }
    return out;
}

std::optional<std::string> key(const std::string& folder) {
    const auto parts = components(folder);
    if (!parts) return std::nullopt;
    return "/" + joined(*parts, 0);
}

}  // namespace

bool add(const std::string& folder, std::shared_ptr<UserSpaceVolume> volume) {
    const auto k = key(folder);
    if (!k || !volume) return false;
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.volumes.emplace(*k, std::move(volume)).second;
}

std::shared_ptr<UserSpaceVolume> find(const std::string& path, std::string* relative) {
    const auto parts = components(path);
    if (!parts) return nullptr;
    auto& t = table();
    std::lock_guard lock(t.mutex);
    // Volumes are never nested (each is mounted on a fresh folder), so the first folder that holds the path
    // is its only one.
    std::string prefix;
    for (size_t i = 0; i <= parts->size(); ++i) {
        if (i > 0) prefix += "/" + (*parts)[i - 1];
        const auto it = t.volumes.find(i == 0 ? std::string("/") : prefix);
        if (it == t.volumes.end()) continue;
        if (relative) *relative = joined(*parts, i);
        return it->second;
    }
    return nullptr;
}

std::shared_ptr<UserSpaceVolume> take(const std::string& folder) {
    const auto k = key(folder);
    if (!k) return nullptr;
    auto& t = table();
    std::lock_guard lock(t.mutex);
    const auto it = t.volumes.find(*k);
    if (it == t.volumes.end()) return nullptr;
    auto volume = std::move(it->second);
    t.volumes.erase(it);
    return volume;
}

std::vector<std::string> folders() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    std::vector<std::string> out;
    for (const auto& [folder, volume] : t.volumes) out.push_back(folder);
    return out;
}

}  // namespace ns::volumes
