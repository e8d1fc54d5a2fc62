#pragma once
// Opening a shared library at run time and finding its functions, for the
// libraries the hub's downloads need (libcurl, libcrypto) and nothing else
// does: a program whose model is installed never maps them.

#include <dlfcn.h>

#include <optional>
#include <string>

namespace tolvo::speech::hub {

// The library `soname`, opened for the life of the process (handles and
// callbacks may live until exit), or null with the reason in `problem`.
inline void* openLibrary(const char* soname, std::optional<std::string>& problem) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) problem = std::string("cannot load ") + soname + ": " + ::dlerror();
  return library;
}

// Sets `function` to the library's `name`; says why in `problem` when the
// library has no such function.
template <typename Function>
bool lookUp(void* library, const char* soname, const char* name, Function& function,
            std::optional<std::string>& problem) {
  ::dlerror();
  function = reinterpret_cast<Function>(::dlsym(library, name));
  if (function) return true;
  const char* why = ::dlerror();
  problem = std::string("cannot load ") + soname + ": " +
            (why ? std::string(why) : std::string(name) + " is missing");
  return false;
}

}  // namespace tolvo::speech::hub
