/*
 * Exercises the cache that reads static files and answers with plain bytes, gzip bytes or a 304.
 * The first tests cover the two header checks alone: whether the client takes gzip and whether its
 * stored tag matches. The fixture then writes real files to a temporary directory and asks for
 * them through get(), varying the content type and the client's hints.
 */
#include "velkor_tandrel/server/static_cache.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <random>

namespace velkor::server {
namespace {

namespace fs = std::filesystem;

std::string gunzip(const std::string& compressed) {
    z_stream stream{};
    // 15 is the largest window and the added 16 makes zlib expect a gzip header and trailer
    // instead of its own format.
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    // The output must fit in this 1 MiB, because a single inflate call with Z_FINISH has to reach
    // the end of the stream.
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

// Compares names exactly, case included, and gives "" when there is no such header, so a test
// expecting "" is checking for absence.
std::string header(const OutgoingAnswer& answer, const std::string& name) {
    for (const auto& [key, value] : answer.headers)
        if (key == name) return value;
    return "";
}

TEST(AcceptEncoding, GzipOnlyWhenTheClientTakesIt) {
    // A quality of 0 is a refusal, and an entry naming gzip outweighs "*": "*, gzip;q=0" gives
    // false although "*" alone gives true.
    const std::pair<const char*, bool> cases[] = {
        {"gzip, deflate, br, zstd", true}, {"br;q=1.0, gzip;q=0.8", true}, {"GZIP", true},
        {"*", true},                       {"", false},                    {"br, deflate", false},
        {"gzip;q=0", false},               {"*, gzip;q=0", false},         {"identity", false}};
    for (const auto& [header_value, expected] : cases) EXPECT_EQ(accepts_gzip(header_value), expected) << header_value;
}

TEST(IfNoneMatch, MatchesListedWeakAndAnyTags) {
    EXPECT_TRUE(etag_matches("\"a1-2\"", "\"a1-2\""));
    // The tag may stand anywhere in the list, and a W/ prefix does not prevent a match.
    EXPECT_TRUE(etag_matches("\"x\", W/\"a1-2\"", "\"a1-2\""));
    EXPECT_TRUE(etag_matches("*", "\"a1-2\""));
    // The compressed copy has a tag of its own, so holding it does not count as holding the plain
    // one.
    EXPECT_FALSE(etag_matches("\"a1-2-gz\"", "\"a1-2\""));
    EXPECT_FALSE(etag_matches("", "\"a1-2\""));
}

class CachedFiles : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velkor-cache-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        write("app.js", std::string(4000, 'a') + "export const x = 1;\n");
        write("tiny.js", "export {}");
        // As long and repetitive as the script, so size cannot be the reason it stays
        // uncompressed; tiny.js is the reverse, a text type with only 9 bytes.
        write("icon.png", std::string(4000, '\x01'));
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
    // The hints are the client's Accept-Encoding and If-None-Match values, in that order; left
    // empty, they ask for the plain file unconditionally.
    OutgoingAnswer get(const std::string& name, const std::string& type, CacheHints hints = {}) {
        auto answer = cache_.answer(dir_ / name, type, "no-cache", hints);
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(OutgoingAnswer{});
    }
    fs::path dir_;
    StaticFileCache cache_;
};

TEST_F(CachedFiles, TextIsSentCompressedToClientsThatAcceptGzipAndPlainToOthers) {
    const auto gz = get("app.js", "text/javascript; charset=utf-8", {"gzip, br", ""});
    EXPECT_EQ(header(gz, "Content-Encoding"), "gzip");
    EXPECT_EQ(header(gz, "Vary"), "Accept-Encoding");
    EXPECT_LT(gz.body.size(), 200u);
    EXPECT_EQ(gunzip(gz.body), std::string(4000, 'a') + "export const x = 1;\n");

    const auto plain = get("app.js", "text/javascript; charset=utf-8");
    EXPECT_EQ(header(plain, "Content-Encoding"), "");
    // 4000 letters plus the 20 bytes of the export line.
    EXPECT_EQ(plain.body.size(), 4020u);
    EXPECT_NE(header(plain, "ETag"), header(gz, "ETag"));  // two representations, two tags
    EXPECT_EQ(header(plain, "Cache-Control"), "no-cache");
}

TEST_F(CachedFiles, SmallFilesAndPicturesAreNotCompressed) {
    EXPECT_EQ(header(get("tiny.js", "text/javascript", {"gzip", ""}), "Content-Encoding"), "");
    EXPECT_EQ(header(get("icon.png", "image/png", {"gzip", ""}), "Content-Encoding"), "");
}

TEST_F(CachedFiles, ACurrentCopyGetsA304AndAChangedFileIsReadAgain) {
    const auto first = get("app.js", "text/javascript", {"gzip", ""});
    const auto again = get("app.js", "text/javascript", {"gzip", header(first, "ETag")});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());

    // The new text has 2029 bytes against 4020 before, so the two versions differ in length even
    // if both writes get the same timestamp.
    write("app.js", "export const changed = true;\n" + std::string(2000, 'b'));
    const auto changed = get("app.js", "text/javascript", {"gzip", header(first, "ETag")});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(gunzip(changed.body).substr(0, 29), "export const changed = true;\n");
}

TEST_F(CachedFiles, AMissingFileGivesNothing) {
    // Calls the cache directly, since get() would report the empty result as a failure.
    EXPECT_FALSE(cache_.answer(dir_ / "gone.js", "text/javascript", "no-cache", {}).has_value());
}

}  // namespace
}  // namespace velkor::server
