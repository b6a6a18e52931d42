#pragma once

// The canonical JSON text of a plain value and its SHA-256: the one form in
// which the back-end fingerprints records and proves that texts did not move.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Room for the members of one object while they are put in canonical order: on
// the stack for the small objects that records mostly are, on the heap beyond.
template <class Member, std::size_t Small = 24>
class MemberRoom {
 public:
  explicit MemberRoom(std::size_t size) : size_(size) {
    if (size > Small) large_.resize(size);
  }
  MemberRoom(const MemberRoom&) = delete;  // its span points into its own room
  MemberRoom& operator=(const MemberRoom&) = delete;
  std::span<Member> members() {
    return size_ > Small ? std::span<Member>(large_) : std::span<Member>(small_.data(), size_);
  }

 private:
  std::size_t size_;
  std::array<Member, Small> small_;
  std::vector<Member> large_;
};

// A thread's buffer for the canonical text of one hash, emptied; `which` (0 or
// 1) gives a second buffer for two texts written side by side.
std::string& hash_text_buffer(int which = 0);
// The SHA-256 of a buffer's text; a buffer that a rare large text made large is
// given back, so that the thread does not keep it.
std::string hash_of_buffer(std::string& buffer);

}  // namespace corvane
