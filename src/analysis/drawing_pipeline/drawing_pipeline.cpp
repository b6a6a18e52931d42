/*
 * Switches the sheets of a CDW drawing to target layout styles and proves the result by reading
 * them again through the gateway. The sheet records tie the steps together: each holds a sheet's
 * index, its source library and style, and its target. prepare_drawing_copy copies the file, opens
 * the copy, builds the records, applies them, saves if something changed, and closes. The same
 * records, kept in the report metadata, let apply_drawing_style_from_metadata repeat the switch on
 * a drawing already open, and let verify_drawing_style_payload check an inspection read elsewhere.
 * A mismatch at any step is thrown as an exception.
 */
#include "analysis/drawing_pipeline/drawing_pipeline.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>

#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/swallow.hpp"
#include "gateway/kompas_gateway.hpp"

namespace analysis {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) { throw corvane::RuntimeError(message); }

// Indices count from 0 and messages from 1, so index 0 is reported as sheet 1.
std::string sheet_number(std::int64_t index) { return std::to_string(index + 1); }

// An integer value, or nothing for any other value (true/false included).
std::optional<std::int64_t> integer(const Json& value) {
  // A float such as 3.0 is refused too. Callers compare the result directly with a number, and an
  // empty optional is unequal to every number, so a missing or mistyped member ends as a mismatch.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Anything but a string reads as empty. Library names taken from an inspection are never empty, so
// an absent name in a record cannot match one.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// No path or id is passed: the gateway's owned document is read, so the drawing must already be
// open there.
Json read_layout(gateway::KompasGateway& gateway) {
  Json cells = Json::array();
  for (const int id : DRAWING_STAMP_STYLE_CELL_IDS) cells.push_back(id);
  return gateway.call("inspect_drawing_stamp", Json{{"documentScope", "owned"}, {"cellIds", cells}});
}

// What the metadata asks for each sheet.
struct StyleMode {
  // Kept apart from the table itself, so that an empty table still means table mode and not a
  // single target for all sheets.
  bool table_mode = false;
  StyleTargetMap table;
  std::int64_t target_style_id = 0;
  bool layout_enabled = true;

  // The order of the tests matters: a disabled layout wins over both modes. With a table {3: 7},
  // style 3 gives 7 and style 5 stays 5; without a table and with target 7, both give 7; with the
  // layout disabled, both keep their numbers.
  std::int64_t expected_target(std::int64_t source) const {
    if (!layout_enabled) return source;
    if (!table_mode) return target_style_id;
    const auto found = table.find(source);
    return found == table.end() ? source : found->second;
  }
};

StyleMode mode_from_metadata(const Json& metadata) {
  constexpr const char* missing = "Отчёт анализа не содержит английский стиль шаблона чертежа.";
  if (!metadata.is_object()) fail(missing);
  StyleMode mode;
  // The presence of the key selects the mode, which is why report_metadata writes it only when
  // there is a table.
  mode.table_mode = metadata.contains("style_mappings");
  if (mode.table_mode) mode.table = style_target_map(metadata.at("style_mappings"));
  // An absent or non-integer id becomes 0. Table mode accepts that, since prepare_drawing_copy
  // records 0 there; the other mode refuses it below.
  mode.target_style_id = integer(metadata.value("target_style_id", Json())).value_or(0);
  // An absent or non-boolean flag counts as enabled.
  const Json enabled = metadata.value("layout_enabled", Json(true));
  mode.layout_enabled = enabled.is_boolean() ? enabled.get<bool>() : true;
  if (!mode.table_mode && mode.target_style_id <= 0) fail(missing);
  if (!metadata.contains("sheets") || !metadata.at("sheets").is_array()) fail(missing);
  return mode;
}

// The replacements that take the current sheets to their recorded targets.
Json planned_replacements(const std::vector<SheetLayout>& current, const Json& records, const StyleMode& mode) {
  // Sheets and records are paired by position, so equal counts are needed before records.at(i) is
  // used.
  if (current.size() != records.size()) fail("Число листов CDW отличается от отчёта анализа.");
  Json replacements = Json::array();
  for (std::size_t i = 0; i < current.size(); ++i) {
    const SheetLayout& sheet = current[i];
    const Json& record = records.at(i);
    if (!record.is_object()) fail("Отчёт содержит некорректное оформление листа CDW.");
    if (integer(record.value("sheet_index", Json())) != sheet.sheet_index) {
      fail("Нумерация листов CDW отличается от отчёта анализа.");
    }
    const std::string source_library = text_of(record.value("source_layout_library_file_name", Json()));
    const auto source_number = integer(record.value("source_layout_style_number", Json()));
    // The plan holds only for the layout it was made from. A sheet whose library or style has
    // changed since the analysis stops the run before anything is written.
    if (source_library != sheet.layout_library_file_name || source_number != sheet.layout_style_number) {
      fail("Исходное оформление листа " + sheet_number(sheet.sheet_index) + " отличается от анализа.");
    }
    const std::string target_library = text_of(record.value("target_layout_library_file_name", Json()));
    const auto target_number = integer(record.value("target_layout_style_number", Json()));
    // The target is worked out again from the mode and must agree with the record: with a single
    // target of 7, a record that says 8 is refused. An empty target number fails here as well, so
    // the dereferences below have a value.
    if (target_library.empty() || target_number != mode.expected_target(sheet.layout_style_number)) {
      fail("Отчёт содержит несогласованный целевой стиль CDW.");
    }
    // A sheet already at its target needs no replacement. If this holds for every sheet, the list
    // stays empty and the caller sends no change.
    if (target_library == source_library && *target_number == *source_number) continue;
    replacements.push_back(Json{{"sheetIndex", sheet.sheet_index},
                                {"expectedLayoutLibraryFileName", sheet.layout_library_file_name},
                                {"expectedLayoutStyleNumber", sheet.layout_style_number},
                                {"layoutLibraryFileName", target_library},
                                {"layoutStyleNumber", *target_number}});
  }
  return replacements;
}

// Each sheet read, paired in order with its record, must carry the record's target.
void confirm_targets(const std::vector<SheetLayout>& sheets, const Json& records, const std::string& message) {
  // The longer length is used so that a surplus on either side is reported: with 3 sheets and 2
  // records, the pass at i = 2 fails and names sheet 3.
  const std::size_t count = std::max(sheets.size(), records.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto index = static_cast<std::int64_t>(i);
    if (i >= sheets.size() || i >= records.size() || !records.at(i).is_object())
      fail(message + sheet_number(index) + ".");
    const Json& record = records.at(i);
    const SheetLayout& sheet = sheets[i];
    if (integer(record.value("sheet_index", Json())) != sheet.sheet_index ||
        text_of(record.value("target_layout_library_file_name", Json())) != sheet.layout_library_file_name ||
        integer(record.value("target_layout_style_number", Json())) != sheet.layout_style_number) {
      fail(message + sheet_number(sheet.sheet_index) + ".");
    }
  }
}

// The cast to unsigned char is needed because tolower is undefined for negative char values.
// ".CDW" and ".cdw" compare equal after this.
std::string folded_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// weakly_canonical accepts a path whose last parts do not exist yet, as with the new copy. Both
// paths go through here so that different spellings of one file compare equal.
fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

// Checks the arguments of prepare_drawing_copy before anything is read.
void check_copy_arguments(const fs::path& source, const fs::path& working, std::int64_t target_style_id,
                          const std::optional<StyleTargetMap>& style_mappings) {
  if (folded_extension(source) != ".cdw") {
    throw corvane::ArgumentError("Ожидается исходный чертёж .cdw: " + source.string());
  }
  if (folded_extension(working) != ".cdw" || working == source) {
    throw corvane::ArgumentError("Рабочая копия должна быть отдельным файлом .cdw.");
  }
  // With a table, target_style_id is not checked, because it takes no part in choosing a style.
  if (style_mappings) {
    check_style_target_map(*style_mappings);
  } else if (target_style_id <= 0) {
    throw corvane::ArgumentError("Номер английского стиля шаблона чертежа должен быть > 0.");
  }
  std::error_code ignored;
  // symlink_status does not follow a link, so a dangling link also counts as existing. A status
  // error counts as absent here, and the copy, which does not overwrite, is then the one to fail.
  if (fs::exists(fs::symlink_status(working, ignored))) {
    throw corvane::FileError("Рабочая копия CDW уже существует: " + working.string(), working,
                             std::make_error_code(std::errc::file_exists));
  }
}

// The source's bytes and modification time in a new file; an existing file is never replaced.
void copy_with_times(const fs::path& source, const fs::path& working) {
  fs::create_directories(working.parent_path());
  fs::copy_file(source, working, fs::copy_options::none);
  // Set after the copy, since writing the new file gives it a time of its own.
  fs::last_write_time(working, fs::last_write_time(source));
}

// Only the style number changes: the target library is the sheet's own library. With a single
// target of 7, a sheet at style 3 is recorded as source 3, target 7.
Json sheet_records(const std::vector<SheetLayout>& sheets, const StyleMode& mode) {
  Json records = Json::array();
  for (const auto& sheet : sheets) {
    records.push_back(Json{{"sheet_index", sheet.sheet_index},
                           {"source_layout_library_file_name", sheet.layout_library_file_name},
                           {"source_layout_style_number", sheet.layout_style_number},
                           {"target_layout_library_file_name", sheet.layout_library_file_name},
                           {"target_layout_style_number", mode.expected_target(sheet.layout_style_number)}});
  }
  return records;
}

}  // namespace

// mode_from_metadata and verify_drawing_style_payload read these keys back by name, so a renamed
// key must change there too.
Json DrawingPreparation::report_metadata() const {
  Json metadata = {{"source_path", source_path}, {"target_style_id", target_style_id}};
  if (style_mappings) metadata["style_mappings"] = *style_mappings;
  metadata["layout_enabled"] = layout_enabled;
  metadata["sheets"] = sheets;
  metadata["layout_replaced"] = layout_replaced;
  metadata["source_sha256_before"] = source_sha256_before;
  metadata["source_sha256_after"] = source_sha256_after;
  return metadata;
}

std::vector<SheetLayout> _sheet_styles(const Json& inspection) {
  if (!inspection.is_object() || !inspection.contains("sheets") || !inspection.at("sheets").is_array()) {
    fail("Чтение оформления CDW вернуло неподдерживаемый формат.");
  }
  std::vector<SheetLayout> sheets;
  for (const auto& entry : inspection.at("sheets")) {
    if (!entry.is_object()) fail("КОМПАС вернул некорректное описание листа CDW.");
    // Every entry is either added or refused, so the count so far is the index the next one must
    // carry. Indices 0, 2 fail at the second entry, where 1 is expected; repeated or reordered
    // indices fail likewise.
    const auto position = static_cast<std::int64_t>(sheets.size());
    if (integer(entry.value("sheet_index", Json())) != position) {
      fail("КОМПАС вернул неоднозначную нумерацию листов CDW.");
    }
    // A missing name or number becomes an empty string or 0, and the check below refuses both.
    SheetLayout sheet{position, text_of(entry.value("layout_library_file_name", Json())),
                      integer(entry.value("layout_style_number", Json())).value_or(0)};
    if (sheet.layout_library_file_name.empty() || sheet.layout_style_number <= 0) {
      fail("Не удалось определить библиотеку или стиль листа " + sheet_number(position) + ".");
    }
    sheets.push_back(std::move(sheet));
  }
  if (sheets.empty()) fail("В CDW не найдено ни одного листа оформления.");
  return sheets;
}

namespace {

// Takes the sheets read now to the targets of their records, then proves them by readback.
bool apply_drawing_style(gateway::KompasGateway& gateway, const Json& records, const StyleMode& mode) {
  // The whole plan is checked before the first write, so a bad record leaves the drawing as it
  // was.
  const Json replacements = planned_replacements(_sheet_styles(read_layout(gateway)), records, mode);
  if (!replacements.empty()) {
    gateway.call("apply_drawing_stamp_style_replacements", Json{{"replacements", replacements}});
  }
  // Reads the sheets afresh, even when nothing was replaced, because the earlier reading predates
  // the change.
  confirm_targets(_sheet_styles(read_layout(gateway)), records, "Readback не подтвердил английский стиль листа ");
  return !replacements.empty();
}

}  // namespace

// The sheets must still carry their recorded source styles. A second run on a drawing already
// switched is therefore refused, unless source and target are the same.
bool apply_drawing_style_from_metadata(gateway::KompasGateway& gateway, const Json& metadata) {
  const StyleMode mode = mode_from_metadata(metadata);  // refuses metadata without sheets first
  return apply_drawing_style(gateway, metadata.at("sheets"), mode);
}

void verify_drawing_style_payload(const Json& inspection, const Json& metadata) {
  const auto sheets = _sheet_styles(inspection);
  const Json records = metadata.is_object() ? metadata.value("sheets", Json()) : Json();
  // Metadata that is not an object gives null records and fails here. Testing the count first
  // gives a message about the count and not about a single sheet.
  if (!records.is_array() || records.size() != sheets.size()) {
    fail("Число листов CDW отличается от отчёта анализа.");
  }
  for (const auto& record : records) {
    if (!record.is_object()) fail("Отчёт содержит некорректное оформление листа CDW.");
  }
  confirm_targets(sheets, records, "Повторное чтение не подтвердило английский стиль листа ");
}

DrawingPreparation prepare_drawing_copy(gateway::KompasGateway& gateway, const fs::path& source_path,
                                        const fs::path& working_path, std::int64_t target_style_id,
                                        const std::optional<StyleTargetMap>& style_mappings, bool apply_layout,
                                        const std::string& source_sha256) {
  // The paths are resolved before the checks, because the test that source and copy differ
  // compares them as they are.
  const fs::path source = resolved(source_path);
  const fs::path working = resolved(working_path);
  check_copy_arguments(source, working, target_style_id, style_mappings);

  DrawingPreparation preparation;
  preparation.source_path = source.string();
  preparation.working_path = working.string();
  preparation.target_style_id = style_mappings ? 0 : target_style_id;
  if (style_mappings) preparation.style_mappings = style_mapping_payload(*style_mappings);
  preparation.layout_enabled = apply_layout;
  // Taken before the copy, so that the comparison at the end covers the whole preparation.
  preparation.source_sha256_before = source_sha256.empty() ? corvane::file_sha256(source) : source_sha256;
  copy_with_times(source, working);

  const Json opened =
      gateway.call("document_open", Json{{"path", working.string()}, {"mode", "write"}, {"visible", false}});
  const std::string document_id = opened.is_object() ? text_of(opened.value("document_id", Json())) : "";
  if (document_id.empty()) fail("document_open не вернул document_id для копии CDW.");

  bool saved = false;
  // The close itself never saves: changes reach the file only through the explicit document_save
  // below.
  const auto close_as = [&](bool discard) {
    gateway.call(
        "document_close",
        Json{{"document_id", document_id}, {"save", false}, {"discard_changes", discard}, {"keepConnected", true}});
  };
  // A close that did not take is tried once more dropping the changes: the copy
  // is this run's own, and a copy left leased would fail every later document.
  // The first failure is still the one reported.
  const auto close = [&](bool discard) {
    try {
      close_as(discard);
    } catch (const std::exception&) {
      auto first = std::current_exception();
      corvane::best_effort("analysis", "Повторное закрытие копии CDW", "сообщается первая ошибка закрытия",
                           [&] { close_as(true); });
      std::rethrow_exception(first);
    }
  };
  try {
    StyleMode mode;
    mode.table_mode = style_mappings.has_value();
    if (style_mappings) mode.table = *style_mappings;
    mode.target_style_id = target_style_id;
    mode.layout_enabled = apply_layout;
    preparation.sheets = sheet_records(_sheet_styles(read_layout(gateway)), mode);
    // The mode and records this preparation built, read as they are: the same
    // that its report metadata would give back.
    preparation.layout_replaced = apply_drawing_style(gateway, preparation.sheets, mode);
    // Without a replacement the copy is not saved and stays as copied. The flag is set only after
    // document_save returns, so a save that throws still has its changes discarded by the close.
    if (preparation.layout_replaced) {
      gateway.call("document_save", Json{{"documentScope", "owned"}});
      saved = true;
    }
  } catch (...) {
    try {
      close(!saved);
    } catch (const std::exception&) {
      // The first failure is the one to report; the close is only tidying up.
    }
    // Rethrows the exception that entered the outer handler, not one from the close.
    throw;
  }
  // Stands outside the try block, so a failed close is not sent through the handler above and
  // closed again.
  close(false);

  // Hashed from the file again after the copy is closed. If the caller supplied the first digest,
  // a change made between its reading and the copy is caught too.
  preparation.source_sha256_after = corvane::file_sha256(source);
  if (!preparation.source_unchanged()) fail("Исходный CDW изменился при подготовке оформления.");
  return preparation;
}

}  // namespace analysis
