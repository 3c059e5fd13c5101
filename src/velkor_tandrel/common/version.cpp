#include "velkor_tandrel/common/version.hpp"

namespace velkor {

std::string program_version() { return VELKOR_VERSION; }

std::string build_description() { return std::string(VELKOR_BUILD_TYPE) + " build, compiler " + __VERSION__; }

}  // namespace velkor
