// The disposable clone of a specification: read it, try the English layout
// style once and prove it by readback, close it discarding every change.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "analysis/specification_pipeline/internal.hpp"
#include "analysis/specification_pipeline/specification_pipeline.hpp"
#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/json_room.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"
#include "gateway/kompas_gateway.hpp"

namespace analysis {

using Json = nlohmann::ordered_json;
using namespace specification_internal;
namespace fs = std::filesystem;

namespace {

// Reads a specification through a temporary clone and proves that the target layout style can be
// set on it. prepare_specification_semantic_snapshot checks the paths, hashes the source, clones
// it through the gateway and takes the snapshot. try_target_style then works from the source
// layout and style found in that snapshot, so the snapshot has to come first. The clone is closed
// with its changes discarded on success and on failure alike, and a second hash shows whether the
// source changed. Environment variables supply the target where the caller names none.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? corvane::text::trim(value) : std::string();
}

// Folding the case lets "A.SPW" pass as ".spw". The unsigned char parameter matters, because
// std::tolower is undefined for negative char values.
std::string folded_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// weakly_canonical accepts a path whose last parts do not exist yet, as is normal for the working
// copy. Resolving both paths lets check_paths compare locations instead of spellings.
fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

void check_paths(const fs::path& source, const fs::path& working) {
  if (folded_extension(source) != ".spw" || folded_extension(working) != ".spw") {
    throw corvane::ArgumentError("Исходник и рабочая копия спецификации должны быть SPW.");
  }
  if (working == source) throw corvane::ArgumentError("Рабочая SPW не должна совпадать с исходной.");
  std::error_code ignored;
  // symlink_status does not follow links, so a link whose target is gone also counts as an
  // existing file.
  if (fs::exists(fs::symlink_status(working, ignored))) {
    throw corvane::FileError("Временная SPW уже существует: " + working.string(), working,
                             std::make_error_code(std::errc::file_exists));
  }
}

std::string clone_document_id(const Json& result) {
  const Json document = result.is_object() ? result.value("document", Json()) : Json();
  const std::string id = document.is_object() ? text_or_empty(document.value("document_id", Json())) : "";
  if (id.empty()) fail("Клонирование SPW не вернуло document_id.");
  return id;
}

Json read_snapshot(gateway::KompasGateway& gateway) {
  Json inspection = gateway.call("inspect_specification", Json{{"documentScope", "owned"}});
  Json cells = Json::array();
  for (const int id : SPECIFICATION_STAMP_CELL_IDS) cells.push_back(id);
  const Json stamp =
      gateway.call("inspect_specification_stamp", Json{{"documentScope", "owned"}, {"cellIds", std::move(cells)}});
  return specification_semantic_snapshot(std::move(inspection), stamp);
}

// Names that differ only in case are one library, so such a difference alone neither triggers a
// replacement nor fails the readback.
bool same_library(const std::string& a, const std::string& b) {
  return corvane::text::fold_case(a) == corvane::text::fold_case(b);
}

// What the style step asks of the clone.
struct StyleRequest {
  bool apply_layout = true;
  std::string target_layout_name;
  std::optional<std::int64_t> target_style_id;
  // Held by reference: the optional passed in must outlive the request, which holds for the
  // temporary built in the call to try_target_style.
  const std::optional<StyleTargetMap>& style_mappings;
};

// Sets the target pair on `preparation` and switches the clone's description
// to it when it differs from the source's; then proves it by readback.
void try_target_style(gateway::KompasGateway& gateway, const StyleRequest& request,
                      SpecificationSemanticPreparation& preparation) {
  // The first non-empty name wins: the caller's, then the environment's, then the one the source
  // already uses.
  std::string library = corvane::text::trim(request.target_layout_name);
  if (library.empty()) library = configured_specification_layout();
  if (library.empty()) library = preparation.source_layout_name;
  if (library.empty()) fail("КОМПАС не сообщил библиотеку стиля исходной SPW.");
  const std::int64_t configured =
      request.target_style_id ? *request.target_style_id : configured_specification_style_id();
  std::int64_t style = configured;
  // With the layout off, the target is the source's own pair, so nothing is replaced below.
  // Otherwise a mapping table outranks the id chosen above: a table of 10 to 20 turns source style
  // 10 into 20 and leaves style 11 as it is.
  if (!request.apply_layout) {
    library = preparation.source_layout_name;
    style = preparation.source_style_id;
  } else if (request.style_mappings) {
    const auto found = request.style_mappings->find(preparation.source_style_id);
    style = found == request.style_mappings->end() ? preparation.source_style_id : found->second;
  }
  preparation.target_layout_name = library;
  preparation.target_style_id = style;
  if (request.apply_layout &&
      (!same_library(library, preparation.source_layout_name) || style != preparation.source_style_id)) {
    const Json replacement = {{"descriptionIndex", preparation.description_index},
                              {"expectedLayoutName", preparation.source_layout_name},
                              {"expectedStyleId", preparation.source_style_id},
                              {"layoutName", library},
                              {"styleId", style}};
    gateway.call("apply_specification_stamp_style_replacements", Json{{"replacements", Json::array({replacement})}});
    preparation.layout_replaced = true;
  }
  // Reads the description again from the gateway instead of relying on the replacement call's
  // result. This also runs when nothing was replaced, and then confirms the source's own pair.
  const SpecificationDescription read =
      select_specification_description(gateway.call("inspect_specification", Json{{"documentScope", "owned"}}));
  if (read.index != preparation.description_index || !same_library(read.layout_name(), library) ||
      read.style_id() != style) {
    fail("Readback SPW не подтвердил целевой стиль.");
  }
}

}  // namespace

std::int64_t configured_specification_style_id() {
  const std::string text = environment("VERLINDE_SPEC_STYLE_ID");
  if (text.empty()) return DEFAULT_SPECIFICATION_STYLE_ID;
  std::int64_t value = 0;
  try {
    std::size_t used = 0;
    value = std::stoll(text, &used);
    // stoll stops at the first character it cannot use: for "12abc" it returns 12 with `used` at 2
    // of 5. The throw sends such text to the same handler as text without digits and numbers out
    // of range, as all three are logic errors.
    if (used != text.size()) throw std::invalid_argument(text);
  } catch (const std::logic_error&) {
    throw corvane::ArgumentError("VERLINDE_SPEC_STYLE_ID должен быть целым числом.");
  }
  if (value <= 0) throw corvane::ArgumentError("VERLINDE_SPEC_STYLE_ID должен быть положительным.");
  return value;
}

// Gives "" when the variable is unset or blank, which makes try_target_style fall back to the
// source's library.
std::string configured_specification_layout() { return environment("VERLINDE_SPEC_LAYOUT_LIBRARY"); }

namespace {

// Appends straight to the member list without looking for an existing key, so a caller must add
// each key once. `value` is moved in, which keeps a large snapshot from being copied.
void add(Json& record, const char* key, Json value) {
  record.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

// Fills 13 of the 14 places reserved; a further member added here needs a larger reservation. The
// working path is left out of the record.
Json metadata_of(const SpecificationSemanticPreparation& preparation, Json snapshot) {
  // Room for one more: the batch adds its attempt count, which must not copy the snapshot into a larger object.
  Json out = corvane::object_with_room(14);
  add(out, "source_path", preparation.source_path);
  add(out, "description_index", preparation.description_index);
  add(out, "source_layout_name", preparation.source_layout_name);
  add(out, "source_style_id", preparation.source_style_id);
  add(out, "target_layout_name", preparation.target_layout_name);
  add(out, "target_style_id", preparation.target_style_id);
  // The key is present even without a table, with null as its value.
  add(out, "style_mappings", preparation.style_mappings ? *preparation.style_mappings : Json());
  add(out, "layout_enabled", preparation.layout_enabled);
  add(out, "layout_replaced", preparation.layout_replaced);
  add(out, "source_sha256_before", preparation.source_sha256_before);
  add(out, "source_sha256_after", preparation.source_sha256_after);
  add(out, "source_snapshot", std::move(snapshot));
  add(out, "source_snapshot_sha256", preparation.source_snapshot_sha256);
  return out;
}

}  // namespace

Json SpecificationSemanticPreparation::report_metadata() const& { return metadata_of(*this, source_snapshot); }

// For an object about to be discarded: the snapshot is moved into the record, so source_snapshot
// must not be read afterwards. The const overload above copies it instead.
Json SpecificationSemanticPreparation::report_metadata() && {
  Json snapshot = std::move(source_snapshot);
  return metadata_of(*this, std::move(snapshot));
}

SpecificationSemanticPreparation prepare_specification_semantic_snapshot(
    gateway::KompasGateway& gateway, const fs::path& source_path, const fs::path& working_path, bool apply_layout,
    const std::string& target_layout_name, std::optional<std::int64_t> target_style_id,
    const std::optional<StyleTargetMap>& style_mappings, const std::string& source_sha256) {
  const fs::path source = resolved(source_path);
  const fs::path working = resolved(working_path);
  check_paths(source, working);

  SpecificationSemanticPreparation preparation;
  preparation.source_path = source.string();
  preparation.working_spw_path = working.string();
  preparation.layout_enabled = apply_layout;
  // A digest passed by the caller is taken as it stands and spares one reading of the file. It
  // must have the form file_sha256 gives, because the two are compared at the end.
  preparation.source_sha256_before = source_sha256.empty() ? corvane::file_sha256(source) : source_sha256;
  fs::create_directories(working.parent_path());
  // The table is handled before the clone is opened, so an exception here leaves no document to
  // close.
  if (style_mappings) {
    check_style_target_map(*style_mappings);
    preparation.style_mappings = style_mapping_payload(*style_mappings);
  }

  const std::string document_id =
      clone_document_id(gateway.call("document_clone_owned", Json{{"sourcePath", source.string()},
                                                                  {"outputPath", working.string()},
                                                                  {"overwrite", false},
                                                                  {"visible", false}}));
  // Asks for a close without saving, so a style switched on the clone is not meant to be kept. If
  // the second attempt fails too, its exception leaves the lambda.
  const auto close = [&] {
    const Json arguments{
        {"document_id", document_id}, {"save", false}, {"discard_changes", true}, {"keepConnected", true}};
    try {
      gateway.call("document_close", arguments);
    } catch (const std::exception&) {
      // The gateway keeps the lease of a clone whose close failed; it is tried
      // once more, so that the clone does not stay open in the user's KOMPAS.
      gateway.call("document_close", arguments);
    }
  };
  try {
    // These fields must be filled before try_target_style, which uses them as fallback, as the
    // pair to replace and as the index to check.
    preparation.source_snapshot = read_snapshot(gateway);
    preparation.source_snapshot_sha256 = specification_semantic_signature(preparation.source_snapshot);
    preparation.description_index = preparation.source_snapshot["description_index"].get<std::int64_t>();
    preparation.source_layout_name = preparation.source_snapshot["layout_name"].get<std::string>();
    preparation.source_style_id = preparation.source_snapshot["style_id"].get<std::int64_t>();
    try_target_style(gateway, StyleRequest{apply_layout, target_layout_name, target_style_id, style_mappings},
                     preparation);
  } catch (...) {
    corvane::best_effort("analysis", "Закрытие клона SPW", "первая ошибка важнее ошибки закрытия", close);
    throw;
  }
  // Not shielded here, unlike in the handler above: if both attempts to close fail, the
  // preparation fails and no result is returned.
  close();

  // Hashed after the close, so the comparison covers the whole time the clone was open.
  preparation.source_sha256_after = corvane::file_sha256(source);
  if (!preparation.source_unchanged()) fail("Исходный SPW изменился при семантическом анализе.");
  return preparation;
}

}  // namespace analysis
