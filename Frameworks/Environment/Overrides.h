// The BX_* overrides: environment variables that move the stand-ins' folders (for tests and development).
// Every one is read here, with secure_getenv, so a set-id program never takes one from its caller; a
// variable that names a folder of programs is only followed when nobody but root or this process's user
// could have put what is in it.
#pragma once

#include <string>

namespace bxenv {

// The variable's value like getenv, but none (null) in a set-id process.
const char* get(const char* name);

// The folder a variable names when it may hold programs this process runs: an absolute path to a folder
// that, with every entry in it, belongs to root or to this process's user and that nobody else may write.
// Null otherwise (unset, empty, missing, someone else's, or writable by others): the caller's default applies.
const char* trustedFolder(const char* name);

// The ownership rule alone (entries after the first 4096 are not looked at: such a folder is refused).
bool isTrustedFolder(const std::string& path);

}  // namespace bxenv
