/*
 * Covers the way from a requested URL path to a file on disk and its content type.
 * normalise_static_path works on the text alone, decoding it and refusing what could climb out;
 * resolve_static_file also looks at the disk, where links can lead outside. The fixture builds a
 * small tree with such links to test that second step.
 */
#include "velkor_tandrel/server/static_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace velkor::server {
namespace {

namespace fs = std::filesystem;

TEST(StaticPaths, PlainPathsAreNormalised) {
    EXPECT_EQ(normalise_static_path("js/app.js"), fs::path("js/app.js"));
    EXPECT_EQ(normalise_static_path("./js//./app.js"), fs::path("js/app.js"));
    EXPECT_EQ(normalise_static_path("css/site%20dark.css"), fs::path("css/site dark.css"));
}

TEST(StaticPaths, EscapesAreRefused) {
    // Besides climbing and absolute paths in plain, encoded and doubly encoded form, the list
    // holds broken escapes ("%", "%zz"), control characters (%00, %0a), and "" and "./", which
    // name no file.
    for (std::string_view bad : {"../secret", "js/../../secret", "..", "%2e%2e/secret", "%2E%2E%2Fsecret",
                                 "%252e%252e/secret", "js%2f..%2f..%2fsecret", "/etc/passwd", "%2fetc/passwd",
                                 "js\\..\\secret", "js%5c..%5csecret", "C:/Windows/win.ini", "a%00.js", "%",
                                 "%zz", "", "./", "a%0a.js"}) {
        EXPECT_FALSE(normalise_static_path(bad)) << bad;
    }
}

class StaticDirectory : public testing::Test {
protected:
    // secret.txt lies beside the static directory, not in it; leak.txt links to that file and "up"
    // links to the directory holding it.
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("velkor-static-" + std::to_string(std::random_device{}()));
        fs::create_directories(base_ / "static" / "js");
        std::ofstream(base_ / "static" / "js" / "app.js") << "x";
        std::ofstream(base_ / "secret.txt") << "s";
        fs::create_symlink(base_ / "secret.txt", base_ / "static" / "leak.txt");
        fs::create_directory_symlink(base_, base_ / "static" / "up");
    }
    // remove_all deletes links themselves and does not follow them, so "up" pointing back at base_
    // causes no loop.
    void TearDown() override { fs::remove_all(base_); }
    fs::path base_;
};

TEST_F(StaticDirectory, ServesFilesInside) {
    auto file = resolve_static_file(base_ / "static", "js/app.js");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->filename(), "app.js");
}

TEST_F(StaticDirectory, RefusesDirectoriesMissingFilesAndLinksLeadingOut) {
    EXPECT_FALSE(resolve_static_file(base_ / "static", "js"));
    EXPECT_FALSE(resolve_static_file(base_ / "static", "js/none.js"));
    // The requested name is inside the static directory, so only resolving the link reveals the
    // target outside.
    EXPECT_FALSE(resolve_static_file(base_ / "static", "leak.txt"));
    // Has no ".." for the text check to catch; the way out is a linked directory in the middle of
    // the path.
    EXPECT_FALSE(resolve_static_file(base_ / "static", "up/secret.txt"));
    EXPECT_FALSE(resolve_static_file(base_ / "static", "../secret.txt"));
    // An empty root must serve nothing, even for a path that would otherwise be acceptable.
    EXPECT_FALSE(resolve_static_file(fs::path(), "js/app.js"));
}

TEST(ContentTypes, ByExtension) {
    EXPECT_EQ(content_type_for("a.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("a.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("a.mjs"), "text/javascript; charset=utf-8");
    // The extension is matched without regard to case.
    EXPECT_EQ(content_type_for("a.CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_for("a.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("a.png"), "image/png");
    EXPECT_EQ(content_type_for("a.json"), "application/json");
    // Only the last extension counts, so a source map is JSON, not a script.
    EXPECT_EQ(content_type_for("a.js.map"), "application/json");
    EXPECT_EQ(content_type_for("a.ico"), "image/x-icon");
    EXPECT_EQ(content_type_for("a.woff2"), "font/woff2");
    // An extension without a known type falls back to plain binary.
    EXPECT_EQ(content_type_for("a.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace velkor::server
