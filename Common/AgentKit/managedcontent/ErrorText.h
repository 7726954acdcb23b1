// Internal to ak_managedcontent: the text of a failure for trace lines (a platform exception's own
// message, without its type and source position).
#pragma once

#include <exception>
#include <string>

#include "Common/PlatformKit/core/Exception.h"

namespace ak::ManagedContent::detail {

inline std::string ErrorText(const std::exception& error) {
    if (const auto* platform = dynamic_cast<const pk::CException*>(&error)) return platform->GetErrorMessage();
    return error.what();
}

}  // namespace ak::ManagedContent::detail
