// Preloaded ahead of libcurl: its global set-up fails, so no HTTP client can be built.
#include <curl/curl.h>

extern "C" CURLcode curl_global_init(long) {
  return CURLE_FAILED_INIT;
}
