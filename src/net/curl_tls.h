// libcurl set-up shared by the HTTP and SMTP clients: the process-wide curl init and peer
// verification against the system trust store plus the CA file named by SSL_CERT_FILE.
// Thread-safe; a handle stays with the thread that runs it.
#pragma once

#include <curl/curl.h>

#include <string>

namespace net {

// curl_global_init, once per process.
void curl_global_once();

// SSL_CERT_FILE, empty when unset.
std::string extra_ca_file();

// Peer and host verified on `handle`; a non-empty `extra_ca` adds that file's certificates to
// the system store (a file that does not load fails the handshake). `extra_ca` must outlive
// the transfer.
void verify_tls(CURL* handle, const std::string& extra_ca);

}  // namespace net
