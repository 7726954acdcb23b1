#pragma once
// The security tool: `set-keychain-password <keychain path>` reads the old and the new password from its
// input, one per line, and re-encrypts the keychain under the new one. Neither password is ever printed.

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace securitytool {

// The exit status: 0 on success, 1 when the change failed, 2 for a wrong use.
int run(const std::vector<std::string>& arguments, std::istream& input, std::ostream& output, std::ostream& errors);

}  // namespace securitytool
