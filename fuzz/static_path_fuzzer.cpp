// Static path normalisation: whatever the URL says, the result is a relative path of plain
// segments that cannot leave the static directory.
#include "velkor_tandrel/server/static_files.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto path = velkor::server::normalise_static_path(text);
    if (!path) return 0;
    if (path->empty() || path->is_absolute() || path->has_root_name() || path->has_root_directory()) std::abort();
    for (const auto& segment : *path) {
        std::string name = segment.string();
        if (name.empty() || name == ".." || name == "." || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
