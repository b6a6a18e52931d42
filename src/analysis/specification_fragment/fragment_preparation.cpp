// Preparing the fragment of a specification: copy, style, decompose, close; the source never touched.
#include "analysis/specification_fragment/specification_fragment.hpp"
#include "analysis/specification_pipeline/specification_pipeline.hpp"
#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"
#include "gateway/kompas_gateway.hpp"
#include "platform/os/path_rules.hpp"

namespace analysis {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The dot is kept and the case folded, so "A.SPW" gives ".spw"; a name without an extension gives
// an empty string and fails each check below.
std::string folded_extension(const fs::path& path) { return corvane::text::fold_case(os::path_text(path.extension())); }

// Expects resolved paths, since the comparisons with the source are plain path equality. Working
// copy and fragment need no comparison with each other: their required extensions already differ.
void check_paths(const fs::path& source, const fs::path& working, const fs::path& fragment) {
  if (folded_extension(source) != ".spw")
    throw corvane::ArgumentError("Ожидается исходная спецификация .spw: " + os::path_text(source));
  if (folded_extension(working) != ".spw")
    throw corvane::ArgumentError("Рабочая копия должна иметь расширение .spw: " + os::path_text(working));
  if (folded_extension(fragment) != ".frw")
    throw corvane::ArgumentError("Результат должен иметь расширение .frw: " + os::path_text(fragment));
  if (working == source || fragment == source)
    throw corvane::ArgumentError("Рабочие файлы спецификации не должны совпадать с исходным SPW.");
  std::error_code ignored;
  // symlink_status looks at the link itself, so a dangling link also counts as an existing file
  // and is refused.
  if (fs::exists(fs::symlink_status(working, ignored)) || fs::exists(fs::symlink_status(fragment, ignored)))
    throw corvane::FileError("Временная SPW или FRW уже существует.", working);
}

void copy_with_times(const fs::path& source, const fs::path& working) {
  fs::create_directories(working.parent_path());
  // Without copy options this throws when the target exists, so a file that appeared after
  // check_paths is not overwritten.
  fs::copy_file(source, working);
  fs::last_write_time(working, fs::last_write_time(source));
}

// The style numbers, refused before anything is copied or sent to KOMPAS: the
// table's numbers, else the passed or configured style. The configured style
// (VERLINDE_SPEC_STYLE_ID) is read as the specification pipeline reads it.
std::int64_t checked_configured_style(bool apply_layout, std::optional<std::int64_t> target_style_id,
                                      const std::optional<StyleTargetMap>& style_mappings) {
  // A passed map is checked even when the layout is switched off.
  if (style_mappings) check_style_target_map(*style_mappings);
  // A passed number wins over the configured one whatever its value: a passed 0 is not replaced by
  // the configuration.
  const std::int64_t configured = target_style_id ? *target_style_id : configured_specification_style_id();
  // The number is tested only where style_copy will use it, with the layout on and no map. With
  // the layout off, a 0 passes and has no effect.
  if (apply_layout && !style_mappings && configured <= 0)
    throw corvane::ArgumentError("Номер целевого стиля спецификации должен быть положительным.");
  return configured;
}

// style_copy calls this before and after the switch, so both readings select the description by
// the same rule and can be compared.
SpecificationDescription read_description(gateway::KompasGateway& gw) {
  return select_specification_description(gw.call("inspect_specification", Json{{"documentScope", "owned"}}));
}

// The style steps on the open copy: choose the target, switch, read back.
void style_copy(gateway::KompasGateway& gw, SpecificationPreparation& prep, bool apply_layout,
                const std::string& target_layout_name, std::int64_t configured_style,
                const std::optional<StyleTargetMap>& style_mappings) {
  const SpecificationDescription source = read_description(gw);
  // Recorded before the switch, because these values go into the replacement request as the
  // expected state and later into the report.
  prep.description_index = source.index;
  prep.source_layout_name = source.layout_name();
  prep.source_style_id = source.style_id();
  // The library name comes from the first non-empty of three: the trimmed argument, the configured
  // layout, the source's own layout.
  std::string library = corvane::text::trim(target_layout_name);
  if (library.empty()) library = configured_specification_layout();
  if (library.empty()) library = prep.source_layout_name;
  if (library.empty()) throw corvane::RuntimeError("КОМПАС не сообщил библиотеку стиля исходной SPW.");
  std::int64_t style = prep.source_style_id;
  // With the layout off the target is the source's own library and style, so the readback below
  // confirms that the copy still has them.
  if (!apply_layout) {
    library = prep.source_layout_name;
  } else if (style_mappings) {
    // A style missing from the map keeps its number. With a map of 17 to 42, source style 17
    // becomes 42 and source style 20 stays 20, though its library may still change.
    const auto found = style_mappings->find(prep.source_style_id);
    style = found == style_mappings->end() ? prep.source_style_id : found->second;
  } else {
    style = configured_style;
  }
  prep.target_layout_name = library;
  prep.target_style_id = style;
  // The replacement is sent only when library or style differs. Names that differ just in letter
  // case count as equal, so "Spec.lyt" against "SPEC.LYT" with the same style sends nothing.
  if (apply_layout && (corvane::text::fold_case(library) != corvane::text::fold_case(prep.source_layout_name) ||
                       style != prep.source_style_id)) {
    gw.call("apply_specification_stamp_style_replacements",
            Json{{"replacements", Json::array({Json{{"descriptionIndex", prep.description_index},
                                                    {"expectedLayoutName", prep.source_layout_name},
                                                    {"expectedStyleId", prep.source_style_id},
                                                    {"layoutName", library},
                                                    {"styleId", style}}})}});
    prep.layout_replaced = true;
  }
  // The description is read again even when nothing was replaced, so the decomposition starts only
  // from a confirmed template.
  const SpecificationDescription after = read_description(gw);
  // The index is compared first: a different one would mean that the name and style below belong
  // to another description.
  if (after.index != prep.description_index)
    throw corvane::RuntimeError("После повторного открытия изменилась активная SPW-описание.");
  if (corvane::text::fold_case(after.layout_name()) != corvane::text::fold_case(library) || after.style_id() != style)
    throw corvane::RuntimeError("Readback SPW не подтвердил выбранный шаблон: ожидалось " + library + ", стиль " +
                                std::to_string(style) + "; получено " + after.layout_name() + ", стиль " +
                                std::to_string(after.style_id()) + ".");
}

// The restyled copy is only a means to the fragment, so its changes are dropped on success and on
// failure alike.
void close_discarding(gateway::KompasGateway& gw, const std::string& id) {
  gw.call("document_close",
          Json{{"document_id", id}, {"save", false}, {"discard_changes", true}, {"keepConnected", true}});
}

}  // namespace

Json SpecificationPreparation::report_metadata() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // report's keys. The mapping key is absent, not null, when no map was used.
  Json out = {{"source_path", source_path},
              {"description_index", description_index},
              {"source_layout_name", source_layout_name},
              {"source_style_id", source_style_id},
              {"target_layout_name", target_layout_name},
              {"target_style_id", target_style_id}};
  if (style_mappings) out["style_mappings"] = *style_mappings;
  out["layout_enabled"] = layout_enabled;
  out["layout_replaced"] = layout_replaced;
  out["source_sha256_before"] = source_sha256_before;
  out["source_sha256_after"] = source_sha256_after;
  return out;
}

// Runs in a fixed order: check paths and styles, hash the source, copy it, open and restyle the
// copy, decompose it, close it, then verify the fragment and the source hash. KOMPAS is given the
// working path, not the source path. Any failed step throws, so a returned record describes a
// finished fragment.
SpecificationPreparation prepare_specification_fragment(gateway::KompasGateway& gw, const fs::path& source_path,
                                                        const fs::path& working_spw_path, const fs::path& fragment_path,
                                                        bool apply_layout, const std::string& target_layout_name,
                                                        std::optional<std::int64_t> target_style_id,
                                                        const std::optional<StyleTargetMap>& style_mappings) {
  const fs::path source = os::resolve_path(source_path), working = os::resolve_path(working_spw_path),
                 fragment = os::resolve_path(fragment_path);
  check_paths(source, working, fragment);
  const std::int64_t configured_style = checked_configured_style(apply_layout, target_style_id, style_mappings);
  SpecificationPreparation prep;
  prep.source_path = os::path_text(source);
  prep.working_spw_path = os::path_text(working);
  prep.fragment_path = os::path_text(fragment);
  prep.layout_enabled = apply_layout;
  if (style_mappings) prep.style_mappings = style_mapping_payload(*style_mappings);
  // Taken before the copy, so the comparison at the end spans the copying as well as the work in
  // KOMPAS.
  prep.source_sha256_before = corvane::file_sha256(source);
  // copy_with_times creates the working copy's directory only, and the fragment may go to a
  // different one.
  fs::create_directories(fragment.parent_path());
  copy_with_times(source, working);

  const Json opened =
      gw.call("document_open", Json{{"path", prep.working_spw_path}, {"mode", "write"}, {"visible", false}});
  const auto id = opened.is_object() ? opened.find("document_id") : opened.end();
  // The object test comes first, so the iterator is dereferenced only when it points to a member.
  // The close call needs this id, which is why the try block begins after it is known.
  if (!opened.is_object() || id == opened.end() || !id->is_string() || id->get<std::string>().empty())
    throw corvane::RuntimeError("document_open не вернул document_id для рабочей SPW.");
  const std::string document_id = id->get<std::string>();
  try {
    style_copy(gw, prep, apply_layout, target_layout_name, configured_style, style_mappings);
    gw.call(
        "decompose_specification_to_fragment",
        Json{
            {"outputPath", prep.fragment_path}, {"sheetSpacing", 300.0}, {"approximation", 0.4}, {"overwrite", false}});
  } catch (...) {
    // A failure to close is kept from replacing the exception in flight, and the bare throw then
    // passes on the original one.
    corvane::best_effort("analysis", "Закрытие рабочей SPW после ошибки", "исходная ошибка важнее ошибки закрытия",
                         [&] { close_discarding(gw, document_id); });
    throw;
  }
  // Outside the try block, so an error from this close reaches the caller and does not trigger a
  // second close.
  close_discarding(gw, document_id);
  std::error_code ec;
  // On an error file_size returns the largest uintmax_t value, not 0, so the size test alone would
  // let it through; ec is therefore tested last, after the call has set it.
  if (!fs::is_regular_file(fragment, ec) || fs::file_size(fragment, ec) == 0 || ec)
    throw corvane::RuntimeError("КОМПАС не создал непустой фрагмент: " + prep.fragment_path);
  prep.source_sha256_after = corvane::file_sha256(source);
  if (!prep.source_unchanged()) throw corvane::RuntimeError("Исходный SPW изменился при подготовке фрагмента.");
  return prep;
}

}  // namespace analysis
