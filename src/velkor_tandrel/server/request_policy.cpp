#include "velkor_tandrel/server/request_policy.hpp"

#include <algorithm>
#include <cctype>

namespace velkor::server {
namespace {

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool is_ipv4_loopback(std::string_view text) {
    // Four decimal parts of 1 to 3 digits, each at most 255, the first 127.
    int parts = 0;
    std::size_t position = 0;
    while (position <= text.size()) {
        std::size_t dot = text.find('.', position);
        std::string_view part = text.substr(position, dot == std::string_view::npos ? std::string_view::npos : dot - position);
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255 || (parts == 0 && value != 127)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        position = dot + 1;
    }
    return parts == 4;
}

bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view without_trailing_slash(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

}  // namespace

bool is_loopback_address(std::string_view host) {
    std::string name = lower(host);
    if (name == "localhost" || name == "::1" || name == "[::1]") return true;
    return is_ipv4_loopback(name);
}

bool is_loopback_host_header(std::string_view host_header) {
    std::string header = lower(host_header);
    std::string_view name = header;
    if (!name.empty() && name.front() == '[') {
        std::size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view after = name.substr(close + 1);
        if (!after.empty() && (after.front() != ':' || !is_port(after.substr(1)))) return false;
        return name.substr(0, close + 1) == "[::1]";
    }
    std::size_t colon = name.find(':');
    if (colon != std::string_view::npos) {
        if (!is_port(name.substr(colon + 1))) return false;
        name = name.substr(0, colon);
    }
    return name == "localhost" || is_ipv4_loopback(name);
}

OriginVerdict judge_origin(std::string_view origin, std::string_view host_header,
                           const std::vector<std::string>& allowed_origins) {
    if (origin.empty()) return OriginVerdict::NoOrigin;
    std::string given = lower(without_trailing_slash(origin));
    if (!host_header.empty() && given == "http://" + lower(host_header)) return OriginVerdict::SameOrigin;
    for (const std::string& allowed : allowed_origins) {
        if (given == lower(without_trailing_slash(allowed))) return OriginVerdict::AllowedOrigin;
    }
    return OriginVerdict::Refused;
}

}  // namespace velkor::server
