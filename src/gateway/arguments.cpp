#include "gateway/arguments.hpp"

#include <cmath>

#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"

namespace gateway {

namespace {

std::string shown(const Plain& value) {
  return value.is_string() ? corvane::quoted(value.get<std::string>()) : value.dump();
}

}  // namespace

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
  auto it = map_.find(key);
  if (it == map_.end() || it->is_null()) return nullptr;
  return &*it;
}

bool Arguments::has(const std::string& key) const { return map_.contains(key); }

std::string Arguments::text(const std::string& key) const {
  const Plain* value = find(key);
  if (!value) {
    if (map_.contains(key)) throw corvane::ArgumentError(key + ": ожидался текст, получено None");
    throw corvane::LookupError("Не указан обязательный аргумент " + corvane::quoted(key) + ".");
  }
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  if (value->is_number()) return value->dump();
  throw corvane::ArgumentError(key + ": ожидался текст, получено " + shown(*value));
}

std::string Arguments::text(const std::string& key, const std::string& fallback) const {
  return find(key) ? text(key) : fallback;
}

std::optional<std::string> Arguments::optional_text(const std::string& key) const {
  if (!find(key)) return std::nullopt;
  return text(key);
}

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
  throw corvane::ArgumentError(key + ": ожидалось 1/0 или true/false, получено " + shown(*value));
}

std::int64_t Arguments::integer(const std::string& key) const {
  const Plain* value = find(key);
  if (!value) {
    if (map_.contains(key)) throw corvane::ArgumentError(key + ": ожидалось целое число, получено None");
    throw corvane::LookupError("Не указан обязательный аргумент " + corvane::quoted(key) + ".");
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    double d = value->get<double>();
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value->is_string()) {
    std::string s = corvane::text::trim(value->get<std::string>());
    std::size_t used = 0;
    // Out of range or not a number: the argument error below names the value.
    auto n = corvane::value_or_error([&] { return std::stoll(s, &used, 10); });
    if (n.ok() && used == s.size() && !s.empty()) return *n.value;
  }
  throw corvane::ArgumentError(key + ": ожидалось целое число, получено " + shown(*value));
}

std::int64_t Arguments::integer(const std::string& key, std::int64_t fallback) const {
  return find(key) ? integer(key) : fallback;
}

Plain Arguments::list(const std::string& key) const {
  const Plain* value = find(key);
  if (!value || (value->is_string() && value->get<std::string>().empty())) return Plain::array();
  if (value->is_array()) return *value;
  throw corvane::ArgumentError(key + ": ожидался список, получено " + shown(*value));
}

Plain Arguments::map(const std::string& key) const {
  const Plain* value = find(key);
  if (!value || (value->is_string() && value->get<std::string>().empty())) return Plain::object();
  if (value->is_object()) return *value;
  throw corvane::ArgumentError(key + ": ожидался словарь, получено " + shown(*value));
}

}  // namespace gateway
