#pragma once

// Internals shared by the sources of the direct COM writer.

#include <string>
#include <string_view>

namespace gateway::display_cache {

// Texts as code points and back (offsets and cuts count code points).
std::u32string to_code_points(std::string_view text);
std::string from_code_points(const std::u32string& points);

}  // namespace gateway::display_cache
