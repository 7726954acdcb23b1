// last: lists the logins of the machine's login records ("last -t console").
#include <iostream>
#include <string>
#include <vector>

#include "Frameworks/System/Logins.h"

int main(int argc, char* argv[]) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return sys::runLastTool(arguments, std::cout, std::cerr);
}
