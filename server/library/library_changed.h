// The callback the library calls after publishing a changed index, apart from the scan so
// that the scan state can hold one without the scan's interface.
#pragma once

#include <functional>

namespace library {

using LibraryChanged = std::function<void()>;

}  // namespace library
