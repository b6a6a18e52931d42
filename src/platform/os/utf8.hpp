#pragma once

// UTF-8 encoding of code points, for the platform's own text and the layers
// above that build UTF-8 byte by byte.

#include <string>

namespace os {

// Appends the UTF-8 bytes of one code point (1 to 4 bytes by its size); the
// caller keeps out what is no character.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace os
