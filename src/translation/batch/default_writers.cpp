// The default writers of the batch. The drawing runner and the specification
// writer are not wired in yet: until their adapters (writer result ->
// WriterOutcome) replace these bodies, a document that needs one fails with
// an error naming it, never with a made-up success.
#include "corvane/errors.hpp"
#include "translation/batch/batch_translation.hpp"

namespace translation {

WriterOutcome default_drawing_runner(const DrawingRunRequest&) {
  throw corvane::RuntimeError("Писатель чертежей run_tb2_full_translation ещё не подключён к пакетному переводу.");
}

WriterOutcome default_specification_runner(const SpecificationRunRequest&) {
  throw corvane::RuntimeError(
      "Писатель спецификаций translate_specification_spw ещё не подключён к пакетному переводу.");
}

}  // namespace translation
