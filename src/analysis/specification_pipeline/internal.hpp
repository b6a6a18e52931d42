// Steps that the snapshot and the layout clone of a specification share.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace analysis::specification_internal {

using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& message);

// Compares every row of the inspection with the independent API5 reading,
// records the API5 text of every compared column as its `storedText`, and
// fails with the first 8 differences.
void check_api5_readback(Json& rows, const Json& readback);

// A JSON integer, or `fallback` for any other value (true/false included).
std::int64_t integer_or(const Json& value, std::int64_t fallback);
// A JSON text, or "" for any other value.
std::string text_or_empty(const Json& value);

}  // namespace analysis::specification_internal
