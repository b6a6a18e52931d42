#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "corvane/audit.hpp"
#include "corvane/com/session.hpp"
#include "corvane/com/worker.hpp"
#include "corvane/safety/controller_lock.hpp"
#include "corvane/safety/paths.hpp"
#include "corvane/services/documents/documents.hpp"
#include "corvane/services/drawing_content/drawing_content.hpp"
#include "corvane/services/drawing_text/drawing_text.hpp"
#include "corvane/services/specifications/specifications.hpp"
#include "corvane/services/stamp/stamp.hpp"
#include "corvane/services/text_extraction/text_extraction.hpp"
#include "corvane/settings.hpp"
#include "platform/com/com_runtime.hpp"

namespace gateway {

// What the COM release touches. A release that outlives close_sync's wait
// (KOMPAS answering late) holds it alive, so it never touches a freed runtime.
struct RuntimeParts {
  RuntimeParts(const corvane::Settings& settings, ::com::ComRuntime& runtime);

  corvane::safety::ControllerLock controller_lock;
  corvane::OperationJournal journal;
  corvane::safety::PathPolicy path_policy;
  corvane::com::KompasWorker worker;
  corvane::com::KompasSession session;
  corvane::services::DocumentService documents;
  // The text services, built in this order after the document service.
  corvane::services::DrawingContentService drawing_content;
  corvane::services::DrawingTextService drawing_text;
  corvane::services::StampService stamp;
  corvane::services::SpecificationService specifications;
  corvane::services::TextExtractionService text_extraction;

  void release_com_core();
};

// The composition root of the back-end around one COM worker thread.
class TranslatorRuntime {
 public:
  explicit TranslatorRuntime(const corvane::Settings& settings, ::com::ComRuntime& runtime = ::com::default_runtime());
  ~TranslatorRuntime();
  TranslatorRuntime(const TranslatorRuntime&) = delete;
  TranslatorRuntime& operator=(const TranslatorRuntime&) = delete;

  // Lets go of KOMPAS-3D and the controller lock when no document is owned;
  // true when it did.
  bool disconnect_if_idle();
  // Releases COM on the worker and stops the worker; once only.
  void aclose();
  // The same for process-exit clean-up: failures of the release are logged and ignored.
  // The release gets `release_limit`, the worker's stop `stop_limit`.
  void close_sync(std::chrono::milliseconds release_limit = std::chrono::seconds(5),
                  std::chrono::milliseconds stop_limit = std::chrono::seconds(10));
  bool closed() const;

 private:
  std::shared_ptr<RuntimeParts> parts_;

 public:
  corvane::safety::ControllerLock& controller_lock;
  corvane::OperationJournal& journal;
  corvane::safety::PathPolicy& path_policy;
  corvane::com::KompasWorker& worker;
  corvane::com::KompasSession& session;
  corvane::services::DocumentService& documents;
  corvane::services::DrawingContentService& drawing_content;
  corvane::services::DrawingTextService& drawing_text;
  corvane::services::StampService& stamp;
  corvane::services::SpecificationService& specifications;
  corvane::services::TextExtractionService& text_extraction;

 private:
  mutable std::mutex guard_;
  bool closed_ = false;
};

// close_sync(), ignoring what it cannot release.
void close_runtime_from_atexit(TranslatorRuntime& runtime);

}  // namespace gateway
