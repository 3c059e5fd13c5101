#pragma once
// The Arrow schema that Arrow-based readers look for under the footer key "ARROW:schema":
// an Arrow IPC Schema message (FlatBuffers, Schema.fbs/Message.fbs), framed as an
// encapsulated IPC message and base64-encoded. It carries what Parquet cannot say by
// itself, such as a list's fixed size, plus the schema-level and field-level metadata.
// Thread: free functions without shared state; any thread.
#include "velkor_tandrel/parquet/schema.hpp"

#include <string>
#include <string_view>

namespace velkor::parquet {

inline constexpr std::string_view arrow_schema_key = "ARROW:schema";

// The encapsulated message: 0xFFFFFFFF, the little-endian length of the padded
// FlatBuffer, the FlatBuffer padded to a multiple of 8 bytes. Lists' items are
// nullable fields named "item".
std::string arrow_schema_message(const Schema& schema, const KeyValueList& schema_metadata);

// Standard base64 with '=' padding.
std::string base64_encode(std::string_view bytes);

}  // namespace velkor::parquet
