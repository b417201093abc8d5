/*
 * Sets libcurl up on first use and builds the one share handle that carries the DNS, TLS-session
 * and connection caches. Both accessors reach the same lazily built object, so the setup runs
 * once, under the guard C++ puts on function-local statics. A failed setup is kept too: later
 * calls see the same result and do not try again.
 */
#include "http/curl_library.h"

#include <mutex>

namespace http::detail {
namespace {

struct Library {
  bool ready = false;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

Library* library() {
  // Never destroyed: transfer threads may outlive static destruction.
  static Library* lib = [] {
    auto* l = new Library;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return l;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) return l;
    CURLSH* sh = curl_share_init();
    if (sh == nullptr) return l;
    // libcurl calls this pair from whichever thread touches a shared cache, with one mutex for
    // each kind of data. The unary plus makes a plain function pointer, which the variadic
    // curl_share_setopt needs.
    auto lock = +[](CURL*, curl_lock_data data, curl_lock_access, void* p) {
      static_cast<Library*>(p)->locks[data].lock();
    };
    auto unlock = +[](CURL*, curl_lock_data data, void* p) {
      static_cast<Library*>(p)->locks[data].unlock();
    };
    bool ok = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, lock) == CURLSHE_OK &&
              curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, unlock) == CURLSHE_OK &&
              curl_share_setopt(sh, CURLSHOPT_USERDATA, l) == CURLSHE_OK &&
              curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
              curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK;
    if (!ok) return l;
    l->share = sh;
    l->ready = true;
    return l;
  }();
  return lib;
}

}  // namespace

bool curl_library_ready() { return library()->ready; }

CURLSH* shared_caches() { return library()->share; }

}  // namespace http::detail
