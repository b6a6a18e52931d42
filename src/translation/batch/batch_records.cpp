// The document and batch outcome records and their stored form.
#include "translation/batch/batch_records.hpp"

#include "corvane/errors.hpp"

namespace translation {
namespace {

// A stored key of the wrong type is a damaged journal row, not a default.
[[noreturn]] void damaged(const char* key) {
  throw corvane::RuntimeError(std::string("Сохранённый результат документа повреждён: поле ") + key + ".");
}

// Absent and null both read as empty text, so {"error": null} is accepted while {"error": 5}
// raises.
std::string text_field(const Json& in, const char* key) {
  const auto found = in.find(key);
  if (found == in.end() || found->is_null()) return {};
  if (!found->is_string()) damaged(key);
  return found->get<std::string>();
}

// Only the outer array is checked; its elements are copied as they are, whatever their type.
std::vector<Json> list_field(const Json& in, const char* key) {
  const auto found = in.find(key);
  if (found == in.end() || found->is_null()) return {};
  if (!found->is_array()) damaged(key);
  return std::vector<Json>(found->begin(), found->end());
}

}  // namespace

// A verification value that is not an object is stored as {}, because from_json would reject any
// other non-null kind.
void to_json(Json& out, const DrawingTranslationFileResult& value) {
  out = Json{{"source_path", value.source_path},
             {"output_path", value.output_path},
             {"status", value.status},
             {"replacement_count", value.replacement_count},
             {"unapplied", value.unapplied},
             {"error", value.error},
             {"verification", value.verification.is_object() ? value.verification : Json::object()},
             {"link_recoveries", value.link_recoveries}};
}

// The target is reset before the fields are read, so keys absent from the row cannot keep old
// values; when a later field is damaged, the exception leaves the target partly filled.
void from_json(const Json& in, DrawingTranslationFileResult& value) {
  if (!in.is_object()) throw corvane::RuntimeError("Сохранённый результат документа повреждён: не объект.");
  value = DrawingTranslationFileResult{};
  value.source_path = text_field(in, "source_path");
  value.output_path = text_field(in, "output_path");
  value.status = text_field(in, "status");
  if (const auto count = in.find("replacement_count"); count != in.end() && !count->is_null()) {
    // A floating-point number such as 3.0 is refused too, not rounded.
    if (!count->is_number_integer()) damaged("replacement_count");
    value.replacement_count = count->get<std::int64_t>();
  }
  value.unapplied = list_field(in, "unapplied");
  value.error = text_field(in, "error");
  if (const auto flags = in.find("verification"); flags != in.end() && !flags->is_null()) {
    if (!flags->is_object()) damaged("verification");
    value.verification = *flags;
  }
  value.link_recoveries = list_field(in, "link_recoveries");
}

// A status that is neither constant is counted by neither method, so this and failed_count() need
// not add up to files.size().
std::int64_t DrawingTranslationResult::translated_count() const {
  std::int64_t count = 0;
  for (const auto& file : files) count += file.status == FILE_STATUS_VERIFIED ? 1 : 0;
  return count;
}

std::int64_t DrawingTranslationResult::failed_count() const {
  std::int64_t count = 0;
  for (const auto& file : files) count += file.status == FILE_STATUS_FAILED ? 1 : 0;
  return count;
}

// Sums over every record, failed ones included, with no look at status.
std::int64_t DrawingTranslationResult::replacement_count() const {
  std::int64_t count = 0;
  for (const auto& file : files) count += file.replacement_count;
  return count;
}

}  // namespace translation
