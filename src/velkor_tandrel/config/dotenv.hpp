#pragma once
// Loads KEY=VALUE lines of a ".env" file into the environment. Variables already set win.
// Thread: call once at start-up, before other threads read the environment.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velkor {

// Parses the text of a .env file: blank lines and "#" comments skipped, an optional
// "export " prefix, values unquoted (inline " #" comment cut), 'single' (as is) or
// "double" quoted (\n, \t, \", \\ understood). Lines without "=" are ignored.
std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text);

// Reads `path` when it exists; returns how many variables it set.
int load_dotenv(const std::filesystem::path& path);

}  // namespace velkor
