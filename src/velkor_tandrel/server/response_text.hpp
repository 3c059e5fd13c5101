#pragma once
// An answer as the bytes of an HTTP/1.x response: status line, headers, body, ready for
// one write. Thread: any (a pure function).
#include "velkor_tandrel/server/http_dispatch.hpp"

#include <string>

namespace velkor::server {

struct ResponseFraming {
    unsigned version = 11;  // 10 or 11, as the request had it
    bool keep_alive = true;
    bool head = false;  // a HEAD request: the body's length, not the body
};

// Server and Content-Type first, then the answer's own headers and `extra` in that order;
// a header named again replaces the earlier one. Content-Length always; "Connection" only
// where the version's default is not what `keep_alive` asks.
std::string response_text(const OutgoingAnswer& answer, const HeaderList& extra, const ResponseFraming& framing);

}  // namespace velkor::server
