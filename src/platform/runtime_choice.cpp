// The one place that chooses the COM runtime of this build: Windows COM on
// Windows, the simulated KOMPAS-3D everywhere else.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/com/com_runtime.hpp"
#include "platform/os/path_rules.hpp"

#ifdef _WIN32
#include "platform/win32/win_runtime.hpp"
#else
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/kompas_sim/sim_runtime.hpp"
#endif

namespace com {

ComRuntime& default_runtime() {
#ifdef _WIN32
  return win32::win_runtime();
#else
  return kompas_sim::sim_runtime();
#endif
}

namespace {

DocumentFileVerdict unreadable_file(int error) {
  const bool denied = error == EACCES || error == EPERM;
  return {denied ? DocumentFileProblem::no_access : DocumentFileProblem::unreadable,
          error != 0 ? std::generic_category().message(error) : std::string()};
}

}  // namespace

DocumentFileVerdict document_file_problem(const std::string& path) {
  const std::filesystem::path file = os::path_from_text(path);
#ifdef _WIN32
  errno = 0;
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return unreadable_file(errno);
  stream.get();
  if (stream.bad()) return unreadable_file(errno);
  return {};
#else
  // Read as the running instance's Documents.Open reads it: its catalogue gives the sheets their styles.
  const std::shared_ptr<kompas_sim::Instance> instance = kompas_sim::Server::instance().running_shared();
  if (!instance) {
    errno = 0;
    std::ifstream stream(file, std::ios::binary);
    return stream ? DocumentFileVerdict{} : unreadable_file(errno);
  }
  std::lock_guard lock(instance->lock());
  kompas_sim::LoadedFile loaded;
  try {
    loaded = kompas_sim::DocumentModel::load_file_checked(instance.get(), file);
  } catch (const std::exception&) {
    // Content that breaks the reader itself (a count far beyond any document) is damage too.
    return {DocumentFileProblem::damaged, ""};
  }
  switch (loaded.refusal) {
    case kompas_sim::FileRefusal::unreadable: return unreadable_file(loaded.error);
    case kompas_sim::FileRefusal::not_a_document: return {DocumentFileProblem::not_a_document, ""};
    case kompas_sim::FileRefusal::damaged: return {DocumentFileProblem::damaged, ""};
    case kompas_sim::FileRefusal::none: break;
  }
  return {};
#endif
}

void prepare_default_runtime() {
#ifndef _WIN32
  auto& server = kompas_sim::Server::instance();
  if (!server.running()) server.start_running();
#endif
}

}  // namespace com
