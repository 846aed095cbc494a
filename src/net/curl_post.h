// The libcurl options of one POST that the outgoing HTTP clients (web functions, chat
// completions) share. A handle stays with the thread that runs it.
#pragma once

#include <curl/curl.h>

#include <string>

#include "net/reply_body.h"

namespace net {

// `url` over http or https only, no redirect followed, no signals, `errbuf` for the error
// text, `headers`, `body` as the POST data and the reply into `sink`. Everything passed in
// must outlive the transfer.
void set_post(CURL* handle, const std::string& url, curl_slist* headers, const std::string& body, CappedBody& sink,
              char* errbuf);

}  // namespace net
