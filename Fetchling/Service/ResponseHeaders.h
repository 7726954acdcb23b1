// The header fields of the response being received, from the lines libcurl hands over one by one. The
// server's bytes become text a client can be sent: fields that are not UTF-8 are read as ISO Latin-1, and
// all of one response's lines together are bounded, and a field that no client could be sent is dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Fetchling/Service/NetworkAuth.h"
#include "Frameworks/Foundation/Value.h"

namespace fetchling {

class ResponseHeaders {
public:
    static constexpr size_t kMaxBytes = 1024 * 1024;

    // One header line with or without its line end. A status line starts a new response (after a redirect,
    // an authentication round or an interim status). False once the response's lines pass the bound.
    bool addLine(std::string_view line);

    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    // The fields by name; a repeated name's values joined with ", ".
    ns::Dictionary dictionary() const;
    // The challenge schemes a 401 response offers, in the order of its WWW-Authenticate fields.
    std::vector<AuthenticationMethod> offeredChallenges() const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
    size_t bytes_ = 0;
};

}  // namespace fetchling
