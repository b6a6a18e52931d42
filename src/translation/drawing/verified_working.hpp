#pragma once

// The verified-working callback: a writer calls it once its working copy is
// written, re-read and verified, and before it renames that copy onto the
// output name. The batch records the working copy's SHA-256 and the verified
// result there, so that a crash after this point still ends published. The
// callback raises to refuse; the writer then deletes its working copy.

#include <filesystem>
#include <functional>
#include <string>

#include "analysis/records/analysis_records.hpp"

namespace translation {

// (working path, working copy's SHA-256, payload with `replacement_count`,
// `unapplied` and `verification`; writers may add keys of their own, which the
// callback ignores).
using VerifiedWorkingCallback = std::function<void(const std::filesystem::path& working_path,
                                                   const std::string& working_sha256, const analysis::Json& payload)>;

}  // namespace translation
