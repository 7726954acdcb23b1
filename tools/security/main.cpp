// security: the keychain tool stand-in.
#include <iostream>
#include <string>
#include <vector>

#include "tools/security/SecurityTool.h"

int main(int argc, char* argv[]) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return securitytool::run(arguments, std::cin, std::cout, std::cerr);
}
