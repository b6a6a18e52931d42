#pragma once

// The dictionary page's rows as typed records, shared by the store that reads
// them and the grid that shows them.

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace app {

// One row of the dictionary page: an entry with its draft's texts in place of
// the stored ones. A row the user adds has no id until it is stored.
struct DictionaryRow {
  std::optional<std::int64_t> id;
  QString source, target, source_file, comment, draft_error;
};

// What a search shows: the page's rows of one state of the database, shared
// and never changed, and the positions of the rows found, ascending. The same
// state gives the same `rows` pointer, so a view can keep what it derived from
// them (sort order, looks) from one keystroke to the next.
struct DictionaryView {
  std::shared_ptr<const std::vector<DictionaryRow>> rows;
  std::vector<std::uint32_t> shown;
};

}  // namespace app
