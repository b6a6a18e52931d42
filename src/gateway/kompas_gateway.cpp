/*
 * Runs named KOMPAS operations through one runtime that exists from open() until close(); a null
 * runtime_ is the closed state that each entry point tests or tolerates. open() builds the runtime
 * from the settings map, loads the type libraries on the worker, connects the session and checks
 * its root objects, undoing all of it on failure. call() connects the session again, looks the
 * name up in the operation table and hands the runtime to the row found. Failures inside the try
 * blocks go through gateway_error, so callers have one exception type to catch.
 */
#include "gateway/kompas_gateway.hpp"

#include "corvane/errors.hpp"
#include "corvane/request.hpp"
#include "corvane/text.hpp"
#include "platform/com/com_error.hpp"
#include "platform/os/path_rules.hpp"
#include "platform/os/process.hpp"

namespace gateway {

namespace {

namespace fs = std::filesystem;

// An entry that is present but empty counts as absent, so a blank value also yields the fallback.
std::string setting(const SettingsMap& map, const std::string& key, const std::string& fallback) {
  auto it = map.find(key);
  return it == map.end() || it->second.empty() ? fallback : it->second;
}

// The program's own "data" folder: beside the executable.
fs::path program_data_dir() {
  // The current directory stands in when the executable's path cannot be determined.
  auto exe = os::executable_path();
  fs::path base = exe ? exe->parent_path() : fs::current_path();
  return base / "data";
}

}  // namespace

corvane::Settings settings_from_map(const SettingsMap& map) {
  fs::path artifacts = os::resolve_path(os::path_from_text(
      setting(map, "KOMPAS_API_ARTIFACTS_DIR", os::path_text(program_data_dir() / "kompas_artifacts"))));
  std::vector<fs::path> roots;
  std::string roots_text = setting(map, "KOMPAS_API_WRITE_ROOTS", "");
  std::size_t start = 0;
  // With a separator between A and B, the passes take [0,1) and [2,3), then start becomes 4 and
  // exceeds the size 3. Empty text still makes one pass, whose empty item is dropped below.
  while (start <= roots_text.size()) {
    auto end = roots_text.find(os::path_list_separator(), start);
    if (end == std::string::npos) end = roots_text.size();
    std::string item = corvane::text::trim(roots_text.substr(start, end - start));
    if (!item.empty()) roots.push_back(os::resolve_path(os::path_from_text(item)));
    start = end + 1;
  }
  // The list of write roots is therefore never empty: without a usable entry it holds the
  // artifacts folder alone.
  if (roots.empty()) roots.push_back(artifacts);
  return corvane::Settings{
      .allow_launch = settings_flag(setting(map, "KOMPAS_API_ALLOW_LAUNCH", "1")),
      .visible_on_connect = settings_flag(setting(map, "KOMPAS_API_VISIBLE", "0")),
      .artifacts_dir = artifacts,
      .allowed_write_roots = roots,
      .sdk_root = std::nullopt,
  };
}

KompasGateway::KompasGateway(SettingsMap settings, ::com::ComRuntime& runtime)
    : settings_(std::move(settings)), com_runtime_(runtime) {}

KompasGateway::~KompasGateway() {
  // An exception must not leave a destructor. The call reaches this class's close() even if a
  // derived class overrides it, because the derived part is already destroyed.
  corvane::best_effort("gateway", "Закрытие шлюза КОМПАС при его разрушении", "деструктор не может сообщить ошибку",
                       [this] { close(); });
}

// Unlike settings_from_map, this applies no default: a missing key gives empty text, not "1".
std::string KompasGateway::allow_launch_text() const {
  auto it = settings_.find("KOMPAS_API_ALLOW_LAUNCH");
  return it == settings_.end() ? std::string() : it->second;
}

void KompasGateway::open() {
  if (runtime_) throw KompasGatewayError("Подключение к КОМПАС уже открыто.");
  // A failure while building the runtime reaches the caller unchanged.
  runtime_ = std::make_unique<TranslatorRuntime>(settings_from_map(settings_), com_runtime_);
  try {
    runtime_->worker.invoke([this] {
      try {
        com_runtime_.load_type_library(KOMPAS_API5_GUID, 1, 0);
        com_runtime_.load_type_library(KOMPAS_API7_GUID, 1, 0);
      } catch (const std::exception&) {
        std::throw_with_nested(
            corvane::RuntimeError("Не удалось загрузить зарегистрированные библиотеки типов API5/API7 КОМПАС."));
      }
    });
    runtime_->session.connect();
    runtime_->worker.invoke([this] { bind_typed_roots(); });
  } catch (...) {
    auto first = std::current_exception();
    // Moving the runtime out first leaves the gateway closed whatever the cleanup does, so open()
    // can be tried again.
    auto runtime = std::move(runtime_);
    corvane::best_effort("gateway", "Освобождение среды после неудачного открытия",
                         "вызывающий получает исходную ошибку открытия", [&] { runtime->aclose(); });
    throw gateway_error(first, allow_launch_text());
  }
}

void KompasGateway::bind_typed_roots() {
  ::com::Dispatch kompas, application;
  try {
    kompas = runtime_->session.kompas();
    application = runtime_->session.application();
  } catch (const std::exception&) {
    throw corvane::RuntimeError("КОМПАС подключён без корневых объектов API5/API7.");
  }
  try {
    auto typed_kompas = kompas.query("KompasObject");
    auto typed_application = application.query("IApplication");
    // A null interface is turned into an exception here so that the catch below wraps it like any
    // other binding failure.
    if (!typed_kompas || !typed_application) throw corvane::RuntimeError("QueryInterface вернул null");
    auto documents = typed_application.get("Documents").as_dispatch();
    if (!documents || !documents.is_method("Open"))
      throw corvane::RuntimeError("Типизированный IDocuments не содержит метод Open.");
  } catch (const std::exception&) {
    std::throw_with_nested(
        corvane::RuntimeError("Не удалось привязать COM-сеанс к типизированным интерфейсам API5/API7 КОМПАС."));
  }
}

Plain KompasGateway::call(const std::string& name, const Plain& arguments) {
  // Operations need a prior open(); call() never opens the gateway by itself.
  if (!runtime_) throw KompasGatewayError("Подключение к КОМПАС не открыто.");
  // Read where they stand: a long list of replacements is not copied per call.
  const Arguments args = Arguments::viewing(arguments, name);
  try {
    runtime_->session.connect();
    // Arguments that are no map would otherwise run the operation on its defaults.
    if (!arguments.is_null()) corvane::request_map(name, "аргументы", arguments);
    return dispatch(name, args);
  } catch (const KompasGatewayError&) {
    // Already in the caller's form, so its code and diagnostics pass through without a second
    // mapping.
    throw;
  } catch (const ::com::ComError& error) {
    // A bare COM failure gets its code, named by the operation.
    throw gateway_error(std::make_exception_ptr(corvane::CorvaneError::from_com(name, error)), allow_launch_text());
  } catch (...) {
    throw gateway_error(std::current_exception(), allow_launch_text());
  }
}

Plain KompasGateway::dispatch(const std::string& name, const Arguments& arguments) {
  const auto& operations = gateway_operations();
  auto it = operations.find(name);
  if (it == operations.end()) throw KompasGatewayError("Неподдерживаемая операция КОМПАС: " + name + ".");
  return it->second(*runtime_, arguments);
}

void KompasGateway::close() {
  // Ownership leaves the member before aclose() runs: is_open() is false even if the release
  // throws, and a second close() does nothing.
  auto runtime = std::move(runtime_);
  if (runtime) runtime->aclose();
}

}  // namespace gateway
