#pragma once
// A shared library's functions looked up when first needed, not linked: a process that never needs the
// library maps neither it nor what it depends on.

#include <dlfcn.h>

#include <type_traits>

namespace ns {

// Opens `soname` (kept open for the process's life, as a linked library would be) and hands `bindAll` a
// binder that sets one function pointer from the library's symbol of that name. False when the library or
// any of the functions bound is missing.
template <typename BindAll>
bool bindLoadedLibrary(const char* soname, BindAll&& bindAll) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    bool complete = true;
    bindAll([&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
        complete = complete && function != nullptr;
    });
    return complete;
}

}  // namespace ns
