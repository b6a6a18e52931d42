// The decomposition of the owned specification into a KOMPAS fragment
// ("decompose_specification_to_fragment"): every sheet decomposed by KOMPAS,
// laid side by side into one new ".frw", which is saved and closed; the
// specification is made active again and never changes.
#include <cmath>
#include <filesystem>
#include <system_error>

#include "corvane/errors.hpp"
#include "corvane/scope_exit.hpp"
#include "corvane/services/stamp/stamp.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"

namespace corvane::services {

using ::com::Dispatch;
using ::com::Variant;
using json = nlohmann::ordered_json;

namespace {

// The value the application's DocumentType must report for a fragment. The creation parameter
// takes a separate API5 constant, so the two must not be swapped.
constexpr int FRAGMENT_DOCUMENT_TYPE = 2;

// Anything but an object becomes an empty Dispatch, which callers test with operator!.
Dispatch object_of(const Variant& value) { return value.is_dispatch() ? value.as_dispatch() : Dispatch(); }

// Nothing and an unconvertible value both become 0, which the callers treat as failure. The KOMPAS
// call runs before this function is entered, so an exception from the call itself still reaches
// the caller.
std::int64_t int_result(const Variant& value) {
  auto number = value_or_error([&] { return value.is_nothing() ? std::int64_t{0} : value.to_i8(); });
  return number.ok() ? *number.value : 0;
}

// The document's Changed flag, or null when it cannot be read.
json changed_flag(const Dispatch& document) {
  // Null stays distinct from false, because the final check on the source acts only on a flag that
  // was really read.
  auto flag = value_or_error([&] { return document.get("Changed").to_bool(); });
  return flag.ok() ? json(*flag.value) : json(nullptr);
}

// A positive finite number (a flag is no number); else the argument error.
double positive_number(const json& value, const std::string& key) {
  if (!value.is_number() || value.is_boolean() || !std::isfinite(value.get<double>()) || value.get<double>() <= 0.0)
    throw ArgumentError(key + " должен быть конечным числом > 0.");
  return value.get<double>();
}

// The member's value, calling it when KOMPAS presents it as a method.
Variant member_value(const Dispatch& object, const std::string& name) {
  return object.is_method(name) ? object.call(name) : object.get(name);
}

}  // namespace

// Settles all arguments without a KOMPAS call, so a refused request leaves no fragment behind.
FragmentDecomposition StampService::check_decomposition(const json& output_path, const json& sheet_spacing,
                                                        const json& approximation, bool overwrite) const {
  if (!paths_) throw CorvaneError("path_policy_unavailable", "Политика путей записи недоступна.");
  if (!output_path.is_string()) throw ArgumentError("outputPath должен быть непустой строкой.");
  FragmentDecomposition request;
  // The path returned by the policy, not the caller's text, is the one checked for its extension
  // and later saved to.
  request.target = paths_->require_write_target(os::path_from_text(output_path.get<std::string>()), overwrite,
                                                "decompose_specification_to_fragment");
  // Case folding lets ".FRW" pass as well.
  if (text::fold_case(os::path_text(request.target.extension())) != ".frw")
    throw ArgumentError("outputPath должен иметь расширение .frw.");
  request.sheet_spacing = positive_number(sheet_spacing, "sheetSpacing");
  request.approximation = positive_number(approximation, "approximation");
  request.overwrite = overwrite;
  return request;
}

json StampService::decompose_specification_to_fragment(const json& output_path, const json& sheet_spacing,
                                                       const json& approximation, bool overwrite) {
  auto request = check_decomposition(output_path, sheet_spacing, approximation, overwrite);
  // The owned_read frame leaves the mutation flag to the call, so it has to be set here: the
  // operation creates a document and writes a file.
  FrameCall call{.kind = FrameKind::owned_read,
                 .name = "decompose_specification_to_fragment",
                 .mutation = true,
                 .fields = json{{"output_path", os::path_text(request.target)}, {"overwrite", overwrite}}};
  return run(std::move(call), [this, request](const Dispatch& document) {
    return decompose_specification_to_fragment_core(document, request);
  });
}

// Creates the fragment, fills it sheet by sheet, saves it, closes it and reactivates the
// specification, in that order. Each KOMPAS result is checked at once, and the scope guards undo
// the open fragment when a step throws.
json StampService::decompose_specification_to_fragment_core(const Dispatch& document,
                                                            const FragmentDecomposition& request) {
  auto kompas = session_.kompas();
  auto application = session_.application();
  auto spc = specification_document_core(document, kompas);
  auto reference = int_result(spc.document.get("reference"));
  // Checked before the fragment is created, since the reference is what each sheet's decomposition
  // is asked for.
  if (reference <= 0)
    throw CorvaneError("specification_reference_unavailable", "API5 не вернул reference документа спецификации.");
  api5_module_core();
  auto factory = object_of(member_value(kompas, "Document2D"));
  if (!factory)
    throw CorvaneError("api5_document2d_unavailable", "API5 Document2D не вернул интерфейс создаваемого фрагмента.");
  auto parameter = new_api5_param_core(kompas, KO_DOCUMENT_PARAM);
  parameter.put("type", Variant::i4(FRAGMENT_API5_DOCUMENT_TYPE));
  parameter.put("regime", Variant::i4(0));
  // Read before the fragment exists, to be compared with the flag after the work.
  json changed_before = changed_flag(document);

  if (int_result(factory.call("ksCreateDocument", {Variant(parameter)})) == 0)
    throw CorvaneError("fragment_create_failed", "ksCreateDocument не создал фрагмент для декомпозиции SPW.");
  // ksCreateDocument gives only a success number, so the new document is picked up as the active
  // one. The type test keeps the guards below from closing some other document, such as the
  // specification.
  auto fragment = object_of(application.get("ActiveDocument"));
  if (!fragment || int_result(fragment.get("DocumentType")) != FRAGMENT_DOCUMENT_TYPE)
    throw CorvaneError("fragment_activation_failed", "После ksCreateDocument активным не стал фрагмент.");
  // The fragment never outlives the operation and the specification is the
  // active document again before any error leaves; on the success path a
  // close that fails is the operation's failure, after one it is not.
  auto give_back = [&] {
    best_effort("corvane.stamp", "возврат активной спецификации", "фрагмент уже закрыт",
                [&] { application.put("ActiveDocument", Variant(document)); });
  };
  // Throws on a refused close. The success path lets that error out, while the failure guard runs
  // the same function as best effort, so the first error is the one that survives.
  auto close_fragment = [&] {
    if (!fragment.call("Close", {Variant::i4(0)}).to_bool())
      throw RuntimeError("Close(0) фрагмента декомпозиции вернул FALSE.");
  };
  // Guards run in reverse order of declaration: the fragment is closed first, then the
  // specification is made active. Swapping these two lines would swap those steps.
  ScopeExit give_back_at_end(give_back);
  ScopeExit close_on_failure([&] {
    best_effort("corvane.stamp", "закрытие фрагмента декомпозиции", "операция уже завершилась ошибкой", close_fragment);
  });
  {
    json sheets = json::array();
    for (std::int64_t sheet = 1; sheet <= spc.pages; ++sheet) {
      auto number = Variant::i4(static_cast<std::int32_t>(sheet));
      auto group = factory.call("ksDecomposeObj", {Variant::i4(static_cast<std::int32_t>(reference)),
                                                   Variant::i4(DECOMPOSE_SEGMENTS_ARCS_TEXTS_POINTS),
                                                   Variant(request.approximation), number});
      auto group_reference = int_result(group);
      const std::string at = std::to_string(sheet);
      if (group_reference == 0)
        throw CorvaneError("specification_decompose_failed", "Не удалось декомпозировать лист " + at + " SPW.");
      // The spacing is the distance between sheet origins, not a gap between edges. With 500,
      // sheets 1, 2 and 3 start at 0, 500 and 1000; a spacing below the sheet width makes sheets
      // overlap.
      double offset = static_cast<double>(sheet - 1) * request.sheet_spacing;
      // The first sheet has offset 0 and is not moved, so a zero result counts as failure only for
      // a real move.
      if (offset != 0.0 && int_result(factory.call("ksMoveObj", {group, Variant(offset), Variant(0.0)})) == 0)
        throw CorvaneError("specification_sheet_move_failed", "Не удалось сместить лист " + at + " во фрагменте.");
      // The group is temporary until this call puts it into the fragment, so it must come after
      // the move and before the save.
      if (int_result(factory.call("ksStoreTmpGroup", {group})) == 0)
        throw CorvaneError("specification_group_store_failed",
                           "Не удалось зафиксировать лист " + at + " во фрагменте.");
      sheets.push_back(json{{"sheet_number", sheet},
                            {"temporary_group_reference", group_reference},
                            {"offset_x", offset},
                            {"offset_y", 0.0}});
    }
    const std::string target = os::path_text(request.target);
    if (int_result(factory.call("ksSaveDocument", {Variant(target)})) == 0)
      throw CorvaneError("fragment_save_failed", "КОМПАС не сохранил фрагмент: " + target);
    std::error_code ec;
    // A missing file counts as size 0. On an error file_size returns the largest possible value,
    // so ec has to be tested along with the size.
    auto size = std::filesystem::is_regular_file(request.target, ec) ? std::filesystem::file_size(request.target, ec)
                                                                     : std::uintmax_t{0};
    if (ec || size == 0)
      throw CorvaneError("fragment_save_unverified", "После сохранения не найден непустой FRW: " + target);
    // Dismissed before the explicit close, so a close that fails is not tried again. The other
    // guard is still armed and reactivates the specification if the close throws.
    close_on_failure.dismiss();
    close_fragment();
    give_back_at_end.dismiss();
    // Called here rather than left to the guard, so the specification is active again before its
    // flag and payload are read.
    give_back();

    json changed_after = changed_flag(document);
    // Only a change from false to true is an error. A source that was already changed, or whose
    // flag could not be read, passes. The fragment is already saved by now and stays on disk.
    if (changed_before == json(false) && changed_after == json(true))
      throw CorvaneError("specification_decompose_modified_source",
                         "После декомпозиции исходная SPW стала изменённой.");
    return json{{"source_document", document_payload(document)},
                {"source_reference", reference},
                {"page_count", spc.pages},
                {"sheets", std::move(sheets)},
                {"decompose_level", DECOMPOSE_SEGMENTS_ARCS_TEXTS_POINTS},
                {"approximation", request.approximation},
                {"sheet_spacing", request.sheet_spacing},
                {"output_path", target},
                {"output_bytes", size},
                {"saved", true},
                {"fragment_closed_after_export", true},
                {"source_changed_before", changed_before},
                {"source_changed_after", changed_after},
                {"mutation_performed_on_source", false}};
  }
}

}  // namespace corvane::services
