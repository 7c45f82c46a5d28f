// libcurl set-up shared by every HTTP client of the service. The service starts MTA programs
// and the version tool while requests run, so no socket of a client may leak into them.
// All functions may be called from any thread.
#pragma once

#include <curl/curl.h>

namespace vq::helpers {

// curl_global_init, once per process.
void CurlGlobalInit();
// A CURLOPT_OPENSOCKETFUNCTION that opens every socket close-on-exec.
curl_socket_t CurlOpenCloexecSocket(void* clientp, curlsocktype purpose, curl_sockaddr* addr);
// curl_multi_init with its internal wake-up socket pair marked close-on-exec (libcurl offers no
// hook for it, so the new descriptors are marked right after, under a lock).
CURLM* NewCloexecMultiHandle();

}  // namespace vq::helpers
