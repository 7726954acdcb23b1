#pragma once
// The package tool's two commands; each parses its own arguments (those after the command word).

namespace bxpackage {

int RunOpc(int argc, char** argv);
int RunSvc(int argc, char** argv);

}  // namespace bxpackage
