// process_owned: the apply and verify passes of the linked captions on the
// owned drawing, run on the COM worker inside the owned-document activation.
#include <utility>

#include "corvane/request.hpp"
#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/direct_writer/internal.hpp"
#include "gateway/linked_captions/internal.hpp"
#include "gateway/translator_runtime.hpp"

namespace gateway::linked_text {

namespace {

using ::com::Dispatch;
namespace dc = gateway::display_cache;

// The caption text together with the designation it was read from. The designation is kept so that
// `applied` can fetch the text afresh after writing.
struct Caption {
  Dispatch owner;
  Dispatch designation;
};

Caption caption_of(const Dispatch& view) {
  auto designation = dc::_cast(view, "IViewDesignation");
  return {dc::_cast(dc::object_of(designation.get("DrawingText")), "IDrawingText"), designation};
}

// `element` is an audit made by `applied`, and `snapshot` is the same caption after reopening.
// Once both comparisons hold, the audit is returned as a copy with its flag raised.
Plain verified(const Plain& element, const Plain& snapshot) {
  check_snapshot(element.at("expected"), snapshot);
  if (snapshot.value("raw", Plain()) != element.value("resultRawText", Plain()))
    throw corvane::RuntimeError("Сырой текст подписи изменился после повторного открытия.");
  Plain audit = element;
  audit["reopened_verified"] = true;
  return audit;
}

// `expected` is read no more once written and checked: the audit takes its parts.
Plain applied(const Plain& element, const Caption& caption, CaptionContext& context, const Plain& before,
              const LinkTargets& targets, ExpectedState expected) {
  write_caption(caption.owner, before, expected, targets);
  // Fetched again through the designation, so the check reads the text the view holds now and not
  // the pointer that was just written through.
  auto owner = dc::_cast(dc::object_of(caption.designation.get("DrawingText")), "IDrawingText");
  LinkTargets after_targets;
  const auto after = caption_snapshot(owner, context, after_targets);
  check_snapshot(expected.snapshot, after);
  // These keys are what the verify pass reads back: `viewNumber` finds the view, `expected` and
  // `resultRawText` are compared in `verified`. The audits can therefore serve as its
  // `replacements`.
  return {{"viewNumber", element.value("viewNumber", Plain())},
          {"objectRef", element.value("objectRef", Plain())},
          {"sourceRawText", before.at("raw")},
          {"resultRawText", after.at("raw")},
          {"expected", std::move(expected.snapshot)},
          {"conversions", std::move(expected.conversions)},
          {"reopened_verified", false}};
}

}  // namespace

Plain process_owned(TranslatorRuntime& runtime, const Plain& replacements, bool verify) {
  // Checked before anything is asked of KOMPAS: anything but a list would pass for no captions.
  corvane::request_list(verify ? "verify_linked_caption_replacements" : "apply_linked_caption_replacements",
                        "replacements", replacements);
  auto& com_runtime = runtime.session.runtime();
  com_runtime.load_type_library(dc::API5_GUID, 1, 0);
  com_runtime.load_type_library(dc::API7_GUID, 1, 0);
  auto activation = runtime.documents.activate_owned_core(true);
  const auto& document = activation.document();
  CaptionContext context;
  context.views = dc::drawing_views(document);
  // Elements find their view by number alone, so a repeated number would make the target
  // ambiguous. For numbers 1, 2, 1 the pass stops at i = 2, k = 0, before any caption is touched.
  for (std::size_t i = 0; i < context.views.size(); ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      if (context.views[k].first == context.views[i].first)
        throw corvane::RuntimeError("Неоднозначные номера видов документа.");
    }
  }
  context.doc2d = dc::active_document_2d(runtime.session.kompas());
  context.document_reference = document.get("Reference").to_i8();

  Plain audits = Plain::array();
  Plain skipped = Plain::array();
  for (const auto& element : replacements) {
    auto view = dc::view_numbered(context.views, dc::element_int(element, "viewNumber", -1));
    if (!view) throw corvane::RuntimeError("Вид связанной подписи не найден.");
    context.view = *view;
    const auto caption = caption_of(*view);
    // References are compared in the apply pass only: KOMPAS renumbers them on reopening, so
    // verification relies on the view number.
    if (!verify && caption.owner.get("Reference").to_i8() != dc::element_int(element, "objectRef"))
      throw corvane::RuntimeError("Адрес сформированной подписи вида изменился.");
    LinkTargets targets;
    Plain before;
    std::optional<ExpectedState> expected;
    // Only reading and planning stand inside the try. A refusal here means the caption is still
    // unchanged and may be reported as skipped; `applied` stays outside, so a failure during
    // writing ends the pass instead of passing for a skip.
    try {
      before = caption_snapshot(caption.owner, context, targets);
      if (verify) {
        audits.push_back(verified(element, before));
        continue;
      }
      expected = expected_state(before, element);
    } catch (const LinkedTextUnsupported& refusal) {
      // A caption that was written must still be readable after reopening, so here a refusal is an
      // error and not a skip.
      if (verify)
        throw corvane::RuntimeError(std::string("Не пройдена проверка ссылки после открытия: ") + refusal.what());
      skipped.push_back({{"replacement", element}, {"reason", refusal.what()}});
      continue;
    }
    audits.push_back(applied(element, caption, context, before, targets, std::move(*expected)));
  }
  return {{"audits", std::move(audits)}, {"skipped", std::move(skipped)}};
}

}  // namespace gateway::linked_text
