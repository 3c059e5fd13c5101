/*
 * Packs entries with ZipArchive and reads them back with libzip, so the result is judged by a
 * separate reader. Entries are added first and finish then returns the archive as bytes; after
 * that, further additions are refused. Bad names, repeated names and late additions throw
 * ValueError.
 */
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/zip_archive.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <string>

namespace velkor {
namespace {

// Every entry of an archive, read back with libzip's own consistency check.
std::map<std::string, std::string> unpack(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, so bytes must outlive the archive.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        // A successful open hands the source over to the archive, so it is freed here only on
        // failure.
        zip_source_free(source);
        ADD_FAILURE() << zip_error_strerror(&error);
        return {};
    }
    std::map<std::string, std::string> entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        // Sized from the entry's uncompressed length, so an empty entry gives an empty string.
        std::string content(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        zip_fread(file, content.data(), stat.size);
        zip_fclose(file);
        entries[stat.name] = content;
    }
    zip_close(archive);
    return entries;
}

TEST(ZipArchive, EntriesComeBackAsAdded) {
    ZipArchive archive;
    const std::string large(200000, 'x');
    archive.add("episode.csv", "t,q1\n0.0,1.5\n");
    archive.add("logs/app.log", large);
    archive.add("empty.txt", "");
    const auto entries = unpack(archive.finish());
    EXPECT_EQ(entries, (std::map<std::string, std::string>{
                           {"episode.csv", "t,q1\n0.0,1.5\n"}, {"logs/app.log", large}, {"empty.txt", ""}}));
}

TEST(ZipArchive, NamesThatCouldLeaveTheUnpackersFolderAreRefused) {
    for (const std::string name : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a\\b", "./a", "a/", "a/.."}) {
        // A new archive for each name, so that no case depends on an earlier refusal.
        ZipArchive archive;
        EXPECT_THROW(archive.add(name, "data"), ValueError) << name;
    }
}

TEST(ZipArchive, ARepeatedNameAndAddingAfterFinishAreRefused) {
    ZipArchive archive;
    archive.add("a.txt", "1");
    EXPECT_THROW(archive.add("a.txt", "2"), ValueError);
    const auto bytes = archive.finish();
    EXPECT_THROW(archive.add("b.txt", "3"), ValueError);
    // The refused additions leave the first content of a.txt in place.
    EXPECT_EQ(unpack(bytes).at("a.txt"), "1");
}

}  // namespace
}  // namespace velkor
