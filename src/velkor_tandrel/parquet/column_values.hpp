#pragma once
// The values of one column for one row group, flattened the way Arrow lays out lists: the
// leaf values in one vector and, per list level, offsets that say where each item's
// children start and end. Built from nested standard containers:
//   ColumnValues(std::vector<int64_t>{...})                       int64 column
//   ColumnValues(std::vector<std::array<float, 6>>{...})          list of 6 floats per row
//   ColumnValues(std::vector<std::vector<std::vector<double>>>)   list<list<double>>
// Thread: a plain value; any thread.
#include <cstdint>
#include <ranges>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace velkor::parquet {

using LeafValues = std::variant<std::vector<int64_t>, std::vector<float>, std::vector<double>, std::vector<std::string>>;

template <class T>
concept ListLike = std::ranges::range<T> && !std::is_same_v<std::remove_cvref_t<T>, std::string>;

namespace detail {
template <class T>
struct Nesting {
    using leaf = T;
    static constexpr int depth = 0;
};
template <ListLike T>
struct Nesting<T> {
    using leaf = typename Nesting<std::ranges::range_value_t<T>>::leaf;
    static constexpr int depth = Nesting<std::ranges::range_value_t<T>>::depth + 1;
};
}  // namespace detail

struct ColumnValues {
    LeafValues leaves;
    // offsets[k] has one entry per item of list level k plus one: item i of level k owns
    // the items [offsets[k][i], offsets[k][i+1]) of level k+1 (the leaves after the last level).
    std::vector<std::vector<uint32_t>> offsets;

    ColumnValues() = default;

    // `rows` holds one entry per row; each entry is a leaf value or nested ranges of them.
    template <ListLike Rows>
    explicit ColumnValues(const Rows& rows) {
        using Row = std::ranges::range_value_t<Rows>;
        using Leaf = typename detail::Nesting<Row>::leaf;
        static_assert(std::is_same_v<Leaf, int64_t> || std::is_same_v<Leaf, float> || std::is_same_v<Leaf, double> ||
                          std::is_same_v<Leaf, std::string>,
                      "Parquet leaf values are int64_t, float, double or std::string");
        leaves = std::vector<Leaf>{};
        offsets.assign(detail::Nesting<Row>::depth, std::vector<uint32_t>{0});
        for (const auto& row : rows) append<Leaf>(row, 0);
    }

    int depth() const { return static_cast<int>(offsets.size()); }
    size_t rows() const { return offsets.empty() ? leaf_count() : offsets[0].size() - 1; }
    size_t leaf_count() const {
        return std::visit([](const auto& values) { return values.size(); }, leaves);
    }

private:
    size_t count_at(size_t level) const { return level < offsets.size() ? offsets[level].size() - 1 : leaf_count(); }

    template <class Leaf, class Item>
    void append(const Item& item, size_t level) {
        if constexpr (ListLike<Item>) {
            for (const auto& child : item) append<Leaf>(child, level + 1);
            offsets[level].push_back(static_cast<uint32_t>(count_at(level + 1)));
        } else {
            std::get<std::vector<Leaf>>(leaves).push_back(static_cast<Leaf>(item));
        }
    }
};

}  // namespace velkor::parquet
