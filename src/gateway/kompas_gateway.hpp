#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "corvane/swallow.hpp"
#include "gateway/arguments.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/translator_runtime.hpp"
#include "platform/com/com_runtime.hpp"

namespace gateway {

using corvane::com::KOMPAS_API5_GUID;
using corvane::com::KOMPAS_API7_GUID;

using SettingsMap = std::map<std::string, std::string>;

// The back-end settings built from a gateway settings map.
corvane::Settings settings_from_map(const SettingsMap& map);

// The one named-operation door to KOMPAS-3D for analysis and translation.
// Open it for a batch, run operations with call(), close it at the end; every
// failure arrives as KompasGatewayError.
class KompasGateway {
 public:
  explicit KompasGateway(SettingsMap settings = {}, ::com::ComRuntime& runtime = ::com::default_runtime());
  // Closes a gateway still open, ignoring what the close cannot release.
  virtual ~KompasGateway();
  KompasGateway(const KompasGateway&) = delete;
  KompasGateway& operator=(const KompasGateway&) = delete;

  // Builds the runtime, loads both type libraries, connects and binds the roots.
  // The three entry points are virtual so that tests can script a gateway.
  virtual void open();
  virtual Plain call(const std::string& name, const Plain& arguments = nullptr);
  virtual void close();
  bool is_open() const { return static_cast<bool>(runtime_); }

  // The runtime while open (in-process callers and tests).
  TranslatorRuntime* runtime() { return runtime_.get(); }

  using Operation = std::function<Plain(TranslatorRuntime&, const Arguments&)>;

 private:
  void bind_typed_roots();
  Plain dispatch(const std::string& name, const Arguments& arguments);
  std::string allow_launch_text() const;

  SettingsMap settings_;
  ::com::ComRuntime& com_runtime_;
  std::unique_ptr<TranslatorRuntime> runtime_;
};

// Opens a gateway for the length of `body` and closes it however `body` ends.
template <class Body>
auto with_gateway(SettingsMap settings, Body&& body) {
  KompasGateway gateway(std::move(settings));
  gateway.open();
  struct Closer {
    KompasGateway& g;
    ~Closer() {
      corvane::best_effort("gateway", "Закрытие шлюза КОМПАС", "исход тела важнее ошибки закрытия",
                           [this] { g.close(); });
    }
  } closer{gateway};
  return body(gateway);
}

// The operations of the table, by exact name.
const std::map<std::string, KompasGateway::Operation>& gateway_operations();

}  // namespace gateway
