#include "velkor_tandrel/common/atomic_file.hpp"

#include "velkor_tandrel/common/text.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkor {
namespace {

namespace fs = std::filesystem;

std::string temporary_prefix(const fs::path& path) { return fmt::format(".{}.tmp-", path.filename().string()); }

// A name no other writer in the process or another process picks at the same moment.
fs::path temporary_path_beside(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
    return path.parent_path() / fmt::format("{}{}-{}", temporary_prefix(path), ::getpid(), counter++);
}

// The writer of a temporary file, from its name; 0 when the name does not tell.
pid_t temporary_writer(const std::string& name, const std::string& prefix) {
    if (name.rfind(prefix, 0) != 0) return 0;
    pid_t pid = 0;
    const char* begin = name.data() + prefix.size();
    const auto [end, error] = std::from_chars(begin, name.data() + name.size(), pid);
    return error == std::errc{} && end != begin && *end == '-' ? pid : 0;
}

// Removes the temporary files that writers killed in the middle of a save left beside
// `path`. A file whose writer still runs, or might, is left alone.
void remove_abandoned_temporaries(const fs::path& path) {
    const std::string prefix = temporary_prefix(path);
    std::error_code error;
    fs::directory_iterator entries(path.parent_path().empty() ? fs::path(".") : path.parent_path(), error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const pid_t writer = temporary_writer(entries->path().filename().string(), prefix);
        if (writer <= 0 || writer == ::getpid()) continue;
        if (::kill(writer, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove(entries->path(), ignored);
    }
}

void create_parent_directories(const fs::path& path) {
    const fs::path directory = path.parent_path();
    if (directory.empty()) return;
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) throw file_error(error.value(), directory);
}

// Writes all of `text` and flushes it to disk; 0 or the errno of the failure.
int write_and_sync(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        written += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Makes the rename itself durable; a directory that cannot be synced is not an error.
void sync_directory(const fs::path& directory) {
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

OSError file_error(int error_number, const fs::path& path) {
    return OSError(fmt::format("[Errno {}] {}: {}", error_number, std::strerror(error_number),
                               py_str(path.string())));
}

void write_file_atomically(const fs::path& path, const std::string& text) {
    create_parent_directories(path);
    const fs::path temporary = temporary_path_beside(path);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw file_error(errno, path);
    int failure = write_and_sync(fd, text);
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(temporary.c_str());
        throw file_error(failure, path);
    }
    sync_directory(path.parent_path());
    remove_abandoned_temporaries(path);
}

}  // namespace velkor
