// The file life of one drawing translation, fail-closed: the analysed source
// copied into a hidden working copy beside the output (the only file KOMPAS
// writes), the source proved unchanged at the end, the copy published by a
// rename that never replaces a file, and whatever is left removed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/file_digest.hpp"
#include "translation/sessions/owned_path.hpp"

namespace translation {

// Lower-case hexadecimal SHA-256 of a file read in 1 MiB blocks; FileError when unreadable.
using corvane::file_sha256;

inline constexpr std::string_view SOURCE_HASH_CHANGED_MESSAGE = "Контрольная сумма исходного CDW изменилась.";

// Immutable once prepared. Calling order: `prepare`; after the last check of
// the written copy `verify_source_unchanged`; the verified-working callback;
// `commit`; and `cleanup` at the very end, whether the run succeeded or not.
struct CdwWorkingCopy {
  std::filesystem::path source;    // resolved source drawing
  std::filesystem::path output;    // resolved path of the published copy
  std::filesystem::path working;   // the hidden working copy
  std::string source_hash_before;  // SHA-256 of the source when prepared
  WriterBackups backups;           // whether the working copy's ".bak" was absent when prepared

  // Refuses (ArgumentError) a source that is no existing ".cdw" file
  // ("Требуется существующий исходный CDW: "), an output that is no ".cdw"
  // or is the source, a working path equal to either, a given working path
  // that is not the owned form of the output ("Рабочий путь CDW не является
  // служебным путём выхода: ", the check the specification writer makes);
  // refuses (FileError,
  // code file_exists) an existing output or working file, which stays as it
  // is; refuses (RuntimeError) a source whose SHA-256 is not the non-empty
  // `expected_source_sha256`, before anything is created. Then creates the
  // output's folder and copies the source exclusively onto the working path
  // (given, or a fresh owned working name) with its permission bits and
  // times; a copy whose SHA-256 is not the source's is deleted
  // (SOURCE_HASH_CHANGED_MESSAGE), as is whatever a failed copy wrote.
  static CdwWorkingCopy prepare(const std::filesystem::path& source, const std::filesystem::path& output,
                                const std::string& expected_source_sha256 = "",
                                const std::optional<std::filesystem::path>& working_path = std::nullopt);

  // The source's SHA-256 again; RuntimeError SOURCE_HASH_CHANGED_MESSAGE when it differs.
  std::string verify_source_unchanged() const;

  // Moves the working copy onto the output name, never replacing a file
  // (FileError "Выходной файл уже существует: " + output, code
  // file_exists), and returns the output's SHA-256.
  std::string commit() const;

  // Deletes the working file and its ".bak" sibling, each when it exists;
  // a ".bak" that existed before `prepare` is someone else's and stays.
  // FileError when an existing one cannot be deleted.
  void cleanup() const;

  // `cleanup` for an unwinding run: never throws; its failure goes to the process log.
  void cleanup_after_failure() const noexcept;
};

}  // namespace translation
