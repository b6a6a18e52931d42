// Table cells of the direct COM writer.
#include "corvane/errors.hpp"
#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/direct_writer/internal.hpp"

namespace gateway::display_cache {

std::size_t _apply_table_cell_literal_replacements(const ::com::Dispatch&, const Plain& replacements) {
  if (!replacements.is_array() || replacements.empty()) return 0;
  throw corvane::RuntimeError("Прямая запись ячеек таблиц CDW пока не поддержана.");
}

}  // namespace gateway::display_cache
