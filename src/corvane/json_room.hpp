#pragma once

// Records built as ordered JSON objects with their room reserved first.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace corvane {

// An empty object with room for `members` keys. An ordered_json object copies
// every member, deeply, whenever its storage grows (the const keys of its pairs
// leave it no move that cannot throw), so a record that takes large members
// before further keys reserves its room first.
nlohmann::ordered_json object_with_room(std::size_t members);

// Room for `more` keys beyond those the object holds: a copied object has no
// room to spare, so a record that copies its base and then grows reserves first.
void add_room(nlohmann::ordered_json& object, std::size_t more);

// Appends the member `key`, which `object` must not hold yet, without the
// search that operator[] makes over the keys before it: a record written key
// by key would otherwise compare every key with every one before it.
void append_member(nlohmann::ordered_json& object, std::string_view key, nlohmann::ordered_json value);

}  // namespace corvane
