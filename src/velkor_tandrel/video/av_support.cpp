/*
 * Turns FFmpeg's negative return codes into exceptions with readable text, and passes other
 * results through so that calls can be wrapped in place.
 */
#include "velkor_tandrel/video/av_support.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace velkor::video {

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

int check_av(int code, const std::string& what) {
    if (code < 0) throw VideoError(what + ": " + av_error_text(code));
    return code;
}

}  // namespace velkor::video
