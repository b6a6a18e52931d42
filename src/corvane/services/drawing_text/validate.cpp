// DrawingTextService: validating a document's text fields against a stored
// drawing-text snapshot, by durable projections, so that renumbered
// references of owners with persistent ids are no difference.
#include <cctype>
#include <map>
#include <set>

#include "corvane/errors.hpp"
#include "corvane/services/drawing_text/internal.hpp"
#include "corvane/services/service_frame.hpp"
#include "corvane/text.hpp"

namespace corvane::services {

using ::com::Dispatch;
using namespace drawing_text;
using namespace corvane::text;

namespace drawing_text {

// Line endings are unified before the collapse, so the key does not depend on which line-ending
// style a text was stored with. Only compare keys with keys: the result is not meant for display.
std::string whitespace_key(std::string_view text) { return collapse_white_space(unify_line_endings(text)); }

namespace {

// Stands for the side on which an object key does not exist, which keeps an absent key distinct
// from a key that holds null.
constexpr std::string_view kMissing = "<missing>";

// Numbers are compared as doubles, so 5 and 5.0 are equal. Everything else uses JSON equality,
// under which values of different types, such as 1 and true, differ.
bool scalar_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number() && !a.is_boolean() && !b.is_boolean()) return a.get<double>() == b.get<double>();
  return a == b;
}

// Walks both trees together and appends one entry per differing place. The same out array goes
// through the whole recursion, so limit caps the total over all levels, not the count at one
// level.
void walk_differences(const Json& expected, const Json& actual, const std::string& path, std::size_t limit, Json& out) {
  if (out.size() >= limit) return;
  auto add = [&](const std::string& where, const Json& e, const Json& a) {
    if (out.size() < limit) out.push_back(Json{{"path", where}, {"expected", e}, {"actual", a}});
  };
  if (expected.is_object() && actual.is_object()) {
    // The sorted union of both key sets makes the order of entries independent of the key order in
    // either object.
    std::set<std::string> keys;
    for (const auto& [key, value] : expected.items()) keys.insert(key);
    for (const auto& [key, value] : actual.items()) keys.insert(key);
    for (const auto& key : keys) {
      if (out.size() >= limit) return;
      const auto where = path + "." + key;
      const bool in_expected = expected.contains(key), in_actual = actual.contains(key);
      // A key present on one side only gives a single entry carrying its whole value; the walk
      // does not descend into it.
      if (!in_expected || !in_actual) {
        add(where, in_expected ? expected.at(key) : Json(kMissing), in_actual ? actual.at(key) : Json(kMissing));
      } else {
        walk_differences(expected.at(key), actual.at(key), where, limit, out);
      }
    }
    return;
  }
  if (expected.is_array() && actual.is_array()) {
    // Different lengths give one entry, then only the common part is compared. With 3 expected and
    // 5 actual elements, "$.length" reports 3 against 5, indexes 0 to 2 are walked, and the two
    // surplus elements get no entries of their own.
    if (expected.size() != actual.size()) add(path + ".length", expected.size(), actual.size());
    for (std::size_t i = 0; i < std::min(expected.size(), actual.size()) && out.size() < limit; ++i)
      walk_differences(expected.at(i), actual.at(i), path + "[" + std::to_string(i) + "]", limit, out);
    return;
  }
  // Reached by scalars and also by mismatched kinds, such as an object against an array, which are
  // then reported whole at this path.
  if (!scalar_equal(expected, actual)) add(path, expected, actual);
}

}  // namespace

// The given path is the prefix of every reported place. With "$", {"a":[1,2]} against {"a":[1,3]}
// gives one entry: path "$.a[1]", expected 2, actual 3. An array holding limit entries may have
// been cut short.
Json scalar_differences(const Json& expected, const Json& actual, const std::string& path, std::size_t limit) {
  Json out = Json::array();
  walk_differences(expected, actual, path, limit, out);
  return out;
}

}  // namespace drawing_text

namespace {

constexpr std::int64_t kMaxDifferences = 2000;
// Bounds the catalogue of current text slots. If the catalogue is truncated, validation cannot
// report the document as valid.
constexpr std::int64_t kValidationCatalogueBound = 5000;
// Caps the field list inside one text mismatch. These entries are nested in a single difference
// and do not count towards max_differences.
constexpr std::size_t kMaxFieldDifferences = 40;

bool is_sha256_hex(const std::string& text) {
  if (text.size() != 64) return false;
  // Both letter cases pass. The cast matters because isxdigit is undefined for a negative char.
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An absent rendered_text reads as an empty string, while a value of another type makes the JSON
// library throw.
std::string rendered(const Json& text) { return text.value("rendered_text", std::string()); }

// Appends differences while fewer than the maximum are held.
struct DifferenceList {
  std::int64_t maximum;
  Json items = Json::array();

  bool full() const { return static_cast<std::int64_t>(items.size()) >= maximum; }
  // A difference offered to a full list is dropped without a sign, so the caller has to compare
  // the count with the maximum.
  void add(Json difference) {
    if (!full()) items.push_back(std::move(difference));
  }
};

// Adds at most one difference for an owner. Both sides go through the same durable projection
// before anything is hashed; comparing a projected text with a raw one would report differences
// that are not real.
void compare_texts(const std::string& locator, const StoredText& stored, const Json& current, bool reflow,
                   DifferenceList& differences) {
  const Json expected = durable_text_snapshot(stored.text);
  const Json actual = durable_text_snapshot(current.at("text"));
  const bool format_unchanged =
      canonical_hash(format_only_snapshot(expected)) == canonical_hash(format_only_snapshot(actual));
  // The tolerance covers technical demands only, and only on request. Here the whitespace key of
  // the rendered text and the format hash decide alone; other kinds of owner always take the
  // strict comparison below.
  if (reflow && stored.owner_kind == "technical_demand") {
    const bool text_unchanged = whitespace_key(rendered(expected)) == whitespace_key(rendered(actual));
    if (text_unchanged && format_unchanged) return;
    differences.add(Json{{"code", "technical_demand_snapshot_mismatch"},
                         {"stable_locator", locator},
                         {"expected", rendered(expected)},
                         {"actual", rendered(actual)},
                         {"whitespace_normalized_text_unchanged", text_unchanged},
                         {"format_unchanged", format_unchanged}});
    return;
  }
  // Strict path: any change in the durable projection counts, white space included. The field walk
  // runs only after the hashes differ.
  const auto expected_hash = canonical_hash(expected), actual_hash = canonical_hash(actual);
  if (expected_hash == actual_hash) return;
  differences.add(Json{{"code", "text_snapshot_mismatch"},
                       {"stable_locator", locator},
                       {"expected_snapshot_hash", expected_hash},
                       {"actual_snapshot_hash", actual_hash},
                       {"format_unchanged", format_unchanged},
                       {"expected_text", rendered(expected)},
                       {"actual_text", rendered(actual)},
                       {"field_differences", scalar_differences(expected, actual, "$", kMaxFieldDifferences)}});
}

}  // namespace

// Checks every argument before a frame is opened, so a bad call fails without touching the
// document. The snapshot id is tested here for its prefix only; whether it exists is settled in
// validate_core.
Json DrawingTextService::validate(const Json& snapshot_id, std::string_view document_scope,
                                  const Json& expected_file_sha256, bool allow_technical_whitespace_reflow,
                                  const Json& max_differences) {
  if (!snapshot_id.is_string() || !snapshot_id.get<std::string>().starts_with("dts_"))
    throw ArgumentError("snapshotId должен быть opaque dts_* идентификатором.");
  Json expected_sha = nullptr;
  if (!expected_file_sha256.is_null()) {
    if (!expected_file_sha256.is_string() || !is_sha256_hex(expected_file_sha256.get<std::string>()))
      throw ArgumentError("expectedFileSha256 должен быть SHA-256 hex.");
    // Lowered because the later comparison with the file's hash is an exact string comparison.
    expected_sha = lower(expected_file_sha256.get<std::string>());
  }
  // Only JSON integers pass, so 5.0 is refused. An unsigned value too large for int64 turns
  // negative in the conversion and fails the lower bound.
  if (!max_differences.is_number_integer() || max_differences.get<std::int64_t>() < 1 ||
      max_differences.get<std::int64_t>() > kMaxDifferences)
    throw ArgumentError("maxDifferences должен быть в диапазоне 1.." + std::to_string(kMaxDifferences) + ".");
  const auto scope = parse_document_scope(document_scope);
  const auto id = snapshot_id.get<std::string>();
  const auto limit = max_differences.get<std::int64_t>();
  FrameCall call{.kind = FrameKind::inspection, .name = "validate_drawing_text_snapshot", .scope = scope};
  // The body captures locals by reference, so it must finish before validate returns.
  return run_frame(documents_, std::move(call), [&, scope](const Dispatch& document) {
    require_drawing_document(document);
    return with_read_only_text_guard(document, std::string(document_scope_name(scope)), [&] {
      return validate_core(document, id, std::string(document_scope_name(scope)), expected_sha,
                           allow_technical_whitespace_reflow, limit);
    });
  });
}

// Indexes the stored and current texts by stable locator, compares them over the union of
// locators, then checks path, file hash and type of the document itself.
Json DrawingTextService::validate_core(const Dispatch& document, const std::string& snapshot_id,
                                       const std::string& scope, const Json& expected_file_sha256, bool reflow,
                                       std::int64_t max_differences) {
  auto found = snapshots_.find(snapshot_id);
  if (found == snapshots_.end())
    throw CorvaneError("drawing_text_snapshot_unknown",
                       "Неизвестный или освобождённый snapshotId: " + snapshot_id + ".");
  // A reference into snapshots_, and the stored map below points into its objects, so the entry
  // must not be erased or changed while this runs.
  const SnapshotEntry& snapshot = found->second;
  const Json document_type = safe_int(document, "DocumentType");
  // Uses the categories the snapshot was taken with; a wider set would report owners that were
  // never captured as unexpected.
  auto catalogue = collect_slots_core(document, snapshot.categories, kValidationCatalogueBound);
  std::map<std::string, const StoredText*> stored;
  std::map<std::string, Json> current;
  for (const auto& object : snapshot.objects) stored[object.stable_locator] = &object;
  std::optional<Json> read_only;
  for (const auto& slot : catalogue.text_slots)
    current[slot.stable_locator] = slot_payload(slot, document, scope, &read_only);

  DifferenceList differences{max_differences};
  // Sorted, so differences come out in locator order and a capped list keeps the same first
  // entries for the same input.
  std::set<std::string> locators;
  for (const auto& [locator, object] : stored) locators.insert(locator);
  for (const auto& [locator, object] : current) locators.insert(locator);
  for (const auto& locator : locators) {
    if (differences.full()) break;
    auto s = stored.find(locator);
    auto c = current.find(locator);
    if (s == stored.end()) {
      differences.add(Json{{"code", "unexpected_text_owner"}, {"stable_locator", locator}});
      continue;
    }
    if (c == current.end()) {
      differences.add(Json{{"code", "missing_text_owner"}, {"stable_locator", locator}});
      continue;
    }
    const auto& expected_format = s->second->cell_format;
    // An absent cell_format becomes null through operator[] and is compared as null.
    const auto& actual_format = c->second["cell_format"];
    if (canonical_hash(expected_format) != canonical_hash(actual_format)) {
      differences.add(Json{{"code", "table_cell_format_mismatch"},
                           {"stable_locator", locator},
                           {"expected", expected_format},
                           {"actual", actual_format}});
      // One owner can yield both a cell format and a text difference; this skips the text
      // comparison when its result would be dropped.
      if (differences.full()) break;
    }
    compare_texts(locator, *s->second, c->second, reflow, differences);
  }

  const auto path = safe_str(document, "PathName");
  const Json actual_sha = file_sha256_or_null(path);
  // An empty path, as from a document with no file, never matches. Otherwise letter case is
  // ignored.
  const bool path_valid = !path.empty() && fold_case(path) == fold_case(snapshot.source_path);
  // A null expected hash means no check and counts as valid. The hash stored in the snapshot is
  // only reported, not compared.
  const bool sha_valid = expected_file_sha256.is_null() || expected_file_sha256 == actual_sha;
  const bool type_valid = document_type == snapshot.document_type;
  // These three may find the list already full and be dropped; the separate *_valid flags in the
  // result still show them.
  if (!path_valid)
    differences.add(Json{{"code", "document_path_mismatch"}, {"expected", snapshot.source_path}, {"actual", path}});
  if (!sha_valid)
    differences.add(Json{{"code", "file_sha256_mismatch"}, {"expected", expected_file_sha256}, {"actual", actual_sha}});
  if (!type_valid)
    differences.add(
        Json{{"code", "document_type_mismatch"}, {"expected", snapshot.document_type}, {"actual", document_type}});

  // Taken before the list is moved into the result.
  const auto count = static_cast<std::int64_t>(differences.items.size());
  Json out = Json::object();
  out["snapshot_id"] = snapshot_id;
  // A truncated catalogue rules out validity even with no differences, since some texts were not
  // compared.
  out["valid"] = count == 0 && !catalogue.truncated;
  out["document"] = document_payload(document);
  out["expected_source_path"] = snapshot.source_path;
  out["expected_source_sha256"] = snapshot.source_sha256;
  out["expected_file_sha256"] = expected_file_sha256;
  out["actual_file_sha256"] = actual_sha;
  out["file_sha256_valid"] = sha_valid;
  out["document_path_valid"] = path_valid;
  out["document_type_valid"] = type_valid;
  out["expected_object_count"] = snapshot.objects.size();
  out["actual_object_count"] = current.size();
  out["difference_count"] = count;
  out["differences"] = std::move(differences.items);
  // Says that the cap was reached, not that something was surely dropped: with a maximum of 2,
  // exactly two differences already give true.
  out["differences_truncated"] = count >= max_differences;
  out["catalog_truncated"] = catalogue.truncated;
  out["allow_technical_whitespace_reflow"] = reflow;
  out["diagnostics"] = std::move(catalogue.diagnostics);
  out["mutation_performed"] = false;
  return out;
}

}  // namespace corvane::services
