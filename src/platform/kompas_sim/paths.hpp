#pragma once

#include <string>

namespace kompas_sim {

// Whether two paths name the same file by the platform's rule: resolved,
// case-folded where the file system folds case, exact where it does not.
bool same_path(const std::string& a, const std::string& b);

}  // namespace kompas_sim
