// Focus of the owned document, the active document's information, and STEP
// export and import through KOMPAS's additional-format members.
#include <QUuid>
#include <cmath>
#include <exception>
#include <fstream>
#include <system_error>

#include "corvane/errors.hpp"
#include "corvane/services/documents/documents.hpp"
#include "corvane/services/documents/internal.hpp"
#include "corvane/text.hpp"
#include "platform/os/file_publish.hpp"
#include "platform/os/path_rules.hpp"

namespace corvane::services {

namespace {

// These 12 characters open a STEP exchange file, and verify_staging compares them with the start
// of the exported file.
constexpr std::string_view STEP_SIGNATURE = "ISO-10303-21";
constexpr int STEP_IMPORT_FORMAT = -3;
constexpr int NEW_PART_TYPE = 4;

void require_step_suffix(const fs::path& path) {
  auto suffix = detail::folded_suffix(path);
  if (suffix != ".stp" && suffix != ".step")
    throw CorvaneError("invalid_step_extension", "STEP-файл должен иметь расширение .step или .stp.");
}

// Case and outer spaces do not matter: " AP214 " gives 214. Any other text, an empty one included,
// is refused instead of falling back to a default.
int step_format_code(std::string_view schema) {
  auto key = text::fold_case(text::trim(schema));
  if (key == "ap203") return 203;
  if (key == "ap214") return 214;
  if (key == "ap242") return 242;
  throw ArgumentError("schema должна быть ap203, ap214 или ap242.");
}

double stitch_precision_of(const nlohmann::ordered_json& value) {
  if (value.is_number() && !value.is_boolean()) {
    // Zero, negative numbers, NaN and infinity fail the test, while 1000000 itself is accepted. A
    // string or a JSON boolean never reaches it.
    auto number = value.get<double>();
    if (std::isfinite(number) && number > 0 && number <= 1000000) return number;
  }
  throw ArgumentError("stitchPrecision должен быть конечным числом в (0, 1000000].");
}

// For plate.step the name is .plate.R.conversion-temp.step, where R is 32 hex digits. The target's
// extension stays last, and the shared directory lets publish_staging finish with a rename.
fs::path staging_path_of(const fs::path& target) {
  auto random = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
  auto name = "." + path_text(target.stem()) + "." + random + ".conversion-temp" + path_text(target.extension());
  return target.parent_path() / os::path_from_text(name);
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The staging file goes away whatever happened; a file that cannot be removed
// is left for the user rather than hiding the export's own outcome.
void remove_staging_quietly(const fs::path& staging) noexcept {
  // The error code overload keeps this noexcept. After a successful publish the staging name no
  // longer exists, which fs::remove does not count as an error.
  std::error_code ec;
  fs::remove(staging, ec);
}

void verify_staging(const fs::path& staging) {
  std::error_code ec;
  // On failure file_size returns a huge value, not zero, so the error code has to be tested as
  // well.
  auto size = fs::file_size(staging, ec);
  if (ec || size == 0)
    throw CorvaneError("step_export_unverified", "STEP staging-файл не создан или пуст: " + path_text(staging));
  std::ifstream in(staging, std::ios::binary);
  std::string head(STEP_SIGNATURE.size(), '\0');
  // A file shorter than 12 bytes fails in the read itself, a longer one in the comparison. Both
  // stop the export before the target is touched.
  if (!in.read(head.data(), static_cast<std::streamsize>(head.size())) || head != STEP_SIGNATURE)
    throw CorvaneError("step_export_unverified", "STEP staging-файл не прошёл signature validation.");
}

// Without overwrite the move refuses a target that appeared after the checks,
// so a file made meanwhile is never replaced; with it, one replacing move.
void publish_staging(const fs::path& staging, const fs::path& target, bool overwrite) {
  try {
    if (overwrite) {
      // This rename replaces an existing target, so the old file stays in place until the finished
      // export takes over its name.
      fs::rename(staging, target);
    } else {
      os::rename_no_replace(staging, target);
    }
  } catch (const fs::filesystem_error& error) {
    // Only the name collision gets its own error, with the hint about overwrite. Other file system
    // errors go on unchanged.
    if (error.code() == std::errc::file_exists)
      throw CorvaneError("file_exists", "Файл уже существует: " + path_text(target) + ". Укажите overwrite=true.");
    throw;
  }
  if (!file_exists(target))
    throw CorvaneError("step_export_unverified", "STEP-файл не найден после atomic replace: " + path_text(target));
}

// The API5 3D node of the active document, or a null handle.
Dispatch active_document3d(const Dispatch& kompas) { return object_of(detail::read_dual(kompas, "ActiveDocument3D")); }

}  // namespace

// ---- Focus and the active document -----------------------------------------

DocumentInfo DocumentService::focus_owned() {
  return worker_.invoke([this] {
    // The lease is brought in line with KOMPAS first, because owned_document_ is tested and used
    // right after.
    synchronize_owned_document_core();
    if (!owned_document_)
      throw refusal("no_owned_document", "Нет открытого документа, принадлежащего Corvane.", "document_focus_owned");
    if (owned_read_only_)
      throw refusal("document_read_only", "Нельзя активировать read-only документ для моделирования.",
                    "document_focus_owned");
    try {
      session_.application().put("ActiveDocument", Variant(owned_document_));
      // Setting the property may pass without an error and still not switch, so the active
      // document is read back and compared by COM identity.
      auto now = active_document_core();
      if (!now || !same_com_object(now, owned_document_))
        throw refusal("owned_document_activation_failed", "КОМПАС не сделал owned-документ активным.",
                      "document_focus_owned");
      return to_info_core(owned_document_, true);
    } catch (const CorvaneError&) {
      // Refusals raised above already carry their code, so they must not be wrapped again as a COM
      // failure.
      throw;
    } catch (const std::exception& error) {
      throw CorvaneError::from_com("активация owned-документа", error);
    }
  });
}

std::optional<DocumentInfo> DocumentService::get_active() {
  return worker_.invoke([this]() -> std::optional<DocumentInfo> {
    try {
      synchronize_owned_document_core();
      auto active = active_document_core();
      // Having no active document is a normal answer here, not an error.
      if (!active) return std::nullopt;
      return to_info_core(active, owns(active));
    } catch (const CorvaneError&) {
      throw;
    } catch (const std::exception& error) {
      throw CorvaneError::from_com("чтение активного документа", error);
    }
  });
}

// ---- STEP export -----------------------------------------------------------

void DocumentService::export_step(const fs::path& path, std::string_view schema, bool overwrite) {
  // Policy, extension and schema are checked on the calling thread, so a wrong argument does not
  // reach the worker.
  auto target = path_policy_.require_write_target(path, overwrite, "export_step");
  require_step_suffix(target);
  const int format = step_format_code(schema);
  worker_.invoke([this, target, format, overwrite] { export_step_core(target, format, overwrite); });
}

void DocumentService::export_step_core(const fs::path& target, int format, bool overwrite) {
  synchronize_owned_document_core();
  require_active_owned_core();
  // The policy is asked again on the worker, since the target may have changed while the task was
  // waiting. The path returned here is the one used from now on.
  auto resolved = path_policy_.require_write_target(target, overwrite, "export_step");
  // The export works on whatever 3D document is active, which is why the owned document had to be
  // confirmed as active first. A drawing, for instance, has no 3D node and is refused.
  auto document3d = active_document3d(session_.kompas());
  if (!document3d) throw CorvaneError("no_active_3d_document", "Owned-документ не является 3D-документом.");
  nlohmann::ordered_json fields{{"path", path_text(resolved)}, {"schema", format}};
  journal_.operation("export_step", true, fields, [&] {
    const auto staging = staging_path_of(resolved);
    // The guard is set up before KOMPAS is asked to write, so a staging file left by a failed
    // conversion or check is removed on the way out.
    struct StagingGuard {
      const fs::path& path;
      ~StagingGuard() { remove_staging_quietly(path); }
    } guard{staging};
    auto parameters = object_of(document3d.call("AdditionFormatParam"));
    if (!parameters) throw CorvaneError("step_export_failed", "AdditionFormatParam вернул null.");
    if (!succeeded(parameters.call("Init")))
      throw CorvaneError("step_export_failed", "AdditionFormatParam.Init вернул FALSE.");
    parameters.put("format", Variant::i4(format));
    parameters.put("needCreateComponentsFiles", Variant(false));
    // KOMPAS writes to the staging path, not the target, so a failed or partial conversion cannot
    // damage an existing file.
    if (!succeeded(document3d.call("SaveAsToAdditionFormat", {Variant(path_text(staging)), Variant(parameters)})))
      throw CorvaneError("step_export_failed", "SaveAsToAdditionFormat вернул FALSE.");
    // The check has to precede publication: once the rename with overwrite is done, the previous
    // target is gone.
    verify_staging(staging);
    publish_staging(staging, resolved, overwrite);
  });
}

// ---- STEP import -----------------------------------------------------------

DocumentInfo DocumentService::import_step(const fs::path& path, bool stitch_surfaces,
                                          const nlohmann::ordered_json& stitch_precision, bool keep_active) {
  if (!path.is_absolute()) throw CorvaneError("path_not_absolute", "import_step требует полный путь.");
  std::error_code ec;
  // With the error code overload an unreadable path is reported as file_not_found, as a directory
  // is.
  if (!fs::is_regular_file(path, ec)) throw CorvaneError("file_not_found", "STEP-файл не найден: " + path_text(path));
  require_step_suffix(path);
  // The JSON value is turned into a plain number here, so a bad precision is refused before a part
  // is created.
  const double precision = stitch_precision_of(stitch_precision);
  auto resolved = safety::resolved_path(path);
  return worker_.invoke([this, resolved, stitch_surfaces, precision, keep_active] {
    return import_step_core(resolved, stitch_surfaces, precision, keep_active);
  });
}

DocumentInfo DocumentService::import_step_core(const fs::path& source, bool stitch_surfaces, double stitch_precision,
                                               bool keep_active) {
  require_no_owned_document_core();
  // Read before the new part takes over as the active document; both the success and the failure
  // path may hand the tab back to it.
  auto previous = active_document_core();
  nlohmann::ordered_json fields{{"path", path_text(source)}, {"stitch_surfaces", stitch_surfaces}};
  return journal_.operation("import_step", true, fields, [&]() -> DocumentInfo {
    // Declared outside the try block so that the handler can close the part. It stays null if the
    // failure came before Add returned.
    Dispatch created;
    try {
      auto documents = object_of(session_.application().get("Documents"));
      created = object_of(documents.call("Add", {Variant::i4(NEW_PART_TYPE), Variant(false)}));
      if (!created) throw CorvaneError("step_import_failed", "Не удалось создать invisible owned-деталь.");
      // Ownership is registered straight after creation, so the later owns check has a lease to
      // compare with.
      set_owned_document_core(created, false, false, nullptr);
      // ActiveDocument3D gives the node of the active document, so the new part must be active or
      // the import would load into the user's model.
      session_.application().put("ActiveDocument", Variant(created));
      auto now = active_document_core();
      if (!now || !same_com_object(now, created))
        throw CorvaneError("owned_document_activation_failed", "Не удалось активировать STEP target.");
      auto document3d = active_document3d(session_.kompas());
      if (!document3d) throw CorvaneError("step_import_failed", "API5 ActiveDocument3D вернул null.");
      auto parameters = object_of(document3d.call("AdditionFormatParam"));
      if (!parameters) throw CorvaneError("step_import_failed", "AdditionFormatParam вернул null.");
      parameters.call("Init");
      parameters.put("format", Variant::i4(STEP_IMPORT_FORMAT));
      parameters.put("createLocalComponents", Variant(true));
      parameters.put("needCreateComponentsFiles", Variant(false));
      parameters.put("stitchSurfaces", Variant(stitch_surfaces));
      parameters.put("stitchPrecision", Variant(stitch_precision));
      if (!succeeded(document3d.call("LoadFromAdditionFormat", {Variant(path_text(source)), Variant(parameters)})))
        throw CorvaneError("step_import_failed", "LoadFromAdditionFormat вернул FALSE.");
      // Loading may have disturbed the document, so the lease is synchronised and ownership proved
      // again before the part is reported as ours.
      synchronize_owned_document_core();
      if (!owns(created)) throw CorvaneError("step_import_unverified", "Ownership STEP-документа потерян.");
      // The information is read before the tab is handed back, so it describes the part while it
      // is still the active document.
      auto info = to_info_core(created, true);
      if (!keep_active && previous) give_tab_back_core(created, previous);
      return info;
    } catch (...) {
      // The handler catches every exception type, so a failed import does not leave a half-filled
      // part open under a lease.
      abandon_import_core(created, previous);
      throw;
    }
  });
}

// Runs inside a catch block and is noexcept, so both COM calls swallow standard exceptions and the
// import's own error goes on.
void DocumentService::abandon_import_core(const Dispatch& created, const Dispatch& previous) noexcept {
  if (created) {
    try {
      // Closing without saving discards whatever was loaded; the part was created by this
      // operation, so no user data is in it.
      created.call("Close", {Variant::i4(KD_DO_NOT_SAVE_CHANGES)});
    } catch (const std::exception&) {
      // The failure of the import itself is what the caller must see.
    }
  }
  // The lease is dropped even when Close failed, so the service does not go on claiming the
  // abandoned part as its own.
  clear_lease();
  if (previous) {
    try {
      session_.application().put("ActiveDocument", Variant(previous));
    } catch (const std::exception&) {
      // The user's tab may be gone; the import's own failure matters more.
    }
  }
}

}  // namespace corvane::services
