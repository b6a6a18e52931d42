// refresh_cdw_display_cache: the one entry point of the direct COM writer.
#include "gateway/direct_writer/display_cache.hpp"

#include <exception>

#include "corvane/errors.hpp"
#include "corvane/log.hpp"
#include "corvane/text.hpp"
#include "gateway/direct_writer/internal.hpp"
#include "platform/os/path_rules.hpp"

namespace gateway::display_cache {

namespace {

using ::com::Dispatch;
using ::com::Variant;
using corvane::RuntimeError;

// Applies four families of text edits to a closed CDW drawing through KOMPAS and saves it in
// place. The path and the request are checked first; then run_connected attaches to or starts
// KOMPAS and remembers the active document, and write_document opens, edits, redraws and saves.
// Both share the `opened` handle, which tells the clean-up whether there is a document to close.
// The clean-up runs on success and on failure alike, and its own errors are only logged, so the
// caller sees the outcome of the write itself.
constexpr std::string_view kLogger = "gateway.display_cache";

// A clean-up step whose failure must not hide the call's own outcome.
template <class Step>
void best_effort(const char* what, Step step) noexcept {
  try {
    step();
  } catch (const std::exception& error) {
    corvane::log_debug(kLogger, std::string(what) + ": " + error.what());
  } catch (...) {
    corvane::log_debug(kLogger, std::string(what) + ": неизвестная ошибка");
  }
}

std::filesystem::path checked_drawing_path(const std::filesystem::path& path) {
  std::filesystem::path resolved;
  try {
    resolved = os::resolve_path(path);
  } catch (const std::exception&) {
    // A path that the resolver refuses is still made absolute, so the test below decides and its
    // message can name the file.
    resolved = std::filesystem::absolute(path);
  }
  std::error_code ec;
  // The error_code overload reports an unreadable path as "not a file" instead of throwing, so it
  // ends in the same ArgumentError. The extension is case-folded, so "A.CDW" passes too.
  const bool is_file = std::filesystem::is_regular_file(resolved, ec);
  if (!is_file || corvane::text::fold_case(os::path_text(resolved.extension())) != ".cdw")
    throw corvane::ArgumentError("Для перестроения требуется существующий CDW: " + os::path_text(resolved));
  return resolved;
}

// Holds references only: the caller's lists must outlive the call that uses this.
struct Families {
  const Plain& literal_replacements;
  const Plain& table_cell_replacements;
  const Plain& drawing_text_recreations;
  const Plain& structured_text_patches;
};

// Everything between attaching and the clean-up: the open, the families, the
// redraw and the save. `opened` receives the document as soon as it exists.
void write_document(::com::ComRuntime& runtime, const Dispatch& api5, const Dispatch& application,
                    const std::filesystem::path& path, const Families& families, Dispatch& opened) {
  // Must come before Open: once `opened` is set, the clean-up closes that document without saving.
  _refuse_open_file(application, path, "Нельзя безопасно перестроить CDW: файл уже открыт в КОМПАС.");
  const std::string path_text = os::path_text(path);
  auto documents = object_of(application.get("Documents"));
  // Stored in the caller's variable before anything else can throw, so that a failure in a later
  // step still gets the document closed.
  opened = object_of(documents.call("Open", {Variant(path_text), Variant(false), Variant(false)}));
  if (!opened) throw RuntimeError("КОМПАС не открыл CDW для перестроения: " + path_text);
  runtime.load_type_library(API7_GUID, 1, 0);
  auto document = _cast(opened, "IKompasDocument1");
  // active_document_2d finds its document through the active one, so the drawing is made active
  // before the families receive api5.
  application.put("ActiveDocument", Variant(opened));
  if (opened.is_method("Activate")) opened.call("Activate");

  // A family that throws skips the Save below, and the clean-up then discards the edits already
  // made in memory.
  _apply_drawing_text_literal_replacements(opened, families.literal_replacements, api5);
  _apply_structured_text_patches(opened, families.structured_text_patches, api5);
  _apply_drawing_text_recreations(opened, families.drawing_text_recreations, api5);
  _apply_table_cell_literal_replacements(opened, families.table_cell_replacements);

  document.call("RedrawDocument", {Variant::i4(KS_REDRAW_DIMENSIONS)});
  document.call("RedrawDocument", {Variant::i4(KS_REDRAW_FULL)});
  auto saved = opened.call("Save");
  // Only an explicit boolean false counts as failure; an answer of another type, such as an empty
  // one, is accepted.
  if (saved.type() == ::com::VarType::boolean && !saved.as_bool())
    throw RuntimeError("КОМПАС не сохранил перестроенный CDW: " + path_text);
}

void run_connected(::com::ComRuntime& runtime, const std::filesystem::path& path, const Families& families) {
  AttachedKompas attached = _attach_or_start(runtime, "Не удалось запустить КОМПАС для перестроения CDW.");
  Dispatch application;
  Dispatch previous;
  Dispatch opened;
  bool have_previous = false;
  // Captures by reference and tests each handle, so it suits a failure at any stage. Each step has
  // its own best_effort: a failed close does not stop the active document from being restored.
  auto clean_up = [&] {
    // A close that did not take is tried once more, so that the copy does not stay open in KOMPAS.
    if (opened)
      best_effort("Закрытие CDW", [&] {
        try {
          opened.call("Close", {Variant::i4(KD_DO_NOT_SAVE_CHANGES)});
        } catch (const std::exception&) {
          opened.call("Close", {Variant::i4(KD_DO_NOT_SAVE_CHANGES)});
        }
      });
    if (have_previous && previous)
      best_effort("Возврат активного документа", [&] { application.put("ActiveDocument", Variant(previous)); });
    // Only an instance started by this call is quit; one that was already running stays open.
    if (attached.started && application) best_effort("Завершение КОМПАС", [&] { application.call("Quit"); });
  };
  try {
    runtime.load_type_library(API5_GUID, 1, 0);
    auto api5 = _cast(attached.object, "KompasObject");
    application = _application7(api5);
    previous = object_of(application.get("ActiveDocument"));
    have_previous = true;
    write_document(runtime, api5, application, path, families, opened);
  } catch (...) {
    // best_effort is noexcept, so the clean-up cannot replace the exception that the bare throw
    // passes on.
    clean_up();
    throw;
  }
  clean_up();
}

}  // namespace

void refresh_cdw_display_cache(const std::filesystem::path& path, const Plain& literal_replacements,
                               const Plain& table_cell_replacements, const Plain& drawing_text_recreations,
                               const Plain& structured_text_patches, ::com::ComRuntime& runtime) {
  const auto resolved = checked_drawing_path(path);
  _check_request_families(literal_replacements, table_cell_replacements, drawing_text_recreations,
                          structured_text_patches);
  ::com::ApartmentScope apartment(runtime);
  // The COM handles are locals of run_connected and are released before `apartment` leaves its
  // scope.
  run_connected(runtime, resolved,
                {literal_replacements, table_cell_replacements, drawing_text_recreations, structured_text_patches});
}

}  // namespace gateway::display_cache
