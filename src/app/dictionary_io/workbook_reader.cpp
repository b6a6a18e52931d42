// The workbook reader: libzip for the archive, QXmlStreamReader for its parts.
// Only cell values are read (a formula by its cached value), sheet names and
// the shared strings; a part with a document type declaration is refused, so
// no entity is ever expanded or fetched.
#include <zip.h>

#include <QString>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "app/dictionary_io/internal.hpp"
#include "corvane/errors.hpp"

namespace app::workbook {
namespace {

// The reason of a failure, turned into the file's error by read_workbook.
struct Unreadable {
  // Unpacks a workbook's ZIP parts and turns their XML into sparse sheets of text. read_workbook
  // first joins sheet names to part names through the relationship ids, then loads the shared
  // strings, and only then reads the sheets, whose cells refer to those strings by index. Archive
  // limits the bytes unpacked, PartReader walks the XML, and put keeps rows and cells sorted for
  // the binary searches in Sheet. Failures found on the way are thrown as Unreadable and become
  // one FileError at the end.
  std::string reason;
};

// Owns the libzip handle, which is not null once the constructor has returned. It cannot be
// copied, because two owners would release the same handle twice.
class Archive {
 public:
  Archive(const std::filesystem::path& path, const ReadLimits& limits) : limits_(limits) {
    int error = 0;
    zip_ = zip_open(path.string().c_str(), ZIP_RDONLY, &error);
    if (!zip_) throw Unreadable{"файл не является книгой Excel (архивом ZIP)"};
  }
  ~Archive() {
    // Discarding closes the archive without writing anything back to the file.
    if (zip_) zip_discard(zip_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // The unpacked part, or none when the archive has no such part.
  std::optional<QByteArray> part(const std::string& name) {
    zip_int64_t index = zip_name_locate(zip_, name.c_str(), 0);
    if (index < 0) return std::nullopt;
    // The holder closes the part on every way out, including the throws in the loop below.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(zip_, index, 0), &zip_fclose);
    if (!file) throw Unreadable{"часть «" + name + "» не распаковывается"};
    // The stored sizes may lie: the bound is checked on the bytes inflated.
    QByteArray data;
    char buffer[65536];
    for (;;) {
      const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
      if (got < 0) throw Unreadable{"часть «" + name + "» повреждена"};
      if (got == 0) break;
      data.append(buffer, static_cast<qsizetype>(got));
      // Counts over all parts read from this archive, so many parts that each stay under
      // part_bytes still meet the total bound.
      total_ += static_cast<std::uint64_t>(got);
      // Checked after each chunk, so at most one buffer of 64 KiB is taken beyond a limit before
      // reading stops.
      if (static_cast<std::uint64_t>(data.size()) > limits_.part_bytes || total_ > limits_.total_bytes)
        throw Unreadable{"книга распаковывается в слишком большой объём"};
    }
    return data;
  }

  QByteArray required_part(const std::string& name) {
    auto data = part(name);
    if (!data) throw Unreadable{"в книге нет части «" + name + "»"};
    return *data;
  }

 private:
  zip_t* zip_ = nullptr;
  ReadLimits limits_;
  std::uint64_t total_ = 0;
};

// A reader that refuses document type declarations.
class PartReader {
 public:
  // The name serves only the error messages.
  PartReader(const QByteArray& data, std::string name) : xml_(data), name_(std::move(name)) {}
  // Moves to the next start tag at any depth, so callers see the elements as a flat sequence in
  // document order and pick them by name. False means that the document ended properly.
  bool next_start() {
    while (!xml_.atEnd()) {
      const auto token = xml_.readNext();
      if (token == QXmlStreamReader::DTD) throw Unreadable{"часть «" + name_ + "» содержит объявление DTD"};
      if (token == QXmlStreamReader::StartElement) return true;
    }
    // atEnd() is also true after a parse error; this check keeps a damaged part from passing as a
    // finished one.
    check();
    return false;
  }
  // The text of the current element with every descendant text, or only the
  // texts of <t> elements outside phonetic runs when `t_only`.
  QString element_text(bool t_only) {
    QString text;
    // The start tag of the current element has already been read, so it counts as open; the loop
    // ends on its matching end tag.
    int depth = 1;
    // The current element may itself be a t, whose start tag the loop will not see.
    int in_t = xml_.name() == u"t" ? 1 : 0;
    int in_phonetic = 0;
    while (depth > 0 && !xml_.atEnd()) {
      const auto token = xml_.readNext();
      if (token == QXmlStreamReader::DTD) throw Unreadable{"часть «" + name_ + "» содержит объявление DTD"};
      if (token == QXmlStreamReader::StartElement) {
        ++depth;
        if (xml_.name() == u"t") ++in_t;
        if (xml_.name() == u"rPh") ++in_phonetic;
      } else if (token == QXmlStreamReader::EndElement) {
        --depth;
        if (xml_.name() == u"t") --in_t;
        if (xml_.name() == u"rPh") --in_phonetic;
      } else if (token == QXmlStreamReader::Characters) {
        // With t_only, an si holding the runs "Ab" and "c" and a phonetic run "x" gives "Abc".
        if (!t_only || (in_t > 0 && in_phonetic == 0)) text += xml_.text();
      }
    }
    check();
    return text;
  }
  QXmlStreamReader& xml() { return xml_; }
  void check() const {
    if (xml_.hasError())
      throw Unreadable{"часть «" + name_ + "» не является правильным XML (строка " + std::to_string(xml_.lineNumber()) +
                       ")"};
  }

 private:
  QXmlStreamReader xml_;
  std::string name_;
};

struct SheetRef {
  std::string name;
  // The relationship id, looked up in the map from relations() to find the sheet's part.
  std::string relation;
};

std::vector<SheetRef> sheet_refs(const QByteArray& data) {
  PartReader reader(data, "xl/workbook.xml");
  std::vector<SheetRef> refs;
  while (reader.next_start()) {
    auto& xml = reader.xml();
    if (xml.name() != u"sheet") continue;
    QString relation;
    for (const auto& attribute : xml.attributes())
      if (attribute.name() == u"id") relation = attribute.value().toString();
    refs.push_back({xml.attributes().value("name").toString().toStdString(), relation.toStdString()});
  }
  return refs;
}

// Relationship id to the part's name inside the archive.
std::map<std::string, std::string> relations(const QByteArray& data) {
  PartReader reader(data, "xl/_rels/workbook.xml.rels");
  std::map<std::string, std::string> targets;
  while (reader.next_start()) {
    auto& xml = reader.xml();
    if (xml.name() != u"Relationship") continue;
    QString target = xml.attributes().value("Target").toString();
    // A target with a leading slash counts from the archive root, another from the xl folder:
    // "/xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" both give
    // "xl/worksheets/sheet1.xml".
    target = target.startsWith(u'/') ? target.mid(1) : QStringLiteral("xl/") + target;
    targets[xml.attributes().value("Id").toString().toStdString()] = target.toStdString();
  }
  return targets;
}

std::vector<std::string> shared_strings(Archive& archive) {
  std::vector<std::string> strings;
  const auto data = archive.part("xl/sharedStrings.xml");
  // The part is optional: a workbook may keep its texts inline or hold numbers only.
  if (!data) return strings;
  PartReader reader(*data, "xl/sharedStrings.xml");
  // Each si adds one string, even an empty one, because cells refer to them by position.
  while (reader.next_start())
    if (reader.xml().name() == u"si") strings.push_back(reader.element_text(true).toStdString());
  return strings;
}

// "BC12" → column 54 (0-based 54), row 11 (0-based); none when malformed.
std::optional<std::pair<std::size_t, std::size_t>> cell_position(const QString& ref) {
  std::size_t column = 0, row = 0;
  qsizetype i = 0;
  // Letters are digits from 1 to 26 in base 26: B is 2 and C is 3, so "BC" gives 2 * 26 + 3 = 55,
  // returned as 54 after the subtraction below.
  for (; i < ref.size() && ref[i] >= u'A' && ref[i] <= u'Z'; ++i) column = column * 26 + (ref[i].unicode() - u'A' + 1);
  const qsizetype letters = i;
  for (; i < ref.size() && ref[i] >= u'0' && ref[i] <= u'9'; ++i) row = row * 10 + (ref[i].unicode() - u'0');
  // Refuses references such as "A", "12", "a1", "$A$1" and "A0", and positions beyond the sheet
  // size of 16384 columns by 1048576 rows.
  if (letters == 0 || i == letters || i != ref.size() || row == 0 || column > 16384 || row > 1048576)
    return std::nullopt;
  return std::pair{column - 1, row - 1};
}

// A number's decimal text: an integral value without a fraction.
std::string number_text(const QString& value) {
  bool ok = false;
  const double number = value.toDouble(&ok);
  if (!ok) return value.toStdString();
  // Below 1e15 a double holds whole numbers exactly and the cast fits in 64 bits, so "5.0" becomes
  // "5" and "1E3" becomes "1000". The finite test has to precede the cast.
  if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 1e15)
    return QString::number(static_cast<qint64>(number)).toStdString();
  // Fifteen significant digits hide binary rounding: 0.30000000000000004 becomes "0.3".
  return QString::number(number, 'g', 15).toStdString();
}

std::string cell_text(const QString& type, const QString& value, const std::vector<std::string>& strings) {
  // The value of an s cell is an index into the shared strings; an index that is no number or lies
  // past the end refuses the whole workbook.
  if (type == u"s") {
    bool ok = false;
    const auto index = value.trimmed().toULongLong(&ok);
    if (!ok || index >= strings.size()) throw Unreadable{"ячейка ссылается на отсутствующую строку"};
    return strings[index];
  }
  if (type == u"str" || type == u"inlineStr" || type == u"e") return value.toStdString();
  if (type == u"b") return value.trimmed() == u"1" ? "TRUE" : "FALSE";
  if (value.isEmpty()) return {};
  // Reached by cells without a type and by types not named above; text that is no number comes
  // back unchanged.
  return number_text(value);
}

// Cells arrive in row and column order in any sheet a program writes; one out
// of order is put in its place, and a repeated cell keeps its last text.
template <typename Items, typename KeyOf>
auto& slot_of(Items& items, std::size_t key, KeyOf key_of) {
  // The usual case appends without a search. A new slot has no key yet, so the caller must set it
  // before the next lookup, or the order that the binary search relies on is lost.
  if (items.empty() || key_of(items.back()) < key) return items.emplace_back();
  auto place = std::lower_bound(items.begin(), items.end(), key,
                                [&](const auto& item, std::size_t wanted) { return key_of(item) < wanted; });
  if (place != items.end() && key_of(*place) == key) return *place;
  return *items.emplace(place);
}

void put(Sheet& sheet, std::size_t row, std::size_t column, std::string text) {
  // Keeps empty texts out of the sheet, so no row is created for them, and an empty repeat of a
  // cell leaves the earlier text in place.
  if (text.empty()) return;
  auto& cells = slot_of(sheet.rows, row, [](const Sheet::Row& r) { return r.index; });
  cells.index = row;
  auto& cell = slot_of(cells.cells, column, [](const auto& c) { return c.first; });
  cell = {column, std::move(text)};
}

// One <c> element: its value (<v>, the cached value of a formula) or its inline string.
void read_cell(PartReader& reader, Sheet& sheet, std::size_t& next_column, std::size_t row,
               const std::vector<std::string>& strings) {
  auto& xml = reader.xml();
  const QString type = xml.attributes().value("t").toString();
  const QString ref = xml.attributes().value("r").toString();
  // A cell without a reference takes the column after the previous cell.
  std::size_t column = next_column;
  if (!ref.isEmpty()) {
    const auto position = cell_position(ref);
    if (!position) throw Unreadable{"неверный адрес ячейки «" + ref.toStdString() + "»"};
    // Only the column is taken from the reference; the row is the one read_sheet passes in.
    column = position->first;
  }
  next_column = column + 1;
  QString value;
  int depth = 0;  // elements open inside the cell
  for (;;) {
    const auto token = xml.readNext();
    if (xml.hasError() || xml.atEnd()) {
      reader.check();
      // Here the XML reported no error, yet the document ended before the cell did.
      throw Unreadable{"лист оборван"};
    }
    if (token == QXmlStreamReader::StartElement) {
      if (depth == 0 && xml.name() == u"v") {
        // This call also consumes the end tag of the v element, so depth stays unchanged; the same
        // holds for element_text below.
        value = xml.readElementText(QXmlStreamReader::IncludeChildElements);
      } else if (depth == 0 && xml.name() == u"is") {
        value = reader.element_text(true);
      } else {
        // Other children, such as a formula, are only counted, so that their end tags are not
        // taken for the end of the cell.
        ++depth;
      }
    } else if (token == QXmlStreamReader::EndElement) {
      if (depth == 0) break;  // the cell's own end
      --depth;
    }
  }
  reader.check();
  put(sheet, row, column, cell_text(type, value, strings));
}

Sheet read_sheet(Archive& archive, const std::string& part, std::string name, const std::vector<std::string>& strings) {
  Sheet sheet{std::move(name), {}};
  PartReader reader(archive.required_part(part), part);
  std::size_t next_row = 0;
  std::size_t row = 0;
  std::size_t next_column = 0;
  while (reader.next_start()) {
    auto& xml = reader.xml();
    if (xml.name() == u"row") {
      row = next_row;
      bool ok = false;
      const auto number = xml.attributes().value("r").toULongLong(&ok);
      // A missing or out-of-range number leaves the row right after the previous one. With r = 5
      // the row is 4 and next_row 5, so a following row without a number gets index 5.
      if (ok && number > 0 && number <= 1048576) row = number - 1;
      next_row = row + 1;
      // Column counting starts afresh in each row.
      next_column = 0;
    } else if (xml.name() == u"c") {
      read_cell(reader, sheet, next_column, row, strings);
    }
  }
  return sheet;
}

}  // namespace

const std::string& Sheet::Row::text(std::size_t column) const {
  // Static, so that the returned reference stays valid when the row holds no such cell.
  static const std::string empty;
  // The search needs the cells in ascending column order, which put maintains.
  auto place = std::lower_bound(cells.begin(), cells.end(), column,
                                [](const auto& cell, std::size_t wanted) { return cell.first < wanted; });
  return place != cells.end() && place->first == column ? place->second : empty;
}

const Sheet::Row& Sheet::row(std::size_t index) const {
  static const Row empty;
  auto place = std::lower_bound(rows.begin(), rows.end(), index,
                                [](const Row& row, std::size_t wanted) { return row.index < wanted; });
  return place != rows.end() && place->index == index ? *place : empty;
}

std::vector<Sheet> read_workbook(const std::filesystem::path& path, const ReadLimits& limits) {
  try {
    Archive archive(path, limits);
    const auto refs = sheet_refs(archive.required_part("xl/workbook.xml"));
    if (refs.empty()) throw Unreadable{"в книге нет листов"};
    const auto targets = relations(archive.required_part("xl/_rels/workbook.xml.rels"));
    const auto strings = shared_strings(archive);
    std::vector<Sheet> sheets;
    for (const auto& ref : refs) {
      const auto target = targets.find(ref.relation);
      // One sheet that cannot be resolved refuses the whole workbook, so callers do not get a
      // partial list.
      if (target == targets.end()) throw Unreadable{"лист «" + ref.name + "» не найден в книге"};
      sheets.push_back(read_sheet(archive, target->second, ref.name, strings));
    }
    return sheets;
  } catch (const Unreadable& failure) {
    // The Archive has been closed by now, since leaving the try block destroys it.
    throw corvane::FileError(
        "Не удалось прочитать книгу Excel «" + path.filename().string() + "»: " + failure.reason + ".", path);
  }
}

}  // namespace app::workbook
