// The window toolkit (GTK 4) and the libraries under it keep caches for the life of the process (fonts,
// types, the display connection): theirs, not leaks of the program that shows a window. Such a program, or
// a test that drives a window in its own process, answers the leak checker with this list:
//
//   extern "C" const char* __lsan_default_suppressions() { return lifetime::kToolkitLeakSuppressions; }
//
// Only the toolkit's own libraries are named, so a leak of the program's code is still reported.
#pragma once

namespace lifetime {

inline constexpr const char kToolkitLeakSuppressions[] =
    "leak:libgtk-4.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
    "leak:libfontconfig.so\nleak:libpango\nleak:libcairo\nleak:libharfbuzz.so\nleak:libX11.so\n"
    "leak:libEGL\nleak:libGL\nleak:libgallium\nleak:libLLVM\nleak:libgdk_pixbuf\nleak:libepoxy\n"
    "leak:librsvg\nleak:libxml2\n";

}  // namespace lifetime
