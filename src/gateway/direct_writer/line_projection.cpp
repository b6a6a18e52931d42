/*
 * Distributes a translated table cell line over the text items the line already has, keeping their
 * number and order. _line_literal_target renders the items as text with command atoms, cuts the
 * source and the translation at those atoms, and shares each translated piece among the literal
 * items of the matching group. Where a group has several items, matching_blocks aligns old and new
 * text to carry the item borders across. A placement that is missing or ambiguous raises
 * RuntimeError instead of being guessed. No state is kept between calls.
 */
#include "gateway/direct_writer/line_projection.hpp"

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "corvane/errors.hpp"
#include "gateway/direct_writer/internal.hpp"

namespace gateway::display_cache {

namespace {

using corvane::RuntimeError;

constexpr const char* kUnsupportedHypertext = "Ячейка таблицы содержит неподдерживаемый служебный гипертекст.";

// The rendering of one line with its command atoms and its literal groups:
// the indexes of the items whose text a translation may carry.
struct LineStructure {
  std::string rendering;
  std::vector<std::string> atoms;
  // The 1 is a count: one empty group to begin with. Each atom opens another, so there is always
  // one group more than there are atoms.
  std::vector<std::vector<std::size_t>> groups{1};
  // Kept apart because their numbers must survive the translation.
  std::vector<std::size_t> tails;  // items of type 18
};

// An index: type 4 (empty), literals, one separator of type 5 (empty),
// literals, the closing type 6 (empty). Returns the index past its end.
std::size_t read_index(const std::vector<ItemValue>& items, std::size_t start, LineStructure& line) {
  std::string upper;
  std::string lower;
  bool separated = false;
  for (std::size_t i = start + 1; i < items.size(); ++i) {
    const auto& item = items[i];
    if (item.item_type == 0) {
      (separated ? lower : upper) += item.text;
    } else if (item.item_type == 5 && item.text.empty() && !separated) {
      separated = true;
    } else if (item.item_type == 6 && item.text.empty() && separated) {
      std::string atom = "$m" + upper + ";" + lower + "$";
      line.rendering += atom;
      line.atoms.push_back(std::move(atom));
      line.groups.emplace_back();
      return i + 1;
    } else {
      throw RuntimeError("Неподдержанная структура индекса ячейки таблицы.");
    }
  }
  throw RuntimeError("Незавершённый индекс ячейки таблицы.");
}

// Walks the items once. A type 17 item with number 12 followed by a type 18 item "5" renders as
// "@12~5": "@12~" is the atom, while "5" opens the next group and is listed as a tail.
LineStructure line_structure(const std::vector<ItemValue>& items) {
  LineStructure line;
  std::size_t i = 0;
  while (i < items.size()) {
    const auto& item = items[i];
    if (item.item_type == 0) {
      line.rendering += item.text;
      // Empty literals stay out of the groups and so keep their empty text.
      if (!item.text.empty()) line.groups.back().push_back(i);
      ++i;
    } else if (item.item_type == 17 && item.text.empty() && i + 1 < items.size() && items[i + 1].item_type == 18) {
      std::string atom = "@" + std::to_string(item.number) + "~";
      line.rendering += atom + items[i + 1].text;
      line.atoms.push_back(std::move(atom));
      line.groups.emplace_back();
      // Literals that follow the sign join this same group, so the tail may share its translated
      // piece with them.
      if (!items[i + 1].text.empty()) line.groups.back().push_back(i + 1);
      line.tails.push_back(i + 1);
      i += 2;
    } else if (item.item_type == 4 && item.text.empty()) {
      i = read_index(items, i, line);
    } else {
      throw RuntimeError(kUnsupportedHypertext);
    }
  }
  return line;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The numbers of a special sign's tail, as texts in order.
std::vector<std::string> tail_numbers(const std::string& tail) {
  static const QRegularExpression pattern(QStringLiteral("[+-]?\\d+(?:[.,]\\d+)?"),
                                          QRegularExpression::UseUnicodePropertiesOption);
  std::vector<std::string> numbers;
  auto matches = pattern.globalMatch(QString::fromStdString(tail));
  while (matches.hasNext()) numbers.push_back(matches.next().captured(0).toStdString());
  return numbers;
}

// Every placement of atoms[k..] at or after `from`, until two complete ones are found.
void place_atoms(std::string_view text, const std::vector<std::string>& atoms, std::size_t k, std::size_t from,
                 std::vector<std::size_t>& starts, std::vector<std::vector<std::size_t>>& found) {
  // Two placements already prove ambiguity, so the search ends there instead of listing every
  // combination.
  if (found.size() >= 2) return;
  if (k == atoms.size()) {
    found.push_back(starts);
    return;
  }
  // Backtracks over each occurrence of the atom: in "@12~a@12~" a single atom "@12~" fits at 0 and
  // at 5, which makes two placements. `starts` holds the current choice and is popped before the
  // next try.
  for (std::size_t at = text.find(atoms[k], from); at != std::string_view::npos; at = text.find(atoms[k], at + 1)) {
    starts.push_back(at);
    place_atoms(text, atoms, k + 1, at + atoms[k].size(), starts, found);
    starts.pop_back();
    if (found.size() >= 2) return;
  }
}

// The longest common block of a[alo, ahi) and b[blo, bhi): earliest in a,
// then earliest in b among the longest (the classic dynamic programme over b's
// positions per character, which yields exactly that order).
MatchingBlock longest_match(const std::u32string& a, std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi,
                            const std::map<char32_t, std::vector<std::size_t>>& b2j) {
  MatchingBlock best{alo, blo, 0};
  // Maps a position j in b to the length of the common run that ends at j and at the previous
  // character of a.
  std::map<std::size_t, std::size_t> j2len;
  for (std::size_t i = alo; i < ahi; ++i) {
    std::map<std::size_t, std::size_t> next;
    auto positions = b2j.find(a[i]);
    if (positions != b2j.end()) {
      for (std::size_t j : positions->second) {
        // Positions are ascending, so those before the range are skipped and the first one past it
        // ends the loop.
        if (j < blo) continue;
        if (j >= bhi) break;
        std::size_t k = 1;
        // Keeps j - 1 from wrapping round at zero.
        if (j > 0) {
          auto previous = j2len.find(j - 1);
          if (previous != j2len.end()) k = previous->second + 1;
        }
        next[j] = k;
        // The strict comparison keeps the earliest block among equally long ones.
        if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
      }
    }
    j2len = std::move(next);
  }
  return best;
}

}  // namespace

// Finds the longest common block, then repeats the search in what is left before and after it. The
// ranges are taken from the back, so blocks arrive out of order and are sorted afterwards. Texts
// with nothing in common give an empty list.
std::vector<MatchingBlock> matching_blocks(const std::u32string& a, const std::u32string& b) {
  std::map<char32_t, std::vector<std::size_t>> b2j;
  for (std::size_t j = 0; j < b.size(); ++j) b2j[b[j]].push_back(j);
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> queue{{0, a.size(), 0, b.size()}};
  std::vector<MatchingBlock> blocks;
  while (!queue.empty()) {
    auto [alo, ahi, blo, bhi] = queue.back();
    queue.pop_back();
    auto block = longest_match(a, alo, ahi, blo, bhi, b2j);
    if (block.size == 0) continue;
    blocks.push_back(block);
    if (alo < block.a_start && blo < block.b_start) queue.emplace_back(alo, block.a_start, blo, block.b_start);
    if (block.a_start + block.size < ahi && block.b_start + block.size < bhi)
      queue.emplace_back(block.a_start + block.size, ahi, block.b_start + block.size, bhi);
  }
  std::sort(blocks.begin(), blocks.end(), [](const MatchingBlock& x, const MatchingBlock& y) {
    return std::tie(x.a_start, x.b_start, x.size) < std::tie(y.a_start, y.b_start, y.size);
  });
  std::vector<MatchingBlock> merged;
  for (const auto& block : blocks) {
    if (!merged.empty() && merged.back().a_start + merged.back().size == block.a_start &&
        merged.back().b_start + merged.back().size == block.b_start) {
      merged.back().size += block.size;
    } else {
      merged.push_back(block);
    }
  }
  return merged;
}

// Returns one piece more than there are atoms, some possibly empty: "a@12~b" cut at "@12~" gives
// "a" and "b". The atoms must occur in their given order and fit in exactly one way.
std::vector<std::string> _unique_command_partition(std::string_view text, const std::vector<std::string>& atoms) {
  if (atoms.empty()) return {std::string(text)};
  std::vector<std::size_t> starts;
  std::vector<std::vector<std::size_t>> found;
  place_atoms(text, atoms, 0, 0, starts, found);
  if (found.size() != 1)
    throw RuntimeError("Перевод изменяет или неоднозначно размещает служебный гипертекст ячейки таблицы.");
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t k = 0; k < atoms.size(); ++k) {
    pieces.emplace_back(text.substr(from, found[0][k] - from));
    from = found[0][k] + atoms[k].size();
  }
  pieces.emplace_back(text.substr(from));
  return pieces;
}

// Returns one piece per source value. "ab" and "cd" against "abcdX" match as one block, so the
// border at 2 stays at 2 and the pieces are "ab" and "cdX".
std::vector<std::string> _unique_literal_partition(const std::vector<std::string>& source_values,
                                                   std::string_view target) {
  if (source_values.empty()) {
    // With no literal item to hold it, text here would be lost, so only an empty piece is
    // accepted.
    if (!target.empty()) throw RuntimeError("Перевод добавляет текст в служебный диапазон.");
    return {};
  }
  // A single item takes the whole piece, however different the wording; alignment matters only for
  // several.
  if (source_values.size() == 1) return {std::string(target)};
  std::u32string joined;
  std::vector<std::size_t> boundaries;
  for (std::size_t i = 0; i < source_values.size(); ++i) {
    // Counted in code points, so that no cut falls inside a UTF-8 sequence.
    joined += to_code_points(source_values[i]);
    if (i + 1 < source_values.size()) boundaries.push_back(joined.size());
  }
  const std::u32string target_points = to_code_points(target);
  const auto blocks = matching_blocks(joined, target_points);
  std::vector<std::size_t> cuts;
  for (std::size_t boundary : boundaries) {
    std::set<std::size_t> mapped;
    for (const auto& block : blocks) {
      // Both ends count, so a border between two blocks is mapped by each. For "ab", "cd" against
      // "abXcd" it maps to 2 and to 3, and the owner of "X" is undecided.
      if (block.a_start <= boundary && boundary <= block.a_start + block.size)
        mapped.insert(block.b_start + (boundary - block.a_start));
    }
    // An empty set also fails: a border that touches no common text has no place in the
    // translation.
    if (mapped.size() != 1) throw RuntimeError("Границу literal-компонентов нельзя однозначно перенести в перевод.");
    cuts.push_back(*mapped.begin());
  }
  // Cut as slices do: a cut before the previous one gives an empty piece.
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    pieces.push_back(cut > from ? from_code_points(target_points.substr(from, cut - from)) : std::string());
    from = cut;
  }
  pieces.push_back(from < target_points.size() ? from_code_points(target_points.substr(from)) : std::string());
  return pieces;
}

// Returns one text per item, in item order. Items "a", type 17 with number 12 and type 18 "5",
// with source "a@12~5" and target "b@12~5", give "b", "" and "5".
std::vector<std::string> _line_literal_target(std::string_view source_line, std::string_view target_line,
                                              const std::vector<ItemValue>& item_values) {
  if (has_line_break(source_line) || has_line_break(target_line))
    throw RuntimeError("Одна строка ячейки не может менять число строк.");
  const auto line = line_structure(item_values);
  // The items must render exactly to the expected source; otherwise the cell differs from what was
  // translated.
  if (line.rendering != source_line) throw RuntimeError("Структура строки ячейки не совпала с expectedText.");
  const auto source_pieces = _unique_command_partition(source_line, line.atoms);
  const auto target_pieces = _unique_command_partition(target_line, line.atoms);

  // Starts from the present texts, so items outside the groups, such as index parts, come back
  // unchanged.
  std::vector<std::string> result;
  for (const auto& item : item_values) result.push_back(item.text);
  // Groups and pieces share one numbering, since both lists are one longer than the atoms.
  for (std::size_t g = 0; g < line.groups.size(); ++g) {
    std::vector<std::string> values;
    std::string joined;
    for (std::size_t index : line.groups[g]) {
      values.push_back(item_values[index].text);
      joined += item_values[index].text;
    }
    if (joined != source_pieces[g]) throw RuntimeError("Структура literal-компонентов не совпала с expectedText.");
    auto distributed = _unique_literal_partition(values, target_pieces[g]);
    for (std::size_t k = 0; k < line.groups[g].size(); ++k) result[line.groups[g][k]] = distributed[k];
  }
  for (std::size_t tail : line.tails) {
    // Checked after the distribution, because a moved border can push digits into or out of the
    // tail even when the whole piece still holds them.
    if (tail_numbers(item_values[tail].text) != tail_numbers(result[tail]))
      throw RuntimeError("Перевод изменяет числовой текст специального знака.");
  }
  return result;
}

}  // namespace gateway::display_cache
