#pragma once

#include <string>
#include <string_view>

#include "platform/win32/windows_api.hpp"

namespace win32 {

// UTF-8 to UTF-16 and back; invalid UTF-8 raises ComError E_INVALIDARG.
std::wstring widen(std::string_view text);
std::string narrow(const wchar_t* text, std::size_t length);
std::string narrow(const std::wstring& text);
// A null BSTR reads as the empty text.
std::string from_bstr(BSTR text);
// A new BSTR the caller frees (SysFreeString).
BSTR to_bstr(const std::string& text);

// The system's message for an HRESULT, without the trailing line break, or "".
std::string system_message(HRESULT hresult);

}  // namespace win32
