/*
 * Wraps dlopen and dlsym, binding symbols at load and giving null for a null library.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

namespace platform {

void* dynlib_open(const char* name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }

void* dynlib_symbol(void* library, const char* symbol) {
  return library ? dlsym(library, symbol) : nullptr;
}

}  // namespace platform
