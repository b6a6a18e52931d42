/*
 * Both texts pass through one key function, so only resolved comparison keys are compared, never
 * raw strings.
 */
#include "platform/kompas_sim/paths.hpp"

#include "platform/os/path_rules.hpp"

namespace kompas_sim {

bool same_path(const std::string& a, const std::string& b) {
  auto key = [](const std::string& text) { return os::path_compare_key(os::resolve_path(os::path_from_text(text))); };
  return key(a) == key(b);
}

}  // namespace kompas_sim
