#pragma once
// One error that stands for several failures. A non-empty list travels as the error's own underlying
// errors (encoded under NSMultipleUnderlyingErrorsKey); an empty list is kept as an empty array under that
// key of the user info, so that "present but empty" survives.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "Frameworks/Foundation/Error.h"

// With a list, the user info (empty when absent) loses any value it held under the key and the list
// is stored; without one, the user info is used as passed.
ns::ErrorPtr bxErrorWithDomain(std::string_view domain, int64_t code, std::optional<ns::Dictionary> userInfo,
                               std::optional<std::vector<ns::ErrorPtr>> underlyingErrors);

// The stored list: the error's underlying errors, else the errors found under the key of its user info;
// absent when there are neither.
std::optional<std::vector<ns::ErrorPtr>> bxUnderlyingErrors(const ns::Error& error);
