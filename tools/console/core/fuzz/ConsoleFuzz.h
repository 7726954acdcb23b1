#pragma once
// What the console's service fuzz targets share: a state folder of their own, and the rule every refusal
// keeps (400 or 401, with the reason in the log outcome and in the body's "error").

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace consolefuzz {

inline std::filesystem::path NewStateFolder(const std::string& name) {
    std::string path = "/tmp/" + name + ".XXXXXX";
    if (!::mkdtemp(path.data())) std::abort();
    return std::filesystem::path(path) / "state";
}

inline void CheckRefusal(int status, const std::string& outcome, const std::string& body) {
    if (status != 400 && status != 401) std::abort();
    if (outcome.empty() || nlohmann::json::parse(body).value("error", "").empty()) std::abort();
}

}  // namespace consolefuzz
