// The pure side of assembly planning: grouping the components of an assembly
// into planned rows, the plan cache, and the reconciliation of generated rows
// with a plan by model object key.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "corvane/errors.hpp"
#include "corvane/services/assembly/assembly.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"

namespace corvane::services::assembly {

namespace {

// The text of an embodiment without an index: one fixed text for all of them.
constexpr const char* NO_EMBODIMENT_INDEX = "no_index";

// Gives one text form to values that may arrive in different JSON types: the number 7 and the text
// "7" both become "7", and null becomes empty. Group keys and model object keys rely on this.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

// A missing key, a value that is no text and a holder that is no object all give an empty string,
// so callers need one test for "nothing usable".
std::string string_at(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// A missing flag or one that is not a boolean counts as false. A component without `detail` is
// therefore planned as an assembly, and one without `excluded` is included.
bool flag_at(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Keeps three cases apart: empty when there is no embodiment object, a fixed text when its index
// is missing or null, and otherwise the index as text, so index 2 gives "2". Components from
// different cases thus never share a row, even when they come from the same file.
std::string embodiment_key(const Json& component) {
  auto found = component.find("current_embodiment");
  if (found == component.end() || !found->is_object()) return "";
  auto index = found->find("index");
  return index == found->end() || index->is_null() ? NO_EMBODIMENT_INDEX : text_of(*index);
}

// Starts from the default section of the type and replaces number and name independently: a rule
// {"part": {"number": 25}} moves parts to section 25 and keeps the default name. The values are
// taken as given, without a type check.
Json section_rule(const Json& section_rules, const std::string& type) {
  Json rule =
      type == "part" ? Json{{"number", 20}, {"name", "Детали"}} : Json{{"number", 15}, {"name", "Сборочные единицы"}};
  if (section_rules.is_object() && section_rules.contains(type) && section_rules.at(type).is_object()) {
    for (const char* key : {"number", "name"})
      if (section_rules.at(type).contains(key)) rule[key] = section_rules.at(type).at(key);
  }
  return rule;
}

// The component's own value wins over the one in its source metadata. An empty result means that
// neither had a text, which build_plan records under missingProperties.
std::string first_value(const Json& component, const char* key, const char* source_key) {
  auto own = string_at(component, key);
  if (!own.empty()) return own;
  return string_at(component.value("source_metadata", Json::object()), source_key);
}

using GroupKey = std::tuple<std::string, std::string, std::string>;  // source, type, embodiment

// A number as a real, or nothing (a flag is no number; a text may be one).
std::optional<double> number_of(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string s = text::trim(value.get<std::string>());
  std::size_t used = 0;
  // A text that is no number is an unequal value, not a failure.
  auto parsed = value_or_error([&] { return std::stod(s, &used); });
  // stod stops at the first character it cannot use, so "12 kg" would read as 12; comparing `used`
  // with the length rejects it. The finiteness test drops "inf" and "nan", which stod accepts.
  if (!parsed.ok() || s.empty() || used != s.size() || !std::isfinite(*parsed.value)) return std::nullopt;
  return *parsed.value;
}

// A model object key as compared: its text, case-folded; empty for none (a
// KOMPAS key 0 names no model object).
std::string key_text(const Json& value) {
  if (value.is_null() || value == Json(0) || value == Json("")) return "";
  // Going through text_of lets a key stored as the number 15 match the same key stored as the text
  // "15".
  return text::fold_case(text_of(value));
}

// The row's identity is taken from the first of its base objects. A row with none yields an empty
// key, and the reconciliation then lists it as lacking an identity.
std::string generated_key(const Json& row) {
  const auto& base = row.value("baseObject", Json());
  if (!base.is_object() || !base.contains("baseObjects") || !base.at("baseObjects").is_array() ||
      base.at("baseObjects").empty())
    return "";
  return key_text(base.at("baseObjects").at(0).value("uniqueMetaObjectKey", Json()));
}

// A missing column, a cell that is no object and a cell without a value all read as null, so an
// incomplete row turns up as a value conflict and does not break off the comparison.
Json cell_value(const Json& row, const char* cell) {
  const auto& columns = row.value("columns", Json::object());
  if (!columns.is_object() || !columns.contains(cell) || !columns.at(cell).is_object()) return nullptr;
  return columns.at(cell).value("value", Json());
}

}  // namespace

// Collects the external links of all components in one row and drops repeats. Names are compared
// case-folded and the first spelling is kept: Part.pdf followed by PART.PDF gives one entry,
// Part.pdf. A link without a path falls back to its name, and one with neither is skipped.
Json planned_attachments(const Json& components) {
  Json out = Json::array();
  std::set<std::string> seen;
  for (const auto& component : components) {
    const auto& links = component.value("external_links", Json::array());
    if (!links.is_array()) continue;
    for (const auto& link : links) {
      std::string name = string_at(link, "path");
      if (name.empty()) name = string_at(link, "name");
      if (name.empty() || !seen.insert(text::fold_case(name)).second) continue;
      out.push_back(Json{{"name", name}, {"transmit", false}});
    }
  }
  return out;
}

// Works in two passes. The first puts each component in exactly one place: excluded, nested,
// unresolved or a group. The second turns each group into one row. It reads only the given JSON,
// so equal input gives an equal plan; the planId and the source assembly are added by the caller.
Json build_plan(const Json& dependency, bool include_excluded, const Json& section_rules) {
  Json excluded = Json::array(), nested = Json::array(), unresolved = Json::array();
  std::map<GroupKey, Json> groups;
  const auto& components = dependency.value("components", Json::array());
  for (const auto& component : components) {
    const auto path = component.value("componentPath", Json());
    // The order of the tests decides where a component ends up: exclusion goes before nesting, and
    // nesting before a missing identity. An excluded or nested component without a source path
    // therefore does not make the plan invalid.
    if (flag_at(component, "excluded") && !include_excluded) {
      excluded.push_back(Json{{"componentPath", path}, {"reason", "excluded"}});
      continue;
    }
    const std::string type = flag_at(component, "detail") ? "part" : "assembly";
    // Depth 0 marks a direct child of the root, and a missing or non-numeric depth is treated the
    // same. Anything deeper belongs to the specification of its subassembly and would be counted
    // twice if it also got a row here.
    if (component.value("depth", Json(0)).is_number() && component.at("depth").get<double>() > 0) {
      nested.push_back(Json{{"componentPath", path},
                            {"parentPath", component.value("parentPath", Json())},
                            {"normalizedSourcePath", component.value("normalized_source_path", Json())},
                            {"componentType", type},
                            {"embodiment", component.value("current_embodiment", Json())},
                            {"reason", "belongs_to_subassembly_specification"}});
      continue;
    }
    std::string source = string_at(component, "normalized_source_path");
    // A local component may have no source file, so its model object key takes the place of the
    // path. The key is tested through key_text because a key of 0 names nothing, yet its plain
    // text "0" is not empty and would pass as a source.
    if (source.empty() && flag_at(component, "is_local")) {
      auto local_key = component.value("uniqueMetaObjectKey", Json());
      if (!key_text(local_key).empty()) source = text_of(local_key);
    }
    if (source.empty()) {
      unresolved.push_back(Json{{"componentPath", path},
                                {"reason", "canonical_identity_unavailable"},
                                {"name", component.value("name", Json())},
                                {"marking", component.value("marking", Json())}});
      continue;
    }
    // Placements that agree in source, type and embodiment share a group: the same file placed
    // three times becomes one row with quantity 3, and a fourth placement in another embodiment
    // opens a second row. Indexing creates a null entry for a new key, which is turned into an
    // array before the first push.
    auto& group = groups[{text::fold_case(source), type, embodiment_key(component)}];
    if (group.is_null()) group = Json::array();
    group.push_back(component);
  }

  Json rows = Json::array(), mapping = Json::array(), quantities = Json::array(), missing = Json::array(),
       changes = Json::array();
  std::map<std::string, std::set<std::size_t>> marking_groups;
  std::map<std::string, Json> marking_paths;
  std::map<std::string, std::int64_t> section_rows;
  std::size_t number = 0;
  // The map iterates in the order of source, type and embodiment, so row ids and positions do not
  // depend on the order in which the assembly was traversed.
  for (const auto& [key, members] : groups) {
    ++number;
    const auto& [source, type, embodiment] = key;
    // Always present, because a group comes into being together with its first component. This
    // member supplies the row's marking, name and model object key for the whole group.
    const auto& first = members.at(0);
    const std::string row_id = "planned:" + std::to_string(number);
    Json paths = Json::array();
    for (const auto& member : members) {
      paths.push_back(text_of(member.value("componentPath", Json())));
      mapping.push_back(Json{{"componentPath", member.value("componentPath", Json())}, {"plannedRowId", row_id}});
      std::string marking = string_at(member, "marking");
      if (!marking.empty()) {
        // Holds row numbers, not components, so ten placements within one row count once and a
        // repeated marking is noticed only across different rows.
        marking_groups[marking].insert(number);
        auto& listed = marking_paths[marking];
        if (listed.is_null()) listed = Json::array();
        listed.push_back(member.value("componentPath", Json()));
      }
    }
    auto marking = first_value(first, "marking", "source_marking");
    auto name = first_value(first, "name", "source_name");
    // An empty marking or name is reported for information; it does not affect validForApply.
    if (marking.empty()) missing.push_back(Json{{"componentPaths", paths}, {"property", "marking"}});
    if (name.empty()) missing.push_back(Json{{"componentPaths", paths}, {"property", "name"}});
    Json mass = nullptr, material = nullptr;
    // Takes the first mass and the first material found among the members, possibly from different
    // ones. The mass is that of a single placement and is not multiplied by the quantity.
    for (const auto& member : members) {
      if (mass.is_null() && !member.value("cachedMass", Json()).is_null()) mass = member.at("cachedMass");
      if (material.is_null() && !string_at(member, "cachedMaterial").empty()) material = member.at("cachedMaterial");
    }
    auto rule = section_rule(section_rules, type);
    // Counts rows, not placements: three copies of one part add 1 to the parts section.
    ++section_rows[type];
    const auto occurrences = members.size();
    Json calculation{{"mode", "exact_occurrence_count"}, {"occurrences", occurrences}};
    rows.push_back(Json{
        {"plannedRowId", row_id},
        {"identityKey",
         {{"canonicalSource", source},
          {"componentType", type},
          {"embodiment", embodiment},
          {"modelObjectKey", first.value("uniqueMetaObjectKey", Json())}}},
        {"sectionNumber", rule["number"]},
        {"sectionName", rule["name"]},
        {"subsectionNumber", 0},
        {"componentPaths", paths},
        {"quantityCalculation", calculation},
        {"columns", {{"position", number}, {"marking", marking}, {"name", name}, {"quantity", occurrences}}},
        {"sourceValues",
         {{"mass",
           {{"value", mass}, {"source", "IMassInertiaParam7.Mass cached getter"}, {"mappedToDefaultStyle", false}}},
          {"material",
           {{"value", material},
            {"source", "IMassInertiaParam7.Material cached getter"},
            {"mappedToDefaultStyle", false}}}}},
        {"attachedDocuments", Json::array()},
        {"documentAttachments", planned_attachments(members)}});
    quantities.push_back(
        Json{{"plannedRowId", row_id}, {"mode", "exact_occurrence_count"}, {"occurrences", occurrences}});
    // The plan is made without looking at an existing specification, so each row is proposed as an
    // addition.
    changes.push_back(Json{{"operation", "add"}, {"plannedRowId", row_id}});
  }

  Json conflicts = Json::array(), duplicates = Json::array();
  for (const auto& [marking, in_groups] : marking_groups) {
    // A marking is in conflict once it occurs in two or more rows, for example when two different
    // files both carry A-1. The paths listed are those of all components with that marking.
    if (in_groups.size() < 2) continue;
    conflicts.push_back(
        Json{{"type", "duplicate_marking"}, {"marking", marking}, {"componentPaths", marking_paths[marking]}});
    duplicates.push_back(Json{{"marking", marking}, {"componentPaths", marking_paths[marking]}});
  }
  Json sections = Json::array();
  // The list fixes the order of the sections, assemblies before parts, and a type without rows
  // gets no section.
  for (const char* type : {"assembly", "part"}) {
    if (!section_rows.contains(type)) continue;
    auto rule = section_rule(section_rules, type);
    sections.push_back(Json{{"number", rule["number"]}, {"name", rule["name"]}, {"rowCount", section_rows[type]}});
  }
  // Must be computed before the return statement moves these lists away. Unresolved components and
  // conflicts alone block applying; excluded, nested and missing-property entries do not.
  const bool valid = unresolved.empty() && conflicts.empty();
  return Json{{"plannedSections", std::move(sections)},
              {"plannedRows", std::move(rows)},
              {"componentToRowMapping", std::move(mapping)},
              {"quantityCalculations", std::move(quantities)},
              {"unresolvedComponents", std::move(unresolved)},
              {"excludedComponents", std::move(excluded)},
              {"nestedComponents", std::move(nested)},
              {"conflicts", std::move(conflicts)},
              {"duplicateMarkings", std::move(duplicates)},
              {"missingProperties", std::move(missing)},
              {"proposedChanges", std::move(changes)},
              {"diagnostics", dependency.value("diagnostics", Json::array())},
              {"groupingPolicy", "canonical_source_path+component_type+embodiment; local_unique_meta_object_key_only"},
              {"hierarchyPolicy",
               "recursive_traversal; planned_rows_are_direct_children_of_root; "
               "nested_components_belong_to_subassembly_specifications"},
              {"deterministicSort", "identity_key_ordinal"},
              {"validForApply", valid}};
}

// The expected side chooses the comparison. A planned number accepts a number or a numeric text
// within 1e-9, so 3 equals 3.0 and "3", while null or "3 pcs" is unequal. An expected value that
// is itself a text must match exactly in type and content.
bool values_equal(const Json& expected, const Json& actual) {
  auto wanted = number_of(expected);
  if (wanted && !expected.is_string()) {
    auto got = number_of(actual);
    return got && std::fabs(*wanted - *got) <= 1e-9;
  }
  return expected == actual;
}

// Pairs planned and generated rows by model object key alone and gathers all differences instead
// of stopping at the first. A mismatch is reported through `valid` and is not thrown; both write
// operations turn it into an error themselves.
Json reconcile_generated_rows(const Json& plan, const Json& generated_rows) {
  Json duplicates = Json::array();
  std::map<std::string, Json> planned;
  std::size_t planned_keyed = 0;
  Json planned_evidence = Json::array();
  for (const auto& row : plan.value("plannedRows", Json::array())) {
    auto key = key_text(row.at("identityKey").value("modelObjectKey", Json()));
    // Recorded before the key is tested, so a row that cannot be matched still appears in the
    // evidence, with a null identityKey.
    planned_evidence.push_back(Json{{"plannedRowId", row.at("plannedRowId")},
                                    {"identityKey", key.empty() ? Json() : Json(key)},
                                    {"quantity", row.at("columns").at("quantity")},
                                    {"sectionNumber", row.at("sectionNumber")}});
    // A planned row without a key is not listed as missing. It leaves planned_keyed below the row
    // count, and that makes the result invalid.
    if (key.empty()) continue;
    ++planned_keyed;
    // When a key repeats, the later row replaces the earlier one in the map and only that one is
    // mapped. The duplicate entry already rules out a valid result, so the lost pairing cannot go
    // unnoticed.
    if (planned.contains(key)) duplicates.push_back(Json{{"scope", "plan"}, {"key", key}});
    planned[key] = row;
  }
  std::map<std::string, Json> generated;
  std::size_t generated_keyed = 0;
  Json keyless = Json::array(), generated_evidence = Json::array();
  for (const auto& row : generated_rows) {
    const auto& base = row.value("baseObject", Json());
    generated_evidence.push_back(
        Json{{"objectId", row.value("objectId", Json())},
             {"sectionNumber", row.value("sectionNumber", Json())},
             {"quantity", cell_value(row, "quantity")},
             {"summaryQuantity", base.is_object() ? base.value("summaryQuantity", Json()) : Json()},
             {"summaryQuantitySource", base.is_object() ? base.value("summaryQuantitySource", Json()) : Json()},
             {"baseObjects", base.is_object() ? base.value("baseObjects", Json::array()) : Json::array()}});
    auto key = generated_key(row);
    // Unlike planned rows, these are listed by object id, so the caller can find the row in the
    // specification that has no model object behind it.
    if (key.empty()) {
      keyless.push_back(row.value("objectId", Json()));
      continue;
    }
    ++generated_keyed;
    if (generated.contains(key)) duplicates.push_back(Json{{"scope", "generated"}, {"key", key}});
    generated[key] = row;
  }
  Json mappings = Json::array(), conflicts = Json::array(), missing = Json::array(), unexpected = Json::array();
  for (const auto& [key, row] : planned) {
    auto found = generated.find(key);
    if (found == generated.end()) {
      missing.push_back(Json{{"plannedRowId", row.at("plannedRowId")},
                             {"identityKey", key},
                             {"componentPaths", row.at("componentPaths")}});
      continue;
    }
    Json mapping{{"identityKey", key},
                 {"plannedRowId", row.at("plannedRowId")},
                 {"objectId", found->second.value("objectId", Json())},
                 {"componentPaths", row.at("componentPaths")}};
    auto expected = row.at("columns").at("quantity");
    auto actual = cell_value(found->second, "quantity");
    // Quantity is the one cell that decides. Section numbers go into the evidence without being
    // compared, and so do the generated summary quantities. A row in conflict still gets its
    // mapping, since the identity did match.
    if (!values_equal(expected, actual)) {
      Json conflict = mapping;
      conflict["field"] = "quantity";
      conflict["expected"] = expected;
      conflict["actual"] = actual;
      conflicts.push_back(std::move(conflict));
    }
    mappings.push_back(std::move(mapping));
  }
  // The reverse direction: the loop above finds planned rows that were not generated, this one
  // finds generated rows that nobody planned.
  for (const auto& [key, row] : generated) {
    if (planned.contains(key)) continue;
    unexpected.push_back(Json{{"objectId", row.value("objectId", Json())},
                              {"identityKey", key},
                              {"marking", cell_value(row, "marking")},
                              {"name", cell_value(row, "name")}});
  }
  const std::size_t planned_count = plan.value("plannedRows", Json::array()).size();
  const std::size_t generated_count = generated_rows.size();
  // Demands a one-to-one match. With three planned and three generated rows, one of the latter
  // without a key, the totals agree, but generated_keyed is 2 and the result is invalid. Two empty
  // lists satisfy all conditions and count as a match.
  const bool valid = planned_count == generated_count && planned_keyed == planned_count &&
                     generated_keyed == generated_count && duplicates.empty() && missing.empty() &&
                     unexpected.empty() && keyless.empty() && conflicts.empty();
  return Json{{"valid", valid},
              {"strategy", "ISpecificationBaseObject.UniqueMetaObjectKey"},
              {"plannedRowCount", planned_count},
              {"generatedRowCount", generated_count},
              {"mappings", std::move(mappings)},
              {"missingPlannedRows", std::move(missing)},
              {"unexpectedGeneratedRows", std::move(unexpected)},
              {"rowsWithoutIdentityKeys", std::move(keyless)},
              {"duplicateIdentityKeys", std::move(duplicates)},
              {"valueConflicts", std::move(conflicts)},
              {"plannedEvidence", std::move(planned_evidence)},
              {"generatedEvidence", std::move(generated_evidence)},
              {"heuristicNameOrMarkingMatchingUsed", false}};
}

// New plans go to the back and the oldest leave from the front once the limit is passed, whether
// or not they were used in between. The cache does no locking of its own; SpecificationService
// holds its plan lock around this call and around `require`.
void PlanCache::remember(const Json& plan) {
  plans_.emplace_back(plan.value("planId", std::string()), plan);
  while (plans_.size() > PLAN_CACHE_LIMIT) plans_.pop_front();
}

// Returns the plan by value, so the caller can release the lock and go on working even if the
// entry is evicted meanwhile. Looking a plan up does not remove it or extend its stay.
Json PlanCache::require(const std::string& plan_id) const {
  auto found = std::find_if(plans_.begin(), plans_.end(), [&](const auto& entry) { return entry.first == plan_id; });
  if (found == plans_.end())
    throw CorvaneError("stale_plan_id", "planId отсутствует или вытеснен из process-local cache.");
  // A plan without the flag is refused like one marked invalid. The error carries the unresolved
  // components and the conflicts, so the caller learns what to correct before planning again.
  if (found->second.value("validForApply", false) != true) {
    CorvaneError error("specification_plan_invalid",
                       "План содержит unresolved components или conflicts и не может быть применён.");
    error.add_diagnostic("unresolvedComponents", found->second.at("unresolvedComponents"));
    error.add_diagnostic("conflicts", found->second.at("conflicts"));
    throw error;
  }
  return found->second;
}

}  // namespace corvane::services::assembly
