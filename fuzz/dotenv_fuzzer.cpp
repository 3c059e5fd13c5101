// The .env file: any bytes in the working directory's ".env" reach `parse_dotenv` at start-up.
// Checked on every input: no crash or sanitizer report; every name handed on to the
// environment is one `setenv` takes whole (non-empty, no "=", no NUL, no line break, not
// starting with a digit); no more entries than lines; every name occurs in the text.
#include "velkor_tandrel/config/dotenv.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto entries = velkor::parse_dotenv(text);
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (entries.size() > lines) std::abort();
    for (const auto& [name, value] : entries) {
        if (name.empty() || (name[0] >= '0' && name[0] <= '9')) std::abort();
        if (name.find_first_of(std::string("=\n\r", 3) + std::string(1, '\0')) != std::string::npos) std::abort();
        if (text.find(name) == std::string::npos) std::abort();
        if (value.size() > text.size()) std::abort();
    }
    return 0;
}
