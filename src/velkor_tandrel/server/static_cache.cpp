/*
 * Serves files from memory, in plain or gzip form, and answers 304 when the client's validator
 * still matches. `answer` compares the file's time and size on disk with the cached entry and
 * calls `load` when either differs, then picks the form from Accept-Encoding and checks
 * If-None-Match against that form's ETag. `load` reads, compresses and tags the file in one go, so
 * the parts of an entry belong to the same read. Entries stay until a newer read of the same path
 * replaces them.
 */
#include "velkor_tandrel/server/static_cache.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velkor::server {
namespace {

// Below this a gzip header and the round trip's work cost more than they save.
constexpr std::size_t kSmallestWorthCompressing = 1024;

// Matches by prefix, so parameters such as "; charset=utf-8" do not matter. PNG, JPEG and WOFF2
// carry their own compression and would gain next to nothing from gzip.
bool is_compressible(const std::string& content_type) {
    return content_type.starts_with("text/") || content_type.starts_with("application/json") ||
           content_type.starts_with("image/svg+xml");
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Calls `each` with every comma-separated item of a header, trimmed.
template <typename Each>
void for_each_item(std::string_view header, Each each) {
    while (!header.empty()) {
        const auto comma = header.find(',');
        each(trimmed(header.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
}

std::optional<std::string> read_whole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

}  // namespace

std::optional<std::string> gzip_compress(std::string_view text) {
    z_stream stream{};
    // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    // deflateBound gives the worst-case size for these settings, so a single deflate call with
    // Z_FINISH can end the stream. It needs the initialised stream, hence its place after
    // deflateInit2.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return std::nullopt;
    return out;
}

bool accepts_gzip(std::string_view accept_encoding) {
    bool accepted = false;
    for_each_item(accept_encoding, [&](std::string_view item) {
        const auto semicolon = item.find(';');
        const std::string coding = lower(trimmed(item.substr(0, semicolon)));
        if (coding != "gzip" && coding != "*") return;
        bool refused = false;
        if (semicolon != std::string_view::npos) {
            const std::string parameters = lower(item.substr(semicolon + 1));
            const auto q = parameters.find("q=");
            // For "gzip;q=0.5" strtod reads 0.5 and the entry is not refused; for "gzip;q=0" it
            // is. Text that is no number reads as 0 and refuses as well.
            if (q != std::string::npos) refused = std::strtod(parameters.c_str() + q + 2, nullptr) <= 0.0;
        }
        if (coding == "gzip") accepted = !refused;  // an explicit gzip entry decides
        else if (!refused && !accepted) accepted = true;
    });
    return accepted;
}

// The header may list several tags, and one match is enough. Splitting at commas cannot cut a tag
// built by `load`, which has no comma in it.
bool etag_matches(std::string_view if_none_match, std::string_view etag) {
    bool found = false;
    for_each_item(if_none_match, [&](std::string_view item) {
        if (item.starts_with("W/")) item.remove_prefix(2);  // a weak comparison is what If-None-Match uses
        if (item == "*" || item == etag) found = true;
    });
    return found;
}

std::optional<StaticFileCache::Entry> StaticFileCache::load(const std::filesystem::path& file,
                                                            const std::string& content_type) const {
    std::error_code error;
    Entry entry;
    // Taken before the read: if the file is written in between, the stored time is the older one,
    // and the next `answer` sees a difference and loads again.
    entry.modified = std::filesystem::last_write_time(file, error);
    if (error) return std::nullopt;
    auto text = read_whole(file);
    if (!text) return std::nullopt;
    entry.size = text->size();
    const auto ticks = entry.modified.time_since_epoch().count();
    std::ostringstream etag;
    // A 4096-byte file gets a tag that begins with 1000, the size in hex, followed by a dash and
    // the modification time in hex ticks.
    etag << '"' << std::hex << entry.size << '-' << static_cast<unsigned long long>(ticks) << '"';
    entry.etag = etag.str();
    if (is_compressible(content_type) && text->size() >= kSmallestWorthCompressing) {
        auto compressed = gzip_compress(*text);
        if (compressed && compressed->size() < text->size()) entry.gzip = std::move(compressed);
    }
    entry.plain = std::move(*text);
    return entry;
}

std::optional<OutgoingAnswer> StaticFileCache::answer(const std::filesystem::path& file,
                                                      const std::string& content_type,
                                                      std::string_view cache_control, const CacheHints& hints) {
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(file, error);
    if (error) return std::nullopt;
    const auto size = std::filesystem::file_size(file, error);
    if (error) return std::nullopt;

    // Held to the end, reading and compressing included, so a second request for the same file
    // waits for the first one's load, and `entry` cannot be replaced while its body is copied.
    std::lock_guard lock(mutex_);
    auto found = entries_.find(file);
    // A file changed on disk (a developer editing the page) is read again.
    if (found == entries_.end() || found->second.modified != modified || found->second.size != size) {
        auto loaded = load(file, content_type);
        if (!loaded) return std::nullopt;
        found = entries_.insert_or_assign(file, std::move(*loaded)).first;
    }
    const Entry& entry = found->second;
    const bool gzip = entry.gzip && accepts_gzip(hints.accept_encoding);
    // The two forms differ in bytes, so each needs its own tag: "1000-5f" becomes "1000-5f-gz",
    // with the closing quote cut off and put back.
    const std::string etag = gzip ? entry.etag.substr(0, entry.etag.size() - 1) + "-gz\"" : entry.etag;

    OutgoingAnswer out;
    out.content_type = content_type;
    out.headers = {{"ETag", etag}, {"Cache-Control", std::string(cache_control)}};
    // Sent with the plain form and with a 304 too: a shared cache must know that the answer
    // depends on Accept-Encoding, whichever form it stored.
    if (entry.gzip) out.headers.emplace_back("Vary", "Accept-Encoding");
    if (etag_matches(hints.if_none_match, etag)) {
        out.status = 304;
        return out;
    }
    if (gzip) out.headers.emplace_back("Content-Encoding", "gzip");
    out.body = gzip ? *entry.gzip : entry.plain;
    return out;
}

}  // namespace velkor::server
