#pragma once

// Internals of the linked captions: snapshots with link evidence, and the
// caption write.

#include <map>
#include <utility>

#include "gateway/linked_captions/linked_text.hpp"
#include "platform/com/dispatch.hpp"

namespace gateway::linked_text {

// Link targets of a caption's hyperlinks by [line, item] address.
using LinkTargets = std::map<std::pair<std::int64_t, std::int64_t>, ::com::Dispatch>;

// What a snapshot needs to reach: the view holding the caption, every view of
// the drawing by number, the API5 2D document and the owned document's Reference.
struct CaptionContext {
  ::com::Dispatch view;
  std::vector<std::pair<std::int64_t, ::com::Dispatch>> views;
  ::com::Dispatch doc2d;
  std::int64_t document_reference = 0;
};

// The caption snapshot of `owner` (an IDrawingText); link targets go to `targets`.
Plain caption_snapshot(const ::com::Dispatch& owner, const CaptionContext& context, LinkTargets& targets);

// Writes the expected state into the caption.
void write_caption(const ::com::Dispatch& owner, const Plain& before, const ExpectedState& expected,
                   const LinkTargets& targets);

}  // namespace gateway::linked_text
