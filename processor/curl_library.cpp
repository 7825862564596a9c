#include "processor/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace processor {
namespace {

// The OpenSSL build's name: the GnuTLS build is libcurl-gnutls.so.4. The
// soname has been 4 since libcurl 7.16.
constexpr const char* kCurlSoname = "libcurl.so.4";

template <typename Function>
bool Resolve(void* library, const char* name, Function& function, std::string& error) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (function == nullptr && error.empty()) error = std::string("no ") + name + " in libcurl";
  return function != nullptr;
}

}  // namespace

std::optional<CurlLibrary> LoadCurlFrom(const char* file, std::string& error) {
  void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();  // names the file and why
    error = reason != nullptr ? reason : std::string("cannot load ") + file;
    return std::nullopt;
  }
  CurlLibrary curl{};
  error.clear();
  bool ok = Resolve(library, "curl_global_init", curl.globalInit, error);
  ok &= Resolve(library, "curl_global_cleanup", curl.globalCleanup, error);
  ok &= Resolve(library, "curl_easy_init", curl.easyInit, error);
  ok &= Resolve(library, "curl_easy_cleanup", curl.easyCleanup, error);
  ok &= Resolve(library, "curl_easy_perform", curl.easyPerform, error);
  ok &= Resolve(library, "curl_easy_strerror", curl.easyStrerror, error);
  ok &= Resolve(library, "curl_slist_append", curl.slistAppend, error);
  ok &= Resolve(library, "curl_slist_free_all", curl.slistFreeAll, error);
  ok &= Resolve(library, "curl_easy_setopt", curl.easySetopt, error);
  ok &= Resolve(library, "curl_easy_getinfo", curl.easyGetinfo, error);
  if (!ok) {
    dlclose(library);
    return std::nullopt;
  }
  return curl;
}

const CurlLibrary* LoadCurl(std::string& error) {
  // A failed load is not kept: it may have failed for a passing want (of a
  // descriptor, say), and the next client tries again.
  static std::mutex mu;
  static std::optional<CurlLibrary> curl;
  std::lock_guard lock(mu);
  if (!curl) curl = LoadCurlFrom(kCurlSoname, error);
  return curl ? &*curl : nullptr;
}

}  // namespace processor
