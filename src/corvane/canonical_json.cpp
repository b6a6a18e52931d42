/*
 * Turns a JSON value into one repeatable text and hashes it. A recursive walk appends to a single
 * output string and sorts an object's members by key before writing them, so objects that differ
 * only in insertion order give the same bytes. The hash functions run that walk into a buffer kept
 * per thread and digest the result; canonical_object_hash enters at the sorting step, with members
 * that were not put into an object first. The digest covers the exact bytes, so a change in
 * spacing, escaping or number form changes the stored hashes.
 */
#include "corvane/canonical_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "corvane/file_digest.hpp"

namespace corvane {

namespace {

using Json = nlohmann::ordered_json;

// The shortest text that reads back, in Python's repr form (1e-05, 25.0, 1e+16), written without temporaries.
void real_text(double value, std::string& out) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // Negative zero keeps its sign, so 0.0 and -0.0 give different texts and different hashes.
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buffer[64];
  // With no precision given, to_chars writes the fewest digits that read back; 1234.5 becomes
  // "1.2345e+03".
  const char* const end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const char* p = buffer;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  const char* const e = std::find(p, end, 'e');
  char digit_buffer[32];
  std::size_t count = 0;
  // Dropping the point leaves the bare digits, "12345" for 1234.5; the exponent, 3, tells where
  // the point goes back.
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digit_buffer[count++] = *q;
  const std::string_view digits(digit_buffer, count);
  int exponent = 0;
  const char* exponent_start = e + 1;
  // from_chars accepts a minus sign but not a plus, so "+03" would leave the exponent at 0.
  if (exponent_start < end && *exponent_start == '+') ++exponent_start;
  std::from_chars(exponent_start, end, exponent);
  // Exponents -4 to 15 are written in fixed form: 0.0001 stays "0.0001", while 0.00001 becomes
  // "1e-05".
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    char text[16];
    std::snprintf(text, sizeof text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += text;
    return;
  }
  // For 0.00012 the digits are "12" and the exponent is -4, so three zeros come first: "0.00012".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return;
  }
  const auto whole = static_cast<std::size_t>(exponent + 1);
  // 2500.0 has digits "25" and four whole places, so two zeros are added; the ".0" keeps it apart
  // from the integer 2500.
  if (count <= whole) {
    out.append(digits);
    out.append(whole - count, '0');
    out += ".0";
    return;
  }
  out.append(digits.substr(0, whole));
  out += '.';
  out.append(digits.substr(whole));
}

template <class Integer>
void integer_text(Integer value, std::string& out) {
  // The longest 64-bit integer text takes 20 characters, sign included, so to_chars cannot run out
  // of room.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void string_text(std::string_view text, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // Runs that need no escape are copied whole.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The cast to unsigned matters: as a signed char, a UTF-8 byte from 0x80 up would be negative
    // and be taken for a control character.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // Only bytes below 0x20 get here, so two hexadecimal digits are enough: 0x1F ends in "1f".
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

// Declared early because object_text and canonical call each other, once per nesting level.
void canonical(const Json& value, std::string& out);

// Trivially constructed: the room for a small object's members is not zeroed first.
struct Member {
  // Key and value are borrowed, so a Member is valid only while the object or list it came from
  // lives.
  const char* key;
  std::size_t key_size;
  const Json* value;
  std::string_view name() const { return {key, key_size}; }
};

Member member(std::string_view key, const Json* value) { return Member{key.data(), key.size(), value}; }

// The members in code-point order of their keys (byte order of UTF-8 is code-point order).
void object_text(std::span<Member> members, std::string& out) {
  // std::sort does not keep equal elements in order, so the text is fixed only when the keys are
  // distinct.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name() < b.name(); });
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    string_text(members[i].name(), out);
    out += ':';
    canonical(*members[i].value, out);
  }
  out += '}';
}

// The members of one object, to be sorted.
using MemberList = MemberRoom<Member>;

// The containers and scalars are read through their own storage: the
// library's iterators and getters decide the value's kind again at every step.
void canonical(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      const auto& object = value.get_ref<const Json::object_t&>();
      MemberList list(object.size());
      const auto members = list.members();
      std::size_t i = 0;
      for (const auto& [key, member_value] : object) members[i++] = member(key, &member_value);
      object_text(members, out);
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        canonical(element, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: string_text(value.get_ref<const Json::string_t&>(), out); return;
    case Json::value_t::number_float: real_text(value.get_ref<const Json::number_float_t&>(), out); return;
    case Json::value_t::boolean: out += value.get_ref<const Json::boolean_t&>() ? "true" : "false"; return;
    case Json::value_t::number_integer: integer_text(value.get_ref<const Json::number_integer_t&>(), out); return;
    case Json::value_t::number_unsigned: integer_text(value.get_ref<const Json::number_unsigned_t&>(), out); return;
    default: out += "null"; return;
  }
}

}  // namespace

void append_canonical(const Json& value, std::string& out) { canonical(value, out); }

void append_canonical_text(std::string_view text, std::string& out) { string_text(text, out); }

std::string canonical_json(const Json& value) {
  std::string out;
  out.reserve(256);
  canonical(value, out);
  return out;
}

namespace {

template <class Write>
std::string hash_of_text(Write write) {
  // The writer must not ask for this same buffer itself, since that call would clear the text
  // written so far.
  auto& text = hash_text_buffer();
  write(text);
  return hash_of_buffer(text);
}

}  // namespace

// The canonical text of one hash is written into a buffer that the thread keeps
// for the next, unless a rare large record made it large.
std::string& hash_text_buffer(int which) {
  thread_local std::array<std::string, 2> buffers;
  auto& buffer = buffers[which == 0 ? 0 : 1];
  buffer.clear();
  return buffer;
}

std::string hash_of_buffer(std::string& buffer) {
  constexpr std::size_t KEPT_CAPACITY = 65536;
  auto hash = bytes_sha256(buffer);
  // Swapping with an empty string gives the memory back, which clear() need not do; the text is
  // gone afterwards, so the digest is taken first.
  if (buffer.capacity() > KEPT_CAPACITY) std::string().swap(buffer);
  return hash;
}

std::string canonical_hash(const Json& value) {
  return hash_of_text([&](std::string& out) { canonical(value, out); });
}

// Uses the same sort and separators as a nested object: members b=1 and a=2 are hashed as
// {"a":2,"b":1}.
std::string canonical_object_hash(std::initializer_list<CanonicalMember> members) {
  return hash_of_text([&](std::string& out) {
    MemberList list(members.size());
    const auto sorted = list.members();
    std::size_t i = 0;
    for (const auto& given : members) sorted[i++] = member(given.key, &given.value);
    object_text(sorted, out);
  });
}

}  // namespace corvane
