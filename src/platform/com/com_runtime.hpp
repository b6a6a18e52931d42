#pragma once

#include <memory>
#include <string>

#include "platform/com/dispatch.hpp"

namespace com {

// A registered type library, loaded by GUID and version.
class TypeLibrary {
 public:
  virtual ~TypeLibrary() = default;
  virtual std::string guid() const = 0;
  virtual bool has_interface(const std::string& interface_name) const = 0;
};

// The COM runtime of this process: apartments, the message pump, the
// registry of type libraries and ProgIDs, and the running object table.
// Every operation acts on the calling thread and raises ComError on failure.
class ComRuntime {
 public:
  virtual ~ComRuntime() = default;
  // Apartment-threaded initialisation of the calling thread; nested calls
  // are counted, each needs its release.
  virtual void initialise() = 0;
  virtual void release() = 0;
  virtual void free_unused_libraries() = 0;
  // Dispatches the window messages already waiting for this thread, without blocking.
  virtual void pump_messages() = 0;
  virtual std::shared_ptr<TypeLibrary> load_type_library(const std::string& guid, int major, int minor) = 0;
  // The running server registered under the ProgID (MK_E_UNAVAILABLE when
  // none runs, REGDB_E_CLASSNOTREG when the ProgID is unknown).
  virtual Dispatch attach(const std::string& prog_id) = 0;
  // A new instance of the ProgID's class as a local server.
  virtual Dispatch start_local_server(const std::string& prog_id) = 0;
};

// The runtime of this platform: the real one on Windows, the simulated
// KOMPAS-3D elsewhere. Chosen in one place (platform/runtime_choice.cpp).
ComRuntime& default_runtime();

// Start-up of the desktop program: where the simulated KOMPAS-3D is the
// runtime, starts its running instance, so that the program finds one as it
// finds the KOMPAS-3D a user started; nothing on Windows.
void prepare_default_runtime();

// Why the KOMPAS-3D of this platform cannot open a document file, as far as
// the file itself tells; KOMPAS's own refusal names no reason. `unknown`: the
// file can be read and nothing in it says more (on Windows, where the
// document format is KOMPAS's own, every readable file).
enum class DocumentFileProblem { unknown, no_access, unreadable, not_a_document, damaged };

struct DocumentFileVerdict {
  DocumentFileProblem problem = DocumentFileProblem::unknown;
  std::string system_reason;  // the system's text when the file cannot be read, else ""
};

DocumentFileVerdict document_file_problem(const std::string& path);

// Apartment scope on the calling thread.
class ApartmentScope {
 public:
  explicit ApartmentScope(ComRuntime& runtime) : runtime_(runtime) { runtime_.initialise(); }
  ~ApartmentScope() { runtime_.release(); }
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;

 private:
  ComRuntime& runtime_;
};

}  // namespace com
