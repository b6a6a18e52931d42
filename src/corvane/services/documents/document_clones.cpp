// Verified clones of DocumentService: a byte copy proved by SHA-256 and moved
// into place by rename, and the native specification copy through SaveAs.
#include <QUuid>
#include <algorithm>
#include <exception>
#include <system_error>

#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/log.hpp"
#include "corvane/scope_exit.hpp"
#include "corvane/services/documents/documents.hpp"
#include "corvane/services/documents/internal.hpp"
#include "corvane/swallow.hpp"
#include "platform/os/file_publish.hpp"
#include "platform/os/path_rules.hpp"

namespace corvane::services {

namespace {

// Entries are compared with the folded suffix of the source, dot included, so a new one has to be
// written in lower case and the array size raised with it.
constexpr std::array<std::string_view, 6> kCloneSuffixes{".a3d", ".cdw", ".frw", ".kdw", ".m3d", ".spw"};

// Id128 gives 32 hex digits with no braces or dashes, so the token can go straight into a file
// name.
std::string new_token() { return QUuid::createUuid().toString(QUuid::Id128).toStdString(); }

// For output part.m3d, token T and kind ".partial" the result is .part.m3d.T.partial in the
// output's own directory. Staying in that directory lets the later moves be plain renames instead
// of copies between volumes.
fs::path sibling(const fs::path& output, const std::string& token, const char* kind) {
  return output.parent_path() / ("." + path_text(output.filename()) + "." + token + kind);
}

// symlink_status does not follow links, so a link whose target is gone still counts as an occupied
// name.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Used on clean-up paths, where an exception would hide the real outcome. A failed removal is
// therefore only logged; a file that is already absent is not an error for fs::remove.
void remove_quietly(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) log_warning(kLogger, "Не удалось удалить файл " + path_text(path) + ": " + ec.message());
}

// Copies the bytes into a new file (an existing one is never replaced).
void copy_bytes(const fs::path& from, const fs::path& to) { fs::copy_file(from, to, fs::copy_options::none); }

// A document that has no path, or whose PathName cannot be read, yields an empty string. Callers
// treat both the same way: it matches no file.
std::string listed_path(const Dispatch& document) {
  try {
    auto value = document.get("PathName");
    return value.is_nothing() ? std::string() : value.to_string();
  } catch (const std::exception&) {
    return {};
  }
}

// The empty check comes first so that an unsaved document is not turned into a path and compared.
// The second argument must already have gone through canonical_path, because only the document's
// side is converted here.
bool has_path(const Dispatch& document, const fs::path& canonical) {
  auto path = listed_path(document);
  return !path.empty() && canonical_path(os::path_from_text(path)) == canonical;
}

// Membership is decided by COM identity through same_com_object, since separate reads of the
// document list may hand out different handles for one document.
bool contains(const std::vector<Dispatch>& documents, const Dispatch& document) {
  return std::any_of(documents.begin(), documents.end(),
                     [&](const Dispatch& d) { return DocumentService::same_com_object(d, document); });
}

// The absolute check precedes the disk check, so a relative path is refused before it could be
// resolved against the process's working directory.
void require_absolute_source(const fs::path& source, const char* operation) {
  if (!source.is_absolute()) throw refusal("path_not_absolute", "sourcePath должен быть абсолютным путём.", operation);
  std::error_code ec;
  // The error code overload turns an unreadable path into false, so directories, missing files and
  // access errors all end as file_not_found.
  if (!fs::is_regular_file(source, ec))
    throw refusal("file_not_found", "Файл не найден: " + path_text(source), operation);
}

// A missing document id becomes JSON null, while unknown read_only and visible flags are reported
// as false.
nlohmann::ordered_json lease_map(const DocumentInfo& info) {
  return nlohmann::ordered_json{{"document_id", info.document_id ? nlohmann::ordered_json(*info.document_id) : nullptr},
                                {"name", info.name},
                                {"path", info.path_name},
                                {"type", info.type},
                                {"owned", info.owned},
                                {"read_only", info.read_only.value_or(false)},
                                {"visible", info.visible.value_or(false)}};
}

}  // namespace

// ---- clone_owned -------------------------------------------------------------

nlohmann::ordered_json DocumentService::clone_owned(const fs::path& source_path, const fs::path& output_path,
                                                    bool overwrite, bool visible, bool keep_active) {
  const char* operation = "document_clone_owned";
  // The argument checks from here to the suffix list run on the calling thread, so a bad request
  // is refused before the worker or KOMPAS is involved.
  require_absolute_source(source_path, operation);
  auto output = path_policy_.require_write_target(output_path, overwrite, operation);
  auto source = os::resolve_path(source_path);
  // The canonical forms are compared, not the text as given, because two spellings may name one
  // file, and publishing would then move the source itself aside.
  if (canonical_path(source) == canonical_path(output))
    throw ArgumentError("sourcePath и outputPath должны различаться.");
  // The bytes are copied unchanged, so the extension has to stay true to the content: Part.M3D to
  // copy.m3d passes, part.m3d to copy.a3d is refused.
  if (folded_suffix(source) != folded_suffix(output))
    throw ArgumentError("Расширения sourcePath и outputPath должны совпадать.");
  auto suffix = folded_suffix(source);
  // Testing the source's suffix is enough, as the output's was just found equal to it.
  if (std::find(kCloneSuffixes.begin(), kCloneSuffixes.end(), suffix) == kCloneSuffixes.end())
    throw ArgumentError("Клонирование поддерживает M3D/A3D/CDW/FRW/SPW/KDW.");
  // The paths and flags are captured by value, so the task does not depend on the caller's
  // references.
  return worker_.invoke([this, source, output, overwrite, visible, keep_active] {
    return detail::com_failures_mapped(
        "клонирование документа", [&] { return clone_owned_core(source, output, overwrite, visible, keep_active); });
  });
}

nlohmann::ordered_json DocumentService::clone_owned_core(const fs::path& source, const fs::path& output, bool overwrite,
                                                         bool visible, bool keep_active) {
  // The service holds one owned document at a time, and the clone is about to become it. Refusing
  // here means no file has been touched yet.
  require_no_owned_document_core();
  // A document already open at the output path would have its file swapped underneath it, so every
  // open document is checked before anything is written.
  const auto output_key = canonical_path(output);
  for (const auto& document : snapshot_documents_core()) {
    if (has_path(document, output_key))
      throw refusal("document_already_open", "outputPath уже открыт пользователем; замена запрещена.",
                    "document_clone_owned");
  }
  // One token serves both sibling files, which ties a leftover partial copy and backup to the same
  // run and keeps them apart from those of other runs.
  const auto token = new_token();
  const auto partial = sibling(output, token, ".partial");
  const auto backup = sibling(output, token, ".backup");
  // Taken before the work starts, and used only for overwrote_existing in the result. The decision
  // to move an old file aside looks at the disk again later.
  const bool existed = file_exists(output);
  nlohmann::ordered_json fields{
      {"source_path", path_text(source)}, {"output_path", path_text(output)}, {"overwrite", overwrite}};

  return journal_.operation("document_clone_owned", true, fields, [&]() -> nlohmann::ordered_json {
    bool published = false;  // our copy stands at the output path
    // Whatever happens: no partial copy stays, and a previous output whose
    // place is empty comes back from its backup.
    struct Tidy {
      // The three members refer to constants of the enclosing function, which outlive the
      // journalled lambda and so this guard.
      const fs::path& partial;
      const fs::path& backup;
      const fs::path& output;
      // Runs on success and on failure. After a successful publish the partial name is gone and
      // the backup has been deleted, so both branches do nothing. If the second rename fails, the
      // output name is empty and the backup goes back there.
      ~Tidy() {
        if (file_exists(partial)) remove_quietly(partial);
        if (file_exists(backup) && !file_exists(output)) {
          try {
            // The rename that refuses to replace protects a file that appears between the check
            // and the move. Its exception is caught here because one leaving a destructor during
            // unwinding would end the process.
            os::rename_no_replace(backup, output);
          } catch (const std::exception& error) {
            log_warning(kLogger, std::string("Не удалось вернуть прежний файл из резервной копии: ") + error.what());
          }
        }
      }
    } tidy{partial, backup, output};
    // Takes our copy away again and puts a previous output back; the text of
    // what failed, or empty.
    auto undo_publish = [&]() noexcept -> std::string {
      // The flag is cleared before the work, so a second call does nothing, and a call before
      // publication cannot delete a file that is not our copy.
      if (!published) return {};
      published = false;
      try {
        // If the removal throws, the backup is not moved: the output name is still taken, and the
        // returned text tells the caller why the old file did not come back.
        fs::remove(output);
        if (file_exists(backup) && !file_exists(output)) os::rename_no_replace(backup, output);
      } catch (const std::exception& error) {
        return error.what();
      }
      return {};
    };

    // The copy goes to the partial name, so the output keeps its old content until the hashes have
    // been compared.
    copy_bytes(source, partial);
    // The source is hashed after the copy, so a source that changed once its bytes had been read
    // shows up as a mismatch with the partial copy.
    const auto source_sha = file_sha256(source);
    const auto partial_sha = file_sha256(partial);
    if (source_sha != partial_sha)
      throw refusal("document_clone_verification_failed", "SHA-256 исходника и временной копии не совпал.",
                    "document_clone_owned");
    // The disk is asked again because hashing takes time and a file may have appeared since the
    // policy check. Without overwrite such a file is refused, not moved.
    if (file_exists(output)) {
      if (!overwrite)
        throw refusal("target_exists", "Файл уже существует: " + path_text(output), "document_clone_owned");
      // The old output is renamed, not deleted, so it can come back until the clone has been
      // opened and the result is nearly ready.
      os::rename_no_replace(output, backup);
    }
    // If another file takes the name in the gap between the two renames, this fails instead of
    // replacing it, and the partial copy is removed by the guard.
    os::rename_no_replace(partial, output);
    published = true;

    // Both are declared outside the try block because the steps after opening need them.
    Dispatch previous;
    DocumentInfo opened;
    try {
      // The active document has to be read before the clone is opened, since opening may change
      // it.
      previous = active_document_core();
      opened = open_core(output, false, visible);
    } catch (CorvaneError& error) {
      // The exception is caught by reference, so the diagnostic is added to the very object that
      // the bare throw passes on.
      auto undo_error = undo_publish();
      if (!undo_error.empty()) error.add_diagnostic("restore_error", undo_error);
      throw;
    } catch (...) {
      undo_publish();
      throw;
    }
    try {
      // The user's tab comes back only for an invisible clone that was not asked to stay active,
      // and only if some document was active before.
      if (!visible && !keep_active && previous) give_tab_back_core(owned_document_, previous);
      // From here the old output cannot be restored, so this is the last file step. If the
      // deletion throws, the handler below still closes the clone and moves the backup back.
      if (file_exists(backup)) fs::remove(backup);
      return nlohmann::ordered_json{{"document", lease_map(opened)},
                                    {"source_path", path_text(source)},
                                    {"output_path", path_text(output)},
                                    {"source_sha256", source_sha},
                                    {"clone_sha256_before_open", partial_sha},
                                    {"byte_identical_before_open", true},
                                    {"overwrote_existing", existed}};
    } catch (...) {
      // Nobody could close the new document: close it, and put the output
      // back as it was. The original failure goes on, carrying what the
      // clean-up could not do.
      auto original = std::current_exception();
      // The converted error gives the clean-up a place for its diagnostics, even when the original
      // exception had none.
      auto failure = ensure_kompas_error("клонирование документа", original);
      // This snapshot shows later whether the clean-up added anything.
      const auto diagnostics_before = failure.diagnostics();
      // The document is closed before the file is taken away, because an open document may keep
      // its file locked and make the removal fail.
      if (owned_document_) abandon_new_document_core(owned_document_, failure);
      auto undo_error = undo_publish();
      if (!undo_error.empty()) failure.add_diagnostic("restore_error", undo_error);
      bool is_kompas_error = false;
      try {
        // Rethrowing is the way to learn the type held by an exception_ptr; the inner handlers
        // catch it again at once.
        std::rethrow_exception(original);
      } catch (const CorvaneError&) {
        is_kompas_error = true;
      } catch (...) {
        // Any other failure: it goes on unchanged unless the clean-up added to it.
      }
      // A foreign exception with a clean undo leaves with its own type. If, say, restore_error was
      // added, the converted error is thrown instead so that the text is not lost.
      if (!is_kompas_error && failure.diagnostics() == diagnostics_before) std::rethrow_exception(original);
      throw failure;
    }
  });
}

// ---- clone_specification_data_owned -------------------------------------------

nlohmann::ordered_json DocumentService::clone_specification_data_owned(const fs::path& source_path,
                                                                       const fs::path& output_path, bool overwrite,
                                                                       bool visible, bool keep_active) {
  const char* operation = "document_clone_specification_data_owned";
  require_absolute_source(source_path, operation);
  auto output = path_policy_.require_write_target(output_path, overwrite, operation);
  auto source = os::resolve_path(source_path);
  // Both suffixes are checked because KOMPAS writes the output itself here, and this route exists
  // for specifications alone.
  if (folded_suffix(source) != ".spw" || folded_suffix(output) != ".spw")
    throw ArgumentError("Штатное копирование данных поддерживает только SPW.");
  if (canonical_path(source) == canonical_path(output))
    throw ArgumentError("sourcePath и outputPath должны различаться.");
  return worker_.invoke([this, source, output, overwrite, visible, keep_active] {
    return clone_specification_core(source, output, overwrite, visible, keep_active);
  });
}

nlohmann::ordered_json DocumentService::clone_specification_core(const fs::path& source, const fs::path& output,
                                                                 bool overwrite, bool visible, bool keep_active) {
  const char* operation = "document_clone_specification_data_owned";
  require_no_owned_document_core();
  // These handles mark the documents that were open before the operation. The clean-up skips them,
  // so the list must be taken before the first open.
  const auto pre_existing = snapshot_documents_core();
  const auto output_key = canonical_path(output);
  for (const auto& document : pre_existing) {
    if (has_path(document, output_key))
      throw refusal("document_already_open", "outputPath уже открыт пользователем; замена запрещена.", operation);
  }
  const auto token = new_token();
  const auto backup = sibling(output, token, ".backup");
  // The staging copy keeps the source's file name but stands beside the output. Cloning in/a.spw
  // to out/b.spw stages out/a.spw, with out/a.spw.bak as its companion.
  const auto staging = output.parent_path() / source.filename();
  const auto companion = fs::path(path_text(staging) + ".bak");
  // KOMPAS's save copy of the output, made when the stabilising Save finds it.
  const auto output_companion = fs::path(path_text(output) + ".bak");
  const auto staging_key = canonical_path(staging);
  const bool existed = file_exists(output);
  auto previous = active_document_core();
  // Hashed before any copying, this is the reference for both the staging copy and the later check
  // that the source did not change.
  const auto source_sha = file_sha256(source);
  nlohmann::ordered_json fields{{"source_path", path_text(source)},
                                {"output_path", path_text(output)},
                                {"overwrite", overwrite},
                                {"native_operation", "IKompasDocument.SaveAs"},
                                {"native_choice", "save_as_then_verified_independent_readback"}};

  return journal_.operation(operation, true, fields, [&]() -> nlohmann::ordered_json {
    // The flags record which files this run has touched. The failure handler deletes or restores
    // only what they allow.
    bool moved_to_backup = false;
    bool output_written = false;  // KOMPAS was asked to write the output
    bool staging_written = false;
    // Noted now because a .bak that stood here before the run must not be deleted by the clean-up.
    const bool output_companion_existed = file_exists(output_companion);
    std::vector<Dispatch> operation_documents;
    // A failure gives the user's active document back; the success keeps the copy's tab.
    ScopeExit give_previous_back([&]() noexcept {
      // The guard is declared outside the try block, so on failure it runs after the handler has
      // closed the operation's documents and put the files back.
      if (!previous) return;
      best_effort(kLogger, "Возврат прежнего активного документа", "вызывающий получает исходную ошибку", [&] {
        auto active = active_document_core();
        if (!active || !same_com_object(active, previous))
          session_.application().put("ActiveDocument", Variant(previous));
      });
    });

    // With only_named true, just the documents recorded in operation_documents are closed. With
    // false, a document found at the staging or output path is closed too, which catches one that
    // opened before its handle could be recorded.
    auto close_operation_documents = [&](bool only_named) {
      std::vector<Dispatch> listed;
      try {
        listed = snapshot_documents_core();
      } catch (const std::exception&) {
        // Without a list nothing can be told apart, so nothing is closed here.
        return;
      }
      for (const auto& document : listed) {
        // This test comes before the others, so a user's document is skipped even if its path
        // matches.
        if (contains(pre_existing, document)) continue;
        bool ours = contains(operation_documents, document);
        if (!ours && only_named) continue;
        if (!ours && !has_path(document, staging_key) && !has_path(document, output_key)) continue;
        // Each close is guarded on its own, so one stubborn document does not keep the rest open.
        best_effort(kLogger, "Закрытие документа операции без сохранения", "остаток проверяет вызывающий",
                    [&] { document.call("Close", {Variant::i4(KD_DO_NOT_SAVE_CHANGES)}); });
      }
    };
    auto remove_staging = [&]() noexcept {
      if (!staging_written) return;
      remove_quietly(staging);
      if (file_exists(companion)) remove_quietly(companion);  // none stood before: refused above
    };

    try {
      if (existed) {
        if (!overwrite) throw refusal("target_exists", "Файл уже существует: " + path_text(output), operation);
        // The output name has to be free before SaveAs, and the old file must survive until the
        // third open has succeeded.
        os::rename_no_replace(output, backup);
        moved_to_backup = true;
      }
      // This happens when the source and output share a file name: in/a.spw to out/a.spw would
      // stage onto the output itself. An output already moved aside is restored by the handler.
      if (canonical_path(staging) == output_key)
        throw refusal("specification_staging_conflict",
                      "Промежуточная SPW с исходным именем совпала бы с outputPath; штатный SaveAs невозможен: " +
                          path_text(staging),
                      operation);
      if (file_exists(staging))
        throw refusal("specification_staging_conflict",
                      "В каталоге выпуска уже существует файл с исходным именем, нужным для штатного SaveAs: " +
                          path_text(staging),
                      operation);
      // KOMPAS may write its save copy of the staging document there: a copy that stands is the user's.
      if (file_exists(companion))
        throw refusal("specification_staging_conflict",
                      "В каталоге выпуска уже существует резервная копия с исходным именем, которую заменил бы "
                      "штатный SaveAs: " +
                          path_text(companion),
                      operation);
      try {
        copy_bytes(source, staging);
        staging_written = true;
      } catch (const fs::filesystem_error& error) {
        // A file that appeared meanwhile is not ours; a partly written copy is.
        staging_written = error.code() != std::errc::file_exists;
        throw;
      }
      if (file_sha256(staging) != source_sha)
        throw refusal("specification_staging_verification_failed", "SHA-256 исходной и промежуточной SPW не совпал.",
                      operation);

      // Lease 1: the staging copy, saved by KOMPAS under the output's name.
      auto first = open_core(staging, false, visible);
      auto staging_document = require_document_id_core(first.document_id);
      // Recorded before SaveAs, so the clean-up can find the document by identity even after its
      // path has changed.
      operation_documents.push_back(staging_document);
      Variant saved;
      {
        // The SaveAs of a specification runs with its messages shown.
        com::HideMessageScope shown(session_.application(), com::KOMPAS_SHOW_MESSAGES);
        // Set before the call because SaveAs may fail after it has already created the file.
        output_written = true;
        saved = staging_document.call("SaveAs", {Variant(path_text(output))});
        // Restoring the message mode explicitly lets a failure to do so be thrown here, before the
        // result of SaveAs is judged.
        if (auto failure = shown.restore()) std::rethrow_exception(failure);
      }
      if (!succeeded(saved))
        throw refusal("specification_native_copy_failed", "КОМПАС не создал штатную копию данных SPW.", operation);
      if (!file_exists(output))
        throw refusal("specification_native_copy_unverified",
                      "После штатного SaveAs файл не найден: " + path_text(output), operation);
      // A second hash against the first proves that opening and saving the staging copy left the
      // source's bytes alone.
      if (file_sha256(source) != source_sha)
        throw refusal("specification_source_changed", "Исходная SPW изменилась во время штатного создания копии.",
                      operation);

      // After SaveAs the list may show the output under another COM object than the one opened. No
      // such document was open at the start, so it is taken as the operation's own and closed with
      // the rest.
      for (const auto& document : snapshot_documents_core()) {
        if (has_path(document, output_key) && !contains(operation_documents, document))
          operation_documents.push_back(document);
      }
      close_operation_documents(true);
      clear_lease();
      // close_operation_documents only logs its failures, so the list is read again to prove that
      // the documents are gone before the output is reopened.
      for (const auto& document : snapshot_documents_core()) {
        if (contains(operation_documents, document))
          throw refusal("specification_copy_close_failed", "КОМПАС не закрыл промежуточную штатную копию SPW.",
                        operation);
      }

      // Lease 2: saved and closed once, so that the copy stands on its own.
      auto second = open_core(output, false, visible);
      auto stabilizing = require_document_id_core(second.document_id);
      operation_documents.push_back(stabilizing);
      if (!succeeded(stabilizing.call("Save")))
        throw refusal("specification_stabilizing_save_failed", "КОМПАС не сохранил промежуточную штатную копию SPW.",
                      operation);
      // The result is checked directly here, and the list is read afterwards as well, because a
      // reported success alone does not show that the document left it.
      if (!succeeded(stabilizing.call("Close", {Variant::i4(KD_DO_NOT_SAVE_CHANGES)})))
        throw refusal("specification_stabilizing_close_failed", "КОМПАС не закрыл сохранённую штатную копию SPW.",
                      operation);
      clear_lease();
      if (contains(snapshot_documents_core(), stabilizing))
        throw refusal("specification_stabilizing_close_failed",
                      "КОМПАС оставил сохранённую штатную копию SPW открытой.", operation);

      // Lease 3: the one that remains.
      auto third = open_core(output, false, visible);
      auto owned = require_document_id_core(third.document_id);
      operation_documents.push_back(owned);
      if (!materializer_)
        throw refusal("specification_materializer_unavailable",
                      "Семантический инспектор SPW не подключён к сервису документов.", operation);
      // The inspector works on the document that will stay open. If it throws, the handler closes
      // that document and removes the new output.
      materializer_(require_document_id_core(third.document_id));
      if (!visible && !keep_active && previous) give_tab_back_core(owned, previous);
      // Read after any tab switch, so the returned lease describes the final state.
      auto info = to_info_core(owned, true);
      // The old output is given up only after the third document has been opened, inspected and
      // described.
      if (file_exists(backup)) fs::remove(backup);
      remove_staging();
      // Dismissed after the file work, so a failure in the steps above still returns the user's
      // tab.
      give_previous_back.dismiss();
      return nlohmann::ordered_json{
          {"document", lease_map(info)},          {"source_path", path_text(source)},
          {"output_path", path_text(output)},     {"source_sha256", source_sha},
          {"native_specification_copy", true},    {"copy_data_dialog_seen", false},
          {"copy_data_selected", false},          {"independence_verification_required", true},
          {"stabilized_after_save_reopen", true}, {"overwrote_existing", existed}};
    } catch (...) {
      auto failure = ensure_kompas_error("штатное создание копии данных SPW через SaveAs", std::current_exception());
      // Documents are closed before files are removed, since KOMPAS may hold them open, and the
      // wider search by path is used because the failure may have struck before a handle was
      // recorded.
      close_operation_documents(false);
      clear_lease();
      try {
        // The output is deleted only if SaveAs was reached and the name was empty or its old file
        // had been moved away. A refusal before SaveAs leaves output_written false, so only the
        // backup move below can apply.
        if (output_written && (!existed || moved_to_backup) && file_exists(output)) fs::remove(output);
        if (output_written && !output_companion_existed && file_exists(output_companion)) fs::remove(output_companion);
        if (file_exists(backup) && !file_exists(output)) os::rename_no_replace(backup, output);
      } catch (const std::exception& restore_error) {
        // A failed restore is attached to the original error and does not replace it.
        failure.add_diagnostic("restore_error", restore_error.what());
      }
      remove_staging();
      throw failure;
    }
  });
}

}  // namespace corvane::services
