#pragma once

// Records built as ordered JSON objects with their room reserved first.

#include <cstddef>
#include <nlohmann/json.hpp>

namespace corvane {

// An empty object with room for `members` keys. An ordered_json object copies
// every member, deeply, whenever its storage grows (the const keys of its pairs
// leave it no move that cannot throw), so a record that takes large members
// before further keys reserves its room first.
nlohmann::ordered_json object_with_room(std::size_t members);

// Room for `more` keys beyond those the object holds: a copied object has no
// room to spare, so a record that copies its base and then grows reserves first.
void add_room(nlohmann::ordered_json& object, std::size_t more);

}  // namespace corvane
