#pragma once

// Helpers of the window's translation run control that need no window.

#include <string>
#include <string_view>
#include <vector>

namespace app {

// The request of `translate_project` that starts a new batch without asking
// about an unfinished session. No session id can take this form.
inline constexpr std::string_view NEW_TRANSLATION_BATCH = "<new batch>";

// The reasons why a session cannot be continued, shortened for the prompt: a
// group of two or more reasons of one kind becomes one counted line, and past
// `limit` lines (at least 2) the rest is one line that tells how many are hidden.
std::vector<std::string> translation_compatibility_reason_preview(const std::vector<std::string>& reasons,
                                                                  int limit = 6);

}  // namespace app
