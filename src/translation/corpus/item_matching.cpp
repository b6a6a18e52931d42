// Item matching of two versions of one drawing: identical locators, a constant
// shift of reference numbers, unique identical texts.
#include <QMutex>
#include <QMutexLocker>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "corvane/text.hpp"
#include "translation/corpus/corpus_pairing.hpp"
#include "translation/corpus/internal.hpp"

namespace translation::corpus {

namespace {

namespace text = corvane::text;

// The locator parts whose numbers are places, not KOMPAS object references.
bool is_place_part(std::string_view part) {
  // The whole part name is compared, so a longer name that merely contains "view" still counts as
  // an object reference.
  return part == "cell" || part == "view" || part == "sheet" || part == "stamp" || part == "specification_stamp";
}

// An item with its keys worked out once.
struct Entry {
  // Borrowed from the caller's vector, which has to outlive the entries and must not be resized
  // while they are in use.
  const Plain* item;
  // The locator here is the stable one, without its document prefix; the fields are filled by
  // position in entries_of, so their order matters.
  std::string kind, locator, text;
  std::int64_t sheet;
  std::optional<ItemReference> reference;
  bool matched = false;

  // Dumping a JSON array quotes and separates the parts, so neighbouring values cannot run
  // together into an equal key. The text is not in the key: items at the same place pair up even
  // when their texts differ.
  std::string key() const { return Plain::array({kind, sheet, locator}).dump(); }
  // Like shaped, this dereferences the reference, so callers check that there is one first. The
  // number itself is left out, which lets equal objects with different numbers meet.
  std::string anchor() const { return Plain::array({kind, sheet, reference->shape, text}).dump(); }
  std::string shaped(std::int64_t number) const { return Plain::array({kind, sheet, reference->shape, number}).dump(); }
  std::string text_group() const { return Plain::array({kind, sheet, text}).dump(); }
};

std::vector<Entry> entries_of(const std::vector<Plain>& items) {
  std::vector<Entry> entries;
  entries.reserve(items.size());
  for (const auto& item : items) {
    Entry entry{&item,
                field_text(item, "kind"),
                stable_locator(field_text(item, "locator")),
                field_text(item, "text"),
                item_sheet(item),
                item_reference(field_text(item, "locator"))};
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Setting both flags is what keeps a pair out of the later passes and out of the unmatched lists.
void add_match(ItemMatchResult& result, Entry& russian, Entry& english, std::string_view method, double confidence) {
  russian.matched = english.matched = true;
  result.matches.push_back(MatchedItem{*russian.item, *english.item, std::string(method), confidence});
}

void match_exact_locators(std::vector<Entry>& russian, std::vector<Entry>& english, ItemMatchResult& result) {
  std::unordered_map<std::string, std::vector<Entry*>> by_key;
  // The pointers stay valid because the vector is not resized during matching.
  for (auto& entry : english) by_key[entry.key()].push_back(&entry);
  for (auto& entry : russian) {
    const auto found = by_key.find(entry.key());
    if (found == by_key.end()) continue;
    // Candidates of a duplicated key stand in English order and the first free one is taken, so
    // the second Russian item of a key gets the second English one.
    for (Entry* candidate : found->second)
      if (!candidate->matched) {
        add_match(result, entry, *candidate, METHOD_EXACT_LOCATOR, CONFIDENCE_EXACT_LOCATOR);
        break;
      }
  }
}

// The most frequent English-minus-Russian difference among anchors of equal
// signature (a tie goes to the one counted first), with its count.
std::pair<std::optional<std::int64_t>, std::int64_t> infer_reference_shift(const std::vector<Entry>& russian,
                                                                           const std::vector<Entry>& english) {
  // Each Russian anchor is compared with every English one of its signature. With Russian 10 and
  // 20 against English 110 and 120, the differences are 100, 110, 90 and 100, so the true shift of
  // 100 collects two votes and the chance ones get one each.
  std::unordered_map<std::string, std::vector<std::int64_t>> english_numbers;
  for (const auto& entry : english)
    if (!entry.matched && entry.reference) english_numbers[entry.anchor()].push_back(entry.reference->number);
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;  // (difference, count) in order first counted
  std::map<std::int64_t, std::size_t> position;
  for (const auto& entry : russian) {
    if (entry.matched || !entry.reference) continue;
    const auto found = english_numbers.find(entry.anchor());
    if (found == english_numbers.end()) continue;
    for (std::int64_t number : found->second) {
      const std::int64_t difference = number - entry.reference->number;
      // The map holds the index of a difference in counts; the size passed in is the index the new
      // element gets from the push below.
      const auto [it, inserted] = position.emplace(difference, counts.size());
      if (inserted) counts.push_back({difference, 0});
      ++counts[it->second].second;
    }
  }
  if (counts.empty()) return {std::nullopt, 0};
  auto best = counts.front();
  // The strict comparison keeps the earlier difference on a tie.
  for (const auto& entry : counts)
    if (entry.second > best.second) best = entry;
  // Too few anchors give no shift, but the count is still returned so that the result can record
  // it.
  if (best.second < MIN_REFERENCE_ANCHORS) return {std::nullopt, best.second};
  return {best.first, best.second};
}

void match_reference_shift(std::vector<Entry>& russian, std::vector<Entry>& english, ItemMatchResult& result) {
  const auto [shift, anchors] = infer_reference_shift(russian, english);
  result.reference_delta = shift;
  result.reference_anchors = anchors;
  // This asks whether a shift was found, not whether it is nonzero; the two fields above are set
  // in either case.
  if (!shift) return;
  std::unordered_map<std::string, std::vector<Entry*>> by_shape;
  for (auto& entry : english)
    if (!entry.matched && entry.reference) by_shape[entry.shaped(entry.reference->number)].push_back(&entry);
  for (auto& entry : russian) {
    if (entry.matched || !entry.reference) continue;
    // The text is not compared here, so translated items can pair: with a shift of 100, Russian
    // reference 10 looks for English 110 of the same kind, sheet and shape.
    const auto found = by_shape.find(entry.shaped(entry.reference->number + *shift));
    if (found == by_shape.end()) continue;
    for (Entry* candidate : found->second)
      if (!candidate->matched) {
        add_match(result, entry, *candidate, METHOD_REFERENCE_DELTA, CONFIDENCE_REFERENCE_DELTA);
        break;
      }
  }
}

// The still unmatched entries by (kind, sheet, text), groups in order of first appearance.
std::vector<std::pair<std::string, std::vector<Entry*>>> text_groups(std::vector<Entry>& entries) {
  std::vector<std::pair<std::string, std::vector<Entry*>>> groups;
  std::unordered_map<std::string, std::size_t> position;
  for (auto& entry : entries) {
    if (entry.matched) continue;
    // As in the shift count, the map gives the position in the ordered list, so the order of the
    // groups does not depend on hashing.
    const auto [it, inserted] = position.emplace(entry.text_group(), groups.size());
    if (inserted) groups.push_back({it->first, {}});
    groups[it->second].second.push_back(&entry);
  }
  return groups;
}

void match_unique_identical(std::vector<Entry>& russian, std::vector<Entry>& english, ItemMatchResult& result) {
  // Kept in a named variable because the map below points into its groups.
  const auto english_groups = text_groups(english);
  std::unordered_map<std::string, const std::vector<Entry*>*> english_by_signature;
  for (const auto& [signature, members] : english_groups) english_by_signature[signature] = &members;
  for (const auto& [signature, members] : text_groups(russian)) {
    // A text that occurs more than once on either side is ambiguous and stays unmatched.
    // Uniqueness is judged among the entries the earlier passes left over, so a repeated text can
    // become unique by then.
    if (members.size() != 1) continue;
    const auto found = english_by_signature.find(signature);
    if (found == english_by_signature.end() || found->second->size() != 1) continue;
    add_match(result, *members.front(), *found->second->front(), METHOD_UNIQUE_IDENTICAL, CONFIDENCE_UNIQUE_IDENTICAL);
  }
}

// Anything but an array counts as an empty list, which leaves the whole other side unmatched.
std::vector<Plain> list_of(const Plain& items) {
  std::vector<Plain> out;
  if (items.is_array())
    for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

const QRegularExpression& pattern(std::string_view pattern_text, bool ignore_case) {
  static QMutex mutex;
  static std::map<std::pair<std::string, bool>, std::unique_ptr<QRegularExpression>> compiled;
  // The lock covers lookup and compilation. The returned reference remains usable after it is
  // released, because entries are not erased and each expression sits in its own allocation.
  QMutexLocker lock(&mutex);
  auto& slot = compiled[{std::string(pattern_text), ignore_case}];
  if (!slot) slot = std::make_unique<QRegularExpression>(text::unicode_regex(pattern_text, ignore_case));
  return *slot;
}

bool contains(std::string_view pattern_text, std::string_view value) {
  // A match anywhere in the value is enough, and case counts.
  return pattern(pattern_text).match(text::to_qstring(value)).hasMatch();
}

std::string field_text(const Plain& item, const char* key) {
  if (!item.is_object()) return {};
  const auto found = item.find(key);
  if (found == item.end() || found->is_null()) return {};
  return found->is_string() ? found->get<std::string>() : found->dump();
}

std::int64_t item_sheet(const Plain& item) {
  if (!item.is_object()) return 0;
  const auto found = item.find("sheet");
  // A float such as 3.0 or a text "3" is not an integer and gives 0.
  return found != item.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

std::string stable_locator(std::string_view locator) {
  const QString value = text::to_qstring(locator);
  const auto match = pattern(DOCUMENT_PREFIX).match(value);
  // Everything up to the end of the match is dropped; a locator without the prefix is returned
  // unchanged.
  return match.hasMatch() ? text::from_qstring(value.mid(match.capturedEnd())) : std::string(locator);
}

std::optional<ItemReference> item_reference(std::string_view locator) {
  const QString stable = text::to_qstring(stable_locator(locator));
  std::optional<QRegularExpressionMatch> last;
  auto matches = pattern(REFERENCE_NUMBER).globalMatch(stable);
  // The loop runs through all the matches, so the last number outside a place part wins.
  while (matches.hasNext()) {
    const auto match = matches.next();
    const qsizetype colon = match.capturedStart();
    // The part name lies between the preceding slash and the match. In "a/view:3" with the match
    // at the colon, the slash is at 1 and the colon at 6, so four characters from 2 give "view".
    // Without a slash the index is -1 and the name starts at 0.
    const qsizetype slash = stable.lastIndexOf(QLatin1Char('/'), colon);
    if (is_place_part(text::from_qstring(stable.mid(slash + 1, colon - slash - 1)))) continue;
    last = match;
  }
  if (!last) return std::nullopt;
  bool ok = false;
  const std::int64_t number = last->captured(1).toLongLong(&ok);
  if (!ok) return std::nullopt;  // more digits than any KOMPAS reference holds
  QString shape = stable;
  // Replaced by position, so equal digits elsewhere in the locator stay as they are.
  shape.replace(last->capturedStart(1), last->capturedLength(1), QStringLiteral("{reference}"));
  return ItemReference{number, text::from_qstring(shape)};
}

ItemMatchResult match_text_items(const std::vector<Plain>& russian_items, const std::vector<Plain>& english_items) {
  std::vector<Entry> russian = entries_of(russian_items);
  std::vector<Entry> english = entries_of(english_items);
  ItemMatchResult result;
  // The order matters: each pass sees just what the earlier ones left, and the shift is inferred
  // from anchors that exact locators did not settle.
  match_exact_locators(russian, english, result);
  match_reference_shift(russian, english, result);
  match_unique_identical(russian, english, result);
  for (const auto& entry : russian)
    if (!entry.matched) result.russian_unmatched.push_back(*entry.item);
  for (const auto& entry : english)
    if (!entry.matched) result.english_unmatched.push_back(*entry.item);
  return result;
}

ItemMatchResult match_text_items(const Plain& russian_items, const Plain& english_items) {
  // The temporary lists live until the inner call returns, which covers the pointers the entries
  // keep into them.
  return match_text_items(list_of(russian_items), list_of(english_items));
}

}  // namespace translation::corpus
