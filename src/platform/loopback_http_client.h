#pragma once
// An HTTP client for services of this program on 127.0.0.1 over plain HTTP/1.1: one request per
// connection, no proxy, no TLS. It keeps the HttpClient interface with its limits (time limits,
// Context, body cap, redirect policy), so that a caller treats it like the full client, without
// loading the full client's HTTP and TLS libraries: for a short-lived console program that asks
// the desktop client once, loading those cost more than the exchange itself.
//
// URLs other than "http://127.0.0.1:PORT/…" fail with BadURL; a redirect elsewhere fails too.

#include <memory>

#include "platform/http_client.h"

namespace corvalet::platform {

std::shared_ptr<HttpClient> makeLoopbackHttpClient(HttpClientOptions options);

}  // namespace corvalet::platform
