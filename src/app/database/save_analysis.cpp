// Saving a finished analysis: the project's occurrence snapshot, new
// untranslated entries, acronym candidates, the detailed log and the
// completion of the analysis session, all in one transaction.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <QRegularExpression>
#include <QString>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "analysis/records/analysis_records.hpp"
#include "analysis/technical_demand/technical_demand.hpp"
#include "app/database/app_database.hpp"
#include "app/database/internal.hpp"
#include "corvane/errors.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/translation_core.hpp"

namespace app {
namespace {

using analysis::FileAnalysis;
using analysis::TextOccurrence;

// Into `out`, whose room is kept from one occurrence to the next.
void spaced_json(const std::vector<Json>& values, std::string& out) {
  out.assign(1, '[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    db::append_spaced_json(values[i], out);
  }
  out += ']';
}

// Strictly the same value, as the stored text tells values apart: the same
// types (1 is not 1.0), the same bits of a number (0.0 is not -0.0) and the
// same order of keys. Json's own equality is looser.
bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      // The containers themselves: the library's iterators cost more than the comparison.
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same_json(i->second, j->second)) return false;
      return true;
    }
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_json(x[i], y[i])) return false;
      return true;
    }
    case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Json::value_t::number_integer: return a.get<std::int64_t>() == b.get<std::int64_t>();
    case Json::value_t::number_unsigned: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case Json::value_t::null: return true;
    default: return false;  // binary values are written afresh
  }
}

bool same_records(const std::vector<Json>& a, const std::vector<Json>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_json(a[i], b[i])) return false;
  return true;
}

// The stored text of formatting records, written once per distinct record: a
// text repeats across a drawing set with the same formatting. Records are
// grouped by their fingerprint and compared in full, so a fingerprint alone
// never decides. Texts stay where they are until the save ends (rows bound
// without a copy point at them).
class FormattingTexts {
 public:
  // The text of `records`, kept here or, past the limit, in `spare`.
  const std::string& text_of(const std::vector<Json>& records, const std::string& fingerprint, std::string& spare) {
    static const std::string EMPTY = "[]";
    if (records.empty()) return EMPTY;
    auto group = groups_.find(fingerprint);
    if (group != groups_.end())
      for (const auto& known : group->second)
        if (same_records(*known.records, records)) return *known.text;
    if (texts_.size() >= KEPT_TEXTS || (group != groups_.end() && group->second.size() >= PER_FINGERPRINT)) {
      spaced_json(records, spare);
      return spare;
    }
    if (group == groups_.end()) group = groups_.emplace(fingerprint, std::vector<Known>()).first;
    auto& text = texts_.emplace_back();
    spaced_json(records, text);
    group->second.push_back({&records, &text});
    return text;
  }

 private:
  // Bounds the memory of a project whose formatting never repeats.
  static constexpr std::size_t KEPT_TEXTS = 50000;
  static constexpr std::size_t PER_FINGERPRINT = 4;
  struct Known {
    const std::vector<Json>* records;  // in the analysis result, which outlives the save
    const std::string* text;
  };
  std::unordered_map<std::string, std::vector<Known>> groups_;
  std::deque<std::string> texts_;  // a deque keeps every text in place
};

// Rows inserted ROWS at a time through one statement of many rows (one run of
// the statement per batch, not per row), the last few one at a time. A row is
// bound only when its batch runs, so every text it points at must live until
// then; texts the row owns live in the row, whose room is reused.
template <typename Row>
class BatchedInsert {
 public:
  static constexpr int ROWS = 32;
  using Binder = void (*)(SQLite::Statement&, int first, const Row&);

  BatchedInsert(SQLite::Database& db, const std::string& head, int columns, Binder bind)
      : columns_(columns), bind_(bind), many_(db, head + values(columns, ROWS)), one_(db, head + values(columns, 1)) {
    rows_.resize(ROWS);
  }

  Row& next() {
    if (count_ == ROWS) {
      for (int i = 0; i < ROWS; ++i) bind_(many_, i * columns_ + 1, rows_[i]);
      many_.exec();
      many_.reset();
      count_ = 0;
    }
    return rows_[count_++];
  }

  // Writes the rows still waiting.
  void finish() {
    for (int i = 0; i < count_; ++i) {
      bind_(one_, 1, rows_[i]);
      one_.exec();
      one_.reset();
    }
    count_ = 0;
  }

 private:
  static std::string values(int columns, int rows) {
    std::string row = "(?";
    for (int i = 1; i < columns; ++i) row += ", ?";
    row += ')';
    std::string out = " VALUES " + row;
    for (int i = 1; i < rows; ++i) out += ", " + row;
    return out;
  }

  int columns_;
  Binder bind_;
  SQLite::Statement many_, one_;
  std::vector<Row> rows_;
  int count_ = 0;
};

// The connection's page cache, grown for one save (the default holds too few
// of the index pages a save of many rows returns to), then set back.
class LargerPageCache {
 public:
  explicit LargerPageCache(SQLite::Database& db) : db_(db) {
    SQLite::Statement query(db, "PRAGMA cache_size");
    if (query.executeStep()) previous_ = query.getColumn(0).getInt64();
    // Room for the indexes; the rows' own pages may still go out during the
    // transaction, so that the file system writes them meanwhile, not all at the commit.
    db.exec("PRAGMA cache_size = -32768");
  }
  ~LargerPageCache() {
    try {
      db_.exec("PRAGMA cache_size = " + std::to_string(previous_));
    } catch (const std::exception&) {  // a connection that cannot take a pragma keeps the larger cache
    }
  }
  LargerPageCache(const LargerPageCache&) = delete;
  LargerPageCache& operator=(const LargerPageCache&) = delete;

 private:
  SQLite::Database& db_;
  std::int64_t previous_ = -2000;
};

std::string joined(const std::vector<std::string>& texts, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? separator : "") + texts[i];
  return out;
}

std::string without_text_commands(const std::string& text) {
  static const QRegularExpression command(QStringLiteral("@\\d+~"));
  return QString::fromStdString(text).remove(command).toStdString();
}

// A place is the occurrence itself: the analysis result outlives the save.
using Place = const TextOccurrence*;

// The key of a text as the template test reads it: without invisible layout commands.
std::string visible_key(const std::string& text) {
  return normalize_source(QString::fromStdString(text).remove(QStringLiteral("$|")).toStdString());
}

// What the dictionary knows before the analysis is saved.
class KnownTexts {
 public:
  explicit KnownTexts(SQLite::Database& db) {
    std::vector<std::string> templates;
    for (const char* sql :
         {"SELECT source_ru FROM dictionary_entries", "SELECT source_variant FROM dictionary_aliases"}) {
      SQLite::Statement query(db, sql);
      while (query.executeStep()) {
        auto source = query.getColumn(0).getString();
        keys_.insert(normalize_source(source));
        if (source.find('{') != std::string::npos && source.find('}') != std::string::npos) templates.push_back(source);
      }
    }
    auto count = templates.size();
    for (std::size_t i = 0; i < count; ++i) templates.push_back(without_text_commands(templates[i]));
    for (auto& source : templates) {
      // Text before the first field: a key that does not start with it cannot match.
      auto key = QString::fromStdString(normalize_source(source));
      templates_.push_back({std::move(source), key.left(key.indexOf('{'))});
    }
  }

  bool known(const std::string& text, const std::string& key) {
    if (keys_.count(key)) return true;
    if (templates_.empty()) return false;
    // A text repeats across a drawing set: the templates are tried once per text.
    auto tried = template_hits_.find(text);
    if (tried == template_hits_.end()) tried = template_hits_.emplace(text, template_hit(text, key)).first;
    return tried->second;
  }
  void add(const std::string& key) { keys_.insert(key); }

 private:
  bool template_hit(const std::string& text, const std::string& key) const {
    // Without layout commands the visible key is the key itself.
    QString visible = QString::fromStdString(text.find("$|") == std::string::npos ? key : visible_key(text));
    std::vector<std::string> candidates;
    for (const auto& entry : templates_)
      if (visible.startsWith(entry.prefix, Qt::CaseInsensitive)) candidates.push_back(entry.source);
    return !candidates.empty() && translation::matches_dictionary_source(text, candidates);
  }

  struct Template {
    std::string source;
    QString prefix;
  };
  std::unordered_set<std::string> keys_;
  std::vector<Template> templates_;
  std::unordered_map<std::string, bool> template_hits_;
};

struct TermLists {
  std::vector<std::string> abbreviations;
  std::vector<std::string> acronyms;
  std::vector<std::string> rejected;
};

struct NewEntry {
  std::string source;
  std::string key;
};

// One occurrence row waiting for its batch.
struct OccurrenceRow {
  std::int64_t project_id = 0;
  const TextOccurrence* occurrence = nullptr;
  const std::string* key = nullptr;
  const std::string* formatting = nullptr;
  const std::string* warnings = nullptr;
  std::string own_formatting, own_warnings;  // texts not kept by FormattingTexts
};

void bind_occurrence(SQLite::Statement& insert, int at, const OccurrenceRow& row) {
  const TextOccurrence& occurrence = *row.occurrence;
  insert.bind(at, row.project_id);
  insert.bindNoCopy(at + 1, occurrence.file_path);
  insert.bindNoCopy(at + 2, occurrence.document_type);
  insert.bindNoCopy(at + 3, occurrence.locator);
  insert.bind(at + 4, occurrence.sheet);
  insert.bindNoCopy(at + 5, occurrence.kind);
  insert.bindNoCopy(at + 6, occurrence.text);
  insert.bindNoCopy(at + 7, *row.key);
  insert.bind(at + 8, occurrence.writable ? 1 : 0);
  insert.bind(at + 9, occurrence.linked_to_model ? 1 : 0);
  insert.bindNoCopy(at + 10, *row.formatting);
  insert.bindNoCopy(at + 11, occurrence.format_fingerprint);
  insert.bindNoCopy(at + 12, *row.warnings);
}

// A text the row owns when the shared one may change before the row is written.
const std::string* held(const std::string* text, const std::string& scratch, std::string& own) {
  if (text != &scratch) return text;
  own = scratch;
  return &own;
}

// The statements of one save, prepared once for every row.
class SnapshotWriter {
 public:
  SnapshotWriter(SQLite::Database& db, std::int64_t project_id, KnownTexts& known, const TermLists& terms)
      : db_(db),
        project_id_(project_id),
        known_(known),
        terms_(terms),
        insert_file_(db,
                     "INSERT INTO analyzed_files(project_id, file_path, document_type, coverage_complete, "
                     "unsupported_categories, errors, source_size, source_mtime_ns, source_sha256) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        insert_occurrences_(db,
                            "INSERT INTO text_occurrences(project_id, file_path, document_type, locator, sheet, "
                            "kind, source_text, normalized_key, writable, linked_to_model, formatting_json, "
                            "format_fingerprint, formatting_warnings_json)",
                            13, bind_occurrence),
        upsert_candidate_(db,
                          "INSERT INTO technical_acronym_candidates(value, example_text, file_path, locator, status) "
                          "VALUES (?, ?, ?, ?, 'pending') ON CONFLICT(value) DO UPDATE SET "
                          "example_text = excluded.example_text, file_path = excluded.file_path, "
                          "locator = excluded.locator, updated_at = CURRENT_TIMESTAMP WHERE status = 'pending'") {}

  void write_file(const FileAnalysis& file) {
    insert_file_.bind(1, project_id_);
    insert_file_.bind(2, file.file_path);
    insert_file_.bind(3, file.document_type);
    insert_file_.bind(4, file.coverage_complete ? 1 : 0);
    insert_file_.bind(5, joined(file.unsupported_categories, "\n"));
    insert_file_.bind(6, joined(file.errors, "\n"));
    insert_file_.bind(7, file.source_size);
    insert_file_.bind(8, file.source_mtime_ns);
    insert_file_.bind(9, file.source_sha256);
    insert_file_.exec();
    insert_file_.reset();
    for (const auto& occurrence : file.occurrences) write_occurrence(occurrence);
  }

  // Writes the occurrence rows still waiting for their batch.
  void finish() { insert_occurrences_.finish(); }

  const std::vector<NewEntry>& new_entries() const { return new_entries_; }
  const std::vector<Place>& places(const std::string& key) const { return places_.at(key); }

 private:
  std::vector<std::string> phrases_of(const TextOccurrence& occurrence) {
    std::vector<std::string> phrases;
    for (const auto& point : occurrence.phrases) {
      if (occurrence.kind != "technical_demand" || known_.known(point, normalize_source(point))) {
        phrases.push_back(point);
        continue;
      }
      if (!technical_terms_) technical_terms_.emplace(terms_.abbreviations, terms_.acronyms, terms_.rejected);
      auto split = analysis::split_technical_demand_sentences_with_candidates(point, *technical_terms_);
      for (const auto& candidate : split.acronym_candidates) write_candidate(candidate, point, occurrence);
      phrases.insert(phrases.end(), split.parts.begin(), split.parts.end());
    }
    return phrases;
  }

  void write_candidate(const std::string& value, const std::string& point, const TextOccurrence& occurrence) {
    upsert_candidate_.bind(1, value);
    upsert_candidate_.bind(2, point);
    upsert_candidate_.bind(3, occurrence.file_path);
    upsert_candidate_.bind(4, occurrence.locator);
    upsert_candidate_.exec();
    upsert_candidate_.reset();
  }

  // What a phrase's rows need, found once per distinct phrase: a phrase repeats across a drawing set.
  struct Phrase {
    std::string key;
    std::vector<Place>* places = nullptr;  // of its key; a node of places_, which stays in place
    bool seen = false;                     // once seen, its key is known or is a new entry
  };

  Phrase& phrase_of(const std::string& text) {
    auto found = phrases_.find(text);
    if (found != phrases_.end()) return found->second;
    Phrase& phrase = phrases_[text];
    phrase.key = normalize_source(text);
    if (!phrase.key.empty()) phrase.places = &places_[phrase.key];
    return phrase;
  }

  void write_occurrence(const TextOccurrence& occurrence) {
    const std::string* formatting =
        &formatting_texts_.text_of(occurrence.formatting, occurrence.format_fingerprint, formatting_);
    const std::string* warnings = &warning_texts_.text_of(occurrence.formatting_warnings, "", warnings_);
    // Only technical requirements are split: other phrases are used as they are, not copied.
    std::vector<std::string> split;
    const bool demand = occurrence.kind == "technical_demand";
    if (demand) split = phrases_of(occurrence);
    for (const auto& text : demand ? split : occurrence.phrases) {
      Phrase& phrase = phrase_of(text);
      if (phrase.key.empty()) continue;
      phrase.places->push_back(&occurrence);
      // Every bound text outlives the batch's run: no copy per row.
      OccurrenceRow& row = insert_occurrences_.next();
      row.project_id = project_id_;
      row.occurrence = &occurrence;
      row.key = &phrase.key;
      row.formatting = held(formatting, formatting_, row.own_formatting);
      row.warnings = held(warnings, warnings_, row.own_warnings);
      if (phrase.seen) continue;
      phrase.seen = true;
      if (known_.known(text, phrase.key)) continue;
      // Stored once its places are all known, with where it was found.
      new_entries_.push_back({text, phrase.key});
      known_.add(phrase.key);
    }
  }

  SQLite::Database& db_;
  std::int64_t project_id_;
  KnownTexts& known_;
  const TermLists& terms_;
  // The term lists normalised for the save's first technical demand that needs a split.
  std::optional<analysis::TechnicalTerms> technical_terms_;
  SQLite::Statement insert_file_;
  BatchedInsert<OccurrenceRow> insert_occurrences_;
  SQLite::Statement upsert_candidate_;
  std::vector<NewEntry> new_entries_;
  std::unordered_map<std::string, std::vector<Place>> places_;
  std::unordered_map<std::string, Phrase> phrases_;
  FormattingTexts formatting_texts_, warning_texts_;
  std::string formatting_, warnings_;  // the texts FormattingTexts did not keep
};

// One detailed log row waiting for its batch.
struct LogRow {
  std::int64_t project_id = 0;
  const std::string* time = nullptr;
  const TextOccurrence* place = nullptr;
  const std::string* file_path = nullptr;
  const std::string* source = nullptr;
  std::string location;
};

void bind_log(SQLite::Statement& log, int at, const LogRow& row) {
  log.bind(at, row.project_id);
  log.bindNoCopy(at + 1, *row.time);
  log.bindNoCopy(at + 2, row.place->document_type);
  log.bindNoCopy(at + 3, *row.file_path);
  log.bindNoCopy(at + 4, *row.source);
  log.bindNoCopy(at + 5, row.location);
  log.bindNoCopy(at + 6, row.place->locator);
}

std::string file_name(const std::string& path) {
  auto name = os::path_text(os::path_from_text(path).filename());
  return name.empty() ? path : name;
}

// The new entries, each with where it was found (its source file and comment),
// and one detailed log row per place; the number of entries stored.
std::int64_t store_new_entries(SQLite::Database& db, std::int64_t project_id, const std::string& project_path,
                               const std::string& analysis_time, const SnapshotWriter& writer) {
  SQLite::Statement insert(db,
                           "INSERT OR IGNORE INTO dictionary_entries(source_ru, target_en, source_file, comment, "
                           "created_by_analysis, normalized_key) VALUES (?, '', ?, ?, 1, ?)");
  std::int64_t stored = 0;
  BatchedInsert<LogRow> log(
      db, "INSERT INTO detailed_log(project_id, timestamp, document_type, file_path, source_text, location, locator)",
      7, bind_log);
  // Resolving a path reads the file system: once per file, not once per place.
  std::unordered_map<std::string, std::string> relative_paths;
  auto relative = [&](const std::string& file_path) -> const std::string& {
    auto found = relative_paths.find(file_path);
    if (found == relative_paths.end())
      found = relative_paths.emplace(file_path, project_relative_file_path(file_path, project_path)).first;
    return found->second;
  };
  for (const auto& entry : writer.new_entries()) {
    std::vector<Place> places;
    // Views into the occurrences, which outlive the save: no copy of three texts per place.
    std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
    std::vector<std::string> files;
    for (const Place place : writer.places(entry.key)) {
      if (!seen.insert({place->file_path, place->locator, place->kind}).second) continue;
      places.push_back(place);
      if (std::find(files.begin(), files.end(), place->file_path) == files.end()) files.push_back(place->file_path);
    }
    std::string source_file, comment;
    if (files.size() == 1) {
      source_file = file_name(files.front());
      comment = places.size() == 1
                    ? "Место: " + dictionary_occurrence_location(places[0]->kind, places[0]->sheet, places[0]->locator)
                    : "Мест в файле: " + std::to_string(places.size()) + ". Смотри подробный лог.";
    } else {
      source_file = "Смотри подробный лог";
      comment =
          "Найдено в файлах: " + std::to_string(files.size()) + "; вхождений: " + std::to_string(places.size()) + ".";
    }
    insert.bind(1, entry.source);
    insert.bind(2, source_file);
    insert.bind(3, comment);
    insert.bind(4, entry.key);
    const bool fresh = insert.exec() == 1;
    insert.reset();
    if (!fresh) continue;
    ++stored;
    for (const Place place : places) {
      LogRow& row = log.next();
      row.project_id = project_id;
      row.time = &analysis_time;
      row.place = place;
      row.file_path = &relative(place->file_path);
      row.source = &entry.source;
      row.location = dictionary_occurrence_location(place->kind, place->sheet, place->locator);
    }
  }
  log.finish();
  return stored;
}

void complete_session(SQLite::Database& db, std::int64_t project_id, const std::string& session_id,
                      const std::string& report_path) {
  SQLite::Statement states(db,
                           "SELECT COALESCE(SUM(state NOT IN ('done', 'error')), 0), COALESCE(SUM(state = 'error'), 0) "
                           "FROM analysis_session_documents WHERE session_id = ?");
  states.bind(1, session_id);
  states.executeStep();
  if (states.getColumn(0).getInt64() > 0)
    throw corvane::RuntimeError("Нельзя активировать отчёт незавершённой сессии анализа.");
  std::int64_t errors = states.getColumn(1).getInt64();
  SQLite::Statement update(db,
                           "UPDATE analysis_sessions SET state = ?, last_error = ?, report_path = ?, "
                           "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND project_id = ?");
  update.bind(1, errors > 0 ? "failed" : "completed");
  update.bind(2, errors > 0 ? "Требуют повторного анализа документов: " + std::to_string(errors) + "." : "");
  update.bind(3, report_path);
  update.bind(4, session_id);
  update.bind(5, project_id);
  if (update.exec() != 1) throw corvane::RuntimeError("Сессия анализа не принадлежит проекту.");
}

}  // namespace

std::int64_t AppDatabase::save_analysis(std::int64_t project_id, const analysis::AnalysisResult& result,
                                        const std::optional<std::filesystem::path>& report_path,
                                        const std::string& analysis_session_id) {
  if (!analysis_session_id.empty() && !report_path)
    throw corvane::ArgumentError("Для завершения сессии анализа требуется итоговый отчёт.");
  auto& db = connection();
  std::string project_path;
  {
    SQLite::Statement query(db, "SELECT path FROM projects WHERE id = ?");
    query.bind(1, project_id);
    if (query.executeStep()) project_path = query.getColumn(0).getString();
  }
  std::string analysis_time = db::local_time_text();
  KnownTexts known(db);
  TermLists terms{technical_abbreviations(), technical_acronyms(), rejected_technical_acronyms()};
  std::string resolved_report = report_path ? os::path_text(os::resolve_path(*report_path)) : "";

  const LargerPageCache cache(db);
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  for (const char* sql :
       {"DELETE FROM text_occurrences WHERE project_id = ?", "DELETE FROM analyzed_files WHERE project_id = ?"}) {
    SQLite::Statement remove(db, sql);
    remove.bind(1, project_id);
    remove.exec();
  }
  SnapshotWriter writer(db, project_id, known, terms);
  for (const auto& file : result.files) writer.write_file(file);
  writer.finish();
  const std::int64_t stored = store_new_entries(db, project_id, project_path, analysis_time, writer);
  db::delete_orphan_analysis_entries(db);
  if (report_path) {
    SQLite::Statement update(db,
                             "UPDATE projects SET analysis_report_path = ?, analysis_updated_at = CURRENT_TIMESTAMP "
                             "WHERE id = ?");
    update.bind(1, resolved_report);
    update.bind(2, project_id);
    update.exec();
  }
  if (!analysis_session_id.empty()) complete_session(db, project_id, analysis_session_id, resolved_report);
  transaction.commit();
  return stored;
}

}  // namespace app
