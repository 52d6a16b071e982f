// What the libcurl-backed clients of this layer share: the one-time library start and the
// trust store (system bundle plus the extra CA file of tests). Layer-internal.
#pragma once

namespace platform {

// Starts libcurl once per process; any thread.
void curl_start_once();
// Makes a TLS transfer of this easy handle (a CURL*) also trust the extra CA file.
void curl_use_extra_roots(void* curl);

}  // namespace platform
