/*
 * Renders values as quoted text for messages. The text, path and list overloads end in the
 * string_view one, which picks the quote and escapes byte by byte; the JSON overload recurses
 * through arrays and objects, as deep as they nest, and sends their keys and strings the same way.
 * Explicit string_view conversions select that overload.
 */
#include "corvane/quote.hpp"

#include <cstdio>

#include "platform/os/path_rules.hpp"

namespace corvane {

std::string quoted(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // A text with both kinds of quote takes single ones and escapes those inside: it's "x" becomes
  // 'it\'s "x"'.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (char ch : text) {
    // Where char is signed, the bytes of non-ASCII characters are negative and would pass the test
    // for control characters below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buffer[8];
      // Two digits always: byte 0x1B gives \x1b, byte 0x01 gives \x01.
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    } else {
      out.push_back(ch);
    }
  }
  out.push_back(quote);
  return out;
}

std::string quoted(const char* text) { return quoted(std::string_view(text == nullptr ? "" : text)); }

// Without the conversion this overload would call itself without end.
std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }

std::string quoted(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(std::string_view(items[i]));
  }
  return out + "]";
}

std::string quoted(const std::filesystem::path& path) { return quoted(std::string_view(os::path_text(path))); }

std::string quoted(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded: return "None";
    case nlohmann::ordered_json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case nlohmann::ordered_json::value_t::string: return quoted(std::string_view(value.get_ref<const std::string&>()));
    case nlohmann::ordered_json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += quoted(item);
      }
      return out + "]";
    }
    case nlohmann::ordered_json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(std::string_view(key)) + ": " + quoted(item);
      }
      return out + "}";
    }
    // Numbers come here and keep their JSON form, so a real 1.0 reads 1.0 and an integer 1 reads
    // 1.
    default: return value.dump();
  }
}

}  // namespace corvane
