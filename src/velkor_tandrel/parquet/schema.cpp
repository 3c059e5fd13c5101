#include "velkor_tandrel/parquet/schema.hpp"

#include "velkor_tandrel/common/errors.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

namespace velkor::parquet {

Column Column::int64(std::string name) { return Column{std::move(name), LeafType::int64, {}, {}}; }
Column Column::float32(std::string name) { return Column{std::move(name), LeafType::float32, {}, {}}; }
Column Column::float64(std::string name) { return Column{std::move(name), LeafType::float64, {}, {}}; }
Column Column::string(std::string name) { return Column{std::move(name), LeafType::string, {}, {}}; }

Column Column::float32_fixed_list(std::string name, int32_t size) {
    if (size < 1)
        throw ValueError(fmt::format("Parquet column '{}' has a fixed list size of {}; it must be at least 1", name, size));
    return Column{std::move(name), LeafType::float32, {size}, {}};
}

Column Column::list(std::string name, LeafType leaf, int depth) {
    return Column{std::move(name), leaf, std::vector<int32_t>(depth < 0 ? 0 : depth, 0), {}};
}

Column Column::with_metadata(KeyValueList entries) const {
    Column copy = *this;
    copy.metadata = std::move(entries);
    return copy;
}

Schema::Schema(std::vector<Column> columns) : columns_(std::move(columns)) {
    std::set<std::string> names;
    for (const Column& column : columns_) {
        if (column.name.empty()) throw ValueError("A Parquet column needs a name");
        if (!names.insert(column.name).second)
            throw ValueError(fmt::format("Parquet column '{}' appears twice in the schema", column.name));
        if (column.depth() > max_list_depth)
            throw ValueError(fmt::format("Parquet column '{}' nests {} lists; at most {} are supported",
                                         column.name, column.depth(), max_list_depth));
        for (int32_t size : column.list_sizes)
            if (size < 0)
                throw ValueError(fmt::format("Parquet column '{}' has a list size of {}; use 0 for a variable list",
                                             column.name, size));
    }
}

const char* leaf_type_name(LeafType type) {
    switch (type) {
        case LeafType::int64: return "int64";
        case LeafType::float32: return "float32";
        case LeafType::float64: return "float64";
        case LeafType::string: return "string";
    }
    return "unknown";
}

}  // namespace velkor::parquet
