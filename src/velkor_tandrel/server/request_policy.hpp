#pragma once
// Who may talk to the server: the Origin and Host rules applied before any handler runs.
// Plain functions, callable from any thread.
#include <string>
#include <string_view>
#include <vector>

namespace velkor::server {

// True for an address the server would listen on only for this machine: "localhost",
// 127.x.y.z, "::1" (with or without brackets).
bool is_loopback_address(std::string_view host);

// True when a Host header names this machine: a loopback name or address with an optional
// port ("localhost:8000", "127.0.0.1", "[::1]:8000").
bool is_loopback_host_header(std::string_view host_header);

enum class OriginVerdict {
    NoOrigin,       // no Origin header: not a browser's cross-site request
    SameOrigin,     // the page this server delivered
    AllowedOrigin,  // listed in the allowed-origins setting: answered with CORS headers
    Refused,
};

// `origin` is the Origin header ("" when absent); the server's own origin is
// "http://" + the Host header.
OriginVerdict judge_origin(std::string_view origin, std::string_view host_header,
                           const std::vector<std::string>& allowed_origins);

}  // namespace velkor::server
