// DrawingTextService: asking KOMPAS to rebuild the dimensions and the whole
// drawing of the owned document; nothing is saved.
#include "corvane/errors.hpp"
#include "corvane/services/drawing_text/internal.hpp"
#include "corvane/services/service_frame.hpp"
#include "platform/com/com_error.hpp"
#include "platform/com/hresult.hpp"

namespace corvane::services {

using ::com::Dispatch;
using ::com::Variant;
using namespace drawing_text;

// The flags are checked before the frame is entered, so a call with neither one set throws without
// the redraw code touching the document.
Json DrawingTextService::redraw(bool dimensions, bool full) {
  if (!dimensions && !full) throw ArgumentError("Нужно выбрать dimensions=true и/или full=true.");
  FrameCall call{.kind = FrameKind::guarded_write, .name = "redraw_drawing"};
  return run_frame(documents_, std::move(call), [dimensions, full](const Dispatch& document) {
    require_drawing_document(document);
    auto document1 = document.query("IKompasDocument1");
    if (!document1) throw ::com::ComError(::com::E_NOINTERFACE_, "IKompasDocument1", "Интерфейс не поддерживается.");
    // This has to be read before the first redraw: paired with the later reading it tells the
    // caller whether the document was already marked changed or became so during the redraw.
    const bool changed_before = read_required_changed(document);
    Json calls = Json::array();
    auto redraw_mode = [&](int mode, const char* meaning) {
      auto answer = document1.call("RedrawDocument", {Variant::i4(mode)});
      // An answer that is nothing is reported as JSON null, which keeps "no value returned" apart
      // from a returned false.
      calls.push_back(Json{
          {"mode", mode}, {"meaning", meaning}, {"returned", answer.is_nothing() ? Json() : Json(answer.to_bool())}});
    };
    // With both flags set, the dimensions go first, so `calls` lists mode 4 and then mode 0.
    if (dimensions) redraw_mode(4, "dimensions");
    if (full) redraw_mode(0, "full");
    const bool changed_after = read_required_changed(document);
    return Json{{"redrawn", true},
                {"calls", calls},
                {"document_changed_before", changed_before},
                {"document_changed_after", changed_after},
                {"saved", false},
                {"mutation_performed", true}};
  });
}

}  // namespace corvane::services
