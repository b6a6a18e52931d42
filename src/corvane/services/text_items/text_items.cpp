// The literal text-item rewrite: preparation, apply with its own restore,
// rollback with readback, and the text format signature.
#include "corvane/services/text_items/text_items.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "corvane/com/variant_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/services/text_items/internal.hpp"
#include "corvane/text.hpp"

namespace corvane::services::text_items {

namespace detail {

namespace {

// Plain JSON of a scalar reply; any value that is not a JSON type as its text.
nlohmann::json plain(const ::com::Variant& value) {
  if (auto scalar = corvane::com::scalar_json<nlohmann::json>(value)) return *scalar;
  return value.debug();
}

::com::Dispatch dispatch_of(const ::com::Variant& value) {
  // A reply that is not an object becomes an empty Dispatch instead of being dropped, so list
  // lengths can still be compared with Count.
  return value.is_dispatch() ? value.as_dispatch() : ::com::Dispatch();
}

// Gives 0 both for a missing Count and for one that cannot be converted. indexed_items takes 0 as
// "no count to check against" and accepts the plural list as it is.
std::int64_t count_of(const ::com::Dispatch& owner) {
  auto raw = safe(owner, "Count");
  if (raw.is_nothing()) return 0;
  try {
    return raw.to_i8();
  } catch (const std::exception&) {
    return 0;  // an unreadable count lists what the collection member gives
  }
}

// The accessor for indices base..base+count-1; nullopt when one call fails.
std::optional<std::vector<::com::Dispatch>> by_accessor(const ::com::Dispatch& owner, const std::string& singular,
                                                        std::int64_t count, std::int64_t base) {
  // Elements collected before a failing call are thrown away with nullopt, so the caller never
  // mixes results from two bases.
  std::vector<::com::Dispatch> out;
  try {
    for (std::int64_t i = 0; i < count; ++i)
      out.push_back(dispatch_of(owner.call(singular, {::com::Variant::i4(static_cast<std::int32_t>(base + i))})));
  } catch (const std::exception&) {
    return std::nullopt;  // this base does not answer: the caller tries the next
  }
  return out;
}

// These three tables decide what counts as formatting. Str is in none of them, so new wording
// alone does not alter the signature, while a changed value of a listed member does.
const char* const kLineMembers[] = {"Style",      "TextLineType", "Numbering",           "Align",
                                    "Level",      "Step",         "StepBeforeParagraph", "StepAfterParagraph",
                                    "LeftEdge",   "RightEdge",    "IndentedLine",        "NewPage",
                                    "NewSection", "BlockIndex",   "SectionBlockIndex"};
const char* const kItemMembers[] = {"ItemType", "Number", "NewLine", "SizeFactor", "SymbolFontName"};
const char* const kFontMembers[] = {"FontName", "Height", "WidthFactor", "Color",
                                    "Bold",     "Italic", "Underline",   "TextLineStep"};

// A font that cannot be queried and a font whose members all read as null give the same record, so
// the two states compare as equal.
nlohmann::json font_state(const ::com::Dispatch& item) {
  nlohmann::json unavailable{{"available", false}};
  ::com::Dispatch font;
  try {
    font = item.query("ITextFont");
  } catch (const std::exception&) {
    return unavailable;  // an item that cannot be asked for its font has none to compare
  }
  if (!font) return unavailable;
  nlohmann::json out{{"available", true}};
  bool any = false;
  for (const char* member : kFontMembers) {
    out[member] = plain(safe(font, member));
    any = any || !out[member].is_null();
  }
  return any ? out : unavailable;
}

}  // namespace

::com::Variant safe(const ::com::Dispatch& object, const std::string& member) {
  // Guards the empty objects that dispatch_of can produce: their members read as null.
  if (!object) return ::com::Variant::null();
  try {
    return object.get(member);
  } catch (const std::exception&) {
    return ::com::Variant::null();  // an unreadable member reads as nothing
  }
}

std::vector<::com::Variant> variant_items(const ::com::Variant& value) {
  std::vector<::com::Variant> out;
  if (value.is_nothing() || (value.type() == ::com::VarType::boolean && !value.as_bool())) return out;
  if (value.is_array()) {
    for (const auto& element : value.as_array()) {
      // Dropping null elements can leave the list shorter than Count, which sends indexed_items to
      // the accessor instead.
      if (!element.is_nothing()) out.push_back(element);
    }
    return out;
  }
  if (value.is_dispatch() && value.as_dispatch()) {
    try {
      auto enumerated = value.as_dispatch().call("_NewEnum");
      // Only an array reply is accepted here. The recursive call therefore ends in the array
      // branch above, and any other reply falls through to the value standing alone.
      if (enumerated.is_array()) return variant_items(enumerated);
    } catch (const std::exception&) {
      // Not enumerable: the value stands alone.
    }
  }
  out.push_back(value);
  return out;
}

// Trusts the plural member only when its length agrees with Count. If Count is 3 but the member
// yields one object, the lengths differ and the singular accessor is asked for 0, 1, 2.
std::vector<::com::Dispatch> indexed_items(const ::com::Dispatch& owner, const std::string& plural,
                                           const std::string& singular) {
  auto count = count_of(owner);
  std::vector<::com::Dispatch> listed;
  for (const auto& element : variant_items(safe(owner, plural))) listed.push_back(dispatch_of(element));
  if (count == 0 || static_cast<std::int64_t>(listed.size()) == count) return listed;
  // Base 0 is tried first. If one of its calls throws, all indices are asked again from base 1, so
  // a Count of 3 then means 1, 2, 3.
  for (std::int64_t base : {0, 1}) {
    if (auto found = by_accessor(owner, singular, count, base)) return *found;
  }
  throw CorvaneError("structured_text_enumeration_failed", "Не удалось перечислить " + plural + "/" + singular + ".");
}

// The result holds at least one line, and a final line break adds an empty one: "a\r\nb" gives "a"
// and "b", and "a\n" gives "a" and "".
std::vector<std::string> logical_lines(std::string_view value) {
  const std::string unified = corvane::text::unify_line_endings(value);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto end = unified.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(unified.substr(start));
      return lines;
    }
    lines.push_back(unified.substr(start, end - start));
    start = end + 1;
  }
}

// The nesting records how many lines there are and how many items each has, so an added or removed
// item shows up even if the member values match. A failure to enumerate items propagates to the
// caller.
std::string format_signature(const std::vector<::com::Dispatch>& lines) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& line : lines) {
    nlohmann::json members = nlohmann::json::object();
    // An unreadable member is stored as null. It compares equal only if it is null in the other
    // signature too.
    for (const char* member : kLineMembers) members[member] = plain(safe(line, member));
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : indexed_items(line, "TextItems", "TextItem")) {
      nlohmann::json record = nlohmann::json::object();
      for (const char* member : kItemMembers) record[member] = plain(safe(item, member));
      record["font"] = font_state(item);
      items.push_back(std::move(record));
    }
    out.push_back(nlohmann::json{{"line", std::move(members)}, {"items", std::move(items)}});
  }
  // nlohmann::json keeps its keys sorted; dump() is compact and keeps non-ASCII.
  return out.dump();
}

}  // namespace detail

namespace {

using detail::safe;

std::string str_of(const ::com::Variant& value) { return value.is_string() ? value.as_string() : std::string(); }

// A member's text read strictly: a failure propagates, nothing reads as "".
std::string read_str(const ::com::Dispatch& object) {
  // Calls get directly instead of safe, so a COM failure cannot pass for an empty text when
  // wording is compared.
  auto value = object.get("Str");
  return value.is_nothing() ? std::string() : value.to_string();
}

// The type may arrive as an integer or as a double. An unreadable ItemType falls to the default
// and is not literal, which matters because the literal type is 0 and a null must not be taken for
// it.
bool is_literal(const ::com::Dispatch& item) {
  auto type = safe(item, "ItemType");
  switch (type.type()) {
    case ::com::VarType::i4:
    case ::com::VarType::i8: return type.to_i8() == PLAIN_TEXT_ITEM_TYPE;
    case ::com::VarType::r8: return type.as_r8() == static_cast<double>(PLAIN_TEXT_ITEM_TYPE);
    default: return false;
  }
}

// Only a real boolean FALSE counts as a refusal. An Update that returns null or a non-boolean
// value is accepted.
bool explicit_false(const ::com::Variant& value) { return value.type() == ::com::VarType::boolean && !value.as_bool(); }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}

CorvaneError plan_required(const std::string& label, const std::string& reason) {
  return CorvaneError("structured_text_plan_required", label + ": " + reason);
}

// Writes one literal back and updates its item; the failure's text, or "".
std::string restore_item(const LineRewrite& rewrite) {
  try {
    rewrite.item.put("Str", ::com::Variant(rewrite.original_item_text));
    if (explicit_false(rewrite.item.call("Update"))) return "ITextItem.Update returned FALSE";
  } catch (...) {
    return describe_failure(std::current_exception());
  }
  return "";
}

// The failure text of a format proof, or "".
std::string format_failure(const LiteralItemRewrite& rewrite) {
  // Turns whatever verify_format throws into text, including a failure to enumerate the items, so
  // that it can join the other restore failures.
  try {
    rewrite.verify_format();
  } catch (...) {
    return describe_failure(std::current_exception());
  }
  return "";
}

bool item_reads(const LineRewrite& rewrite, const std::string& expected) {
  try {
    return read_str(rewrite.item) == expected;
  } catch (const std::exception&) {
    return false;  // an unreadable item is no proof of the restore
  }
}

// Finds the one writable item of a line and splits the rest into fixed text before and after it.
// It refuses a line whose items do not add up exactly to the expected wording.
LineRewrite prepare_line(const ::com::Dispatch& line, const std::string& expected_line, std::size_t index,
                         const std::string& label) {
  auto items = detail::indexed_items(line, "TextItems", "TextItem");
  std::vector<std::size_t> literals;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (is_literal(items[i])) literals.push_back(i);
  }
  const std::string number = std::to_string(index);
  // With no literal there is nothing to write, and with two or more the new wording could be
  // divided between them in several ways.
  if (literals.size() != 1)
    throw plan_required(label,
                        "строка " + number + " должна иметь ровно один literal ITextItem; используйте typed plan.");
  std::vector<std::string> texts;
  std::string concatenated;
  for (const auto& item : items) {
    texts.push_back(read_str(item));
    concatenated += texts.back();
  }
  // KOMPAS's line Str drops the trailing blanks of the line's last item that the text's Str and the items keep.
  std::string line_text = read_str(line);
  // Two forms of the line's Str are accepted: the expected line itself, or that line without any
  // trailing spaces. For "A  " these are "A  " and "A", while "A " is refused. Only spaces are
  // removed, not tabs.
  std::string without_trailing_blanks = expected_line;
  while (!without_trailing_blanks.empty() && without_trailing_blanks.back() == ' ') without_trailing_blanks.pop_back();
  // The line's Str may lack trailing spaces, but the joined items may not. They have to match in
  // full, since apply cuts new text by their lengths.
  if ((line_text != expected_line && line_text != without_trailing_blanks) || concatenated != expected_line)
    throw plan_required(
        label, "строка " + number + " имеет составную семантику, не представимую legacy whole-text контрактом.");
  LineRewrite rewrite;
  const std::size_t literal = literals.front();
  rewrite.item = items[literal];
  rewrite.original_item_text = texts[literal];
  // With items "R", "10", " mm" and the literal in the middle, the prefix is "R" and the suffix is
  // " mm". apply later requires both around the new literal.
  for (std::size_t i = 0; i < literal; ++i) rewrite.prefix += texts[i];
  for (std::size_t i = literal + 1; i < texts.size(); ++i) rewrite.suffix += texts[i];
  return rewrite;
}

}  // namespace

LiteralItemRewrite prepare_literal_item_rewrite(const ::com::Dispatch& text, const std::string& expected,
                                                const std::string& label) {
  LiteralItemRewrite rewrite;
  rewrite.text = text;
  rewrite.label = label;
  // Read strictly: if the text cannot be read, preparation stops here instead of comparing an
  // empty string.
  rewrite.before = read_str(text);
  if (rewrite.before != expected)
    throw CorvaneError("structured_text_precondition_failed", label + ": фактический текст не равен expectedText.");
  // A readable TextLines marks a text with several lines. Otherwise an object with TextItems is
  // treated as its own single line, so the later steps handle both shapes alike.
  if (!safe(text, "TextLines").is_nothing()) {
    rewrite.lines = detail::indexed_items(text, "TextLines", "TextLine");
  } else if (!safe(text, "TextItems").is_nothing()) {
    rewrite.lines = {text};
  } else {
    throw plan_required(label, "объект не является IText/ITextLine.");
  }
  auto expected_lines = detail::logical_lines(expected);
  // Lines are paired by index from here on, so both lists must have the same length before
  // expected_lines[i] is read.
  if (expected_lines.size() != rewrite.lines.size())
    throw plan_required(label, "IText lines не совпадают с expectedText.");
  for (std::size_t i = 0; i < rewrite.lines.size(); ++i)
    rewrite.rewrites.push_back(prepare_line(rewrite.lines[i], expected_lines[i], i, label));
  // The baseline for every later format check. It has to be taken before anything is written.
  rewrite.format_signature = detail::format_signature(rewrite.lines);
  return rewrite;
}

// Line checks and writes alternate, so a later line can be refused after earlier ones were
// written. The handler below then puts those back.
void LiteralItemRewrite::apply(const std::string& value) {
  auto targets = detail::logical_lines(value);
  // An empty value still counts as one line, so it can clear the literal of a one-line text but
  // cannot remove lines.
  if (targets.size() != rewrites.size())
    throw plan_required(label, "изменение числа строк требует typed replacement plan.");
  std::size_t written = 0;
  try {
    for (std::size_t i = 0; i < rewrites.size(); ++i) {
      const auto& target = targets[i];
      const auto& rewrite = rewrites[i];
      if (!target.starts_with(rewrite.prefix) || !target.ends_with(rewrite.suffix))
        throw plan_required(label, "newText меняет спецзнак/гипертекст или неоднозначно распределяется по items.");
      // Prefix and suffix can both match and yet overlap. With prefix "ab", suffix "bc" and target
      // "abc", 3 - 2 = 1 is less than 2, so the line is refused. Otherwise the length computed
      // below would wrap around.
      if (target.size() - rewrite.suffix.size() < rewrite.prefix.size())
        throw plan_required(label, "newText пересекает неизменяемые items.");
      auto literal =
          target.substr(rewrite.prefix.size(), target.size() - rewrite.suffix.size() - rewrite.prefix.size());
      rewrite.item.put("Str", ::com::Variant(literal));
      // Set after the write but before Update, so an item whose Update is refused is still among
      // those restored.
      written = i + 1;
      if (explicit_false(rewrite.item.call("Update")))
        throw CorvaneError("structured_text_item_update_failed", label + ": ITextItem.Update вернул FALSE.");
    }
    // Inside the try block, so a changed format also causes the old wording to be restored.
    verify_format();
  } catch (...) {
    auto failure = std::current_exception();
    // The bare throw passes on the original error unchanged, both when nothing was written and
    // when the restore succeeded. Only a failed restore replaces it, with a message that holds
    // both causes.
    if (written == 0) throw;
    auto failures = restore_written(written);
    if (failures.empty()) throw;
    throw CorvaneError(
        "structured_text_item_rollback_failed",
        label + ": ошибка применения: " + describe_failure(failure) + "; ошибки отката: " + joined(failures));
  }
}

// Writes all items back before reading any, so the readback sees the final state. It does not stop
// at a failure, and an empty result means that the restore was proven.
std::vector<std::string> LiteralItemRewrite::restore_written(std::size_t written) const {
  std::vector<std::string> failures;
  // Walks backwards from the last written item. The decrement happens inside the test, so the
  // unsigned index never goes below 0 in the body: written = 2 visits 1, then 0.
  for (std::size_t i = written; i-- > 0;) {
    auto failure = restore_item(rewrites[i]);
    if (!failure.empty()) failures.push_back(failure);
  }
  for (std::size_t i = 0; i < written; ++i) {
    if (!item_reads(rewrites[i], rewrites[i].original_item_text))
      failures.push_back("readback отката ITextItem.Str не совпал");
  }
  auto format = format_failure(*this);
  if (!format.empty()) failures.push_back(format);
  return failures;
}

// Restores every line, not just those a failed apply had reached, so it can undo an apply that
// succeeded. Failures are collected and reported together after all items have been tried.
void LiteralItemRewrite::rollback() {
  std::vector<std::string> failures;
  for (const auto& rewrite : rewrites) {
    auto failure = restore_item(rewrite);
    if (!failure.empty()) failures.push_back(failure);
  }
  // A restore counts only when every item and the whole text read back as they were.
  for (std::size_t i = 0; i < rewrites.size(); ++i) {
    if (!item_reads(rewrites[i], rewrites[i].original_item_text))
      failures.push_back("строка " + std::to_string(i) + ": readback отката ITextItem.Str не совпал");
  }
  // get() gives "" when the text is unreadable, so losing access to a text that was not empty
  // counts as a mismatch.
  if (get() != before) failures.push_back("readback отката IText.Str не совпал");
  if (!failures.empty()) throw CorvaneError("structured_text_item_rollback_failed", label + ": " + joined(failures));
  // Reached only when the wording is proven restored. A format difference then leaves with its own
  // error code instead of the rollback one.
  verify_format();
}

void LiteralItemRewrite::verify_format() const {
  // Reads the same line objects that were kept at preparation, so the comparison covers live state
  // against the stored baseline.
  if (detail::format_signature(lines) != format_signature)
    throw CorvaneError("structured_text_format_changed",
                       label + ": item-level операция изменила структуру/оформление.");
}

std::string LiteralItemRewrite::get() const { return str_of(safe(text, "Str")); }

}  // namespace corvane::services::text_items
