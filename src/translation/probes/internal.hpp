#pragma once

// Internals shared by the two probes: their own gateways and temporary
// folders, and the hidden working copy.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "translation/probes/probe_gateway.hpp"

namespace translation::probes {

using Plain = nlohmann::ordered_json;

// A member of a map, or null when the value is no map or lacks it.
const Plain& member(const Plain& map, const char* key);
// A value as text: a string itself, null "", anything else its JSON text.
std::string text_of(const Plain& value);
bool has_cyrillic(std::string_view text);
bool has_latin(std::string_view text);

// The settings of a probe's own gateway: its artifacts in `artifacts`,
// writes allowed below `write_root`, KOMPAS kept invisible.
gateway::SettingsMap probe_settings(const std::filesystem::path& artifacts, const std::filesystem::path& write_root);

// Runs `body` with an opened gateway of the factory, closing it however `body` ends.
void with_probe_gateway(const GatewayFactory& factory, const gateway::SettingsMap& settings,
                        const std::function<void(gateway::KompasGateway&)>& body);

// A temporary folder with the name prefix, removed with its content when it goes.
class ProbeTempFolder {
 public:
  explicit ProbeTempFolder(std::string_view prefix);
  ~ProbeTempFolder();
  ProbeTempFolder(const ProbeTempFolder&) = delete;
  ProbeTempFolder& operator=(const ProbeTempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder now; a failure is raised.
  void remove();

 private:
  std::filesystem::path path_;
};

// The hidden working copy beside an output: created exclusively as a byte
// copy of the source with its file times, published onto the output by a
// rename that refuses an existing file, and otherwise deleted with its ".bak"
// when it goes (only this file and its own ".bak", never anything else).
class WorkingCopy {
 public:
  WorkingCopy(const std::filesystem::path& source, const std::filesystem::path& output);
  ~WorkingCopy();
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Renames the copy onto the output; FileError "Выходной файл уже существует: "
  // + path when the output exists by now.
  void publish();

 private:
  std::filesystem::path path_;
  std::filesystem::path output_;
  bool published_ = false;
};

// The texts a reference pair compares: language texts of free texts, raw texts otherwise.
std::pair<std::string, std::string> compared_texts(const Plain& russian, const Plain& english);

// The "document_close" arguments of a probe: never saving, discarding only when asked.
Plain close_arguments(const std::string& document_id, bool discard_changes);

// Opens `path` in the gateway for editing; RuntimeError `refusal` when KOMPAS gives no document id.
std::string open_for_edit(gateway::KompasGateway& gateway, const std::filesystem::path& path,
                          const std::string& refusal);

}  // namespace translation::probes
