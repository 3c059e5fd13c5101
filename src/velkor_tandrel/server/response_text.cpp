/*
 * Turns an answer into the bytes of one HTTP response. Headers are first gathered as views into
 * the caller's strings, where a later name replaces an earlier one, and are then written after the
 * status line. Connection and Content-Length are derived from the framing and the body.
 */
#include "velkor_tandrel/server/response_text.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <string_view>

namespace velkor::server {
namespace {

void append_header(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::string response_text(const OutgoingAnswer& answer, const HeaderList& extra, const ResponseFraming& framing) {
    // Server and Content-Type lead; a later header of the same name wins, as a map would.
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    headers.reserve(2 + answer.headers.size() + extra.size());
    auto put = [&headers](std::string_view name, std::string_view value) {
        // Names compare without regard to case, so "content-type" in `extra` drops the leading
        // Content-Type. The replacement goes to the end of the list, not to the old position.
        std::erase_if(headers, [name](const auto& header) { return boost::beast::iequals(header.first, name); });
        headers.emplace_back(name, value);
    };
    put("Server", "velkor-tandrel");
    put("Content-Type", answer.content_type);
    for (const auto& [name, value] : answer.headers) put(name, value);
    for (const auto& [name, value] : extra) put(name, value);

    const auto status = static_cast<boost::beast::http::status>(answer.status);
    std::string out;
    out.reserve(160 + answer.body.size());
    out.append(framing.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ")
        .append(std::to_string(answer.status))
        .append(" ")
        .append(boost::beast::http::obsolete_reason(status))
        .append("\r\n");
    for (const auto& [name, value] : headers) append_header(out, name, value);
    // HTTP/1.0 closes by default and 1.1 stays open, so the header is written just for the
    // opposite wish.
    if (framing.version == 10 && framing.keep_alive) append_header(out, "Connection", "keep-alive");
    if (framing.version != 10 && !framing.keep_alive) append_header(out, "Connection", "close");
    // A 304 has no body, and its headers must not claim one of another length.
    const bool bodiless = answer.status == 304;
    // A HEAD request for a 512-byte body still announces Content-Length: 512, though no body
    // follows.
    if (!bodiless) append_header(out, "Content-Length", std::to_string(answer.body.size()));
    out.append("\r\n");
    if (!framing.head && !bodiless) out.append(answer.body);
    return out;
}

}  // namespace velkor::server
