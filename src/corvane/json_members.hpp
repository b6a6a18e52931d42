#pragma once

// Finding the members of ordered JSON records by key, without building a key.

#include <nlohmann/json.hpp>
#include <string_view>

namespace corvane {

// The member `key` of an object; null when it has none or is no object. Keys
// are compared as views, by length first: find() and at() build a std::string
// of the key and compare it in full with every member before the one found,
// and records have tens of members.
const nlohmann::ordered_json* find_member(const nlohmann::ordered_json& object, std::string_view key);
nlohmann::ordered_json* find_member(nlohmann::ordered_json& object, std::string_view key);

// The same search from the last member backwards, for the members that
// records end with.
const nlohmann::ordered_json* find_last_member(const nlohmann::ordered_json& object, std::string_view key);
nlohmann::ordered_json* find_last_member(nlohmann::ordered_json& object, std::string_view key);

// The member `key` of an object, read in place; a null value when it has none
// or is no object, so that a reader walks what it finds without copying it.
const nlohmann::ordered_json& member_or_null(const nlohmann::ordered_json& object, std::string_view key);

}  // namespace corvane
