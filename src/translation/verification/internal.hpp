#pragma once

// Internals of the verification: the value-free forms as token lists, read in place, so that
// two forms are compared without building either and built only where one is shown or reshaped.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "corvane/json_members.hpp"

namespace translation::verification::detail {

using Plain = nlohmann::ordered_json;

// A member of a map; null where the value is no map or lacks the key.
inline const Plain& at(const Plain& map, std::string_view key) { return corvane::member_or_null(map, key); }

// The value, reference and count keys that value-free forms leave out.
bool is_value_key(std::string_view key);

inline constexpr std::int64_t STYLE_BITS = 64 | 128 | 256 | 512 | 1024 | 2048 | 4096;

// The italic, bold and underline state that a text's bit vectors carry from item to item.
struct StyleState {
  // The keys a run takes from the state, in the order they are set.
  static constexpr std::string_view KEYS[4] = {"italic", "bold", "underline", "other_bit_vector"};
  bool italic = false, bold = false, underline = false;
  void apply(std::int64_t bits) {
    // The setting bit goes first: an item with both ends with the style cleared.
    if (bits & 64) italic = true;
    if (bits & 128) italic = false;
    if (bits & 256) bold = true;
    if (bits & 512) bold = false;
    if (bits & 1024) underline = true;
    if (bits & 2048) underline = false;
  }
  // The value of KEYS[index] for an item of these bits.
  Plain value(std::size_t index, std::int64_t bits) const {
    switch (index) {
      case 0: return italic;
      case 1: return bold;
      case 2: return underline;
      default: return bits & ~STYLE_BITS;
    }
  }
  // Sets the state on a built run, as a run of tokens takes it.
  void put(Plain& run, std::int64_t bits) const {
    for (std::size_t i = 0; i < 4; ++i) run[std::string(KEYS[i])] = value(i, bits);
  }
};

// One token of a form: the JSON of the form, flattened in document order.
struct Token {
  enum Kind : std::uint8_t { OBJECT, ARRAY, END, KEY, LEAF };
  Kind kind = LEAF;
  std::string_view key;          // of a KEY: a key of the read value or a literal, both outliving the list
  const Plain* value = nullptr;  // of a LEAF read in place; null for one made here
  Plain made;                    // of a LEAF made here (a rounded float, a style state, a joined text)

  const Plain& leaf() const { return value ? *value : made; }
};

// Token lists compare equal exactly when the JSON they stand for does (json ==, numbers by value).
class Tokens {
 public:
  void clear() { tokens_.clear(); }
  std::size_t size() const { return tokens_.size(); }
  void truncate(std::size_t size) { tokens_.resize(size); }
  const Token& operator[](std::size_t index) const { return tokens_[index]; }

  void open_object() { push(Token::OBJECT); }
  void open_array() { push(Token::ARRAY); }
  void end() { push(Token::END); }
  void key(std::string_view key);
  // A leaf that stays where it is read (never a float that the form rounds).
  void leaf_in_place(const Plain& value);
  void leaf(Plain value);

  // Whether the tokens [a, b) equal the tokens [c, d).
  bool equal(std::size_t a, std::size_t b, std::size_t c, std::size_t d) const;
  bool operator==(const Tokens& other) const { return equal(0, size(), 0, other.size(), other); }
  // The tokens [a, b) appended again (a run taken over into the list's output).
  void append(const Tokens& from, std::size_t a, std::size_t b);

  // The JSON of the value that starts at `at` (`at` moves past it).
  Plain build(std::size_t& at) const;
  Plain build() const {
    std::size_t at = 0;
    return build(at);
  }

 private:
  bool equal(std::size_t a, std::size_t b, std::size_t c, std::size_t d, const Tokens& other) const;
  void push(Token::Kind kind);
  std::vector<Token> tokens_;
};

// `_without_values` of a value, as tokens.
void value_free(const Plain& value, Tokens& out);
// A copy of a value, as tokens (nothing left out, nothing rounded).
void verbatim(const Plain& value, Tokens& out);
// `_table_text_signature` of a text, as tokens.
void table_text_signature(const Plain& text, bool preserve_ranges, Tokens& out);
// `_format_signature` of a registry row, as tokens.
void format_signature(const Plain& item, bool use_api5, Tokens& out);

}  // namespace translation::verification::detail
