#pragma once
// The commands of the policy test client: the agent environment, the certificate slots and the policy store
// of a client program in a test bundle. Other modules' test clients answer them too, beside their own.

#include <string>
#include <vector>

namespace policytest {

// Runs one command (answers through bxtest::say); false when the command is none of these.
bool RunPolicyCommand(const std::string& command, const std::vector<std::string>& args);

// Inside a handler: the caught failure by kind ("Opc …", "InvalidOperation …", "Argument …").
std::string PolicyCommandFailure();

}  // namespace policytest
