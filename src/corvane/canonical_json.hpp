#pragma once

// The canonical JSON text of a plain value and its SHA-256: the one form in
// which the back-end fingerprints records and proves that texts did not move.

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvane {

// Keys sorted by code point at every level, no blanks, non-ASCII kept, the
// JSON escapes for quotes, reverse solidus and control characters (\u with
// lower-case digits), integers in decimal, reals in the shortest form that
// reads back (25.0, 1e-05, 1e+16), NaN, Infinity and -Infinity spelt out.
// Integers, reals, booleans and null stay apart.
std::string canonical_json(const nlohmann::ordered_json& value);

// The canonical text of a value appended to `out`, in place of a text of its own per value.
void append_canonical(const nlohmann::ordered_json& value, std::string& out);

// A text as canonical_json writes it (in quotes, with the escapes above), appended to `out`.
void append_canonical_text(std::string_view text, std::string& out);

// The 64 lower-case hexadecimal digits of the SHA-256 of the UTF-8 canonical text.
std::string canonical_hash(const nlohmann::ordered_json& value);

// One member of an object that is hashed without being built.
struct CanonicalMember {
  std::string_view key;
  const nlohmann::ordered_json& value;
};
// The canonical_hash of the object of these members (keys distinct), the same
// digits as of that object built, without copying a member into it.
std::string canonical_object_hash(std::initializer_list<CanonicalMember> members);

}  // namespace corvane
