#pragma once

// Linked view captions: the translatable literal words of a caption whose
// hyperlinks KOMPAS computes from the view, caption snapshots with link
// evidence, their comparison, and `process_owned`, which rewrites or verifies
// the captions of the owned drawing on the COM worker.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvane/errors.hpp"

namespace gateway {
class TranslatorRuntime;
}

namespace gateway::linked_text {

using Plain = nlohmann::ordered_json;

// A preflight refused the caption before anything in it was changed.
class LinkedTextUnsupported : public corvane::RuntimeError {
 public:
  using corvane::RuntimeError::RuntimeError;
  std::string_view type_name() const noexcept override { return "LinkedTextUnsupported"; }
};

inline const std::vector<std::string> LINE_PROPERTIES{"Style",
                                                      "Align",
                                                      "IndentedLine",
                                                      "LeftEdge",
                                                      "Level",
                                                      "NewPage",
                                                      "NewSection",
                                                      "Numbering",
                                                      "RightEdge",
                                                      "Step",
                                                      "StepAfterParagraph",
                                                      "StepBeforeParagraph",
                                                      "BlockIndex",
                                                      "SectionBlockIndex",
                                                      "TextLineType"};
inline const std::vector<std::string> READ_ONLY_LINE_PROPERTIES{"BlockIndex", "TextLineType", "SectionBlockIndex"};
inline const std::vector<std::string> LINK_PROPERTIES{"HypertextType", "TextLineIndex", "PropertyId", "Brackets",
                                                      "Precission"};
inline const std::vector<std::string> ITEM_PROPERTIES{"ItemType",   "NewLine", "Number",
                                                      "SizeFactor", "Str",     "SymbolFontName"};
inline const std::vector<std::string> LAYOUT_PROPERTIES{"X",     "Y",       "Angle",   "Allocation",     "Height",
                                                        "Width", "HFormat", "VFormat", "MirrorSymmetry", "LayerNumber"};
inline const std::vector<std::string> VIEW_PROPERTIES{"ShowName",   "ShowPage", "ShowScale", "ShowTurn",
                                                      "ShowUnfold", "ShowZone", "ShowAngle"};

// The translatable segments of a text-extraction item (map form): its own
// literal segment records, in order, when the item is a drawing text linked to
// the model whose hyperlinks resolve to a view; else none.
std::vector<const Plain*> linked_literal_segments(const Plain& item);

// Caption lines in comparison form: empty plain items dropped, addresses
// removed, adjoining plain items of equal members merged.
Plain normalized_lines(const Plain& lines);

// Nothing, or a RuntimeError naming what differs between two snapshots.
void check_snapshot(const Plain& expected, const Plain& actual);

// The expected state of a caption after one request element, and the link
// conversions it makes; `snapshot` is not changed.
struct ExpectedState {
  Plain snapshot;
  Plain conversions = Plain::array();
};
ExpectedState expected_state(const Plain& snapshot, const Plain& replacement);

// Applies (verify false) or verifies after reopening (verify true) linked
// caption replacements on the owned drawing; must run on the COM worker.
// Result: {"audits": [...], "skipped": [...]}.
Plain process_owned(TranslatorRuntime& runtime, const Plain& replacements, bool verify = false);

}  // namespace gateway::linked_text
