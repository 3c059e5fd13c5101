#include "velkor_tandrel/common/zip_archive.hpp"

#include "velkor_tandrel/common/errors.hpp"

#include <zip.h>

#include <cstdio>

namespace velkor {
namespace {

bool safe_entry_name(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) return false;
    if (name.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = std::min(name.find('/', start), name.size());
        const auto part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string read_all(zip_source* source) {
    if (zip_source_open(source) < 0)
        throw OSError(std::string("Could not read the ZIP archive: ") + zip_error_strerror(zip_source_error(source)));
    std::string bytes;
    char chunk[16384];
    for (;;) {
        const zip_int64_t count = zip_source_read(source, chunk, sizeof chunk);
        if (count < 0) {
            zip_source_close(source);
            throw OSError(std::string("Could not read the ZIP archive: ") +
                          zip_error_strerror(zip_source_error(source)));
        }
        if (count == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
    zip_source_close(source);
    return bytes;
}

}  // namespace

ZipArchive::ZipArchive() {
    zip_error_t error;
    zip_error_init(&error);
    buffer_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer_ != nullptr) {
        zip_source_keep(buffer_);  // the archive's close must not free the bytes it wrote
        archive_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &error);
    }
    if (archive_ == nullptr) {
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        if (buffer_ != nullptr) zip_source_free(buffer_);
        throw OSError("Could not start a ZIP archive: " + text);
    }
    zip_error_fini(&error);
}

ZipArchive::~ZipArchive() {
    if (archive_ != nullptr) zip_discard(archive_);
    if (buffer_ != nullptr) zip_source_free(buffer_);
}

void ZipArchive::add(const std::string& name, std::string content) {
    if (archive_ == nullptr) throw ValueError("The ZIP archive is already finished");
    if (!safe_entry_name(name)) throw ValueError("Invalid name for a file in a ZIP archive: '" + name + "'");
    if (!names_.insert(name).second) throw ValueError("The ZIP archive already holds '" + name + "'");
    const std::string& kept = contents_.emplace_back(std::move(content));
    zip_source* source = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
    if (source == nullptr) throw OSError(std::string("Could not add '") + name + "': " + zip_strerror(archive_));
    if (zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
        zip_source_free(source);
        throw OSError(std::string("Could not add '") + name + "': " + zip_strerror(archive_));
    }
}

std::string ZipArchive::finish() {
    if (archive_ == nullptr) throw ValueError("The ZIP archive is already finished");
    if (zip_close(archive_) < 0) {
        const std::string text = zip_strerror(archive_);
        zip_discard(archive_);
        archive_ = nullptr;
        throw OSError("Could not write the ZIP archive: " + text);
    }
    archive_ = nullptr;
    contents_.clear();
    return read_all(buffer_);
}

}  // namespace velkor
