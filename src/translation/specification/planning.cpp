// The specification writer's plan: which item gets which translation, written
// how, and how the live snapshot must read once it is written.
#include <QRegularExpression>
#include <algorithm>
#include <memory>
#include <mutex>

#include "analysis/specification_pipeline/specification_pipeline.hpp"
#include "analysis/text_rules/constants.hpp"
#include "analysis/text_rules/text_rules.hpp"
#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "corvane/text.hpp"
#include "translation/specification/checks.hpp"
#include "translation/specification/internal.hpp"

namespace translation::specification_internal {

namespace {

constexpr const char* UNSUPPORTED_STAMP = "графа штампа содержит неподдержанные компоненты";

// One match anywhere in the text is enough. The expression is built on the first call and shared
// by the later ones.
bool has_cyrillic(const std::string& value) {
  static const QRegularExpression cyrillic = corvane::text::unicode_regex(analysis::CYRILLIC_PHRASE);
  return cyrillic.match(corvane::text::to_qstring(value)).hasMatch();
}

// An item without a kind is reported as a row, but consider() reads the raw kind, under which such
// an item is not planned.
std::string kind_of(const Json& item) {
  const std::string kind = text_of(at(item, "kind"));
  return kind.empty() ? "specification_row" : kind;
}

Json unapplied_text(const Json& item, const std::string& reason) {
  return Json{{"locator", text_of(at(item, "locator"))},
              {"kind", kind_of(item)},
              {"source", text_of(at(item, "text"))},
              {"reason", reason}};
}

// Stamp cells follow one option, rows and structural objects the other. A kind not named here is
// passed over without an entry among the unapplied texts.
bool considered(const std::string& kind, const PlanOptions& options) {
  if (kind == "specification_stamp") return options.translate_stamp;
  if (kind == "specification_row" || kind == "specification_structural") return options.translate_texts;
  return false;
}

// A stamp cell whose every line is one plain text item: only such a cell is rewritten whole.
bool plain_stamp_format(const Json& format) {
  // An empty format is refused too, which gives stamp_format_for the non-empty source it needs.
  if (!format.is_array() || format.empty()) return false;
  for (const auto& line : format) {
    const Json& items = at(line, "items");
    if (!items.is_array() || items.size() != 1) return false;
    const Json& type = at(items.at(0), "type");
    const Json& special = at(items.at(0), "special_number");
    // The type must be present and 0, whereas a missing special number is as good as 0.
    if (type != Json(0) || !(special.is_null() || special == Json(0))) return false;
  }
  return true;
}

// One format line per line of the text, each copying the source line of its
// position, the last source line repeating.
Json stamp_format_for(const Json& source_format, const std::string& value) {
  // With source lines A and B, a text of three lines gets A, B, B. A closing line feed opens one
  // more line, so "a\n" gets two; an empty text gets none.
  Json format = Json::array();
  if (value.empty()) return format;
  std::size_t line = 0;
  for (std::size_t from = 0;; ++line) {
    // The index stops at the last source line, so `source_format` must not be empty: size() - 1
    // would wrap around.
    format.push_back(source_format.at(std::min(line, source_format.size() - 1)));
    const std::size_t feed = value.find('\n', from);
    if (feed == std::string::npos) break;
    from = feed + 1;
  }
  return format;
}

// The dictionary prepared both ways the plan translates: whole texts, and the designation cell.
struct PreparedPair {
  explicit PreparedPair(const Dictionary& dictionary) : whole(dictionary), designation(dictionary, true) {}
  const PreparedDictionary whole;
  const PreparedDictionary designation;  // the designation cell may drop template fields
};

// The preparation of the dictionary a batch shares with every document, made once: it is kept while that
// same dictionary lives (a dictionary that lives has no other at its address) and made again for any other.
std::shared_ptr<const PreparedPair> prepared_pair(const std::shared_ptr<const Dictionary>& dictionary) {
  static std::mutex lock;
  static std::weak_ptr<const Dictionary> owner;
  static std::shared_ptr<const PreparedPair> kept;
  std::lock_guard guard(lock);
  // A dictionary that is gone locks to null and so does not match a living one. The result is
  // shared, so a planner still at work keeps its preparation after another has replaced it here.
  if (kept && owner.lock() == dictionary) return kept;
  kept.reset();  // the preparation of a dictionary gone is dropped before another is made
  kept = std::make_shared<const PreparedPair>(*dictionary);
  // Set last: if the preparation throws, `kept` is still empty and the next call prepares again.
  owner = dictionary;
  return kept;
}

// Gathers the plan for one snapshot: consider() is called per item, then take() once, since it
// moves the plan out. The snapshot is held by reference and must outlive the planner. Lookups read
// `live_`, which stays unchanged, while predicted results go into `plan_.expected`.
class Planner {
 public:
  Planner(const Json& live, std::shared_ptr<const PreparedPair> prepared, const PlanOptions& options)
      : live_(live),
        options_(options),
        prepared_(std::move(prepared)),
        whole_(prepared_->whole),
        designation_(prepared_->designation) {
    // The expectation starts as a full copy, so whatever no item changes is expected to read as it
    // does now.
    plan_.expected = live;
  }

  void consider(const Json& item) {
    const std::string kind = text_of(at(item, "kind"));
    if (!considered(kind, options_)) return;
    const std::string source = text_of(at(item, "text"));
    // Texts without Cyrillic and those the text rules skip leave no trace in the plan, not even as
    // unapplied.
    if (!has_cyrillic(source) ||
        analysis::should_skip_text_item(kind, source, at(item, "linked_to_model") == Json(true),
                                        text_of(at(item, "locator"))))
      return;
    const bool designation = kind == "specification_stamp" && at(item, "cell_id") == Json(2);
    const TextTranslation translation = translate_text(source, designation ? designation_ : whole_, true);
    // A partly translated text is never written. The item is reported with what is missing:
    // phrases a and b end the reason with ": a; b".
    if (!translation.complete()) {
      std::string reason = "словарь не содержит полный перевод";
      std::string missing;
      for (const auto& phrase : translation.missing_phrases) missing += (missing.empty() ? "" : "; ") + phrase;
      if (!missing.empty()) reason += ": " + missing;
      plan_.unapplied.push_back(unapplied_text(item, reason));
      return;
    }
    const std::string& target = translation.translated_text;
    // A translation equal to its source is neither a write nor a failure.
    if (target == source) return;
    // The commands inside the text must come through unchanged. A difference throws and ends the
    // whole plan, unlike a missing phrase, which costs only its own item.
    if (command_list(target) != command_list(source)) {
      fail("Словарный перевод изменяет команды КОМПАС в SPW: " + corvane::quoted(source) + " → " +
           corvane::quoted(target) + ".");
    }
    if (kind == "specification_stamp") {
      plan_stamp(item, source, target);
    } else {
      plan_object(item, source, target);
    }
  }

  TranslationPlan take() { return std::move(plan_); }

 private:
  void plan_stamp(const Json& item, const std::string& source, const std::string& target) {
    const ResolvedStampCell cell = resolve_specification_stamp_cell(live_, item);
    // The cell is written whole, so it must still hold the text that was translated; otherwise
    // newer content would be overwritten.
    if (at(cell.cell, "value") != Json(source)) {
      fail("После назначения стиля изменилось исходное содержимое графы штампа: " + text_of(at(item, "locator")) + ".");
    }
    const Json& format = at(cell.cell, "format");
    // Format lines are counted by line feeds alone, so a target with a carriage return is reported
    // as unapplied.
    if (!plain_stamp_format(format) || target.find('\r') != std::string::npos) {
      plan_.unapplied.push_back(unapplied_text(item, UNSUPPORTED_STAMP));
      return;
    }
    // Sheet positions count from 0 in the snapshot and from 1 in the replacement: position 0 is
    // written as sheet 1.
    plan_.stamps.push_back(StampReplacement{static_cast<std::int64_t>(cell.sheet_position) + 1,
                                            at(cell.cell, "cell_id").get<std::int64_t>(), source, target, item});
    // The positions were found in `live_` and hold for `expected` as well, since planning changes
    // values there but neither adds nor removes sheets or cells.
    Json& expected = plan_.expected["stamp"]["sheets"][cell.sheet_position]["cells"][cell.cell_position];
    expected["value"] = target;
    expected["format"] = stamp_format_for(format, target);
  }

  // Several columns of one object share one replacement, found by collection and index. The
  // reference points into `plan_.objects`, so it must not be kept past a later addition or
  // removal.
  ObjectReplacement& replacement_for(const std::string& collection, std::size_t index, const std::string& object_id) {
    for (auto& replacement : plan_.objects) {
      if (replacement.collection == collection && replacement.index == index) return replacement;
    }
    ObjectReplacement replacement;
    replacement.collection = collection;
    replacement.index = index;
    replacement.object_id = object_id;
    plan_.objects.push_back(std::move(replacement));
    return plan_.objects.back();
  }

  void plan_object(const Json& item, const std::string& source, const std::string& target) {
    const std::string locator = text_of(at(item, "locator"));
    const ResolvedSpecificationObject resolved = resolve_specification_object(live_, item);
    const std::string object_id = text_of(at(resolved.object, "object_id"));
    if (object_id.empty()) fail("Строка SPW не имеет objectId: " + locator + ".");
    const std::string collection = text_of(at(item, "snapshot_collection"));
    const std::string column = text_of(at(item, "column"));
    const Json& live_columns = at(resolved.object, "columns");
    Json& expected_columns = plan_.expected[collection][resolved.index]["columns"];
    ObjectReplacement& replacement = replacement_for(collection, resolved.index, object_id);

    // Writing one column may change the stored text of a linked format column, which the
    // expectation has to foresee. This holds for all three ways of writing below, hence its place
    // before the choice.
    if (const auto prediction = predict_linked_format_storage(live_columns, column, source, target)) {
      expected_columns[prediction->format_column]["stored_text"] = prediction->stored_text;
    }
    if (at(item, "column_display_text") == Json(true)) {
      if (!at(live_columns, column.c_str()).is_object())
        fail("В снимке SPW отсутствует адресованная графа: " + locator + ".");
      std::map<std::int64_t, ColumnItemChange> changes;
      try {
        // The split comes before anything is recorded, so when it throws the replacement is just
        // as replacement_for returned it.
        changes = split_display_column(live_columns.at(column), source, target);
      } catch (const corvane::ArgumentError&) {
        // The column cannot be split over its items: it is written whole.
        plan_.columns.push_back(ColumnReplacement{object_id, column, source, target, collection, resolved.index, item});
        // An entry that replacement_for has just added would stay empty and is removed; one that
        // already holds other columns of the object stays.
        if (replacement.items.empty() && replacement.changes.empty()) drop(replacement);
        return;
      }
      for (const auto& [index, change] : changes) {
        const std::string key = std::to_string(index);
        // Each changed item is recorded three times: its old text as the precondition, its new
        // text as the write, and its new text in the expected snapshot. Item 2 goes under the key
        // "2".
        replacement.expected_columns[column]["items"][key] = change.source;
        replacement.changes[column]["items"][key] = change.target;
        set_expected_item(expected_columns[column], index, change.target, locator);
      }
      replacement.display_targets[column] = target;
    } else {
      // A column addressed by its plain value is written as one text, without an "items" level.
      replacement.expected_columns[column] = source;
      replacement.changes[column] = target;
      expected_columns[column]["value"] = target;
    }
    replacement.items.push_back(PlannedItem{item, source, target});
  }

  static void set_expected_item(Json& column, std::int64_t index, const std::string& value,
                                const std::string& locator) {
    Json& items = column["items"];
    // An entry without an index counts as item 0.
    auto found = std::find_if(items.begin(), items.end(), [index](const Json& entry) {
      return entry.is_object() && entry.value("index", Json(0)) == Json(index);
    });
    if (found == items.end()) fail("В снимке SPW отсутствует адресованный элемент графы: " + locator + ".");
    (*found)["value"] = value;
    // The column's own value follows its item 0, so both are expected to show the new text.
    if (index == 0) column["value"] = value;
  }

  // The entry is found by its address, so the argument must be the element in `plan_.objects` and
  // not a copy. The caller's reference is dead afterwards.
  void drop(const ObjectReplacement& replacement) {
    plan_.objects.erase(std::find_if(plan_.objects.begin(), plan_.objects.end(),
                                     [&](const ObjectReplacement& r) { return &r == &replacement; }));
  }

  const Json& live_;
  const PlanOptions options_;
  const std::shared_ptr<const PreparedPair> prepared_;
  const PreparedDictionary& whole_;
  const PreparedDictionary& designation_;  // the designation cell may drop template fields
  TranslationPlan plan_;
};

}  // namespace

TranslationPlan plan_translation(const Json& live, const std::string& document_id,
                                 const std::shared_ptr<const Dictionary>& dictionary, const PlanOptions& options) {
  Planner planner(live, prepared_pair(dictionary), options);
  // Items are taken in the order the analysis lists them. An exception from one leaves no partial
  // plan, as the plan is handed over only after the last.
  for (const auto& item : analysis::specification_translation_items(live, document_id)) planner.consider(item);
  return planner.take();
}

}  // namespace translation::specification_internal
