#pragma once
// Files replaced whole: a crash at any moment leaves either the old file or the complete
// new one. Thread: free functions without shared state; any thread, any process.
#include "velkor_tandrel/common/errors.hpp"

#include <filesystem>
#include <string>

namespace velkor {

// Replaces the file at `path` with `text`: the text goes to a temporary file in the same
// directory, which is flushed to disk and renamed over `path`. Creates missing parent
// directories and removes temporaries that killed writers left behind.
// Throws `OSError` with the failing path and the system's reason.
void write_file_atomically(const std::filesystem::path& path, const std::string& text);

// The text an I/O failure shows the user: "[Errno 13] Permission denied: '/path'".
OSError file_error(int error_number, const std::filesystem::path& path);

}  // namespace velkor
