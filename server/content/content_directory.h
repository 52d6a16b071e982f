// The media server's ContentDirectory:1 actions over the current library snapshot.
// Any number of worker threads at once; no lock is held while an answer is built.
#pragma once

#include <string>

#include "server/content/soap.h"

// GetSystemUpdateID, GetSearchCapabilities, GetSortCapabilities; fault 401 for an action
// it does not know.
SoapAnswer content_directory_action(const std::string& action, const SoapArguments& in,
                                    const SoapRequestContext& context);
