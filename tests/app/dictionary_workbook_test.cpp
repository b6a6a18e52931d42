// The dictionary workbook: the round trip, the older layouts, and workbooks
// that cannot be read or written, which change nothing.
#include "app/dictionary_io/dictionary_workbook.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "app/database/app_database.hpp"
#include "app/dictionary_io/internal.hpp"
#include "corvane/errors.hpp"
#include "helpers/temp_dir.hpp"

namespace {

using app::AppDatabase;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Rows = std::vector<std::vector<std::string>>;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a comparison
// with expected contents fails instead of throwing.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A workbook of the given sheets, written with the library the export uses.
void write_book(const std::filesystem::path& path, const std::vector<std::pair<std::string, Rows>>& sheets) {
  // Closing the workbook writes the file and frees the book with its sheets, so the sheet pointers
  // must not be used afterwards. Empty texts are skipped, which leaves those cells absent from the
  // file, not present and blank.
  lxw_workbook* book = workbook_new(path.string().c_str());
  for (const auto& [name, rows] : sheets) {
    lxw_worksheet* sheet = workbook_add_worksheet(book, name.c_str());
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t c = 0; c < rows[r].size(); ++c)
        if (!rows[r][c].empty())
          worksheet_write_string(sheet, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), rows[r][c].c_str(),
                                 nullptr);
  }
  ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);
}

// The sheet's texts as rows from row 1, each up to its last text.
Rows texts(const app::workbook::Sheet& sheet) {
  // Row and column indexes start at 0, and gaps become empty rows or texts. Resizing relies on
  // ascending indexes: a smaller index after a larger one would cut off what was already copied.
  Rows rows;
  for (const auto& row : sheet.rows) {
    rows.resize(row.index + 1);
    for (const auto& [column, text] : row.cells) {
      rows[row.index].resize(column + 1);
      rows[row.index][column] = text;
    }
  }
  return rows;
}

// Swaps one part of an existing workbook for handmade XML, to build files the writing library
// would not produce. The zip source borrows the text without copying it, and the bytes are read
// when the archive is closed, so the text must live until then.
void replace_part(const std::filesystem::path& path, const std::string& part, const std::string& text) {
  int error = 0;
  zip_t* zip = zip_open(path.string().c_str(), 0, &error);
  ASSERT_NE(zip, nullptr);
  zip_source_t* source = zip_source_buffer(zip, text.data(), text.size(), 0);
  ASSERT_GE(zip_file_add(zip, part.c_str(), source, ZIP_FL_OVERWRITE), 0);
  ASSERT_EQ(zip_close(zip), 0);
}

// The four texts that a round trip must preserve. Ids are left out because an import into another
// database may assign different ones.
struct Stored {
  std::string source, target, source_file, comment;
  bool operator==(const Stored&) const = default;
};

Stored stored_row(const app::Json& row) {
  return {row["source_ru"], row["target_en"], row["source_file"], row["comment"]};
}

std::vector<Stored> stored(AppDatabase& db) {
  std::vector<Stored> rows;
  for (const auto& row : db.dictionary_rows()) rows.push_back(stored_row(row));
  return rows;
}

// Looks the entry up by its normalized key, so a test can name it in any case. An absent entry
// gives an empty optional, which compares unequal to any expected row.
std::optional<Stored> stored_entry(AppDatabase& db, const std::string& source) {
  const auto row = db.dictionary_by_normalized(source);
  if (!row) return std::nullopt;
  return stored_row(*row);
}

// The peak memory of the process so far, in bytes.
std::uint64_t peak_memory() {
  // Linux reports this figure in KiB. It is a high-water mark that does not fall when memory is
  // freed, so a difference of two readings shows growth beyond the earlier peak.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024U;
}

class DictionaryWorkbook : public ::testing::Test {
 protected:
  // The three entries differ on purpose: one has every field and an alias, one has a line break
  // and no translation, and one is a template with a field.
  void SetUp() override {
    bolt_ = db_.add_dictionary("Болт", "Bolt", "Крепёж", "a.cdw");
    db_.add_dictionary("Технические требования\nк сборке", "", "", "");
    db_.add_dictionary("Гайка {n} шт.", "Nut {n} pcs.", "", "b.spw");
    ASSERT_TRUE(db_.add_alias(bolt_, "Болты"));
  }
  AppDatabase db_{":memory:"};
  std::int64_t bolt_ = 0;
  test_helpers::TempDir dir_;
};

TEST_F(DictionaryWorkbook, ExportWritesBothSheetsAndImportsBackAsUpdates) {
  const auto path = dir_ / "словарь.xlsx";
  app::export_dictionary_workbook(db_, path);
  // The workbook is written to a sibling file that then takes the target's place, so nothing with
  // the temporary name may remain after a success.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "словарь.xlsx.tmp"));

  const auto sheets = app::workbook::read_workbook(path);
  ASSERT_EQ(sheets.size(), 2U);
  EXPECT_EQ(sheets[0].name, "Словарь");
  EXPECT_EQ(sheets[1].name, "Варианты");
  const Rows dictionary = texts(sheets[0]);
  EXPECT_THAT(dictionary.front(), ElementsAre("Russian (Source)", "English (Target)", "Источник", "Комментарий"));
  EXPECT_THAT(dictionary.at(1), ElementsAre("Болт", "Bolt", "a.cdw", "Крепёж"));
  // Empty fields are not written as cells, so the untranslated entry's row ends after its Russian
  // text.
  EXPECT_THAT(dictionary.at(2), ElementsAre("Технические требования\nк сборке"));
  EXPECT_EQ(dictionary.size(), 4U);
  EXPECT_THAT(texts(sheets[1]),
              ElementsAre(ElementsAre("Russian (Source)", "Russian Variant"), ElementsAre("Болт", "Болты")));
  // The reader returns just names and texts, so the frozen row, the filter and the widths are
  // checked in the sheet's XML. The buffer takes up to 64 KiB, ample for four rows, and is then
  // cut to the bytes read.
  const std::string sheet_xml = [&] {
    int error = 0;
    zip_t* zip = zip_open(path.string().c_str(), ZIP_RDONLY, &error);
    zip_file_t* file = zip_fopen(zip, "xl/worksheets/sheet1.xml", 0);
    std::string text(1 << 16, '\0');
    text.resize(static_cast<std::size_t>(zip_fread(file, text.data(), text.size())));
    zip_fclose(file);
    zip_discard(zip);
    return text;
  }();
  EXPECT_THAT(sheet_xml, HasSubstr("topLeftCell=\"A2\""));  // the frozen header row
  EXPECT_THAT(sheet_xml, HasSubstr("<autoFilter ref=\"A1:D4\""));
  // "Технические требования" is 22 characters: 24 wide; short columns 12.
  EXPECT_THAT(sheet_xml, HasSubstr("width=\"24.7109375\""));
  // The file format adds five pixels of padding to a width counted in seven-pixel digits, cut to
  // 1/256. The header has 16 characters, so 16 + 2 + 182/256 = 18.7109375.
  EXPECT_THAT(sheet_xml, HasSubstr("width=\"18.7109375\""));  // "Russian (Source)" + 2

  const auto before = stored(db_);
  // Importing into the same database matches all three entries, so they count as updated although
  // nothing differs. The alias already exists and is not counted as added.
  const auto summary = app::import_dictionary_workbook(db_, path);
  EXPECT_EQ(summary.message(), "Импорт Excel: добавлено 0, обновлено 3, вариантов 0, пропущено 0.");
  EXPECT_EQ(stored(db_), before);

  // An empty database shows that the file alone carries everything: three entries are added and
  // the variant finds its entry by the Russian text.
  AppDatabase fresh{":memory:"};
  EXPECT_EQ(app::import_dictionary_workbook(fresh, path).message(),
            "Импорт Excel: добавлено 3, обновлено 0, вариантов 1, пропущено 0.");
  EXPECT_EQ(stored(fresh), before);
}

TEST_F(DictionaryWorkbook, IdLayoutMatchesByIdAndAttachesVariantsThroughRecordedIds) {
  const auto path = dir_ / "old.xlsx";
  // A known id matches its entry even though the Russian text has changed, so "Болт" is renamed
  // instead of added again. The unknown id 900 and the unreadable "x1" both lead to new entries.
  write_book(path, {{"Словарь",
                     {{"ID", "Russian", "English", "Comment"},
                      {std::to_string(bolt_), "Болт М8", "Bolt M8", "переименован"},
                      {"900", "Шайба", "Washer", ""},
                      {"x1", "Шплинт", "", ""}}},
                    {"Варианты",
                     {{"id", "entry_id", "variant"}, {"1", "900", "Шайбы"}, {"2", std::to_string(bolt_), "Болтик"}}}});
  const auto summary = app::import_dictionary_workbook(db_, path);
  EXPECT_EQ(summary.message(), "Импорт Excel: добавлено 2, обновлено 1, вариантов 2, пропущено 0.");
  const auto bolt = stored(db_).front();
  EXPECT_EQ(bolt, (Stored{"Болт М8", "Bolt M8", "a.cdw", "переименован"}));  // source file kept
  // The new entry need not receive the id 900. The import remembers which entry that id led to,
  // and the variant row naming 900 is attached through it.
  const auto washer = db_.dictionary_by_normalized("Шайба");
  ASSERT_TRUE(washer);
  std::vector<std::pair<std::int64_t, std::string>> variants;
  for (const auto& row : db_.aliases()) variants.emplace_back(row["entry_id"], row["source_variant"]);
  EXPECT_THAT(variants, ElementsAre(std::pair<std::int64_t, std::string>{bolt_, "Болты"},
                                    std::pair<std::int64_t, std::string>{(*washer)["id"], "Шайбы"},
                                    std::pair<std::int64_t, std::string>{bolt_, "Болтик"}));
}

// The four layouts of the dictionary sheet, each with a column after those it
// reads: a row matching the entry updates it, the other adds one.
TEST_F(DictionaryWorkbook, EveryLayoutReadsItsOwnColumns) {
  struct Case {
    std::string name;
    Rows rows;
    Stored bolt, washer;
  };
  const std::string bolt = std::to_string(bolt_);
  // Each row ends with an "x" in a surplus column, so a layout that read one column too far would
  // store it. Header names are matched without regard to case and outer spaces, as " ID " shows.
  // Where a layout has no source file column, the existing entry keeps "a.cdw" and the new one
  // gets an empty text.
  const std::vector<Case> cases = {
      {"id, Russian, English, source file, comment",
       {{" ID ", "Russian (Source)", "English (Target)", "Источник", "Комментарий", "лишнее"},
        {bolt, "Болт", "Bolt M10", "c.cdw", " новый ", "x"},
        {"", "Шайба", "Washer", "d.cdw", "плоская", "x"}},
       {"Болт", "Bolt M10", "c.cdw", "новый"},
       {"Шайба", "Washer", "d.cdw", "плоская"}},
      {"id, Russian, English, comment",
       {{"id", "Russian", "English", "Comment", "лишнее"},
        {bolt, "Болт", "Bolt M10", "новый", "x"},
        {"", "Шайба", "Washer", "плоская", "x"}},
       {"Болт", "Bolt M10", "a.cdw", "новый"},
       {"Шайба", "Washer", "", "плоская"}},
      {"Russian, English, source file, comment",
       {{"Russian", "English", "Source_File", "Comment", "лишнее"},
        {"Болт", "Bolt M10", "c.cdw", "новый", "x"},
        {"Шайба", "Washer", "d.cdw", "плоская", "x"}},
       {"Болт", "Bolt M10", "c.cdw", "новый"},
       {"Шайба", "Washer", "d.cdw", "плоская"}},
      {"Russian, English, comment",
       {{"Russian", "English", "Comment", "лишнее"},
        {"Болт", "Bolt M10", "новый", "x"},
        {"Шайба", "Washer", "плоская", "x"}},
       {"Болт", "Bolt M10", "a.cdw", "новый"},
       {"Шайба", "Washer", "", "плоская"}},
  };
  for (const auto& layout : cases) {
    SCOPED_TRACE(layout.name);
    // Each layout gets its own database, or the entry added by the previous one would be updated
    // instead. The id must equal the fixture's because the rows were built with it.
    AppDatabase db{":memory:"};
    ASSERT_EQ(db.add_dictionary("Болт", "Bolt", "Крепёж", "a.cdw"), bolt_);
    const auto path = dir_ / "layout.xlsx";
    std::filesystem::remove(path);
    write_book(path, {{"Словарь", layout.rows}});
    EXPECT_EQ(app::import_dictionary_workbook(db, path).message(),
              "Импорт Excel: добавлено 1, обновлено 1, вариантов 0, пропущено 0.");
    EXPECT_EQ(stored_entry(db, "Болт"), layout.bolt);
    EXPECT_EQ(stored_entry(db, "Шайба"), layout.washer);
  }
}

// A small sheet that names the last column in every row: only the cells that
// hold a text are kept, so it imports in little memory.
TEST_F(DictionaryWorkbook, FarCellInEveryRowImportsInBoundedMemory) {
  const auto path = dir_ / "far.xlsx";
  // A real export supplies the other parts of the workbook; just its first sheet is replaced
  // below.
  app::export_dictionary_workbook(db_, path);
  constexpr int kFarRows = 30000;
  // Inline strings keep the text inside the sheet, so the shared string table need not be changed
  // to match.
  auto inline_cell = [](const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
  };
  std::string sheet =
      "<worksheet><sheetData><row r=\"1\">" + inline_cell("A1", "Russian") + inline_cell("B1", "English") + "</row>";
  // Fills rows 2 to 30001. XFD is the 16384th column, the last one a sheet can have, and appears
  // below as index 16383.
  for (int r = 2; r <= kFarRows + 1; ++r) {
    const auto n = std::to_string(r);
    sheet += "<row r=\"" + n + "\">" + inline_cell("XFD" + n, "x") + "</row>";
  }
  const auto last = std::to_string(kFarRows + 2);
  sheet += "<row r=\"" + last + "\">" + inline_cell("A" + last, "Болт") + inline_cell("B" + last, "Bolt M8") +
           inline_cell("XFD" + last, "x") + "</row></sheetData></worksheet>";
  replace_part(path, "xl/worksheets/sheet1.xml", sheet);

  // Taken after the XML is built and packed, so that the test's own large string is already part
  // of the earlier peak.
  const auto peak_before = peak_memory();
  const auto sheets = app::workbook::read_workbook(path);
  // The header, 30000 far rows and the last row make 30002. A far row keeps a single cell, not
  // 16384.
  ASSERT_EQ(sheets.at(0).rows.size(), static_cast<std::size_t>(kFarRows + 2));
  EXPECT_EQ(sheets[0].rows[1].cells, (std::vector<std::pair<std::size_t, std::string>>{{16383, "x"}}));
  EXPECT_EQ(sheets[0].rows.back().text(1), "Bolt M8");
  // The far rows have no Russian text and are skipped one by one; the last row updates the bolt.
  EXPECT_EQ(app::import_dictionary_workbook(db_, path).message(),
            "Импорт Excel: добавлено 0, обновлено 1, вариантов 0, пропущено " + std::to_string(kFarRows) + ".");
  // Rows as wide as the sheet would take 30000 x 16384 texts, some 15 GiB; the
  // bound leaves room for the sanitizer's quarantine of freed memory.
  EXPECT_LT(peak_memory() - peak_before, 1ULL << 30);
  // The sheet has neither a source file nor a comment column. The stored source file is kept, but
  // the comment becomes empty.
  EXPECT_EQ(stored_entry(db_, "Болт"), (Stored{"Болт", "Bolt M8", "a.cdw", ""}));
}

TEST_F(DictionaryWorkbook, FirstSheetWithoutIdReadsCachedFormulasAndCountsSkips) {
  const auto path = dir_ / "plain.xlsx";
  lxw_workbook* book = workbook_new(path.string().c_str());
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Лист1");
  // No sheet is called "Словарь" here, so the first one is read, with Russian header names and no
  // id column.
  const Rows rows = {{"Русский", "Английский", "Source File", "Комментарий"},
                     {"Корпус", "Housing", "c.cdw", ""},
                     {"  корпус ", "Body", "", ""},
                     {"", "Orphan", "", ""},
                     {"Крышка {n}", "Cover", "", ""}};
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      if (!rows[r][c].empty()) worksheet_write_string(sheet, lxw_row_t(r), lxw_col_t(c), rows[r][c].c_str(), nullptr);
  // Row and column count from 0, so this is cell D2. The 42 is stored beside the formula as its
  // last result.
  worksheet_write_formula_num(sheet, 1, 3, "=40+2", nullptr, 42);  // the comment: the formula's last value
  worksheet_write_number(sheet, 2, 3, 7.5, nullptr);
  ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);

  const auto summary = app::import_dictionary_workbook(db_, path);
  // The second "корпус" row updates the entry the first added; the empty
  // Russian cell and the template without its field are skipped.
  EXPECT_EQ(summary.message(), "Импорт Excel: добавлено 1, обновлено 1, вариантов 0, пропущено 2.");
  const auto housing = db_.dictionary_by_normalized("Корпус");
  ASSERT_TRUE(housing);
  // The second row has the same key after trimming and folding, so its spelling replaces the
  // first. Its empty source file cell does not erase "c.cdw", while the number 7.5 arrives as text
  // and replaces the comment.
  EXPECT_EQ((*housing)["source_ru"], "корпус");
  EXPECT_EQ((*housing)["target_en"], "Body");
  EXPECT_EQ((*housing)["source_file"], "c.cdw");
  EXPECT_EQ((*housing)["comment"], "7.5");

  // The second row has overwritten the comment from the formula, so the cached 42 is checked in
  // the sheet's own texts.
  const auto sheets = app::workbook::read_workbook(path);
  EXPECT_EQ(texts(sheets.at(0)).at(1).at(3), "42");
}

TEST_F(DictionaryWorkbook, UnreadableWorkbooksChangeNothing) {
  const auto before = stored(db_);
  const auto good = dir_ / "good.xlsx";
  app::export_dictionary_workbook(db_, good);

  const auto garbage = dir_ / "garbage.xlsx";
  // Starts with the signature of a zip archive but has no archive behind it, so judging by the
  // first bytes would not be enough.
  std::ofstream(garbage, std::ios::binary) << "PK\x03\x04 not really a workbook";
  const auto entity = dir_ / "entity.xlsx";
  std::filesystem::copy_file(good, entity);
  // The cell's text would come from a file outside the workbook. Such a sheet must be refused as a
  // whole, not read with the entity expanded or left blank.
  replace_part(entity, "xl/worksheets/sheet1.xml",
               "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"
               "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&e;</t></is></c></row>"
               "</sheetData></worksheet>");
  const auto broken_xml = dir_ / "broken.xlsx";
  std::filesystem::copy_file(good, broken_xml);
  // The fault is in the second sheet, after a first one that reads well. The entries must still be
  // unchanged, so a partly imported workbook would fail here.
  replace_part(broken_xml, "xl/worksheets/sheet2.xml", "<worksheet><sheetData><row>");

  for (const auto& path : {garbage, entity, broken_xml, dir_ / "missing.xlsx"}) {
    SCOPED_TRACE(path.filename().string());
    try {
      app::import_dictionary_workbook(db_, path);
      ADD_FAILURE() << "the workbook was read";
    } catch (const corvane::FileError& error) {
      EXPECT_THAT(error.what(), StartsWith("Не удалось прочитать книгу Excel «" + path.filename().string() + "»: "));
    }
    EXPECT_EQ(stored(db_), before);
  }

  // Unpacked sizes are bounded, whatever the archive claims.
  EXPECT_NO_THROW(app::workbook::read_workbook(good));
  // The first limit is too small for a single part, while its total is ample. The second allows
  // large parts but is exceeded by their sum, so each bound is tested by itself.
  EXPECT_THROW(app::workbook::read_workbook(good, {.part_bytes = 512, .total_bytes = 1 << 20}), corvane::FileError);
  EXPECT_THROW(app::workbook::read_workbook(good, {.part_bytes = 1 << 20, .total_bytes = 2048}), corvane::FileError);
}

// The reason of a message, after the file's name: Russian words only.
bool reason_is_russian(const std::string& message) {
  // The search starts after the closing quote because the file name may contain Latin letters, as
  // "dictionary.xlsx" does. A message without a reason fails.
  const auto name_end = message.find("»: ");
  if (name_end == std::string::npos) return false;
  const std::string reason = message.substr(name_end);
  // In the default C locale this finds ASCII letters, and the bytes of Cyrillic UTF-8 do not
  // count. The cast is needed because passing a negative char to isalpha is undefined.
  return std::none_of(reason.begin(), reason.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

TEST_F(DictionaryWorkbook, FailedExportLeavesTheExistingFileIntactAndSaysWhyInRussian) {
  const auto target = dir_ / "dictionary.xlsx";
  const auto sibling = dir_ / "dictionary.xlsx.tmp";
  struct Case {
    std::string name;
    // Each case sets up one obstacle and removes it afterwards, so the next case, and the final
    // export, meet no leftover.
    std::function<void()> prepare, undo;
    std::string message;
  };
  // A folder under the temporary name stops the file from being created at all. The second
  // obstacle arises while cells are written: 40000 characters exceed the 32767 a cell can hold.
  const std::vector<Case> cases = {
      {"the sibling cannot be written", [&] { std::filesystem::create_directory(sibling); },
       [&] { std::filesystem::remove(sibling); },
       "Не удалось записать книгу Excel «dictionary.xlsx»: файл не создаётся: папки нет или в неё нельзя писать."},
      {"a text longer than a cell holds", [&] { db_.add_dictionary("Длинный текст", std::string(40000, 'x')); },
       [&] { db_.delete_dictionary({db_.dictionary_by_normalized("Длинный текст").value()["id"]}); },
       "Не удалось записать книгу Excel «dictionary.xlsx»: текст ячейки длиннее 32 767 знаков."},
  };
  std::ofstream(target, std::ios::binary) << "the earlier export";
  for (const auto& failure : cases) {
    SCOPED_TRACE(failure.name);
    failure.prepare();
    try {
      app::export_dictionary_workbook(db_, target);
      ADD_FAILURE() << "the export succeeded";
    } catch (const corvane::FileError& error) {
      EXPECT_EQ(error.what(), failure.message);
      EXPECT_TRUE(reason_is_russian(error.what())) << error.what();
    }
    // The earlier export must survive byte for byte, since the target is replaced after the new
    // workbook is complete.
    EXPECT_EQ(file_text(target), "the earlier export");
    // Asks for a regular file because in the first case the sibling is the folder made by the
    // test, which is still there until it is undone.
    EXPECT_FALSE(std::filesystem::is_regular_file(sibling));
    failure.undo();
  }

  // A folder in the target's place: the written workbook cannot replace it.
  const auto folder = dir_ / "folder.xlsx";
  // Here the workbook is written in full and the last step, the replacement, fails. The inner
  // folder shows that the contents survive, and the temporary file must be gone as well.
  std::filesystem::create_directories(folder / "inside");
  try {
    app::export_dictionary_workbook(db_, folder);
    ADD_FAILURE() << "the export replaced a folder";
  } catch (const corvane::FileError& error) {
    EXPECT_EQ(std::string(error.what()), "Не удалось заменить файл «folder.xlsx»: на месте файла стоит папка.");
    EXPECT_TRUE(reason_is_russian(error.what()));
    EXPECT_EQ(error.path(), folder);
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder / "inside"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "folder.xlsx.tmp"));

  // With the obstacles removed the same target can be exported again, and the result reads as a
  // workbook with both sheets.
  app::export_dictionary_workbook(db_, target);
  EXPECT_EQ(app::workbook::read_workbook(target).size(), 2U);
}

// An old ".xls" ending is replaced, a missing one is added, and a correct one is not doubled.
TEST(DictionaryWorkbookName, ChosenNameGetsTheXlsxSuffix) {
  EXPECT_EQ(app::with_xlsx_suffix("/p/словарь.xls"), "/p/словарь.xlsx");
  EXPECT_EQ(app::with_xlsx_suffix("/p/dictionary"), "/p/dictionary.xlsx");
  EXPECT_EQ(app::with_xlsx_suffix("/p/d.xlsx"), "/p/d.xlsx");
}

}  // namespace
