// The complete scan, the registry index and the before-and-after comparison.
#include "translation/verification/verification.hpp"

#include <algorithm>

#include "corvane/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "corvane/services/text_extraction/text_extraction_locators.hpp"
#include "corvane/text.hpp"
#include "translation/registry/registry_scan.hpp"
#include "translation/verification/format_signatures.hpp"
#include "translation/verification/internal.hpp"

namespace translation::verification {

namespace {

using corvane::RuntimeError;

using detail::at;

// Null and other non-numbers give 0 and floats are cut toward zero, so a row without `view`
// matches a change or audit for view 0.
std::int64_t number(const Plain& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return 0;
}

// Null, which is also what a missing member reads as, gives an empty text; other non-strings give
// their JSON text, so the number 5 becomes "5".
std::string text(const Plain& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// Two keys count as the same object exactly when these texts match, so all index, expectation and
// table look-ups go through this form.
std::string key_text(const Plain& key) { return corvane::canonical_json(key); }

// Counts breaks, not lines: a text of three lines gives 2 and an empty text 0.
std::size_t line_breaks(const std::string& value) {
  const std::string unified = corvane::text::unify_line_endings(value);
  return static_cast<std::size_t>(std::count(unified.begin(), unified.end(), '\n'));
}

// Matches do not overlap: "aa" is found once in "aaa". The empty needle is refused first, because
// the search would otherwise advance by 0 and never end.
std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
    ++count;
  return count;
}

// The search goes on from the place of the last cut: "A$|B$|C" becomes "AB$|C" and then "ABC".
std::string without_line_commands(std::string value) {
  for (std::size_t at = value.find("$|"); at != std::string::npos; at = value.find("$|", at)) value.erase(at, 2);
  return value;
}

// Writes null and booleans as None, True and False and leaves nested arrays to printed_key, which
// calls back here for their elements. The result goes into messages and printed addresses, not
// into look-ups.
std::string printed_part(const Plain& part) {
  if (part.is_string()) return corvane::quoted(part.get<std::string>());
  if (part.is_array()) return printed_key(part);
  if (part.is_null()) return "None";
  if (part.is_boolean()) return part.get<bool>() ? "True" : "False";
  return part.dump();
}

// "doc:12/view:1" gives "/view:1": `end` starts behind the four characters of "doc:" and stops at
// the slash, which is kept. With nothing between "doc:" and the slash the locator comes back
// unchanged.
std::string strip_doc_part(const std::string& locator) {
  if (locator.rfind("doc:", 0) != 0) return locator;
  std::size_t end = 4;
  while (end < locator.size() && locator[end] != '/') ++end;
  return end > 4 ? locator.substr(end) : locator;
}

// Rows of these kinds may be keyed by their order within a group instead of by their full locator;
// see _unstable_reference_group.
const std::set<std::string>& renumbered_kinds() {
  static const std::set<std::string> kinds{"dimension",      "leader_text",     "table_title",         "roughness_text",
                                           "tolerance_text", "annotation_text", "tolerance_table_cell"};
  return kinds;
}

// ---- the comparison's state -------------------------------------------------

struct Expectation {
  // What _verification_text has to return for the row after writing.
  std::string text;
  std::optional<std::string> literal_target;  // the row's `text` after writing, for literal changes
  // Lets a differing format pass if the number of line breaks changed too and the rule for the
  // row's kind accepts it.
  bool changed = false;
  // Set for rows confirmed by a linked audit; compare_keys checks their text and leaves out their
  // format.
  bool linked = false;
};

// The rows before writing by kind and the text a change finds them by, in registry order: each change and audit
// looks up its candidates instead of passing over every row.
struct RowsByText {
  using Table = std::map<std::pair<std::string, std::string>, std::vector<std::size_t>>;
  Table by_verification_text, by_text;  // entry indexes by (kind, `_verification_text`) and by (kind, `text`)

  explicit RowsByText(const RegistryIndex& index) {
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
      const Plain& row = *index.entries[i].second;
      std::string kind = text(at(row, "kind"));
      by_verification_text[{kind, _verification_text(row)}].push_back(i);
      // `kind` is moved in its last use; the line before still needs its copy.
      by_text[{std::move(kind), text(at(row, "text"))}].push_back(i);
    }
  }
  // The entries of these kinds with this text, in registry order.
  static std::vector<std::size_t> find(const Table& table, std::initializer_list<std::string_view> kinds,
                                       const std::string& value) {
    std::vector<std::size_t> out;
    for (const std::string_view kind : kinds)
      if (auto it = table.find({std::string(kind), value}); it != table.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    // Each list is ascending by itself, but two kinds come one behind the other. Sorting restores
    // registry order, on which a change's `occurrence` counts.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Holds references, so both indexes have to outlive it. `rows` is built from `before` and
// therefore has to be declared after it.
struct Comparison {
  const RegistryIndex& before;
  const RegistryIndex& after;
  std::map<std::string, Expectation> expected;  // by canonical key text
  RowsByText rows{before};
};

void require_complete(const Plain& report, std::string_view phase) {
  const Plain problems = _snapshot_problems(report);
  if (!problems.empty())
    throw RuntimeError("Неполный контрольный снимок " + std::string(phase) + ": " + message_json(problems));
}

// Checks both directions by key text. Since an index refuses duplicate keys, passing means that
// both sides hold the same objects one to one, and compare_keys relies on this when it
// dereferences its look-up unchecked.
void require_same_objects(const RegistryIndex& before, const RegistryIndex& after) {
  std::vector<std::string> missing, added;
  for (std::size_t i = 0; i < before.entries.size(); ++i)
    if (!after.find_text(before.key_texts[i])) missing.push_back(printed_key(before.entries[i].first));
  for (std::size_t i = 0; i < after.entries.size(); ++i)
    if (!before.find_text(after.key_texts[i])) added.push_back(printed_key(after.entries[i].first));
  if (missing.empty() && added.empty()) return;
  // Sorted so that the message does not depend on the order of the registry.
  std::sort(missing.begin(), missing.end());
  std::sort(added.begin(), added.end());
  throw RuntimeError("После записи изменился набор текстовых объектов: " +
                     message_json(Plain{{"missing", missing}, {"added", added}}));
}

// Replaces the expectation of each audited row, found by its source text and view before writing.
// It expects `c.expected` to be filled already, since rows without an audit keep what is there.
void apply_linked_audits(Comparison& c, const Plain& audits) {
  std::set<std::string> taken;
  for (const auto& audit : audits) {
    if (at(audit, "reopened_verified") != true)
      throw RuntimeError("Нет подтверждения шрифта и ссылок после повторного открытия.");
    std::vector<std::size_t> keys;
    for (const std::size_t i :
         RowsByText::find(c.rows.by_verification_text, {"drawing_text"}, text(at(audit, "sourceRawText"))))
      if (number(at(*c.before.entries[i].second, "view")) == number(at(audit, "viewNumber"))) keys.push_back(i);
    // Exactly one row has to match, and two audits may not claim the same row; otherwise one
    // result could confirm two captions.
    if (keys.size() != 1 || taken.count(c.before.key_texts[keys.front()]))
      throw RuntimeError("Неоднозначный адрес проверенной связанной подписи.");
    const std::string& id = c.before.key_texts[keys.front()];
    taken.insert(id);
    const Plain* after_row = c.after.find_text(id);
    // The audit's own result is not enough: the registry read after writing has to show the same
    // text.
    if (!after_row || _verification_text(*after_row) != text(at(audit, "resultRawText")))
      throw RuntimeError("Контрольный реестр не совпал с проверкой связанной подписи.");
    c.expected[id] = Expectation{text(at(audit, "resultRawText")), std::nullopt, true, true};
  }
}

// Returns the field name only if it is the last part of the locator: "/cell:3/field:Name" gives
// "Name", while a further slash behind it, or no field at all, gives an empty text.
std::string locator_field(const std::string& locator) {
  const std::size_t at = locator.rfind("/field:");
  if (at == std::string::npos || locator.find('/', at + 1) != std::string::npos) return "";
  return locator.substr(at + 7);
}

// A filter that is missing or null lets the row pass; those given have to hold together.
bool passes_filters(const Plain& change, const Plain& row) {
  for (const char* key : {"cell_id", "sheet", "view"})
    if (change.contains(key) && !change.at(key).is_null() && number(change.at(key)) != number(at(row, key)))
      return false;
  const std::string locator = text(at(row, "locator"));
  if (change.contains("field") && !change.at("field").is_null() &&
      corvane::text::fold_case(text(change.at("field"))) != corvane::text::fold_case(locator_field(locator)))
    return false;
  // The closing colon belongs to the search, so a kind that is merely the beginning of a longer
  // one does not match.
  if (change.contains("dimension_kind") && !change.at("dimension_kind").is_null() &&
      locator.find("/dimension:" + text(change.at("dimension_kind")) + ":") == std::string::npos)
    return false;
  return true;
}

// Used for the error message alone; a change without sheet, cell and view gives an empty text, and
// the caller then leaves out the brackets.
std::string change_address(const Plain& change) {
  std::vector<std::string> parts;
  auto present = [&](const char* key) { return change.contains(key) && !change.at(key).is_null(); };
  if (present("sheet")) parts.push_back("лист " + text(change.at("sheet")));
  if (present("cell_id")) parts.push_back("ячейка " + text(change.at("cell_id")));
  if (present("view")) parts.push_back("вид " + text(change.at("view")));
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

// Finds the one row that a planned change is about and replaces its expectation. The steps are:
// choose the text to search by, collect the candidates in registry order, apply the filters, then
// take the one at `occurrence`.
void apply_expected_change(Comparison& c, const Plain& change, const Plain& audits) {
  const std::string probe_type = text(at(change, "probe_type"));
  const std::string source = text(at(change, "source"));
  const std::string target = text(at(change, "target"));
  // Linked literals get no expectation of their own here: apply_linked_audits has set it, so an
  // audit for the same view is all that is required.
  if (at(change, "linked_literals") == true) {
    for (const auto& audit : audits)
      if (number(at(audit, "viewNumber")) == number(at(change, "view"))) return;
    throw RuntimeError("Для связанной подписи отсутствует строгая проверка результата.");
  }
  const bool literal_only = at(change, "literal_only") == true;
  // A free text with the invisible line command is found by its language text, as a literal change is.
  const bool line_command = probe_type == "drawing_text" && source.find("$|") != std::string::npos;
  std::vector<std::size_t> candidates;
  const auto& table = literal_only || line_command ? c.rows.by_text : c.rows.by_verification_text;
  // A change aimed at `stamp_cell` may also find rows of kind `stamp`; both are counted together
  // in registry order.
  for (const std::size_t i : probe_type == "stamp_cell" ? RowsByText::find(table, {probe_type, "stamp"}, source)
                                                        : RowsByText::find(table, {probe_type}, source))
    if (passes_filters(change, *c.before.entries[i].second)) candidates.push_back(i);
  if (candidates.empty()) {
    const std::string address = change_address(change);
    throw RuntimeError("Проверяемый объект " + probe_type + " не найден" +
                       (address.empty() ? "" : " (" + address + ")") + ". Исходный текст: " + corvane::quoted(source) +
                       ".");
  }
  // Counted from 0, while the message counts from 1: occurrence 2 with two candidates fails as
  // number 3, found 2. Negative values are refused before the cast, which would turn them into
  // huge indexes.
  const std::int64_t occurrence = number(at(change, "occurrence"));
  if (occurrence < 0 || static_cast<std::size_t>(occurrence) >= candidates.size())
    throw RuntimeError("Для объекта " + probe_type + " не найдено вхождение № " + std::to_string(occurrence + 1) +
                       "; найдено: " + std::to_string(candidates.size()) +
                       ". Исходный текст: " + corvane::quoted(source) + ".");
  const std::size_t chosen = candidates[static_cast<std::size_t>(occurrence)];
  const Plain* row = c.before.entries[chosen].second;
  const std::string& id = c.before.key_texts[chosen];
  Expectation expectation;
  expectation.changed = true;
  if (literal_only) {
    const std::string raw = text(at(*row, "kompas_raw_text"));
    const std::size_t found = occurrences(raw, source);
    // With two places in the raw text it would be unclear which one was to change, so this is an
    // error rather than a guess.
    if (found > 1) throw RuntimeError("Literal-компонент не найден однозначно в сыром тексте КОМПАС.");
    // With no occurrence in the raw text, the raw text is still expected as before and just `text`
    // has to become the target. The entry exists, as _verify_reports fills one for each row.
    expectation.text = c.expected[id].text;
    if (found == 1) {
      // Only the literal is exchanged and the raw text around it has to survive: raw "AB-x" with
      // source "x" and target "y" expects "AB-y".
      std::string replaced = raw;
      replaced.replace(raw.find(source), source.size(), target);
      expectation.text = replaced;
    }
    expectation.literal_target = target;
  } else if (line_command) {
    // The raw text is expected without "$|", while the row's `text` has to equal the target with
    // the command still in it.
    expectation.text = without_line_commands(target);
    expectation.literal_target = target;
  } else {
    expectation.text = target;
  }
  // Replaces the whole entry, so a later change to the same row takes the place of an earlier one.
  c.expected[id] = std::move(expectation);
}

// Kinds not named here have no tolerance: for them a differing format is a failure even when the
// number of lines changed.
bool line_change_holds(const std::string& kind, const Plain& before, const Plain& after) {
  if (kind == "drawing_text") return _drawing_line_change_format_compatible(before, after);
  if (kind == "stamp" || kind == "stamp_cell") return _stamp_line_change_format_compatible(before, after);
  if (kind == "table_cell") return _table_line_change_format_compatible(before, after);
  return false;
}

// Step 6: every key's text and formatting; the noted failures raise in order.
void compare_keys(const Comparison& c) {
  // Failures are gathered over all rows, so one message lists them together; text failures are
  // thrown first and then hide the format failures.
  Plain text_failures = Plain::array(), format_failures = Plain::array();
  for (std::size_t i = 0; i < c.before.entries.size(); ++i) {
    const auto& [key, before_row] = c.before.entries[i];
    // Dereferenced unchecked, which holds only because require_same_objects has already run on the
    // same two indexes.
    const Plain& after_row = *c.after.find_text(c.before.key_texts[i]);
    const Expectation& expectation = c.expected.at(c.before.key_texts[i]);
    const std::string kind = text(at(*before_row, "kind"));
    const std::string actual = _verification_text(after_row);
    bool text_ok = false;
    if (kind == "technical_demand") {
      // Technical demands are compared with white space collapsed on both sides, and
      // `literal_target` is not looked at for them.
      text_ok = corvane::text::collapse_white_space(actual) == corvane::text::collapse_white_space(expectation.text);
    } else {
      text_ok = actual == expectation.text &&
                (!expectation.literal_target || text(at(after_row, "text")) == *expectation.literal_target);
    }
    if (!text_ok)
      text_failures.push_back(Plain{{"key", printed_key(key)}, {"expected", expectation.text}, {"actual", actual}});
    if (expectation.linked) continue;
    // A free text compares API5 runs only where both sides have them, else its formatting entries.
    const bool use_api5 = has_api5_text(*before_row) && has_api5_text(after_row);
    if (_format_signatures_equal(*before_row, after_row, use_api5)) continue;
    // Built only where they differ: the failure shows them.
    const Plain sig_before = _format_signature(*before_row, use_api5);
    const Plain sig_after = _format_signature(after_row, use_api5);
    // Three conditions have to hold together: the row was meant to change, its number of line
    // breaks really changed, and the rule for its kind accepts the new format. An unplanned change
    // of format therefore fails even if the lines differ.
    const bool tolerated = expectation.changed && line_breaks(_verification_text(*before_row)) != line_breaks(actual) &&
                           line_change_holds(kind, *before_row, after_row);
    if (!tolerated)
      format_failures.push_back(Plain{{"key", printed_key(key)}, {"before", sig_before}, {"after", sig_after}});
  }
  if (!text_failures.empty())
    throw RuntimeError("Повторное открытие выявило несовпадения текста: " + message_json(text_failures));
  if (!format_failures.empty())
    throw RuntimeError("Оформление текстовых объектов изменилось: " + message_json(format_failures));
}

// Turns a missing or malformed part of the inspection into an error, so that two absent maps
// cannot pass as equal. The reference points into `report`.
const Plain& inspection_map(const Plain& report, const char* key, const char* message) {
  const Plain& value = at(at(report, "direct_com_inspection"), key);
  if (!value.is_object()) throw RuntimeError(message);
  return value;
}

std::vector<std::string> grid_texts(const Plain& tables) {
  std::vector<std::string> out;
  // The table's address is left out and the texts are sorted, so tables may come under other
  // addresses or in another order. Equal tables stay in the list more than once, so their number
  // still counts. Cells are left to _verify_all_table_cells.
  for (const auto& [address, snapshot] : tables.items())
    out.push_back(corvane::canonical_json(_without_values_except(snapshot, {"cells"})));
  std::sort(out.begin(), out.end());
  return out;
}

// A table cell by its registry-key form and that key's canonical text.
struct TableCell {
  Plain key;
  std::string text;
  // Points into the report that the cells were read from, which has to outlive the list.
  const Plain* payload;
};

// The cells of every table snapshot by their registry-key form.
std::vector<TableCell> table_cells(const Plain& tables) {
  std::vector<TableCell> out;
  std::set<std::string> seen;
  for (const auto& [address, snapshot] : tables.items()) {
    const Plain& identity = at(snapshot, "identity");
    for (const auto& [cell_id, payload] : at(snapshot, "cells").items()) {
      // The parts and their order have to match the `table_cell` key of _registry_key, because the
      // expected texts and changed cells are looked up by this key's text. std::stoll throws if a
      // cell's key does not begin with a number.
      Plain key = Plain::array({"table_cell", number(at(identity, "view")), at(snapshot, "rows"),
                                at(snapshot, "columns"), _position_key(at(identity, "position")), std::stoll(cell_id)});
      std::string text = key_text(key);
      // Two tables with the same view, size and rounded position would give the same keys; that is
      // an error, since their cells could not be told apart.
      if (!seen.insert(text).second) throw RuntimeError("Неоднозначный адрес при полном контроле таблиц.");
      out.push_back(TableCell{std::move(key), std::move(text), &payload});
    }
  }
  return out;
}

}  // namespace

Plain Tb2PointPlan::to_json() const {
  return Plain{{"text_replacements", text_replacements},
               {"stamp_replacements", stamp_replacements},
               {"expected_changes", expected_changes},
               {"replacement_count", replacement_count()}};
}

// Returns a translation only if the source matches a dictionary key, the result is complete and it
// differs from the source. An identical result is refused because writing it would change nothing
// that could be checked.
std::string _strict_translation(std::string_view source, const Dictionary& dictionary,
                                bool allow_template_field_omission) {
  std::vector<std::string> sources;
  sources.reserve(dictionary.size());
  for (const auto& [from, to] : dictionary) sources.push_back(from);
  if (!matches_dictionary_source(source, sources))
    throw RuntimeError("Для пробного объекта нет точного словарного ключа с теми же переносами.");
  const auto translation = translate_text(source, dictionary, false, allow_template_field_omission);
  if (!translation.complete() || translation.translated_text == source)
    throw RuntimeError("Словарь не дал полный изменяющий текст перевод.");
  return translation.translated_text;
}

// An empty object means that the snapshot counts as complete. `coverage_complete` and `available`
// are problems only when they are explicitly false; a missing member passes here.
Plain _snapshot_problems(const Plain& report) {
  Plain problems = Plain::object();
  if (at(report, "coverage_complete") == false) problems["coverage_complete"] = false;
  const Plain& errors = at(report, "extraction_errors");
  if (!errors.is_null() && !errors.empty()) problems["extraction_errors"] = errors;
  const Plain& categories = at(report, "unsupported_categories");
  if (!categories.is_null() && !categories.empty()) problems["unsupported_categories"] = categories;
  const Plain& inspection = at(report, "direct_com_inspection");
  if (inspection.is_object() && at(inspection, "available") == false) problems["direct_com_inspection"] = inspection;
  return problems;
}

Plain _scan_complete_report(const std::filesystem::path& path, const std::filesystem::path& dictionary_path,
                            gateway::KompasGateway* gateway, std::string_view phase, int attempts,
                            ::com::ComRuntime& runtime) {
  // Checked before the dictionary is read, so a bad argument does not cost that work.
  if (attempts < 1) throw corvane::ArgumentError("Число попыток контрольного чтения должно быть положительным.");
  // The snapshot that is dereferenced here is a temporary, which lives until the called scan has
  // returned.
  return _scan_complete_report(path, *registry::_dictionary_snapshot(dictionary_path), gateway, phase, attempts,
                               runtime);
}

Plain _scan_complete_report(const std::filesystem::path& path, const registry::DictionarySnapshot& dictionary,
                            gateway::KompasGateway* gateway, std::string_view phase, int attempts,
                            ::com::ComRuntime& runtime, registry::ScanKeeps keeps) {
  if (attempts < 1) throw corvane::ArgumentError("Число попыток контрольного чтения должно быть положительным.");
  Plain noted = Plain::array();
  // Each round scans anew, without a pause, and the first report without problems is returned. The
  // others are noted with the number of their attempt for the final error.
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    Plain report = std::move(registry::scan({path}, dictionary, gateway, runtime, keeps)["files"][0]);
    Plain problems = _snapshot_problems(report);
    if (problems.empty()) return report;
    Plain note = Plain{{"attempt", attempt}};
    note.update(problems);
    noted.push_back(std::move(note));
  }
  throw RuntimeError("Не удалось получить полный контрольный снимок " + std::string(phase) + " за " +
                     std::to_string(attempts) + " попытки: " + message_json(noted));
}

// Rounding to 8 decimals absorbs tiny differences between two readings: 1.000000001 and 1 both
// give 1.0. A coordinate that is missing or no number becomes null, so the key has three elements
// in any case.
Plain _position_key(const Plain& position) {
  Plain out = Plain::array();
  for (const char* key : {"x", "y", "angle"}) {
    const Plain& value = at(position, key);
    out.push_back(value.is_number() ? Plain(_round_float(value.get<double>())) : Plain(nullptr));
  }
  return out;
}

// Returns the group within which a row is numbered, or nothing if the row can be keyed by
// _registry_key: its kind is not renumbered, or the stable path already equals its locator without
// the document part.
std::optional<Plain> _unstable_reference_group(const Plain& row) {
  const std::string kind = text(at(row, "kind"));
  if (!renumbered_kinds().count(kind)) return std::nullopt;
  const std::string locator = text(at(row, "locator"));
  const std::string stable = corvane::services::stable_locator_path(locator);
  if (stable == strip_doc_part(locator)) return std::nullopt;
  Plain group = Plain::array({kind, stable});
  // For these two kinds the text joins the group, so rows are counted among those of equal text. A
  // changed text therefore changes the key, and require_same_objects reports the row as missing
  // and added.
  if (kind == "tolerance_text" || kind == "tolerance_table_cell") group.push_back(_verification_text(row));
  return group;
}

// Builds the address by which a row is found again after writing. Stamps use sheet and cell, free
// texts view, type and position, table cells the table's size and position with the cell; the rest
// use their locator. The row's text is in none of them, so a translation leaves the key alone.
Plain _registry_key(const Plain& row) {
  const std::string kind = text(at(row, "kind"));
  const Plain& raw = at(row, "kompas_raw");
  if (kind == "stamp" || kind == "stamp_cell")
    return Plain::array({kind, number(at(row, "sheet")), number(at(row, "cell_id"))});
  if (kind == "drawing_text")
    return Plain::array(
        {kind, number(at(row, "view")), number(at(raw, "drawing_object_type")), _position_key(at(raw, "position"))});
  if (kind == "table_cell") {
    const Plain& table = at(raw, "table");
    return Plain::array({kind, number(at(row, "view")), number(at(table, "rows")), number(at(table, "columns")),
                         _position_key(at(table, "position")), number(at(row, "cell_id"))});
  }
  const std::string locator = text(at(row, "locator"));
  // Cuts off the part before the first slash: "doc:1/view:2" gives "view:2". A locator without a
  // slash stays whole.
  const std::size_t slash = locator.find('/');
  return Plain::array({kind, slash == std::string::npos ? locator : locator.substr(slash + 1)});
}

// Stamps are checked by their `text` member and use the raw text only if they have none; other
// kinds are always checked by the raw text. Expectations and results both go through here, so the
// two sides are read alike.
std::string _verification_text(const Plain& row) {
  const std::string kind = text(at(row, "kind"));
  const Plain* own = kind == "stamp" || kind == "stamp_cell" ? corvane::find_member(row, "text") : nullptr;
  if (own) return text(*own);
  return text(at(row, "kompas_raw_text"));
}

const Plain* RegistryIndex::find(const Plain& key) const { return find_text(key_text(key)); }

// Gives null for an unknown key; otherwise a pointer to the row inside the report that was
// indexed.
const Plain* RegistryIndex::find_text(const std::string& text) const {
  auto it = position.find(text);
  return it == position.end() ? nullptr : entries[it->second].second;
}

// The index keeps pointers to the rows, so `rows` has to outlive it and stay unchanged.
RegistryIndex _registry_index(const Plain& rows) {
  RegistryIndex index;
  std::map<std::string, std::int64_t> occurrence;  // per unstable group
  for (const auto& row : rows) {
    Plain key;
    std::string text;
    if (auto group = _unstable_reference_group(row)) {
      // The key [group, n] written around the group's text, which is written once.
      text = "[";
      corvane::append_canonical(*group, text);
      // At this point the text is "[" and the group, so substr(1) is the group alone. Numbers
      // start at 0 in registry order: two rows of one group end in ",0]" and ",1]". Rows before
      // and after writing are thus paired by their order within the group.
      const std::int64_t n = occurrence[text.substr(1)]++;
      text += ',';
      corvane::append_canonical(Plain(n), text);
      text += ']';
      // The group is moved only now, after its text was written. Key and text have to describe the
      // same value, since look-ups may come by either.
      key = Plain::array({std::move(*group), n});
    } else {
      key = _registry_key(row);
      text = key_text(key);
    }
    // Emplaced before the row is added, so entries.size() is the place the row is about to take.
    // Two rows with one key stop the check, as it would be unclear which belongs to which.
    if (!index.position.emplace(text, index.entries.size()).second)
      throw RuntimeError("Составные адреса текстов неоднозначны.");
    index.entries.emplace_back(std::move(key), &row);
    index.key_texts.push_back(std::move(text));
  }
  return index;
}

std::string printed_key(const Plain& key) {
  if (!key.is_array()) return printed_part(key);
  std::string out = "(";
  for (std::size_t i = 0; i < key.size(); ++i) out += (i ? ", " : "") + printed_part(key.at(i));
  return out + ")";
}

// Puts a space behind commas and colons, which the compact dump does not, and therefore walks
// objects and arrays itself.
std::string message_json(const Plain& value) {
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      out += (first ? "" : ", ") + Plain(it.key()).dump() + ": " + message_json(it.value());
      first = false;
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + message_json(value.at(i));
    return out + "]";
  }
  // Non-ASCII letters stay readable, and invalid UTF-8 in a value is replaced, where the default
  // handler would throw and hide the error being reported.
  return value.dump(-1, ' ', false, Plain::error_handler_t::replace);
}

// Compares the cells of the inspected tables, not the registry rows, though it uses the same keys.
// Cells are paired by key text, and any difference in cells, text or format throws, so a returned
// audit means that all of them passed.
Plain _verify_all_table_cells(const Plain& before, const Plain& after,
                              const std::map<std::string, std::string>& expected,
                              const std::set<std::string>& changed) {
  const Plain& tables_before = before.at("direct_com_inspection").at("tables");
  const auto cells_before = table_cells(tables_before);
  const auto cells_after = table_cells(after.at("direct_com_inspection").at("tables"));
  std::map<std::string, const Plain*> after_by_key;
  for (const auto& cell : cells_after) after_by_key[cell.text] = cell.payload;
  std::set<std::string> keys_before;
  for (const auto& cell : cells_before) keys_before.insert(cell.text);
  std::set<std::string> keys_after;
  for (const auto& [id, payload] : after_by_key) keys_after.insert(id);
  // Equal key sets make the checked look-up of each cell after writing succeed.
  if (keys_before != keys_after) throw RuntimeError("Изменился состав ячеек при полном контроле таблиц.");

  Plain cells = Plain::array();
  std::int64_t translated = 0;
  for (const auto& [key, id, payload_before] : cells_before) {
    const Plain& payload_after = *after_by_key.at(id);
    const std::string source = text(at(*payload_before, "value"));
    auto found = expected.find(id);
    // A cell for which nothing is expected has to keep the text it had.
    const std::string target = found == expected.end() ? source : found->second;
    const std::string actual = text(at(payload_after, "value"));
    if (actual != target)
      throw RuntimeError("Полный контроль таблиц: " + printed_key(key) + "; ожидалось " + corvane::quoted(target) +
                         ", получено " + corvane::quoted(actual) + ".");
    const bool is_changed = changed.count(id) > 0;
    // Cells not meant to change are compared with ranges preserved, so the text of each run has to
    // stay as well. For changed cells the texts are left out, and if the number of line breaks
    // differs between source and target, one shared line format is enough.
    if (!_table_text_signatures_equal(*payload_before, payload_after, !is_changed) &&
        !(is_changed && line_breaks(source) != line_breaks(target) &&
          _uniform_table_text_format(_table_text_signature(*payload_before, !is_changed),
                                     _table_text_signature(payload_after, !is_changed))))
      throw RuntimeError("Полный контроль таблиц: изменилось оформление ячейки " + printed_key(key) + ".");
    if (is_changed) ++translated;
    cells.push_back(Plain{{"address", printed_key(key)},
                          {"translated", is_changed},
                          {"source", source},
                          {"result", actual},
                          {"text_verified", true},
                          {"formatting_verified", true}});
  }
  return Plain{{"table_count", tables_before.size()},
               {"cell_count", cells.size()},
               {"translated_cells", translated},
               {"static_cells", static_cast<std::int64_t>(cells.size()) - translated},
               {"grid_verified", true},
               {"cells", std::move(cells)}};
}

// Runs the whole comparison and throws at the first stage that fails. Order matters: complete
// snapshots first, then the same objects on both sides, then the expectations, and only then the
// texts and formats compared against them.
Plain _verify_reports(const Plain& before, const Plain& after, const Tb2PointPlan& plan, const Plain& linked_audits) {
  require_complete(before, PHASE_BEFORE);
  require_complete(after, PHASE_AFTER);
  const RegistryIndex index_before = _registry_index(at(before, "registry"));
  const RegistryIndex index_after = _registry_index(at(after, "registry"));
  require_same_objects(index_before, index_after);

  Comparison c{index_before, index_after, {}};
  // Starts with the rule that nothing changes; audits and planned changes then replace single
  // entries. Rows that the plan does not mention are thereby checked for staying as they were.
  for (std::size_t i = 0; i < index_before.entries.size(); ++i)
    c.expected[index_before.key_texts[i]] =
        Expectation{_verification_text(*index_before.entries[i].second), std::nullopt, false, false};
  // Anything but an array, null included, counts as no audits; a change with linked literals then
  // fails for lack of one.
  const Plain audits = linked_audits.is_array() ? linked_audits : Plain::array();
  // Runs before the planned changes, because a literal change may build on the expectation it
  // finds.
  apply_linked_audits(c, audits);
  bool stamp_change = false;
  for (const auto& change : plan.expected_changes) {
    apply_expected_change(c, change, audits);
    stamp_change = stamp_change || at(change, "probe_type") == "stamp_cell";
  }
  compare_keys(c);

  const Plain& tables_before = inspection_map(before, "tables", "Прямая инспекция не вернула снимок таблицы.");
  const Plain& tables_after = inspection_map(after, "tables", "Прямая инспекция не вернула снимок таблицы.");
  if (grid_texts(tables_before) != grid_texts(tables_after))
    throw RuntimeError("После записи изменились сетка или форматы таблицы.");
  std::map<std::string, std::string> expected;
  std::set<std::string> changed;
  // Hands the same expectations on to the cell check. It looks up by key text, so entries for
  // objects other than table cells are simply not found there.
  for (const auto& [id, expectation] : c.expected) {
    expected[id] = expectation.text;
    if (expectation.changed) changed.insert(id);
  }
  Plain audit = _verify_all_table_cells(before, after, expected, changed);

  const Plain& styles_before = inspection_map(before, "text_styles", "Прямая инспекция не вернула стили текста.");
  const Plain& styles_after = inspection_map(after, "text_styles", "Прямая инспекция не вернула стили текста.");
  // Compares the style maps without value keys and with floats rounded, while the message shows
  // both maps in full.
  if (!_equal_without_values(styles_before, styles_after))
    throw RuntimeError("После записи изменились параметры текстовых стилей: " +
                       message_json(Plain{{"before", styles_before}, {"after", styles_after}}));

  // The fixed true values are justified by getting here, since each failed check has thrown.
  // `stamp_verified` tells instead whether the plan contained a change aimed at a stamp cell.
  return Plain{{"all_text_readback_verified", true},
               {"formatting_verified", true},
               {"table_grid_verified", true},
               {"table_audit", std::move(audit)},
               {"stamp_verified", stamp_change}};
}

}  // namespace translation::verification
