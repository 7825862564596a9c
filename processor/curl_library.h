// libcurl, loaded when the first HTTP client is made instead of at start.
// Linked in, it and the thirty libraries it pulls in would cost every run
// about 16 ms warm and 35 ms from a cold cache before the first file is
// read, though only the posting modes ever use it.
#ifndef LINEFUNNEL_PROCESSOR_CURL_LIBRARY_H_
#define LINEFUNNEL_PROCESSOR_CURL_LIBRARY_H_

#include <curl/curl.h>

#include <optional>
#include <string>

namespace processor {

// The entry points the client calls, resolved from the loaded library.
struct CurlLibrary {
  decltype(&::curl_global_init) globalInit;
  decltype(&::curl_global_cleanup) globalCleanup;
  decltype(&::curl_easy_init) easyInit;
  decltype(&::curl_easy_cleanup) easyCleanup;
  decltype(&::curl_easy_perform) easyPerform;
  decltype(&::curl_easy_strerror) easyStrerror;
  decltype(&::curl_slist_append) slistAppend;
  decltype(&::curl_slist_free_all) slistFreeAll;
  // Variadic in libcurl: called through the typed wrappers below, so that
  // each option gets exactly the type libcurl reads for it.
  decltype(&::curl_easy_setopt) easySetopt;
  decltype(&::curl_easy_getinfo) easyGetinfo;

  CURLcode Set(CURL* curl, CURLoption option, long value) const { return easySetopt(curl, option, value); }
  // The *_LARGE options (curl_off_t may be long itself, so no overload).
  CURLcode SetLarge(CURL* curl, CURLoption option, curl_off_t value) const { return easySetopt(curl, option, value); }
  // Strings, data, lists and callbacks alike: libcurl reads them as pointers.
  template <typename T>
  CURLcode Set(CURL* curl, CURLoption option, T* value) const { return easySetopt(curl, option, value); }
  template <typename T>
  CURLcode Get(CURL* curl, CURLINFO info, T* value) const { return easyGetinfo(curl, info, value); }
};

// The library, loaded by the first call that succeeds; nullptr if it cannot
// be, with the reason in `error`. Never unloaded.
const CurlLibrary* LoadCurl(std::string& error);

// Loads `file` (a library name or path); LoadCurl's work, apart for tests.
std::optional<CurlLibrary> LoadCurlFrom(const char* file, std::string& error);

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_CURL_LIBRARY_H_
