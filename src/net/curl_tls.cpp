/*
 * Initialises libcurl for the process and sets certificate checks on a handle; the extra CA file
 * is read by a callback during the transfer, when curl builds the TLS context, not when the option
 * is set.
 */
#include "net/curl_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "core/settings.h"

namespace net {
namespace {

// Adds the certificates of the file at `path` to the store curl already loaded.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* path) {
  // The context still owns this store, so it must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, static_cast<const char*>(path)) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string extra_ca_file() { return core::env("SSL_CERT_FILE").value_or(""); }

void verify_tls(CURL* handle, const std::string& extra_ca) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!extra_ca.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    // curl keeps the bare pointer and passes it to add_extra_ca as `path`.
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, extra_ca.c_str());
  }
}

}  // namespace net
