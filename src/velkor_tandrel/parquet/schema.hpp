#pragma once
// The columns of a Parquet file as the writer's callers describe them: a leaf type inside
// zero or more list levels. Every column is nullable in the file, as Arrow-based readers
// expect, though the writer stores no nulls.
// Thread: plain values, no shared state; any thread.
#include <cstdint>
#include <string>
#include <vector>

namespace velkor::parquet {

enum class LeafType { int64, float32, float64, string };

struct KeyValue {
    std::string key;
    std::string value;
    bool operator==(const KeyValue&) const = default;
};
using KeyValueList = std::vector<KeyValue>;

struct Column {
    std::string name;
    LeafType leaf = LeafType::int64;
    // One entry per list level, outermost first: 0 for a variable list, N for a list of
    // exactly N items (Arrow's fixed_size_list; Parquet itself stores it as a plain list).
    std::vector<int32_t> list_sizes;
    // Field-level metadata of the Arrow schema stored in the footer.
    KeyValueList metadata;

    static Column int64(std::string name);
    static Column float32(std::string name);
    static Column float64(std::string name);
    static Column string(std::string name);
    static Column float32_fixed_list(std::string name, int32_t size);
    // A variable list nested `depth` times: list(name, float64, 3) is list<list<list<double>>>.
    static Column list(std::string name, LeafType leaf, int depth = 1);
    Column with_metadata(KeyValueList entries) const;

    int depth() const { return static_cast<int>(list_sizes.size()); }
    // Each list level adds an optional group and a repeated group; the leaf is optional.
    int max_definition_level() const { return 2 * depth() + 1; }
    int max_repetition_level() const { return depth(); }
};

// The columns of one file, in file order. Throws `ValueError` for an empty or repeated
// name, a fixed list size below 1, or more list levels than the writer supports.
class Schema {
public:
    static constexpr int max_list_depth = 3;
    explicit Schema(std::vector<Column> columns);
    const std::vector<Column>& columns() const { return columns_; }

private:
    std::vector<Column> columns_;
};

const char* leaf_type_name(LeafType type);

}  // namespace velkor::parquet
