/*
 * Appends operation events to a journal file, one JSON object per line. prepare turns an
 * operation's fields into text once, line_text joins that text to the base keys and the event's
 * own members, and write_line appends the result under a lock. The start, success and error lines
 * of one operation can thus share the same prepared fields. record and record_start let a write
 * error reach the caller, while the success and failure methods are noexcept and turn it into a
 * log warning, so that journalling cannot replace the operation's own outcome.
 */
#include "corvane/audit.hpp"

#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "corvane/log.hpp"
#include "corvane/swallow.hpp"
#include "platform/os/file_access.hpp"
#include "platform/os/path_rules.hpp"
#include "platform/os/process.hpp"

namespace corvane {

namespace {

constexpr std::string_view kLogger = "corvane.audit";

// Id128 gives 32 hex digits without braces or hyphens.
std::string new_session_id() { return QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString(); }

double duration_ms(std::chrono::steady_clock::time_point started) {
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  // Rounds to whole microseconds while staying in milliseconds: 12.34567 becomes 12345.67, then
  // 12346, then 12.346.
  return std::round(elapsed.count() * 1000.0) / 1000.0;
}

// Assigning to an existing key of an ordered object replaces its value and keeps its position; a
// new key goes to the end. Anything but an object adds nothing.
void append_fields(nlohmann::ordered_json& line, const nlohmann::ordered_json& fields) {
  if (!fields.is_object()) return;
  for (const auto& [key, value] : fields.items()) line[key] = value;
}

// An absent value becomes JSON null, so the key still appears in the line.
nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_json(const std::optional<std::int32_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// pid_text_ is built from pid_, so the class must declare pid_ first, since members are
// initialised in declaration order. The file is not touched until the first line is written.
OperationJournal::OperationJournal(std::filesystem::path path)
    : path_(std::move(path)), session_id_(new_session_id()), pid_(os::process_id()), pid_text_(std::to_string(pid_)) {}

namespace {

// The stamp's characters into `buffer`; returns their end.
char* timestamp_chars(std::chrono::system_clock::time_point time, char (&buffer)[48]) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970, so the time of day is never negative: one
  // microsecond before the epoch gives 1969-12-31 and 23:59:59.999999, not a negative clock on
  // 1970-01-01.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  // Written digit by digit: one per journal line, where a formatted print costs more than the rest of the stamp.
  char* out = buffer;
  // Collects the digits from the last to the first, pads with zeros and then copies them in
  // reverse. Width is a minimum: 7 with width 2 gives 07, -5 with width 4 gives -005, and a
  // five-digit year is written whole.
  const auto digits = [&out](long long value, int width) {
    if (value < 0) {  // the sign counts in the width, as in a formatted print
      *out++ = '-';
      value = -value;
      --width;
    }
    char reversed[24];
    int count = 0;
    do {
      reversed[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (int pad = count; pad < width; ++pad) *out++ = '0';
    while (count > 0) *out++ = reversed[--count];
  };
  digits(static_cast<int>(date.year()), 4);
  *out++ = '-';
  digits(static_cast<unsigned>(date.month()), 2);
  *out++ = '-';
  digits(static_cast<unsigned>(date.day()), 2);
  *out++ = 'T';
  digits(clock.hours().count(), 2);
  *out++ = ':';
  digits(clock.minutes().count(), 2);
  *out++ = ':';
  digits(clock.seconds().count(), 2);
  const auto fraction = clock.subseconds().count();
  // A whole second has no fraction at all, so stamps come in two lengths: 12:00:00+00:00, but
  // 12:00:00.000250+00:00 for 250 microseconds.
  if (fraction != 0) {
    *out++ = '.';
    digits(fraction, 6);
  }
  for (const char c : std::string_view("+00:00")) *out++ = c;
  // No terminating null is written; callers must use the range from the buffer's start to this
  // pointer.
  return out;
}

}  // namespace

std::string OperationJournal::format_timestamp(std::chrono::system_clock::time_point time) {
  char buffer[48];
  return std::string(buffer, timestamp_chars(time, buffer));
}

void OperationJournal::record(std::string_view event, std::string_view operation,
                              const nlohmann::ordered_json& fields) {
  write_line(event, operation, {}, prepare(fields));
}

namespace {

using Json = nlohmann::ordered_json;
using Serializer = nlohmann::detail::serializer<Json>;

// Every key a line writes before the operation's fields, whatever its event.
constexpr std::string_view kLineKeys[] = {"timestamp", "event",       "operation",  "session_id", "pid",
                                          "mutation",  "duration_ms", "error_type", "error_code", "hresult"};

// Plain printable ASCII is its own JSON text inside quotes.
bool plain_ascii(std::string_view text) {
  // Bytes of 0x80 and above fail whether char is signed or not: they are either negative or too
  // large. UTF-8 text beyond ASCII therefore goes to the serialiser.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

// JSON text written into a line as the library's compact dump writes it (its
// serialiser with invalid UTF-8 replaced). Scalars and plain ASCII texts are
// written here: the library's serialiser costs two allocations and a 512-byte
// indent text each time it is made, so it is made only for a text to escape or
// a container.
class LineWriter {
 public:
  explicit LineWriter(std::string& text) : text_(text) {}

  void string(std::string_view value) {
    if (plain_ascii(value)) {
      text_ += '"';
      text_ += value;
      text_ += '"';
    } else {
      // The flags ask for compact output without escaping non-ASCII characters, so Cyrillic stays
      // readable UTF-8. The serialiser appends to the same string, which keeps its output in order
      // with the text written directly.
      serializer().dump(Json(value), false, false, 0);
    }
  }

  void value(const Json& value) {
    switch (value.type()) {
      case Json::value_t::null: text_ += "null"; return;
      case Json::value_t::boolean: text_ += value.get_ref<const Json::boolean_t&>() ? "true" : "false"; return;
      case Json::value_t::number_integer: integer(value.get_ref<const Json::number_integer_t&>()); return;
      case Json::value_t::number_unsigned: integer(value.get_ref<const Json::number_unsigned_t&>()); return;
      case Json::value_t::number_float: real(value.get_ref<const Json::number_float_t&>()); return;
      case Json::value_t::string: string(value.get_ref<const Json::string_t&>()); return;
      default: serializer().dump(value, false, false, 0); return;
    }
  }

  // `,"key":value` of one member (the separator given).
  void member(char separator, std::string_view key, const Json& value) {
    text_ += separator;
    string(key);
    text_ += ':';
    // The parameter hides the method of the same name, hence the explicit this.
    this->value(value);
  }

 private:
  template <class Integer>
  void integer(Integer value) {
    // The longest 64-bit integer takes 20 characters with its sign, so the conversion always fits
    // and its error code is not checked.
    char buffer[24];
    text_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  }

  // The library's own shortest form of a real (its dump writes a real that is not finite as null).
  void real(double value) {
    if (!std::isfinite(value)) {
      text_ += "null";
      return;
    }
    char buffer[64];
    // A whole real keeps its decimal point, as 12.0, and so stays distinct from an integer.
    text_.append(buffer, nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value));
  }

  Serializer& serializer() {
    if (!serializer_)
      serializer_.emplace(nlohmann::detail::output_adapter<char>(text_), ' ', Json::error_handler_t::replace);
    return *serializer_;
  }

  // Only a reference: the string must outlive the writer and its serialiser.
  std::string& text_;
  std::optional<Serializer> serializer_;
};

}  // namespace

// The text starts with a comma so that it can follow the members directly: fields path "a" and n 2
// become ,"path":"a","n":2. An empty text means there is nothing to add, whereas no text at all
// sends line_text down its slower path.
OperationJournal::Fields OperationJournal::prepare(const nlohmann::ordered_json& fields) noexcept {
  Fields prepared{fields, std::nullopt};
  if (!fields.is_object()) {
    prepared.text.emplace();
    return prepared;
  }
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const std::string& key = it.key();
    // The text serves lines of every event, so a clash with a key that just one event writes, such
    // as hresult, already rules it out.
    if (std::find(std::begin(kLineKeys), std::end(kLineKeys), key) != std::end(kLineKeys)) return prepared;
  }
  try {
    std::string text;
    text.reserve(64 * fields.size());
    LineWriter out(text);
    for (auto it = fields.begin(); it != fields.end(); ++it) out.member(',', it.key(), it.value());
    prepared.text = std::move(text);
  } catch (...) {  // each line then writes the fields itself, and reports its own failure
    prepared.text.reset();
  }
  return prepared;
}

// Takes one of three routes: splicing in the prepared text, merging through a JSON object when a
// field repeats a key of this line, or writing the members one by one when there is no text but no
// repeat either.
std::string OperationJournal::line_text(std::string_view event, std::string_view operation,
                                        std::initializer_list<Member> members, const Fields& fields) const {
  char stamp[48];
  const std::string_view timestamp(stamp, timestamp_chars(std::chrono::system_clock::now(), stamp));
  if (fields.text) {
    // The common case: the base keys written straight into the line, then the
    // members, then the fields as the operation's scope made them once.
    std::string text;
    text.reserve(160 + fields.text->size());
    LineWriter out(text);
    // The stamp holds only digits and punctuation that need no escaping, so it goes in raw between
    // literal quotes. The event and operation get their quotes from string.
    text += "{\"timestamp\":\"";
    text += timestamp;
    text += "\",\"event\":";
    out.string(event);
    text += ",\"operation\":";
    out.string(operation);
    text += ",\"session_id\":";
    out.string(session_id_);
    text += ",\"pid\":";
    text += pid_text_;
    for (const auto& member : members) out.member(',', member.key, *member.value);
    text += *fields.text;
    text += "}\n";
    return text;
  }
  const Json event_json(event), operation_json(operation), session_json(session_id_), timestamp_json(timestamp),
      pid_json(pid_);
  // Members point at the values instead of owning them, so the JSON objects above must live until
  // the line is finished.
  const Member base[] = {{"timestamp", &timestamp_json},
                         {"event", &event_json},
                         {"operation", &operation_json},
                         {"session_id", &session_json},
                         {"pid", &pid_json}};
  auto named = [&](std::string_view key) {
    for (const auto& member : base)
      if (member.key == key) return true;
    for (const auto& member : members)
      if (member.key == key) return true;
    return false;
  };
  const Json& json = fields.json;
  // prepare tests against the keys of all events, this loop only against those of the current
  // line. A field named hresult clashes in an error line but not in a start line.
  bool overlaps = false;
  if (json.is_object())
    for (auto it = json.begin(); it != json.end() && !overlaps; ++it) overlaps = named(it.key());
  if (overlaps) {
    // A field that repeats an earlier key takes that key's place: the merged object says where.
    Json line = Json::object();
    for (const auto& member : base) line[std::string(member.key)] = *member.value;
    for (const auto& member : members) line[std::string(member.key)] = *member.value;
    // Fields go in last and win: a field pid with value 7 leaves pid in fifth place but shows 7.
    append_fields(line, json);
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  }
  std::string text;
  text.reserve(256);
  LineWriter out(text);
  // The first member opens the object with the brace; put then switches to commas.
  char separator = '{';
  auto put = [&](std::string_view key, const Json& value) {
    out.member(separator, key, value);
    separator = ',';
  };
  for (const auto& member : base) put(member.key, *member.value);
  for (const auto& member : members) put(member.key, *member.value);
  if (json.is_object())
    for (auto it = json.begin(); it != json.end(); ++it) put(it.key(), it.value());
  text += "}\n";
  return text;
}

void OperationJournal::write_line(std::string_view event, std::string_view operation,
                                  std::initializer_list<Member> members, const Fields& fields) {
  // Built before the lock is taken, so threads wait for each other only during file access.
  const std::string text = line_text(event, operation, members, fields);
  // Held until the file is closed, so threads sharing this journal append whole lines in turn.
  std::lock_guard guard(lock_);
  // The parent folders are made only when the journal cannot be opened: one open per line is the common cost.
  std::FILE* file = os::open_for_append(path_);
  if (!file) {
    const auto parent = path_.parent_path();
    if (!parent.empty()) {
      std::error_code error;
      // An existing folder is no error here. If the first open failed for another reason, the
      // second attempt fails too and its errno is reported.
      std::filesystem::create_directories(parent, error);
      if (error) {
        throw FileError("Не удалось создать каталог журнала операций " + os::path_text(parent) + ": " + error.message(),
                        parent, error);
      }
    }
    // Cleared so that an error left by the first attempt or the folder creation is not blamed on
    // this one.
    errno = 0;
    file = os::open_for_append(path_);
  }
  if (!file) {
    // EIO stands in when the open failed without setting errno, because code 0 would read as
    // success.
    const std::error_code error(errno != 0 ? errno : EIO, std::generic_category());
    throw FileError("Не удалось открыть журнал операций " + os::path_text(path_) + ": " + error.message(), path_,
                    error);
  }
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // The call stands left of && so that it runs even after a short write; the same order below
  // makes sure the file is closed on every path.
  written = std::fflush(file) == 0 && written;
  // Saved now because fclose may overwrite errno.
  const int write_errno = errno;
  written = std::fclose(file) == 0 && written;
  if (!written) {
    // Prefers the code from the write or flush, then the one from the close, then EIO.
    const int code = write_errno != 0 ? write_errno : (errno != 0 ? errno : EIO);
    const std::error_code error(code, std::generic_category());
    throw FileError("Не удалось записать журнал операций " + os::path_text(path_) + ": " + error.message(), path_,
                    error);
  }
}

// Not noexcept, unlike the two outcome methods: if the start line cannot be written, the caller
// gets the exception.
void OperationJournal::record_start(std::string_view name, bool mutation, const Fields& fields) {
  const nlohmann::ordered_json mutation_json(mutation);
  write_line("start", name, {{"mutation", &mutation_json}}, fields);
}

// The operation is already done by now, so a lost line is logged and not thrown.
void OperationJournal::record_success(std::string_view name, bool mutation, const Fields& fields,
                                      Clock::time_point started) noexcept {
  try {
    const nlohmann::ordered_json mutation_json(mutation), duration_json(duration_ms(started));
    write_line("success", name, {{"mutation", &mutation_json}, {"duration_ms", &duration_json}}, fields);
  } catch (const std::exception& error) {
    log_warning(kLogger,
                "Не удалось записать в журнал операций успех операции «" + std::string(name) + "»: " + error.what());
  } catch (...) {
    log_warning(kLogger, "Не удалось записать в журнал операций успех операции «" + std::string(name) + "».");
  }
}

// Returns an empty string once the line is written, otherwise the reason it was not, which
// record_failure_of can attach to the original error.
std::string OperationJournal::record_failure(std::string_view name, bool mutation, const Fields& fields,
                                             Clock::time_point started, const std::string& error_type,
                                             const std::optional<std::string>& error_code,
                                             const std::optional<std::int32_t>& hresult) noexcept {
  std::string failure;
  try {
    const nlohmann::ordered_json mutation_json(mutation), duration_json(duration_ms(started)), type_json(error_type),
        code_json = optional_json(error_code), hresult_json = optional_json(hresult);
    write_line("error", name,
               {{"mutation", &mutation_json},
                {"duration_ms", &duration_json},
                {"error_type", &type_json},
                {"error_code", &code_json},
                {"hresult", &hresult_json}},
               fields);
    return {};
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = error_type_name(std::current_exception());
  }
  try {
    log_warning(kLogger,
                "Не удалось записать в журнал операций ошибку операции «" + std::string(name) + "»: " + failure);
  } catch (...) {  // not even the log line could be built: the caller still gets the text
  }
  return failure;
}

// Writes the fixed type name CorvaneError, also for derived classes. The error is taken by
// non-const reference because a journal failure is added to its diagnostics.
void OperationJournal::record_failure_of(std::string_view name, bool mutation, const Fields& fields,
                                         Clock::time_point started, CorvaneError& error) noexcept {
  const std::string failure =
      record_failure(name, mutation, fields, started, "CorvaneError", error.code(), error.error_hresult());
  if (failure.empty()) return;
  best_effort(kLogger, "Запись ошибки журнала в диагностику", "исходная ошибка важнее",
              [&] { error.add_diagnostic("journal_error", failure); });
}

// The error is const here, so a journal failure ends in the log warning and the returned text is
// dropped.
void OperationJournal::record_failure_of(std::string_view name, bool mutation, const Fields& fields,
                                         Clock::time_point started, const std::exception& error) noexcept {
  std::string type;
  std::optional<std::string> code;
  std::optional<std::int32_t> hresult;
  // What cannot be read of the failure stays empty; the journal line is written all the same.
  best_effort(kLogger, "Чтение типа и кода ошибки для журнала", "строка журнала пишется с тем, что известно", [&] {
    // Read first, so the type survives in the line if reading the code or the hresult then throws.
    type = error_type_name(error);
    if (const auto* named = dynamic_cast<const NamedError*>(&error)) {
      code = named->error_code();
      hresult = named->error_hresult();
    }
  });
  record_failure(name, mutation, fields, started, type, code, hresult);
}

// For a thrown object that offers no type or code to read: the line gets a fixed type name and
// null for the other two.
void OperationJournal::record_failure_of_unknown(std::string_view name, bool mutation, const Fields& fields,
                                                 Clock::time_point started) noexcept {
  record_failure(name, mutation, fields, started, "UnknownError", std::nullopt, std::nullopt);
}

}  // namespace corvane
