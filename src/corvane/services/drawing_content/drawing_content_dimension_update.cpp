// update_dimension: one dimension of the owned drawing changed under its
// revision token, read back through the inspection's record builder, and
// written back with the Changed flag restored when anything fails.
#include <QString>
#include <cmath>
#include <optional>
#include <set>

#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "corvane/services/drawing_content/drawing_content.hpp"
#include "corvane/services/drawing_content/internal.hpp"
#include "corvane/text.hpp"

namespace corvane::services {

using ::com::Dispatch;
using ::com::Variant;
using drawing::cast_api7;
using drawing::Json;

namespace {

// Absolute and inclusive: a requested 0.1 is confirmed by a read-back 0.10000005, but not by
// 0.1000002.
constexpr double MATCH_TOLERANCE = 1e-7;

// A text that is exactly one number, a decimal comma read as a point.
std::optional<double> comma_number(const std::string& text) {
  // Every comma becomes a point, so "12,5" reads as 12.5, while "1,234.5" turns into "1.234.5" and
  // is refused. An empty text or one with other characters around the number fails the conversion
  // too.
  auto trimmed = QString::fromStdString(text::trim(text)).replace(',', '.');
  bool ok = false;
  double value = trimmed.toDouble(&ok);
  if (!ok || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Turns the internal field name into the spelling callers see in error messages: each underscore
// is dropped and the character after it is raised, so "high_deviation" becomes "highDeviation".
std::string camel(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// JSON null stands for "leave this field alone". false, 0 and an empty string all count as given
// and are written.
bool given(const Json& value) { return !value.is_null(); }

// Null passes, since the field is optional; a number sent as a string does not. The reference
// returned is the argument itself.
const Json& optional_finite(const Json& value, const char* name) {
  if (given(value) && (!value.is_number() || value.is_boolean() || !std::isfinite(value.get<double>())))
    throw ArgumentError(camel(name) + " должен быть конечным числом.");
  return value;
}

// Checks the type before get, so a missing or non-string value gives the caller's message instead
// of a JSON exception. The result is trimmed; a caller that ignores it must trim again.
std::string non_blank(const Json& value, const char* message) {
  if (!value.is_string() || text::trim(value.get<std::string>()).empty()) throw ArgumentError(message);
  return text::trim(value.get<std::string>());
}

// The editable state of a dimension, as it stood before the write.
struct EditState {
  // Empty when the inspection record held no readable position; a rollback then leaves the
  // position untouched.
  std::optional<std::pair<double, double>> text_position;
  bool auto_nominal_value = true;
  // Comes from NominalValue in automatic mode and from the parsed nominal text in manual mode, so
  // it can be written back through NominalValue either way.
  double displayed_nominal_value = 0;
  bool deviation_on = false;
  std::int32_t deviation_type = 0;
  double high_deviation = 0;
  double low_deviation = 0;
  bool tolerance_on = false;
  std::string tolerance;
  // No request can change this, yet it is saved and put back on rollback. It stays a raw Variant
  // so that it returns in the form it was read.
  Variant accuracy;
};

// The values one write puts, each only when set.
struct DimensionWrite {
  // Written only when restoring is set; request_write never fills it.
  std::optional<std::pair<double, double>> text_position;
  std::optional<double> displayed_nominal_value;
  std::optional<bool> auto_nominal_value;
  std::optional<std::int32_t> deviation_type;
  // Held as one pair because InitDeviations takes both numbers in a single call.
  std::optional<std::pair<double, double>> deviations;  // high, low
  std::optional<bool> deviation_on;
  std::optional<std::string> tolerance;
  std::optional<bool> tolerance_on;
  std::optional<Variant> accuracy;
  // Marks a rollback: it unlocks the text position and accuracy writes and the repeated
  // AutoNominalValue put at the end.
  bool restoring = false;
};

// Relies on check_dimension_update having accepted the request, as each get here assumes the right
// JSON type. Fields that are null stay unset and are not written.
DimensionWrite request_write(const DimensionUpdateRequest& request, const EditState& state) {
  DimensionWrite w;
  if (given(request.displayed_nominal_value)) w.displayed_nominal_value = request.displayed_nominal_value.get<double>();
  if (given(request.auto_nominal_value)) w.auto_nominal_value = request.auto_nominal_value.get<bool>();
  if (given(request.deviation_type)) w.deviation_type = request.deviation_type.get<std::int32_t>();
  if (given(request.high_deviation) || given(request.low_deviation)) {
    // The half that was not requested is taken from the saved state. With 0.1 and -0.1 saved and
    // only high_deviation = 0.2 requested, the pair is 0.2 and -0.1, so the low deviation is kept.
    w.deviations = {given(request.high_deviation) ? request.high_deviation.get<double>() : state.high_deviation,
                    given(request.low_deviation) ? request.low_deviation.get<double>() : state.low_deviation};
  }
  if (given(request.deviation_on)) w.deviation_on = request.deviation_on.get<bool>();
  if (given(request.tolerance)) w.tolerance = request.tolerance.get<std::string>();
  if (given(request.tolerance_on)) w.tolerance_on = request.tolerance_on.get<bool>();
  return w;
}

// Unlike request_write, this fills every field whether or not the request touched it, because a
// failed write may have changed more than was asked for.
DimensionWrite restoring_write(const EditState& state) {
  DimensionWrite w;
  w.text_position = state.text_position;
  w.displayed_nominal_value = state.displayed_nominal_value;
  w.auto_nominal_value = state.auto_nominal_value;
  w.deviation_type = state.deviation_type;
  w.deviations = {state.high_deviation, state.low_deviation};
  w.deviation_on = state.deviation_on;
  w.tolerance = state.tolerance;
  w.tolerance_on = state.tolerance_on;
  w.accuracy = state.accuracy;
  w.restoring = true;
  return w;
}

// Puts the set fields in a fixed order and throws on a FALSE answer, which can leave the dimension
// half written. It does not call Update; the caller does that afterwards, and also handles the
// rollback.
void write_dimension_state(const Dispatch& d2, const Dispatch& text, const DimensionWrite& w) {
  if (w.restoring && w.text_position) {
    auto answer =
        d2.call("SetTextPosition", {Variant::r8(w.text_position->first), Variant::r8(w.text_position->second)});
    if (!drawing::truthy(answer)) throw RuntimeError("IDimension2D.SetTextPosition вернул FALSE");
  }
  // Automatic mode is switched off before the number is put, so the value goes in as a manual
  // nominal.
  if (w.displayed_nominal_value) {
    text.put("AutoNominalValue", Variant(false));
    text.put("NominalValue", Variant::r8(*w.displayed_nominal_value));
  }
  // Must follow the nominal block, which has just forced the mode to false. When a rollback
  // restores an automatic dimension, this line turns the mode back to true.
  if (w.auto_nominal_value) text.put("AutoNominalValue", Variant(*w.auto_nominal_value));
  if (w.deviation_type) text.put("DeviationType", Variant::i4(*w.deviation_type));
  if (w.deviations) {
    auto answer = text.call("InitDeviations", {Variant::r8(w.deviations->first), Variant::r8(w.deviations->second)});
    if (!drawing::truthy(answer)) throw RuntimeError("IDimensionText.InitDeviations вернул FALSE");
  }
  if (w.deviation_on) text.put("DeviationOn", Variant(*w.deviation_on));
  if (w.tolerance) text.put("Tolerance", Variant(*w.tolerance));
  if (w.tolerance_on) text.put("ToleranceOn", Variant(*w.tolerance_on));
  if (w.restoring && w.accuracy) text.put("Accuracy", *w.accuracy);
  // On rollback the saved mode is put once more, so that it has the last word over whatever the
  // puts in between did to it.
  if (w.restoring && w.auto_nominal_value) text.put("AutoNominalValue", Variant(*w.auto_nominal_value));
}

// Takes the position from the inspection record and the rest live from the text interface. Called
// before the first write, so a throw here leaves the dimension as it was.
EditState read_edit_state(const Json& record, const Dispatch& text) {
  EditState s;
  // The conditional yields a temporary Json, which the const reference keeps alive to the end of
  // the function. Without a dimension_2d object it is null and the position stays unset.
  const auto& position = record.at("dimension_2d").is_object() ? record.at("dimension_2d").at("text_position") : Json();
  if (position.is_object() && position.value("ok", false) && position.at("x").is_number() &&
      position.at("y").is_number())
    s.text_position = std::pair{position.at("x").get<double>(), position.at("y").get<double>()};
  s.auto_nominal_value = text.get("AutoNominalValue").to_bool();
  if (s.auto_nominal_value) {
    s.displayed_nominal_value = text.get("NominalValue").to_r8();
  } else {
    // A manual nominal is accepted only if its text is a plain number, because rollback can write
    // back only a number. "12,5" is stored as 12.5; a text such as "12 H7", or a missing line,
    // stops the update before anything is changed.
    auto line = drawing::object_of(text.get("NominalText"));
    auto value = comma_number(line ? line.get("Str").to_string() : std::string());
    if (!value)
      throw CorvaneError("drawing_dimension_manual_nominal_not_roundtrippable",
                         "Ручной nominal text нельзя точно восстановить через подтверждённый v21 NominalValue setter; "
                         "update запрещён.");
    s.displayed_nominal_value = *value;
  }
  s.deviation_on = text.get("DeviationOn").to_bool();
  s.deviation_type = text.get("DeviationType").to_i4();
  s.high_deviation = text.get("HighDeviationValue").to_r8();
  s.low_deviation = text.get("LowDeviationValue").to_r8();
  s.tolerance_on = text.get("ToleranceOn").to_bool();
  auto tolerance = text.get("Tolerance");
  // An absent tolerance becomes an empty string, so rollback writes an empty tolerance and does
  // not skip it.
  s.tolerance = tolerance.is_nothing() ? std::string() : tolerance.to_string();
  s.accuracy = text.get("Accuracy");
  return s;
}

// A failed read and a null answer both raise the same error code. No default is assumed, because
// both the success check and the rollback depend on the real flag.
bool strict_changed(const Dispatch& document) {
  Variant value;
  try {
    value = document.get("Changed");
  } catch (const std::exception& error) {
    throw CorvaneError("drawing_dimension_changed_verification_unavailable",
                       std::string("Не удалось прочитать document.Changed: ") + error.what());
  }
  if (value.is_nothing())
    throw CorvaneError("drawing_dimension_changed_verification_unavailable", "document.Changed вернул null.");
  return value.to_bool();
}

// Does nothing when the flag already has the wanted value. Otherwise it sets the flag and reads it
// again, so a TRUE answer from SetChanged alone is not taken as proof.
void restore_changed(const Dispatch& document, bool wanted) {
  if (strict_changed(document) == wanted) return;
  auto document1 = cast_api7(document, "IKompasDocument1");
  if (!drawing::truthy(document1.call("SetChanged", {Variant(wanted)})))
    throw RuntimeError("IKompasDocument1.SetChanged вернул FALSE");
  if (strict_changed(document) != wanted) throw RuntimeError("document.Changed не восстановлен");
}

// A value that is null or not a number counts as a mismatch and does not throw.
bool close_to(const Json& value, double wanted) {
  return value.is_number() && std::fabs(value.get<double>() - wanted) <= MATCH_TOLERANCE;
}

// The requested fields that the new record does not show, sorted.
std::vector<std::string> mismatched_fields(const DimensionUpdateRequest& request, const Json& record) {
  // If the record has no text object, the short circuit in check skips the comparison and reports
  // every requested field as failed.
  const Json& text = record.at("dimension_text");
  std::vector<std::string> failed;
  auto check = [&](const char* name, const Json& wanted, auto matches) {
    if (given(wanted) && !(text.is_object() && matches())) failed.emplace_back(name);
  };
  for (const auto& [name, wanted] :
       {std::pair<const char*, const Json&>{"auto_nominal_value", request.auto_nominal_value},
        {"deviation_on", request.deviation_on},
        {"deviation_type", request.deviation_type},
        {"tolerance_on", request.tolerance_on},
        {"tolerance", request.tolerance}}) {
    // Flags, type and tolerance text must match exactly; only the numeric fields below get a
    // tolerance.
    check(name, wanted, [&] { return text.at(name) == wanted; });
  }
  check("high_deviation", request.high_deviation,
        [&] { return close_to(text.at("high_deviation_value"), request.high_deviation.get<double>()); });
  check("low_deviation", request.low_deviation,
        [&] { return close_to(text.at("low_deviation_value"), request.low_deviation.get<double>()); });
  // Compares against the nominal text as displayed, not against the number that was put. A shown
  // "12,5" confirms 12.5, but if 12.345 was requested and the text shows "12,35", the field is
  // reported.
  check("displayed_nominal_value", request.displayed_nominal_value, [&] {
    const auto& line = text.at("nominal_text");
    auto value = line.is_object() && line.at("value").is_string() ? comma_number(line.at("value").get<std::string>())
                                                                  : std::nullopt;
    return value && std::fabs(*value - request.displayed_nominal_value.get<double>()) <= MATCH_TOLERANCE;
  });
  // Gives the error message a stable alphabetical order, independent of the order of the checks
  // above.
  std::sort(failed.begin(), failed.end());
  return failed;
}

// CorvaneError supplies its own message(); any other exception falls back to what(). Used to join
// the update and rollback errors into one text.
std::string error_text(const std::exception& error) {
  if (const auto* corvane = dynamic_cast<const CorvaneError*>(&error)) return corvane->message();
  return error.what();
}

// True only when both digests exist and differ. If either one is missing, nothing can be concluded
// and it is not reported as a change.
bool digests_differ(const Json& before, const Json& after) {
  return before.at("sha256").is_string() && after.at("sha256").is_string() && before.at("sha256") != after.at("sha256");
}

}  // namespace

// ---- checks ------------------------------------------------------------------

void check_dimension_update(const Json& document_id, const Json& locator, const Json& expected_revision,
                            const DimensionUpdateRequest& r) {
  non_blank(document_id, "documentId не должен быть пустым.");
  non_blank(locator, "dimensionLocator не должен быть пустым.");
  // Only the "ddr_" prefix is tested here; whether the revision is current is decided later
  // against the located record. The value is not trimmed, so a leading space is refused.
  if (!expected_revision.is_string() || expected_revision.get<std::string>().rfind("ddr_", 0) != 0)
    throw ArgumentError("expectedRevision должен быть revision из inspect_drawing_dimensions.");
  optional_finite(r.displayed_nominal_value, "displayed_nominal_value");
  optional_finite(r.high_deviation, "high_deviation");
  optional_finite(r.low_deviation, "low_deviation");
  // Pointers avoid copying the values. A new request field has to be added here as well, or a
  // request holding only that field is refused as empty.
  const Json* all[] = {&r.auto_nominal_value, &r.displayed_nominal_value, &r.deviation_on, &r.deviation_type,
                       &r.high_deviation,     &r.low_deviation,           &r.tolerance_on, &r.tolerance};
  if (std::none_of(std::begin(all), std::end(all), [](const Json* value) { return given(*value); }))
    throw ArgumentError("update_drawing_dimension требует хотя бы одно изменение.");
  // Null or false for auto_nominal_value is fine beside a displayed value, since writing the value
  // switches automatic mode off anyway.
  if (given(r.displayed_nominal_value) && r.auto_nominal_value == Json(true))
    throw ArgumentError("displayedNominalValue несовместим с autoNominalValue=true.");
  for (const auto& [name, value] : {std::pair<const char*, const Json&>{"auto_nominal_value", r.auto_nominal_value},
                                    {"deviation_on", r.deviation_on},
                                    {"tolerance_on", r.tolerance_on}}) {
    if (given(value) && !value.is_boolean()) throw ArgumentError(camel(name) + " должен быть boolean.");
  }
  // The integer test comes first, so the range comparison sees only integers; 1.0 is refused even
  // though it equals 1.
  if (given(r.deviation_type) &&
      (!r.deviation_type.is_number_integer() || r.deviation_type < 0 || r.deviation_type > 2))
    throw ArgumentError("deviationType должен быть 0, 1 или 2.");
  if (given(r.tolerance) && !r.tolerance.is_string()) throw ArgumentError("tolerance должен быть строкой.");
  if (given(r.tolerance) && (given(r.high_deviation) || given(r.low_deviation)))
    throw ArgumentError(
        "tolerance нельзя менять одновременно с highDeviation/lowDeviation: стандартный допуск пересчитывает "
        "числовые отклонения.");
}

// ---- the operation -------------------------------------------------------------

Json DrawingContentService::update_dimension(const Json& document_id, const Json& dimension_locator,
                                             const Json& expected_revision, const DimensionUpdateRequest& request) {
  // Runs before any work is handed to worker_, so a malformed request never reaches the document.
  check_dimension_update(document_id, dimension_locator, expected_revision, request);
  const auto id = text::trim(document_id.get<std::string>());
  const auto locator = text::trim(dimension_locator.get<std::string>());
  const auto revision = expected_revision.get<std::string>();
  // Captures copies of the strings and the request, so the task does not depend on the caller's
  // references.
  return worker_.invoke([this, id, locator, revision, request] {
    FrameCall call{.kind = FrameKind::dimension_update,
                   .name = "update_drawing_dimension",
                   .scope = DocumentScope::owned,
                   .mutation = true,
                   .document_id = id,
                   .fields = {{"document_id", id}, {"dimension_locator", locator}}};
    return run_frame_core(documents_, call, [&](const Dispatch& document) {
      return update_dimension_core(document, id, locator, revision, request);
    });
  });
}

// Walks all dimensions and does not stop at the first hit, so that a duplicated locator is
// noticed. Zero or two matches both raise an error giving the count, and nothing is picked by
// guess.
DrawingContentService::LocatedDimension DrawingContentService::locate_dimension_core(const Dispatch& document,
                                                                                     const std::string& locator) {
  std::vector<LocatedDimension> found;
  for_each_dimension_core(document, [&](const Dispatch& raw, const Dispatch& typed, Json record) {
    if (record["locator"] == Json(locator)) found.push_back({raw, typed, std::move(record)});
  });
  if (found.size() != 1)
    throw CorvaneError("drawing_dimension_not_found", "dimensionLocator=" + quoted(locator) + " найден " +
                                                          std::to_string(found.size()) +
                                                          " раз; требуется ровно одно exact совпадение.");
  return std::move(found.front());
}

// Finds the dimension, checks its revision, saves the old state, writes, then judges the result
// from a fresh read. Everything before the main try only reads, so errors there need no rollback;
// any standard exception inside it leads to the restore branch.
Json DrawingContentService::update_dimension_core(const Dispatch& document, const std::string& document_id,
                                                  const std::string& locator, const std::string& expected_revision,
                                                  const DimensionUpdateRequest& request) {
  auto located = locate_dimension_core(document, locator);
  // Guards against overwriting an edit made since the caller's inspection: the revision must equal
  // the one the caller saw.
  if (located.record["revision"] != Json(expected_revision))
    throw CorvaneError("drawing_dimension_precondition_failed",
                       "Размер уже отличается от expectedRevision; update отменён.");
  Dispatch d2, dimension_text;
  try {
    d2 = cast_api7(located.raw, "IDimension2D");
    dimension_text = cast_api7(located.raw, "IDimensionText");
  } catch (const std::exception& error) {
    throw CorvaneError("drawing_dimension_update_unsupported",
                       std::string("Размер не предоставляет IDimension2D/IDimensionText v21: ") + error.what());
  }
  const EditState state = read_edit_state(located.record, dimension_text);
  // The flag and the file digest have to be taken before the first put, as they are the baseline
  // for both the success checks and the rollback.
  const bool changed_before = strict_changed(document);
  const Json digest_before = drawing::ContentReader::drawing_document_hash(document);

  try {
    write_dimension_state(d2, dimension_text, request_write(request, state));
    // A FALSE from Update is recorded but is not an error by itself; the read-back below decides.
    const bool update_returned = drawing::truthy(located.typed.call("Update"));
    // Searches again by the same locator, so the new record is built from the document as it
    // stands after the write. It also fails if the edit made the locator vanish or become
    // ambiguous.
    auto readback = locate_dimension_core(document, locator);
    auto failed = mismatched_fields(request, readback.record);
    if (!failed.empty())
      throw CorvaneError("drawing_dimension_readback_failed",
                         "Typed readback не подтвердил запрошенные параметры размера: fields=" + quoted(failed) + ".");
    const bool changed_after = strict_changed(document);
    if (!changed_after)
      throw CorvaneError("drawing_dimension_changed_flag_not_set",
                         "Размер изменён, но document.Changed не установлен.");
    const Json digest_after = drawing::ContentReader::drawing_document_hash(document);
    // The edit is meant to stay in the open document, so a changed digest of the file counts as a
    // failure and triggers the rollback.
    if (digests_differ(digest_before, digest_after))
      throw CorvaneError("drawing_dimension_unexpected_autosave", "Файл CDW изменился без явной команды сохранения.");

    Json out = object_with_room(13);
    out["document_id"] = document_id;
    out["dimension_locator"] = locator;
    out["previous_revision"] = expected_revision;
    out["dimension"] = readback.record;
    out["update_returned"] = update_returned;
    // True when Update answered FALSE but the read-back confirmed every requested field.
    out["false_return_accepted_by_readback"] = !update_returned;
    out["changed_before"] = changed_before;
    out["changed_after"] = changed_after;
    out["saved"] = false;
    out["file_sha256_before"] = digest_before.at("sha256");
    out["file_sha256_after"] = digest_after.at("sha256");
    // Null when either digest is missing. Differing digests have already thrown above, so the
    // value here is true or null.
    out["file_sha256_unchanged"] = digest_before.at("sha256").is_string() && digest_after.at("sha256").is_string()
                                       ? Json(digest_before.at("sha256") == digest_after.at("sha256"))
                                       : Json();
    out["readback_via"] = "typed subtype + IDimension2D + IDimensionText + inspect_drawing_dimensions serializer";
    return out;
  } catch (const std::exception& error) {
    std::string undo_error;
    try {
      // Writes the whole saved state, not just the requested fields, since the failure may have
      // struck at any point of the write.
      write_dimension_state(d2, dimension_text, restoring_write(state));
      // The answer is ignored; the revision comparison that follows tells whether the restore took
      // hold.
      located.typed.call("Update");
      auto restored = locate_dimension_core(document, locator);
      // Equality with the caller's expected revision is the proof of rollback, because that
      // revision was matched before the write.
      if (restored.record["revision"] != Json(expected_revision))
        throw RuntimeError("revision после rollback не совпала с исходной");
      if (digests_differ(digest_before, drawing::ContentReader::drawing_document_hash(document)))
        throw CorvaneError("drawing_dimension_unexpected_autosave", "Файл CDW изменился без явной команды сохранения.");
      // Comes last, after the puts and Update, which could otherwise set the flag again. A
      // document that was unmodified before the attempt is then marked unmodified again.
      restore_changed(document, changed_before);
    } catch (const std::exception& undo) {
      undo_error = error_text(undo);
    }
    // When the rollback fails too, a new error carries both texts, so the caller learns the first
    // cause and that the dimension's state is unconfirmed.
    if (!undo_error.empty())
      throw CorvaneError("drawing_dimension_rollback_failed",
                         "Ошибка update: " + error_text(error) + "; rollback не подтверждён: " + undo_error);
    // After a confirmed rollback the original exception goes on with its type and code intact.
    throw;
  }
}

}  // namespace corvane::services
