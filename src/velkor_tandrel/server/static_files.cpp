/*
 * Maps a URL path to a regular file under a root directory and picks a content type from a file's
 * extension. `resolve_static_file` is the full route: the path is decoded once, split into
 * segments that are checked one by one, joined to the real root, and compared with that root after
 * symbolic links are resolved. The segment check must see decoded text and the root check must see
 * resolved paths; neither replaces the other. A refusal comes back as an empty optional, with no
 * reason given.
 */
#include "velkor_tandrel/server/static_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <utility>

namespace velkor::server {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_plain_segment(std::string_view segment) {
    if (segment == "..") return false;
    for (char c : segment) {
        // '%' after decoding means the path was encoded twice; ':' would name a drive or
        // an alternate data stream on Windows.
        if (c == '\0' || c == '\\' || c == '%' || c == ':') return false;
        if (static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
}

// Compares path components, not characters: /srv/static2/a is outside /srv/static although the
// text begins the same. Equal paths count as inside.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto [outer_end, inner_it] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end();
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        // Both digits must exist: in "%4" i + 2 equals the size and the escape is refused. "%41"
        // gives 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hex_value(text[i + 1]);
        int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        char c = static_cast<char>(high * 16 + low);
        if (c == '\0') return std::nullopt;
        decoded.push_back(c);
        i += 2;
    }
    return decoded;
}

std::optional<std::filesystem::path> normalise_static_path(std::string_view url_path) {
    auto decoded = percent_decode(url_path);
    if (!decoded || decoded->empty() || decoded->front() == '/') return std::nullopt;
    std::filesystem::path relative;
    std::string_view rest = *decoded;
    // Splitting after decoding makes %2F a separator like any slash, so "a%2F..%2Fb" is cut into
    // a, .. and b and refused at the second.
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (!is_plain_segment(segment)) return std::nullopt;
        relative /= std::string(segment);
    }
    if (relative.empty()) return std::nullopt;
    return relative;
}

std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& root,
                                                         std::string_view url_path) {
    auto relative = normalise_static_path(url_path);
    if (!relative || root.empty()) return std::nullopt;
    std::error_code error;
    // The root is resolved as well; if it were itself reached through a link, its own files would
    // otherwise seem to lie outside it.
    auto real_root = std::filesystem::weakly_canonical(root, error);
    if (error) return std::nullopt;
    auto real_file = std::filesystem::weakly_canonical(real_root / *relative, error);
    if (error || !lies_within(real_file, real_root)) return std::nullopt;
    // weakly_canonical accepts a path whose end does not exist, so missing files, like
    // directories, are turned away here.
    if (!std::filesystem::is_regular_file(real_file, error)) return std::nullopt;
    return real_file;
}

std::string content_type_for(const std::filesystem::path& file) {
    static const std::array<std::pair<const char*, const char*>, 16> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    std::string extension = file.extension().string();
    // LOGO.PNG is looked up as .png. Only the last extension counts, so app.js.map is
    // application/json.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [known, type] : types) {
        if (extension == known) return type;
    }
    return "application/octet-stream";
}

}  // namespace velkor::server
