// The writer's refusals, its working file, and the file's frame (magic, footer length).
#include "velkor_tandrel/parquet/parquet_writer.hpp"

#include "velkor_tandrel/common/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace pq = velkor::parquet;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// One column of each shape: a scalar, a list of fixed size and a list of free length. The refusal
// cases below depend on this order and these names.
pq::Schema small_schema() {
    return pq::Schema({pq::Column::int64("index"), pq::Column::float32_fixed_list("action", 2),
                       pq::Column::list("tasks", pq::LeafType::string)});
}

// Two rows per column, in the order of small_schema(), so the set is accepted as it stands and
// each test can spoil one thing in it.
std::vector<pq::ColumnValues> small_rows() {
    return {pq::ColumnValues(std::vector<int64_t>{0, 1}),
            pq::ColumnValues(std::vector<std::array<float, 2>>{{1, 2}, {3, 4}}),
            pq::ColumnValues(std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}})};
}

std::string read_all(const fs::path& path) {
    // Binary mode keeps the bytes as they are on platforms that translate line ends.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t u32_le_at(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    // Starts at the highest byte and shifts it up, so 10 01 00 00 gives 0x110 = 272. The cast to
    // unsigned keeps a byte such as 0xff from being sign-extended over the others. The caller must
    // make sure that at + 4 lies within the string.
    for (int byte = 3; byte >= 0; --byte) value = (value << 8) | static_cast<uint8_t>(bytes[at + byte]);
    return value;
}

class TemporaryDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run in parallel out of each other's
        // directory.
        dir = fs::temp_directory_path() / ("velkor-parquet-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left, since a stale file
        // would upset the checks on which files exist.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

}  // namespace

struct RefusedRowGroup {
    const char* what;
    // Spoils the valid columns in place; message is then looked for as a part of the error text.
    std::function<void(std::vector<pq::ColumnValues>&)> change;
    const char* message;
};

TEST(ParquetWriter, RefusesRowGroupsThatDoNotMatchTheSchemaAndWritesNothing) {
    // Each case breaks one rule and leaves the earlier checks satisfied. The broken fixed size,
    // for example, still holds floats one list level deep, so it gets past the type check. The
    // first column sets the row count that the later ones are compared with, which is why 'action'
    // is blamed when 'index' was shortened.
    const std::vector<RefusedRowGroup> cases{
        {"missing column", [](auto& c) { c.pop_back(); }, "needs 3 columns, but 2 were given"},
        {"wrong leaf type", [](auto& c) { c[0] = pq::ColumnValues(std::vector<double>{0, 1}); },
         "'index' holds int64 in 0 list levels, but float64 in 0 were given"},
        {"wrong nesting", [](auto& c) { c[2] = pq::ColumnValues(std::vector<std::string>{"a", "b"}); },
         "'tasks' holds string in 1 list levels, but string in 0 were given"},
        {"row counts differ", [](auto& c) { c[0] = pq::ColumnValues(std::vector<int64_t>{0}); },
         "'action' has 2 rows, but column 'index' has 1"},
        {"fixed size broken",
         [](auto& c) { c[1] = pq::ColumnValues(std::vector<std::vector<float>>{{1, 2}, {3}}); },
         "'action' needs lists of exactly 2 values, but one holds 1"},
        {"no rows",
         [](auto& c) {
             // All three columns are emptied with their types kept, so their row counts agree and
             // only the lack of rows is left to refuse.
             c = {pq::ColumnValues(std::vector<int64_t>{}), pq::ColumnValues(std::vector<std::array<float, 2>>{}),
                  pq::ColumnValues(std::vector<std::vector<std::string>>{})};
         },
         "needs at least one row"},
    };
    for (const RefusedRowGroup& c : cases) {
        std::ostringstream out;
        pq::ParquetWriter writer(out, small_schema());
        // Fresh rows and a fresh writer for each case, so no change or failure carries over into
        // the next.
        auto columns = small_rows();
        c.change(columns);
        try {
            writer.write_row_group(columns);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const velkor::ValueError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message)) << c.what;
        }
        // The count still being 4 shows that the columns are checked before the first of them is
        // written; a refusal halfway would leave part of a row group in the stream.
        EXPECT_EQ(writer.bytes_written(), 4) << c.what;  // only the leading magic
    }
}

TEST(ParquetWriter, RefusesRowGroupsAfterClose) {
    std::ostringstream out;
    pq::ParquetWriter writer(out, small_schema());
    // Closing without a row group is allowed, so the error below comes from the closed state
    // alone.
    writer.close();
    EXPECT_THROW(writer.write_row_group(small_rows()), velkor::ValueError);
}

TEST(ParquetWriter, RefusesCallerMetadataUnderTheGeneratedArrowSchemaKey) {
    std::ostringstream out;
    // Refused by the constructor. The writer adds this key itself, and a second entry would leave
    // readers to choose between two schemas.
    EXPECT_THROW(pq::ParquetWriter(out, small_schema(), {.metadata = {{"ARROW:schema", "x"}}}), velkor::ValueError);
}

TEST(ParquetSchema, RefusesEmptyOrRepeatedNamesDeepNestingAndEmptyFixedLists) {
    EXPECT_THROW(pq::Schema({pq::Column::int64("")}), velkor::ValueError);
    EXPECT_THROW(pq::Schema({pq::Column::int64("a"), pq::Column::float64("a")}), velkor::ValueError);
    EXPECT_THROW(pq::Schema({pq::Column::list("deep", pq::LeafType::float64, 4)}), velkor::ValueError);
    // The column factory itself throws here, whereas the three cases above are refused when the
    // Schema is built. Depth 4 is too deep there; 3 is still accepted.
    EXPECT_THROW(pq::Column::float32_fixed_list("action", 0), velkor::ValueError);
}

TEST(ParquetWriter, StreamHoldsMagicRowGroupsFooterLengthAndMagic) {
    std::ostringstream out;
    pq::ParquetWriter writer(out, small_schema());
    writer.write_row_group(small_rows());
    writer.write_row_group(small_rows());
    writer.close();
    const std::string bytes = out.str();
    // Twelve bytes are the fixed frame: 4 of leading magic, 4 of footer length and 4 of closing
    // magic.
    ASSERT_GT(bytes.size(), 12u);
    EXPECT_EQ(bytes.substr(0, 4), "PAR1");
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "PAR1");
    // The length sits just before the closing magic, hence 8 bytes from the end. It counts the
    // footer alone, and the row groups need room too, so it must stay below the size less the
    // frame.
    const uint32_t footer = u32_le_at(bytes, bytes.size() - 8);
    EXPECT_LT(footer, bytes.size() - 12);
    // After close the count includes the footer and both magics, not just the row groups.
    EXPECT_EQ(writer.bytes_written(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(writer.rows_written(), 4);
}

using ParquetFileWriter = TemporaryDirectory;

TEST_F(ParquetFileWriter, FileAppearsUnderItsNameOnlyWhenClosed) {
    const fs::path path = dir / "file-000.parquet";
    {
        pq::ParquetWriter writer(path, small_schema());
        writer.write_row_group(small_rows());
        // Checked while the writer is still open: the rows are in the working file, and nobody who
        // looks for the final name can pick up half a file.
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(fs::exists(pq::ParquetWriter::working_path(path)));
        writer.close();
    }
    EXPECT_FALSE(fs::exists(pq::ParquetWriter::working_path(path)));
    const std::string bytes = read_all(path);
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "PAR1");
}

TEST_F(ParquetFileWriter, InterruptedWriteLeavesOnlyTheWorkingFile) {
    const fs::path path = dir / "file-000.parquet";
    {
        pq::ParquetWriter writer(path, small_schema());
        // The scope ends without close(), as it would when an exception unwinds. The destructor
        // must not finish the file, or a truncated recording would look complete.
        writer.write_row_group(small_rows());
    }
    EXPECT_FALSE(fs::exists(path));
    // The suffix is spelled out rather than taken from working_path(), so a change of the name on
    // disk fails here.
    EXPECT_TRUE(fs::exists(dir / "file-000.parquet.partial"));
}

TEST_F(ParquetFileWriter, UncreatableFileNamesThePathInTheError) {
    // The parent directory is missing and the writer does not create it, so the constructor
    // throws. The error names the working file, since that is the one being opened.
    const fs::path path = dir / "missing" / "file-000.parquet";
    try {
        pq::ParquetWriter writer(path, small_schema());
        ADD_FAILURE() << "opened a file in a missing directory";
    } catch (const velkor::OSError& error) {
        EXPECT_THAT(error.what(), HasSubstr("file-000.parquet.partial"));
    }
}
