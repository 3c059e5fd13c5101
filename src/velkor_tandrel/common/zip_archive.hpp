#pragma once
// A ZIP archive built in memory (deflated entries), for downloads the page offers as one
// file: support bundles, recorded episodes.
//
// Threads: one owner thread at a time; no shared state between archives.
#include <list>
#include <memory>
#include <set>
#include <string>

struct zip;
struct zip_source;

namespace velkor {

class ZipArchive {
public:
    // @throw OSError when libzip cannot start an archive
    ZipArchive();
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Adds `content` under `name`: a relative path inside the archive, '/' separated, with
    // no empty, "." or ".." parts and no '\', so that no unpacker writes outside its folder.
    // @throw ValueError for a bad or repeated name, OSError when libzip refuses the entry
    void add(const std::string& name, std::string content);
    // The archive's bytes; the archive takes no more entries after it.
    // @throw OSError when the archive cannot be written
    std::string finish();

private:
    zip_source* buffer_ = nullptr;  // the archive's own bytes, kept past zip_close
    zip* archive_ = nullptr;
    std::list<std::string> contents_;  // entries' bytes, alive until the archive is closed
    std::set<std::string> names_;
};

}  // namespace velkor
