#pragma once

// Display names of KOMPAS specifications: the document-code catalogue
// "Graphic.kds" and the one rule by which KOMPAS shows a documentation row of
// the same product with the document name alone. Stateless; only
// document_display_context touches COM (worker side).

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/errors.hpp"
#include "platform/com/dispatch.hpp"

namespace corvane::services::specification_display {

using Json = nlohmann::ordered_json;

// Catalogue bytes that do not decode in the encoding their start chooses.
class DecodingError : public std::runtime_error, public NamedError {
 public:
  explicit DecodingError(const std::string& message) : std::runtime_error(message) {}
  std::string_view type_name() const noexcept override { return "DecodingError"; }
};

struct DocumentCodeCatalog {
  std::string path;                                        // the file path as text
  std::string sha256;                                      // of the bytes read, lower-case hexadecimal
  std::vector<std::pair<std::string, std::string>> pairs;  // (code, document name), file order, duplicates kept
};

struct DisplayContext {
  std::string name;             // stamp cell 1 of the first layout sheet
  std::string marking;          // stamp cell 2
  DocumentCodeCatalog catalog;  // no pairs when name or marking is empty
};

// The text of catalogue bytes: a byte-order mark chooses UTF-16 (either order)
// or UTF-8, anything else is strict Windows-1251. DecodingError on bytes that
// do not decode.
std::string decode_catalog_bytes(const std::string& bytes);
// Reads and parses "Graphic.kds". ArgumentError on a malformed or empty file,
// FileError when it cannot be read, DecodingError on bytes that do not decode.
DocumentCodeCatalog read_document_codes(const std::filesystem::path& path);

// Lists a collection (the specification service's listing).
using Sequence = std::function<std::vector<::com::Dispatch>(const ::com::Variant&)>;
// The product name and marking of the first stamp and, when both are filled,
// the catalogue of the KOMPAS system folder. `kompas` is the API5 root.
DisplayContext document_display_context(const ::com::Dispatch& document, const ::com::Dispatch& kompas,
                                        const Sequence& sequence);
// The same from the document's sheets as already listed.
DisplayContext sheets_display_context(const std::vector<::com::Dispatch>& sheets, const ::com::Dispatch& kompas);
// The same from a product name and marking already read from those stamp cells.
DisplayContext display_context_of(std::string name, std::string marking, const ::com::Dispatch& kompas);

// The display resolution record of a row, or nullopt when the rule does not apply.
std::optional<Json> document_name_display(const std::string& marking, const std::string& text,
                                          const DisplayContext& context);
// Projects the displayed names into inspection rows (in place; idempotent).
void project_payload_names(Json& rows, const DisplayContext& context);
// Projects the displayed names into the objects of a manual snapshot (in place).
void project_manual_names(Json& objects, const DisplayContext& context);
// A copy of a manual snapshot whose resolved cells carry the displayed names
// as literal text (a caller that needs its own no more moves it in).
Json freeze_manual_display(Json snapshot);

}  // namespace corvane::services::specification_display
