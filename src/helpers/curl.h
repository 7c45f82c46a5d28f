// libcurl set-up shared by every HTTP client of the service. The service starts MTA programs
// and the version tool while requests run, so no socket of a client may leak into them.
// All functions may be called from any thread.
#pragma once

#include <curl/curl.h>

#include <optional>

#include "core/context.h"
#include "core/result.h"

namespace vq::helpers {

// curl_global_init, once per process.
void CurlGlobalInit();
// A CURLOPT_OPENSOCKETFUNCTION that opens every socket close-on-exec.
curl_socket_t CurlOpenCloexecSocket(void* clientp, curlsocktype purpose, curl_sockaddr* addr);
// curl_multi_init with its internal wake-up socket pair marked close-on-exec (libcurl offers no
// hook for it, so the new descriptors are marked right after, under a lock).
CURLM* NewCloexecMultiHandle();

// How one transfer ended: its code, or a failure of the multi interface; neither when the
// context ended first.
struct CurlTransfer {
    std::optional<CURLcode> code;
    std::optional<core::Error> multiErr;
};
// Runs the prepared easy handle until the transfer ends or ctx ends (the context's end wakes the
// transfer at once). The easy handle stays the caller's; an error means no transfer was started.
core::Result<CurlTransfer> CurlPerform(const core::Context& ctx, CURL* easy);

}  // namespace vq::helpers
