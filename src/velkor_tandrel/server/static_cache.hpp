#pragma once
// The page's files as the server sends them: each read once, compressed once with gzip for
// clients that accept it, and answered with a validator, so that a reload costs a 304 and no
// body. Files under "vendor/" sit in folders named with their library's version, so browsers
// may keep them without asking again; everything else is revalidated on every load.
//
// Thread: the event loop (HttpDispatcher::dispatch). A mutex guards the entries all the same,
// as the dispatcher's methods are const and may be called from tests on any thread.
#include "velkor_tandrel/server/http_dispatch.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::server {

// What a request says about the copy its client already holds and what it can decode.
struct CacheHints {
    std::string_view accept_encoding;  // the Accept-Encoding header
    std::string_view if_none_match;    // the If-None-Match header
};

// `text` compressed as a gzip member, or nothing when zlib fails.
std::optional<std::string> gzip_compress(std::string_view text);
// Whether an Accept-Encoding header admits gzip (a q of 0 refuses it).
bool accepts_gzip(std::string_view accept_encoding);
// Whether an If-None-Match header names `etag` (or is "*").
bool etag_matches(std::string_view if_none_match, std::string_view etag);

class StaticFileCache {
public:
    // The answer for `file` (already resolved inside the static or templates directory):
    // 200 with the body, plain or gzip; 304 when the client's copy is current; nothing when
    // the file cannot be read. `cache_control` goes out as it is.
    std::optional<OutgoingAnswer> answer(const std::filesystem::path& file, const std::string& content_type,
                                         std::string_view cache_control, const CacheHints& hints);

private:
    struct Entry {
        std::filesystem::file_time_type modified;
        std::uintmax_t size = 0;
        std::string etag;                // of the plain body; the gzip body's adds "-gz"
        std::string plain;
        std::optional<std::string> gzip;  // absent when compressing would not pay
    };
    std::optional<Entry> load(const std::filesystem::path& file, const std::string& content_type) const;

    std::mutex mutex_;
    std::map<std::filesystem::path, Entry> entries_;
};

}  // namespace velkor::server
