/*
 * Puts the options of one POST on a handle the caller owns; the caller adds its own options and
 * runs the transfer.
 */
#include "net/curl_post.h"

namespace net {

void set_post(CURL* h, const std::string& url, curl_slist* headers, const std::string& body, CappedBody& sink,
              char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the bytes; the explicit size below lets the body
  // hold NUL characters.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, capped_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
}

}  // namespace net
