#include <cstdio>

#include "tools/bxpackage/Commands.h"

namespace bxpackage {

int RunSvc(int, char**) {
  std::fprintf(stderr, "not built yet\n");
  return 2;
}

}  // namespace bxpackage
