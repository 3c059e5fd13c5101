#pragma once
// Mapping request paths to files of the static directory: plain functions, no I/O except the
// file-system lookups of `resolve_static_file`. Callable from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::server {

// Decodes %XX escapes once. Gives nothing for a broken escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

// Turns the part of a URL path below the mount ("css/site.css") into a relative path of
// plain segments, or nothing when it could leave the directory or is not a plain name:
// "..", encoded or double-encoded dots and slashes, backslashes, absolute paths, drive
// letters, NUL and empty names are all refused. "." and repeated slashes are dropped.
std::optional<std::filesystem::path> normalise_static_path(std::string_view url_path);

// The regular file under `root` that `url_path` names, or nothing. Besides the lexical
// check, the resolved file must lie inside the resolved root, so a symbolic link inside
// the directory cannot lead out of it.
std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& root,
                                                         std::string_view url_path);

// Content type by file extension; "application/octet-stream" when unknown.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace velkor::server
