#include "velkor_tandrel/robot/calibration/calibration_file.hpp"

#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/text.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The text an I/O failure shows the user: "[Errno 13] Permission denied: '/path'".
OSError os_error(int error_number, const fs::path& path) {
    return OSError(fmt::format("[Errno {}] {}: {}", error_number, std::strerror(error_number),
                               py_str(path.string())));
}

// JSON string escapes for a UTF-8 text; characters from U+0080 up stay as they are.
void append_string(std::string& out, const std::string& text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void append_real(std::string& out, double value) {
    if (!std::isfinite(value)) throw ValueError("Out of range float values are not JSON compliant: " + py_float(value));
    out += py_float(value);
}

void append_value(std::string& out, const Json& value, int depth) {
    const std::string inner((depth + 1) * 2, ' ');
    const std::string outer(depth * 2, ' ');
    switch (value.type()) {
    case Json::value_t::object: {
        if (value.empty()) { out += "{}"; return; }
        out += "{\n";
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            out += first ? "" : ",\n";
            first = false;
            out += inner;
            append_string(out, key);
            out += ": ";
            append_value(out, item, depth + 1);
        }
        out += "\n" + outer + "}";
        return;
    }
    case Json::value_t::array: {
        if (value.empty()) { out += "[]"; return; }
        out += "[\n";
        for (std::size_t i = 0; i < value.size(); ++i) {
            out += i ? ",\n" : "";
            out += inner;
            append_value(out, value[i], depth + 1);
        }
        out += "\n" + outer + "]";
        return;
    }
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::number_float: append_real(out, value.get<double>()); return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    default: out += "null"; return;
    }
}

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
    if (error) throw os_error(error.value(), directory);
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

std::string read_all(const fs::path& path) {
    // Not blocking: opening a FIFO with no writer would otherwise wait for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw os_error(errno, path);
    struct stat info {};
    if (::fstat(fd, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        ::close(fd);
        throw OSError("Not a regular file: " + py_str(path.string()));
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error_number = errno;
            ::close(fd);
            throw os_error(error_number, path);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// nlohmann's messages begin with "[json.exception.parse_error.101] "; the user needs the rest.
std::string without_exception_tag(const std::string& text) {
    const auto end = text.find("] ");
    return text.rfind("[json.exception.", 0) == 0 && end != std::string::npos ? text.substr(end + 2) : text;
}

}  // namespace

std::string format_calibration_json(const Json& data) {
    std::string out;
    append_value(out, data, 0);
    return out;
}

void write_file_atomically(const fs::path& path, const std::string& text) {
    create_parent_directories(path);
    const fs::path temporary = temporary_path_beside(path);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw os_error(errno, path);
    int failure = write_and_sync(fd, text);
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(temporary.c_str());
        throw os_error(failure, path);
    }
    sync_directory(path.parent_path());
    remove_abandoned_temporaries(path);
}

Json read_calibration_file(const fs::path& path) {
    std::error_code error;
    if (!fs::exists(path, error)) throw FileNotFoundError("Calibration file not found: " + path.string());
    const std::string text = read_all(path);
    Json data;
    try {
        data = Json::parse(text);
    } catch (const Json::exception& parse_failure) {
        throw ValueError(fmt::format("Invalid JSON in {}: {}", path.string(), without_exception_tag(parse_failure.what())));
    }
    if (!data.is_object()) throw ValueError("Calibration file does not hold a JSON object: " + path.string());
    return data;
}

}  // namespace velkor
