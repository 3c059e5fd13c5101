// Episode names: what may name an episode's files, and a typed name trimmed.
#include "velkor_tandrel/robot/teleop/episode_files.hpp"

#include "velkor_tandrel/common/errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

namespace velkor::teleop {
namespace {

constexpr std::size_t kMaxNameLength = 100;

// The number of characters of UTF-8 text, or none when it is not UTF-8 (a stray
// continuation byte, a cut sequence).
std::optional<std::size_t> utf8_length(std::string_view text) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++characters) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xc2 && lead < 0xe0 ? 2 : lead >= 0xe0 && lead < 0xf0 ? 3
                                 : lead >= 0xf0 && lead < 0xf5 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return std::nullopt;
        i += length;
    }
    return characters;
}

// What counts as a blank around a typed name: ASCII white space, the no-break space and the
// ideographic space of Korean and Japanese input.
constexpr std::string_view kBlanks[] = {" ", "\t", "\n", "\r", "\v", "\f", "\u00a0", "\u3000"};

}  // namespace

void require_episode_name(const std::string& name) {
    if (name.empty()) throw ValueError("Episode name must not be empty");
    const auto length = utf8_length(name);
    if (!length) throw ValueError("Episode name must be UTF-8 text");
    if (*length > kMaxNameLength)
        throw ValueError(fmt::format("Episode name must be at most {} characters", kMaxNameLength));
    const bool control = std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (name.find_first_of("/\\") != std::string::npos || name.front() == '.' || control)
        throw ValueError("Episode name must not contain path characters ('/', '\\', a leading '.', control characters): " +
                         name);
}

std::string episode_name(const std::string& typed) {
    std::string_view name = typed;
    const auto blank_at = [](bool front, std::string_view text) {
        return std::find_if(std::begin(kBlanks), std::end(kBlanks), [&](std::string_view blank) {
            return front ? text.starts_with(blank) : text.ends_with(blank);
        });
    };
    for (auto blank = blank_at(true, name); blank != std::end(kBlanks); blank = blank_at(true, name))
        name.remove_prefix(blank->size());
    for (auto blank = blank_at(false, name); blank != std::end(kBlanks); blank = blank_at(false, name))
        name.remove_suffix(blank->size());
    require_episode_name(std::string(name));
    return std::string(name);
}

}  // namespace velkor::teleop
