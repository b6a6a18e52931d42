// The three assembly operations of SpecificationService: planning the rows of
// an assembly's specification without changing the assembly, creating a new
// attached specification that KOMPAS generates, and synchronising an attached
// one; both writes are proved against the plan.
#include <QUuid>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/scope_exit.hpp"
#include "corvane/services/assembly/assembly.hpp"
#include "corvane/services/specifications/specifications.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"

namespace corvane::services {

using ::com::Dispatch;
using ::com::Variant;
using namespace specification_model;
using namespace assembly;

namespace {

constexpr int ASSEMBLY_DOCUMENT_TYPE = 5;

// An answer that is no COM object becomes an empty Dispatch, so callers test it with `!` and raise
// their own error code instead of failing in the conversion.
Dispatch object_of(const Variant& value) { return value.is_dispatch() ? value.as_dispatch() : Dispatch(); }

// Runs first in all three operations, ahead of the argument checks, the plan cache and the worker,
// so a missing assembly service gives the same error whatever else was passed.
void require_service(const AssemblyService* service) {
  if (!service)
    throw CorvaneError("assembly_service_unavailable",
                       "Служба сборок A3D не подключена: план и синхронизация спецификации по сборке недоступны.");
}

// Takes whole numbers from 1 to `maximum` in integer or real form. With a maximum of 100, 5 and
// 5.0 both give 5, while 0, 5.5, 101, a text and null raise ArgumentError. The range is checked on
// the double before the cast, so the cast cannot overflow.
std::int64_t bounded(const Json& value, std::int64_t maximum, const std::string& message) {
  if (value.is_boolean() || !value.is_number()) throw ArgumentError(message);
  double number = value.get<double>();
  if (std::trunc(number) != number || number < 1 || number > static_cast<double>(maximum)) throw ArgumentError(message);
  return static_cast<std::int64_t>(number);
}

// The lower-case SHA-256 of an existing regular file; null otherwise.
Json sha256_of(const std::string& path) {
  // The error_code overload answers false for a path that cannot be examined, where the other one
  // would throw. Two null digests compare equal, so for an assembly with no file on disk Changed
  // is what decides.
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(os::path_from_text(path), ec)) return nullptr;
  return file_sha256(os::path_from_text(path));
}

std::string path_of(const Dispatch& document) { return safe_str(document, "PathName"); }

// Handed to the dependency inspector as the request's enricher. The field names matter: build_plan
// looks for uniqueMetaObjectKey, cachedMass and cachedMaterial in the components, and the first of
// them later becomes the key by which generated rows are matched. Renaming one here would leave
// that value null in the plan.
Json component_enricher(const Dispatch& object, const std::string& scope, const Json&) {
  if (scope != "component") return Json::object();
  Json out = Json::object();
  // The two interfaces are queried independently, so a component that lacks one of them still
  // delivers the fields of the other, with null in place of the rest.
  auto keeper = object ? object.query("IPropertyKeeper") : Dispatch();
  out["uniqueMetaObjectKey"] = keeper ? json_safe(safe_value(keeper, "UniqueMetaObjectKey")) : Json();
  auto mass = object ? object.query("IMassInertiaParam7") : Dispatch();
  out["cachedMass"] = mass ? json_safe(safe_value(mass, "Mass")) : Json();
  out["cachedMaterial"] = mass ? json_safe(safe_value(mass, "Material")) : Json();
  out["cachedMassActual"] = mass ? safe_bool(mass, "Actual") : Json();
  return out;
}

// The active document, which must be the plan's unchanged source assembly.
Dispatch verify_source_for_plan(const Dispatch& application, const Json& plan) {
  auto document = object_of(application.get("ActiveDocument"));
  if (!document || safe_int(document, "DocumentType") != Json(ASSEMBLY_DOCUMENT_TYPE))
    throw CorvaneError("source_assembly_not_active", "Исходная A3D плана должна быть активна.");
  const auto& source = plan.at("sourceAssembly");
  // Compared case-folded, so the same path written in another letter case is no mismatch.
  if (text::fold_case(path_of(document)) != text::fold_case(source.value("path", std::string())))
    throw CorvaneError("plan_source_mismatch", "Активная сборка не совпадает с источником planId.");
  // Changed is read from the open document and the digest from the file on disk, so a difference
  // on either side makes the plan stale. The two values stored in the plan are those read after
  // planning.
  if (read_changed(document) != source.at("changed") || sha256_of(path_of(document)) != source.at("sha256"))
    throw CorvaneError("plan_source_changed", "Changed или SHA-256 сборки изменились после планирования.");
  return document;
}

// Finds the object that carries AttachedDocuments and RebuildDocument: the document itself when it
// has both members, otherwise its ISpecificationDocument interface. If that query gives nothing
// the document comes back, and the lack of a member shows at the caller's own access.
Dispatch specification_side(const Dispatch& document) {
  if (document.has_member("AttachedDocuments") && document.has_member("RebuildDocument")) return document;
  auto typed = document.query("ISpecificationDocument");
  return typed ? typed : document;
}

// Adds the requested documents in order and stops with an error at the first that fails; those
// already added are not taken back here. During creation the failure guard then closes the whole
// new document.
void write_attachments(const Dispatch& document, const Json& attachments) {
  auto collection = object_of(safe_value(specification_side(document), "AttachedDocuments"));
  if (!collection)
    throw CorvaneError("attached_documents_unavailable", "IAttachedDocuments недоступна для целевого объекта.");
  for (const auto& request : attachments) {
    std::string name = text::trim(request.value("name", std::string()));
    if (name.empty()) throw ArgumentError("attachedDocuments[].name обязателен.");
    bool transmit = request.value("transmit", false);
    Variant added;
    // Naming either of the two options selects the longer AddDocument call, and the option left
    // out gets its default, false or an empty marking. Creation passes both, so it takes this
    // branch; a request with just name and transmit goes through Add.
    if (request.contains("fillText") || request.contains("embodimentMarking")) {
      added =
          collection.call("AddDocument", {Variant(name), Variant(transmit), Variant(request.value("fillText", false)),
                                          Variant(request.value("embodimentMarking", std::string()))});
    } else {
      added = collection.call("Add", {Variant(name), Variant(transmit)});
    }
    if (!object_of(added))
      throw CorvaneError("attached_document_add_failed", "Не удалось присоединить '" + name + "'.");
  }
}

// The style of the new specification's description as the shared selection takes it.
std::pair<std::optional<std::string>, std::optional<int>> style_of(const Json& style_library, const Json& style_id) {
  if ((!style_library.is_null() && !style_library.is_string()) ||
      (!style_id.is_null() && !style_id.is_number_integer()))
    throw ArgumentError("styleLibrary и styleId должны задаваться вместе.");
  std::optional<std::string> library;
  std::optional<int> style;
  // A null argument stays nullopt, so select_description can tell a value that was not given from
  // an empty text or the number 0.
  if (style_library.is_string()) library = style_library.get<std::string>();
  if (style_id.is_number_integer()) style = style_id.get<int>();
  return {library, style};
}

Json plain_result(const Variant& value) { return json_safe(value); }

// Builds the error without throwing it; the caller does that. Each entry of the reconciliation
// becomes a diagnostic under its own key, so whoever receives the error sees missing rows,
// unexpected rows and value conflicts without a second call.
CorvaneError validation_failed(const char* message, const Json& reconciliation) {
  CorvaneError error("generated_specification_validation_failed", message);
  for (const auto& [key, value] : reconciliation.items()) error.add_diagnostic(key, value);
  return error;
}

// Runs `body` inside the journal operation; failures other than back-end,
// argument and lookup errors become the COM-wrapped error of `name`.
template <class Body>
Json journaled(OperationJournal& journal, const char* name, bool mutation, const Json& fields, Body&& body) {
  // The translation happens inside the callback, so the journal meets an exception already in the
  // form in which the caller will get it.
  return journal.operation(name, mutation, fields, [&]() -> Json {
    try {
      return body();
    } catch (const CorvaneError&) {
      // A bare throw keeps the error's own type, code and diagnostics. The specific handlers must
      // stand before the one for std::exception, which would otherwise catch argument and lookup
      // errors too and wrap them as COM failures.
      throw;
    } catch (const std::invalid_argument&) {
      throw;
    } catch (const std::out_of_range&) {
      throw;
    } catch (const std::exception& failure) {
      throw CorvaneError::from_com(name, failure);
    }
  });
}

}  // namespace

// Arguments are checked before the worker is entered, all COM reading happens inside it, and the
// finished plan is cached afterwards. A plan with unresolved components or conflicts is cached and
// returned as well, so that the caller can look at it; PlanCache::require refuses it when a write
// asks for it.
Json SpecificationService::plan_from_assembly(bool include_excluded, const Json& max_depth, const Json& max_components,
                                              const Json& section_rules) {
  require_service(assembly_);
  auto depth = bounded(max_depth, 100, "maxDepth должен быть от 1 до 100.");
  auto components = bounded(max_components, 10000, "maxComponents должен быть от 1 до 10000.");
  Json plan = worker_.invoke([&] {
    return journaled(
        journal_, "plan_specification_from_assembly", false, Json{{"document_scope", "active_readonly"}}, [&] {
          auto document = object_of(session_.application().get("ActiveDocument"));
          if (!document) throw CorvaneError("no_active_document", "Нет активного документа.");
          if (safe_int(document, "DocumentType") != Json(ASSEMBLY_DOCUMENT_TYPE))
            throw CorvaneError("wrong_document_type", "План спецификации строится только для активной A3D-сборки.");
          // Both readings are taken before the inspector is requested and repeated once the plan
          // is built, so the whole traversal lies between the two pairs that are compared.
          auto changed_before = read_changed(document);
          auto sha_before = sha256_of(path_of(document));
          DependencyRequest request;
          request.max_depth = depth;
          request.max_components = components;
          request.enricher = component_enricher;
          auto inspector = assembly_->dependency_inspector(document, request);
          // A service that gives no inspector is as unavailable as no service.
          if (!inspector)
            throw CorvaneError("assembly_service_unavailable",
                               "Служба сборок A3D не выдала инспектор зависимостей сборки.");
          auto dependency = inspector->inspect();
          Json built = build_plan(dependency, include_excluded, section_rules);
          auto changed_after = read_changed(document);
          auto sha_after = sha256_of(path_of(document));
          // A null Changed means the state could not be read, which proves nothing, so it fails
          // the check even when both readings are null.
          if (changed_before.is_null() || changed_after.is_null() || changed_before != changed_after ||
              sha_before != sha_after)
            throw CorvaneError("readonly_invariant_failed",
                               "Планирование изменило Changed или SHA-256 исходной сборки.");
          // The id is assigned after the read-only check has passed, so a run that touched the
          // assembly leaves no plan that could be applied. A new id is drawn for each plan, even
          // for an unchanged assembly.
          built["planId"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
          // This is what the write operations hold against reality later: creation compares path,
          // changed and sha256 with the active assembly, and synchronisation looks for the path
          // among the attached documents.
          built["sourceAssembly"] = Json{{"name", safe_str(document, "Name")},
                                         {"path", path_of(document)},
                                         {"reference", safe_int(document, "Reference")},
                                         {"changed", changed_after},
                                         {"sha256", sha_after}};
          built["readonlyVerification"] =
              Json{{"changedBefore", changed_before}, {"changedAfter", changed_after}, {"sha256Before", sha_before},
                   {"sha256After", sha_after},        {"sourceFilesOpened", false},    {"embodimentsSwitched", false},
                   {"mutationPerformed", false}};
          return built;
        });
  });
  // Taken after the worker has returned, so the lock covers the insertion alone and is not held
  // during COM work.
  std::lock_guard guard(*plans_lock_);
  plans_->remember(plan);
  return plan;
}

// The order is: check the source and the lease, create and save an SPW, attach the assembly, let
// KOMPAS generate the rows, prove them against the plan, save again, close the assembly and move
// the lease to the new document. A throw after the SPW was created runs the guard, which closes it
// and removes the files this run made.
Json SpecificationService::create_from_assembly(const std::string& plan_id, const std::string& output_path,
                                                bool allow_assembly_association_write, bool overwrite, bool visible,
                                                const Json& style_library, const Json& style_id) {
  require_service(assembly_);
  Json plan;
  {
    // The plan is copied out under the lock and used without it. An unknown or evicted id, or a
    // plan not valid for applying, ends the call here, before the worker is entered.
    std::lock_guard guard(*plans_lock_);
    plan = plans_->require(plan_id);
  }
  Json fields{{"document_scope", "new_owned_spw"}, {"plan_id", plan_id}};
  return worker_.invoke([&] {
    return journaled(journal_, "create_specification_from_assembly", true, fields, [&]() -> Json {
      auto application = session_.application();
      // Checked again at this point because the user may have edited, saved or switched documents
      // since the plan was made.
      auto assembly_document = verify_source_for_plan(application, plan);
      if (!documents_.owned_state_core().document_id)
        throw CorvaneError("source_assembly_not_owned",
                           "Для штатной связи SPW↔A3D исходная сборка должна принадлежать Corvane.");
      // The assembly itself may be altered by the association, so the caller has to agree
      // explicitly. This and the lease checks around it come before Documents.Add, so a refusal
      // leaves nothing to clean up.
      if (!allow_assembly_association_write)
        throw CorvaneError("assembly_association_write_not_allowed",
                           "КОМПАС сохраняет связь спецификации внутри A3D. Повторите вызов с "
                           "allowAssemblyAssociationWrite=true после открытия task-owned сборки read_only=false.");
      documents_.require_owned_lease_core(assembly_document, true);

      auto created =
          object_of(application.get("Documents").as_dispatch().call("Add", {Variant::i4(3), Variant(visible)}));
      if (!created) throw CorvaneError("document_create_failed", "КОМПАС не создал SPW.");
      // Tells the guard whose lease is held. While it is false a failure leaves the lease alone;
      // once the new SPW has become the owned document, the guard has to release it, since it
      // closes that document.
      bool lease_moved = false;
      // The output and its KOMPAS backup, each with whether it was known absent
      // before SaveAs: what stands there after a failed run is this run's,
      // also when SaveAs wrote the file and then raised.
      std::vector<std::pair<std::filesystem::path, bool>> files;
      // Armed directly after the document exists, so even a refused output path closes it. Closing
      // comes before deleting, because an open document may hold its file. The flag and the list
      // are captured by reference and filled in later; they are declared above the guard so that
      // they outlive it.
      ScopeExit on_failure([&] {
        best_effort("corvane.specifications", "закрытие недоделанной SPW", "создание по A3D не удалось",
                    [&] { created.call("Close", {Variant::i4(0)}); });
        if (lease_moved) documents_.release_core();
        // A file that was there before the run is left in place. With overwrite on, an existing
        // list.spw and no list.spw.bak, a failure removes just the backup.
        for (const auto& [file, absent_before] : files)
          if (absent_before)
            best_effort("corvane.specifications", "удаление записанной SPW", "создание по A3D не удалось",
                        [&] { std::filesystem::remove(file); });
      });
      auto target = documents_.path_policy().require_write_target(os::path_from_text(output_path), overwrite,
                                                                  "create_specification_from_assembly");
      auto backup = target;
      // Appended to the full name, not put in place of the extension: list.spw gives list.spw.bak.
      backup += ".bak";
      std::error_code ec;
      // Must run before SaveAs, after which the target would exist anyway. The loop works on
      // copies, so moving `file` into the list leaves `target` intact for the calls below.
      for (auto file : {target, backup}) {
        // A file whose presence cannot be told is never taken for this run's.
        bool absent = !std::filesystem::exists(file, ec) && !ec;
        files.emplace_back(std::move(file), absent);
      }
      const std::string path = os::path_text(target);
      // This first save gives the still unfilled document its path; the rows reach the file with
      // the Save that follows the reconciliation.
      bool saved_as = created.call("SaveAs", {Variant(path)}).to_bool();
      if (!saved_as) throw CorvaneError("document_save_failed", "КОМПАС не создал SPW: " + path);
      auto [library, style] = style_of(style_library, style_id);
      select_description(created, library, style);
      write_attachments(created, Json::array({Json{{"name", plan["sourceAssembly"]["path"]},
                                                   {"transmit", false},
                                                   {"fillText", true},
                                                   {"embodimentMarking", ""}}}));
      // KOMPAS generates the rows from the attached assembly during this call, so the attachment
      // must come before it and the inspection after it. The returned value is only reported;
      // whether the rebuild worked is decided by the comparison with the plan.
      auto rebuild = plain_result(specification_side(created).call("RebuildDocument"));
      Json inspection = inspect_core(created);
      auto reconciliation = reconcile_generated_rows(plan, inspection["rows"]);
      // Stands before Save, so a composition that differs from the plan is not written to the
      // output by that call.
      if (reconciliation["valid"] != true)
        throw validation_failed("КОМПАС создал состав, который не совпал с read-only планом A3D.", reconciliation);
      if (!created.call("Save").to_bool())
        throw CorvaneError("document_save_failed", "КОМПАС не сохранил созданный из A3D состав SPW.");
      if (!std::filesystem::is_regular_file(target, ec))
        throw CorvaneError("document_save_unverified", "После сохранения SPW не найден: " + path);

      const auto& source = plan["sourceAssembly"];
      // Read while the assembly is still open, because Changed can no longer be asked of it after
      // Close. A difference from the plan is no error at this stage: the caller agreed to it, and
      // the result reports it as a written association.
      auto sha_after = sha256_of(path_of(assembly_document));
      bool unchanged = sha_after == source.at("sha256") && read_changed(assembly_document) == source.at("changed");
      auto closed = assembly_document.call("Close", {Variant::i4(0)});
      // Only a real boolean true counts as closed. The type is tested first, so an empty or
      // differently typed answer is a failure and is not converted.
      if (closed.type() != ::com::VarType::boolean || !closed.as_bool())
        throw CorvaneError("source_assembly_close_failed", "Не удалось закрыть task-owned исходную сборку.");
      // The lease on the assembly is given up before the SPW is registered as the owned document,
      // and the flag is set once that registration has succeeded.
      documents_.release_core();
      documents_.set_owned_document_core(created, false, visible, nullptr);
      lease_moved = true;
      Json result = inspection;
      result["created"] = true;
      result["saved"] = true;
      result["path"] = path;
      result["planId"] = plan_id;
      result["documentId"] = documents_.owned_document_id().value_or("");
      result["sourceAssemblyUnchanged"] = unchanged;
      result["sourceAssemblyAssociationWritten"] = !unchanged;
      result["sourceAssemblySha256Before"] = source.at("sha256");
      result["sourceAssemblySha256After"] = sha_after;
      result["sourceAssemblyClosedByTask"] = true;
      result["generationMode"] = "kompas_attached_a3d";
      result["manualRowsCreated"] = 0;
      result["rebuildAfterAttachment"] = rebuild;
      result["reconciliation"] = reconciliation;
      // Dismissed as the last step, so an exception while the result is being put together still
      // undoes the new specification.
      on_failure.dismiss();
      return result;
    });
  });
}

// Rebuilds an owned specification in place and proves the rows against the plan. The document is
// not saved here, which the result states with saved=false; keeping the rebuilt rows needs a
// separate save.
Json SpecificationService::synchronize(const std::string& document_id, const std::string& plan_id,
                                       const Json& expected_state, bool delete_missing) {
  require_service(assembly_);
  // An empty object would compare nothing and let the state check below pass without having
  // checked anything.
  if (!expected_state.is_object() || expected_state.empty())
    throw ArgumentError("expectedState обязателен для synchronize.");
  Json plan;
  {
    std::lock_guard guard(*plans_lock_);
    plan = plans_->require(plan_id);
  }
  Json fields{{"document_scope", "owned"}, {"document_id", document_id}, {"plan_id", plan_id}};
  return worker_.invoke([&] {
    return journaled(journal_, "synchronize_specification_with_assembly", true, fields, [&]() -> Json {
      auto document = documents_.require_document_id_core(document_id);
      documents_.require_owned_lease_core(document, true);
      Json before = inspect_core(document);
      Json ids = Json::array();
      for (const auto& row : before["rows"]) ids.push_back(row.at("objectId"));
      Json summary{{"rowCount", before["rows"].size()}, {"objectIds", ids}};
      // Only the keys that were given are compared. {"rowCount": 12} checks the count alone, while
      // objectIds must match in order as well, being compared as a whole array. A key the summary
      // does not have reads as null and so fails against a non-null expectation.
      for (const auto& [key, value] : expected_state.items()) {
        auto actual = summary.value(key, Json());
        if (actual == value) continue;
        CorvaneError error("expected_state_mismatch", "expectedState." + key + " не совпадает.");
        error.add_diagnostic("expected", value);
        error.add_diagnostic("actual", actual);
        throw error;
      }
      std::vector<std::string> names;
      for (const auto& attachment : before["attachedDocuments"])
        names.push_back(text::fold_case(attachment.value("name", std::string())));
      std::sort(names.begin(), names.end());
      auto source = text::fold_case(plan["sourceAssembly"].value("path", std::string()));
      // Ties the plan to this document: its source path must be among the attached names, letter
      // case aside. Otherwise the rebuild would be judged by the plan of some other assembly. The
      // names are sorted, so the diagnostic lists them in a stable order.
      if (std::find(names.begin(), names.end(), source) == names.end()) {
        CorvaneError error("specification_source_mismatch", "SPW не подключён к исходной A3D указанного planId.");
        error.add_diagnostic("expectedSource", plan["sourceAssembly"]["path"]);
        error.add_diagnostic("attachedDocuments", names);
        throw error;
      }
      // The first step that changes the document; the lease, expectedState and source checks all
      // stand above it, so their refusals leave the rows as they were.
      auto rebuild = plain_result(specification_side(document).call("RebuildDocument"));
      Json after = inspect_core(document);
      auto reconciliation = reconcile_generated_rows(plan, after["rows"]);
      if (reconciliation["valid"] != true)
        throw validation_failed("Результат штатного перестроения КОМПАС не совпал с планом A3D.", reconciliation);
      // The two differences are taken over sets of object ids. With a and b before, and b and c
      // after, c is reported as added and a as removed; b counts as kept even if its cells
      // changed.
      std::set<std::string> before_ids, after_ids;
      for (const auto& id : ids) before_ids.insert(id.get<std::string>());
      for (const auto& row : after["rows"]) after_ids.insert(row.at("objectId").get<std::string>());
      Json added = Json::array(), removed = Json::array();
      for (const auto& id : after_ids)
        if (!before_ids.contains(id)) added.push_back(id);
      for (const auto& id : before_ids)
        if (!after_ids.contains(id)) removed.push_back(id);
      return Json{{"synchronized", true},
                  {"saved", false},
                  {"generationMode", "kompas_attached_a3d_rebuild"},
                  {"rebuildReturned", rebuild},
                  {"deleteMissingHandledByKompas", delete_missing},
                  {"addedObjectIds", added},
                  {"removedObjectIds", removed},
                  {"reconciliation", reconciliation},
                  {"readback", after}};
    });
  });
}

}  // namespace corvane::services
