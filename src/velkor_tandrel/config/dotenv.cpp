#include "velkor_tandrel/config/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace velkor {
namespace {

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool valid_name(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
    return true;
}

std::string unescape_double_quoted(const std::string& body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\' && i + 1 < body.size()) {
            const char next = body[++i];
            out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        } else {
            out += body[i];
        }
    }
    return out;
}

std::string parse_value(const std::string& raw) {
    const std::string value = trim(raw);
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'')) {
        const char quote = value[0];
        std::size_t end = 1;
        while (end < value.size() && (value[end] != quote || (quote == '"' && value[end - 1] == '\\'))) ++end;
        if (end < value.size()) {
            const std::string body = value.substr(1, end - 1);
            return quote == '"' ? unescape_double_quoted(body) : body;
        }
    }
    const auto comment = value.find(" #");
    return trim(comment == std::string::npos ? value : value.substr(0, comment));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> entries;
    // Windows editors may save the file with a byte order mark, which would spoil the first name.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    std::istringstream lines(text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text);
    std::string line;
    while (std::getline(lines, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = trim(line.substr(0, equals));
        if (!valid_name(name)) continue;
        entries.emplace_back(name, parse_value(line.substr(equals + 1)));
    }
    return entries;
}

int load_dotenv(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return 0;
    std::stringstream text;
    text << file.rdbuf();
    int set = 0;
    for (const auto& [name, value] : parse_dotenv(text.str())) {
        if (std::getenv(name.c_str()) != nullptr) continue;
        ::setenv(name.c_str(), value.c_str(), 0);
        ++set;
    }
    return set;
}

}  // namespace velkor
