#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The one quoting function for values shown in messages, in the style the
// messages show: texts in single
// quotes ('текст', or "it's" in double quotes when the text holds a single
// quote and no double quote), with backslashes, line breaks, tabs and other
// control characters escaped; non-ASCII characters stay as they are. Lists read
// ['a', 'b'], maps {'k': 1}, null None, booleans True and False, numbers as
// they are.
std::string quoted(std::string_view text);
std::string quoted(const char* text);
std::string quoted(const std::string& text);
std::string quoted(const std::vector<std::string>& items);
std::string quoted(const std::filesystem::path& path);  // the path's text, quoted
std::string quoted(const nlohmann::ordered_json& value);

}  // namespace corvane
