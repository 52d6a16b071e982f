// Shared libraries loaded at run time, so a program runs without an optional codec
// library and says what is missing. Stands in for LoadLibraryEx / GetProcAddress. The
// libraries are never unloaded. Any thread.
#pragma once

namespace platform {

// Loads the library by its file name (the system's search path), or returns null.
void* dynlib_open(const char* name);
// The address of an exported symbol, or null.
void* dynlib_symbol(void* library, const char* symbol);

}  // namespace platform
