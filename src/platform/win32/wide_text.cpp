/*
 * Converts text between UTF-8 strings, UTF-16 wide strings and BSTRs, and fetches system error
 * messages. Conversions ask the Windows API for the length first, then fill a buffer of that size.
 * Text going to Windows must be valid UTF-8 or ComError is raised; text coming from it is read
 * leniently.
 */
#include "platform/win32/wide_text.hpp"

#include "platform/com/com_error.hpp"

namespace win32 {

std::wstring widen(std::string_view text) {
  // The API reports a zero size as a failure, which would be mistaken for invalid text below.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) throw com::ComError(com::E_INVALIDARG_, "Variant", "text is not valid UTF-8");
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, result.data(), length);
  return result;
}

std::string narrow(const wchar_t* text, std::size_t length) {
  if (text == nullptr || length == 0) return {};
  const int size = static_cast<int>(length);
  // Lone surrogates become U+FFFD rather than failing a read.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string result(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, size, result.data(), bytes, nullptr, nullptr);
  return result;
}

std::string narrow(const std::wstring& text) { return narrow(text.data(), text.size()); }

// The stored length is used instead of a search for the terminator, so embedded nulls survive. A
// null BSTR means an empty string.
std::string from_bstr(BSTR text) { return text ? narrow(text, SysStringLen(text)) : std::string(); }

// The caller owns the result and must free it or hand it to a VARIANT that will.
BSTR to_bstr(const std::string& text) {
  const std::wstring wide = widen(text);
  BSTR result = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  if (result == nullptr) throw com::ComError(com::E_OUTOFMEMORY_, "Variant", "out of memory for a BSTR");
  return result;
}

std::string system_message(HRESULT hresult) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(hresult), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return {};
  // Copied first, because the buffer was allocated by the system and is freed on the next line.
  std::wstring text(buffer, length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return narrow(text);
}

}  // namespace win32
