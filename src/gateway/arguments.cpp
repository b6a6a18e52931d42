/*
 * Reads the arguments of one operation from a JSON object and turns each into a typed value, a
 * default or a refusal. The readers with a default look the key up through find, which makes an
 * absent key and a null value the same, and pass a present value on to the required reader or a
 * shared request helper together with the operation name and key. Lists and maps come back as
 * references into the argument map or to a static empty value, so they must not be kept longer
 * than that map.
 */
#include "gateway/arguments.hpp"

#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "corvane/text.hpp"

namespace gateway {

namespace {

std::string shown(const Plain& value) {
  return value.is_string() ? corvane::quoted(value.get<std::string>()) : value.dump();
}

}  // namespace

// Trimming and folding come before the comparison, so " ДА " matches "да". An empty optional means
// that neither list held the word, which lets settings_flag read it as false while flag refuses
// it.
std::optional<bool> flag_word(const std::string& text) {
  std::string word = corvane::text::fold_case(corvane::text::trim(text));
  for (const char* yes : {"да", "1", "on", "yes", "true"}) {
    if (word == yes) return true;
  }
  for (const char* no : {"нет", "0", "off", "no", "false"}) {
    if (word == no) return false;
  }
  return std::nullopt;
}

bool settings_flag(const std::string& value) { return flag_word(value).value_or(false); }

const Plain* Arguments::find(const std::string& key) const {
  auto it = map_->find(key);
  if (it == map_->end() || it->is_null()) return nullptr;
  return &*it;
}

void Arguments::refuse(const std::string& key, const std::string& message) const {
  throw corvane::RequestError(operation_, key, message);
}

bool Arguments::has(const std::string& key) const { return map_->contains(key); }

Arguments Arguments::viewing(const Plain& map, std::string operation) {
  static const Plain empty = Plain::object();
  // The static object gives the view a target that outlives it when `map` is not an object.
  return Arguments(View{}, map.is_object() ? map : empty, std::move(operation));
}

std::string Arguments::text(const std::string& key) const {
  const Plain& value = reader().required(key);
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return value.dump();
  return corvane::request_text(operation_, key, value);
}

std::string Arguments::text(const std::string& key, const std::string& fallback) const {
  return find(key) ? text(key) : fallback;
}

std::optional<std::string> Arguments::optional_text(const std::string& key) const {
  if (!find(key)) return std::nullopt;
  return text(key);
}

// The fallback serves an absent or null value only: the integer 2, or a text in neither word list,
// falls through every branch to the refusal.
bool Arguments::flag(const std::string& key, bool fallback) const {
  const Plain* value = find(key);
  if (!value) return fallback;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    if (n == 0 || n == 1) return n == 1;
  }
  if (value->is_string()) {
    if (auto word = flag_word(value->get<std::string>())) return *word;
  }
  refuse(key, key + ": ожидалось 1/0 или true/false, получено " + shown(*value));
}

std::int64_t Arguments::integer(const std::string& key, corvane::IntegerWidth width) const {
  return reader().integer(key, width);
}

std::int64_t Arguments::integer(const std::string& key, std::int64_t fallback, corvane::IntegerWidth width) const {
  return find(key) ? integer(key, width) : fallback;
}

const Plain& Arguments::list(const std::string& key) const {
  static const Plain empty = Plain::array();
  const Plain* value = find(key);
  // An empty text stands for an empty list here; a text of blanks goes on to request_list.
  if (!value || (value->is_string() && value->get<std::string>().empty())) return empty;
  return corvane::request_list(operation_, key, *value);
}

const Plain& Arguments::map(const std::string& key) const {
  static const Plain empty = Plain::object();
  const Plain* value = find(key);
  if (!value || (value->is_string() && value->get<std::string>().empty())) return empty;
  return corvane::request_map(operation_, key, *value);
}

}  // namespace gateway
