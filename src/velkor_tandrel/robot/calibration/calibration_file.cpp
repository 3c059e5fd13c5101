#include "velkor_tandrel/robot/calibration/calibration_file.hpp"

#include "velkor_tandrel/common/atomic_file.hpp"
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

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

std::string read_all(const fs::path& path) {
    // Not blocking: opening a FIFO with no writer would otherwise wait for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw file_error(errno, path);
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
            throw file_error(error_number, path);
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
