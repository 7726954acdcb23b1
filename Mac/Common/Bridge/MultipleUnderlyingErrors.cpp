/*
 * Stores a list of errors inside one ns::Error and reads it back, keeping three cases apart: no
 * list, an empty list and a filled one.
 */
#include "Mac/Common/Bridge/MultipleUnderlyingErrors.h"

#include <string>

ns::ErrorPtr bxErrorWithDomain(std::string_view domain, int64_t code, std::optional<ns::Dictionary> userInfo,
                               std::optional<std::vector<ns::ErrorPtr>> underlyingErrors) {
    if (!underlyingErrors) return ns::Error::make(domain, code, userInfo ? std::move(*userInfo) : ns::Dictionary());
    ns::Dictionary info = userInfo ? std::move(*userInfo) : ns::Dictionary();
    const std::string key(ns::NSMultipleUnderlyingErrorsKey);
    // A value the caller left under the key would otherwise compete with the list passed here.
    info.erase(key);
    // An error made with an empty list looks the same as one made without, so the empty array is
    // what lets bxUnderlyingErrors return an empty vector instead of nullopt.
    if (underlyingErrors->empty()) info[key] = ns::Array();
    return ns::Error::make(domain, code, std::move(info), std::move(*underlyingErrors));
}

std::optional<std::vector<ns::ErrorPtr>> bxUnderlyingErrors(const ns::Error& error) {
    if (!error.underlyingErrors().empty()) return error.underlyingErrors();
    const auto found = error.userInfo().find(ns::NSMultipleUnderlyingErrorsKey);
    if (found == error.userInfo().end()) return std::nullopt;
    const ns::Array* array = found->second.array();
    if (!array) return std::nullopt;
    std::vector<ns::ErrorPtr> errors;
    // Elements that do not decode are skipped, so the result can be shorter than the array, or
    // empty yet present.
    for (const auto& element : *array)
        if (auto decoded = ns::Error::decode(element)) errors.push_back(std::move(decoded));
    return errors;
}
