/*
 * Fills in and checks the choices that configure an encoder. An unset crf or empty preset is
 * resolved by effective_crf and effective_preset according to the codec, and both check_settings
 * and describe go through them, so what is checked and what is reported are the resolved values.
 * The settings themselves are never changed.
 */
#include "velkor_tandrel/video/video_settings.hpp"

#include <algorithm>
#include <array>

namespace velkor::video {
namespace {

// Only membership counts, but the error text in check_settings names the first and last entries,
// so keep them in step. x264's "placebo" is not accepted.
constexpr std::array<std::string_view, 9> kX264Presets = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                                          "medium",    "slow",      "slower",   "veryslow"};

bool is_av1_preset(const std::string& preset) {
    // The two-digit limit comes before std::stoi, so the number cannot overflow. "05" passes, "14"
    // fails the bound below, and "-1" fails on its sign.
    if (preset.empty() || preset.size() > 2 || !std::all_of(preset.begin(), preset.end(), ::isdigit)) return false;
    return std::stoi(preset) <= 13;
}

}  // namespace

std::string codec_name(VideoCodec codec) { return codec == VideoCodec::Av1 ? "av1" : "h264"; }

// The inverse of codec_name. The match is exact, so "AV1" or "H.264", as describe spells them,
// give nothing.
std::optional<VideoCodec> parse_codec(std::string_view name) {
    if (name == "av1") return VideoCodec::Av1;
    if (name == "h264") return VideoCodec::H264;
    return std::nullopt;
}

int effective_crf(const VideoSettings& settings) {
    // Tests whether a value is present, not whether it is nonzero, so an explicit crf of 0 is
    // kept. The range is left to check_settings.
    if (settings.crf) return *settings.crf;
    return settings.codec == VideoCodec::Av1 ? 30 : 23;
}

std::string effective_preset(const VideoSettings& settings) {
    if (!settings.preset.empty()) return settings.preset;
    return settings.codec == VideoCodec::Av1 ? "12" : "veryfast";
}

void check_settings(const VideoSettings& settings) {
    // Chroma in yuv420p is halved both ways, hence the even sizes: 641x480 is refused because 641
    // % 2 is 1.
    if (settings.width < 16 || settings.height < 16 || settings.width > 8192 || settings.height > 8192 ||
        settings.width % 2 != 0 || settings.height % 2 != 0)
        throw ValueError("A video needs an even width and height between 16 and 8192, not " +
                         std::to_string(settings.width) + "x" + std::to_string(settings.height));
    if (settings.fps < 1 || settings.fps > 240)
        throw ValueError("A video's frame rate must be between 1 and 240 fps, not " + std::to_string(settings.fps));
    // A gop of 1 makes every frame a key frame.
    if (settings.gop < 1 || settings.gop > 1000)
        throw ValueError("The key frame interval (gop) must be between 1 and 1000 frames, not " +
                         std::to_string(settings.gop));
    const int crf = effective_crf(settings);
    // The limit depends on the codec: a crf of 60 passes for AV1 but is refused for H.264.
    const int max_crf = settings.codec == VideoCodec::Av1 ? 63 : 51;
    if (crf < 0 || crf > max_crf)
        throw ValueError("The " + codec_name(settings.codec) + " crf must be between 0 and " + std::to_string(max_crf) +
                         ", not " + std::to_string(crf));
    const std::string preset = effective_preset(settings);
    // Presets do not carry over between codecs. "12" left in place after switching to H.264 is
    // refused, as is "veryfast" for AV1.
    const bool known = settings.codec == VideoCodec::Av1
                           ? is_av1_preset(preset)
                           : std::find(kX264Presets.begin(), kX264Presets.end(), preset) != kX264Presets.end();
    if (!known)
        throw ValueError("Unknown " + codec_name(settings.codec) + " preset \"" + preset + "\"; use " +
                         (settings.codec == VideoCodec::Av1 ? "0 to 13" : "ultrafast to veryslow"));
}

std::string describe(const VideoSettings& settings) {
    return std::string(settings.codec == VideoCodec::Av1 ? "AV1" : "H.264") + " " + std::to_string(settings.width) +
           "x" + std::to_string(settings.height) + " at " + std::to_string(settings.fps) + " fps, crf " +
           std::to_string(effective_crf(settings)) + ", preset " + effective_preset(settings) + ", gop " +
           std::to_string(settings.gop);
}

}  // namespace velkor::video
