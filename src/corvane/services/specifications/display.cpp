/*
 * Works out which text to show for the name of a product's standard document and writes it into
 * specification rows. A display context comes first: product name and marking from the stamp of
 * the first sheet, and the code catalogue Graphic.kds from the KOMPAS system folder, read through
 * a cache shared under a mutex. Each row's marking and name are then compared with that context,
 * and a match yields a record holding both the stored and the shown text. The two projections put
 * this record into the cells; freezing a manual copy later relies on it to make the shown text the
 * cell's own. With an empty product name or marking no catalogue is read and no name changes.
 */
#include "corvane/services/specifications/display.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/json_room.hpp"
#include "corvane/quote.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"
#include "platform/os/utf8.hpp"

namespace corvane::services::specification_display {

namespace {

// Code points of Windows-1251 bytes 0x80..0xBF (0: not defined in the code page);
// 0xC0..0xFF are U+0410..U+044F.
constexpr std::array<char32_t, 64> CP1251_HIGH{
    0x402, 0x403,  0x201a, 0x453, 0x201e, 0x2026, 0x2020, 0x2021, 0x20ac, 0x2030, 0x409,  0x2039, 0x40a,
    0x40c, 0x40b,  0x40f,  0x452, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014, 0,      0x2122,
    0x459, 0x203a, 0x45a,  0x45c, 0x45b,  0x45f,  0xa0,   0x40e,  0x45e,  0x408,  0xa4,   0x490,  0xa6,
    0xa7,  0x401,  0xa9,   0x404, 0xab,   0xac,   0xad,   0xae,   0x407,  0xb0,   0xb1,   0x406,  0x456,
    0x491, 0xb5,   0xb6,   0xb7,  0x451,  0x2116, 0x454,  0xbb,   0x458,  0x405,  0x455,  0x457};

// Never returns, so a decoder can call it in a branch that has no character to give. The UTF-16
// and Windows-1251 decoders pass a byte offset into the whole input, with any byte order mark
// counted.
[[noreturn]] void undecodable(const std::string& encoding, std::size_t position) {
  throw DecodingError("Не удалось декодировать Graphic.kds как " + encoding + ": позиция " + std::to_string(position) +
                      ".");
}

std::string decode_utf16(const std::string& bytes, bool little_endian) {
  // An odd length leaves the last byte without a partner, and its index is the one reported. Past
  // this check unit(i) can read two bytes at any even i inside the text.
  if (bytes.size() % 2) undecodable("UTF-16", bytes.size() - 1);
  auto unit = [&](std::size_t i) {
    auto lo = static_cast<unsigned char>(bytes[little_endian ? i : i + 1]);
    auto hi = static_cast<unsigned char>(bytes[little_endian ? i + 1 : i]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  std::string out;
  // Starts at 2 to step over the byte order mark, which decode_catalog_bytes has already matched.
  for (std::size_t i = 2; i < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00) {
      // The second half of a surrogate pair takes bytes i + 2 and i + 3, so both must exist before
      // it is read.
      if (i + 3 >= bytes.size()) undecodable("UTF-16", i);
      char32_t low = unit(i + 2);
      if (low < 0xDC00 || low >= 0xE000) undecodable("UTF-16", i);
      // Each half carries ten bits above the base 0x10000. D83D DE00 gives 0x10000 + (0x3D << 10)
      // + 0x200 = 0x1F600. The extra step of 2 below then passes over the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (c >= 0xDC00 && c < 0xE000) {
      // A low half here has no high half before it, since the branch above consumes the low half
      // of each proper pair.
      undecodable("UTF-16", i);
    }
    os::append_utf8(out, c);
  }
  return out;
}

std::string decode_cp1251(const std::string& bytes) {
  std::string out;
  // Twice the input is a starting size that fits Cyrillic letters, two bytes each in UTF-8.
  // Characters of three bytes may still make the string grow.
  out.reserve(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    // Three ranges: ASCII stands for itself, 0xC0 and above are shifted onto the Cyrillic block
    // (0xCF gives 0x41F), and the rest goes through the table.
    char32_t c = b < 0x80 ? b : b >= 0xC0 ? static_cast<char32_t>(0x410 + (b - 0xC0)) : CP1251_HIGH[b - 0x80];
    // Zero marks a gap in the table. A NUL byte in the file also maps to zero, so it is refused by
    // the same test.
    if (c == 0) undecodable("Windows-1251", i);
    os::append_utf8(out, c);
  }
  return out;
}

// The lines of a text at every line break Unicode knows (LF, CR, CR LF, VT,
// FF, FS, GS, RS, NEL, LS, PS).
std::vector<std::string> split_lines(const std::string& text) {
  // CR LF has to stand before CR alone: the first match wins, and the pair would otherwise count
  // as two breaks with an empty line between them.
  static const std::vector<std::string> breaks{"\r\n", "\n",   "\r",       "\v",           "\f",          "\x1c",
                                               "\x1d", "\x1e", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  std::vector<std::string> lines;
  std::string current;
  // Every break begins with one of these bytes: any other is text, taken a run at a time.
  static constexpr std::string_view FIRST_BYTES{"\r\n\v\f\x1c\x1d\x1e\xC2\xE2"};
  for (std::size_t i = 0; i < text.size();) {
    // When no such byte is left the search gives npos, and min turns that into the end of the
    // text, so the remainder is taken as one run.
    const std::size_t next = std::min(text.find_first_of(FIRST_BYTES, i), text.size());
    if (next > i) {
      current.append(text, i, next - i);
      i = next;
      continue;
    }
    bool broke = false;
    for (const auto& b : breaks) {
      if (text.compare(i, b.size(), b) == 0) {
        // Empty lines are kept: "a\n\nb" gives "a", "" and "b". The clear() puts the moved-from
        // string back into a known state before it is filled again.
        lines.push_back(std::move(current));
        current.clear();
        i += b.size();
        broke = true;
        break;
      }
    }
    // C2 and E2 also begin ordinary characters. When no break matches, this one byte is taken as
    // text, which also makes sure the loop moves on.
    if (!broke) current += text[i++];
  }
  // Only a non-empty rest is added, so a break at the very end makes no extra empty line.
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// With position 0, rfind tries a match at the start only and does not search the rest of the text.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

std::string stamp_cell_text(const ::com::Dispatch& stamp, int id) {
  auto text = stamp.call("Text", {::com::Variant::i4(id)});
  // A null or empty result, here or for Str below, becomes an empty string, which
  // display_context_of treats as a missing name or marking.
  if (text.is_null() || text.is_empty()) return {};
  auto value = text.as_dispatch().get("Str");
  return value.is_null() || value.is_empty() ? std::string() : value.as_string();
}

// A text member of a map: the string value, else empty.
std::string text_of(const Json& map, const char* key) {
  auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// `display_text`, else `text`, else empty.
std::string current_text(const Json& cell) {
  for (const char* key : {"display_text", "text"}) {
    auto it = cell.find(key);
    if (it != cell.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::int64_t int_or(const Json& map, const char* key, std::int64_t fallback) {
  auto it = map.find(key);
  // A real number is cut to its whole part, and a member of another type counts as absent.
  return it != map.end() && it->is_number() ? it->get<std::int64_t>() : fallback;
}

}  // namespace

// The byte order mark alone decides the encoding. Bytes without one are read as Windows-1251, even
// if they happen to be UTF-8.
std::string decode_catalog_bytes(const std::string& bytes) {
  if (starts_with(bytes, "\xFF\xFE")) return decode_utf16(bytes, true);
  if (starts_with(bytes, "\xFE\xFF")) return decode_utf16(bytes, false);
  if (starts_with(bytes, "\xEF\xBB\xBF")) {
    std::string rest = bytes.substr(3);
    // The position 3 is the start of the text after the mark, not the place of the invalid byte.
    if (!text::is_utf8(rest)) undecodable("UTF-8", 3);
    return rest;
  }
  return decode_cp1251(bytes);
}

namespace {

// The file state a catalogue was parsed from: its path, size and last write.
struct CatalogueState {
  std::string path;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type written;
  friend bool operator==(const CatalogueState&, const CatalogueState&) = default;
};

// The error codes keep a missing or unreadable file from throwing here. The caller then goes
// without the state and leaves it to the opening of the file to report the failure.
std::optional<CatalogueState> catalogue_state(const std::filesystem::path& path) {
  std::error_code size_error, time_error;
  CatalogueState state{os::path_text(path), std::filesystem::file_size(path, size_error),
                       std::filesystem::last_write_time(path, time_error)};
  if (size_error || time_error) return std::nullopt;
  return state;
}

// A write this long before the reading cannot share its timestamp with a later write: a file last
// written earlier than that, and found again with the same size and time, holds the same bytes.
constexpr auto SETTLED = std::chrono::seconds(2);

// The last catalogue parsed from a settled file: every inspection of a batch reads the same one.
// The bytes of the last catalogue parsed, settled or not, are kept too: the catalogue is a function of
// its bytes and path, so a file that reads the same bytes again is not decoded and parsed again.
struct CatalogueCache {
  std::mutex lock;
  std::optional<std::pair<CatalogueState, DocumentCodeCatalog>> last;
  std::optional<std::pair<std::string, DocumentCodeCatalog>> last_bytes;
};

CatalogueCache& catalogue_cache() {
  // A local static is built on first use, safely even when threads arrive together, and every
  // reader then shares the one cache.
  static CatalogueCache cache;
  return cache;
}

std::string catalogue_bytes(const std::filesystem::path& path, std::uintmax_t size_hint);
DocumentCodeCatalog parse_document_codes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace

DocumentCodeCatalog read_document_codes(const std::filesystem::path& path) {
  // Taken before the file is looked at, so the settling test further down measures the write
  // against a moment earlier than the reading.
  const auto reading_started = std::filesystem::file_time_type::clock::now();
  const auto before = catalogue_state(path);
  auto& cache = catalogue_cache();
  if (before) {
    // The lock is held only while the cache is looked up or stored, never while the file is read
    // or parsed. Callers that miss together may each parse the file, and the later store replaces
    // the earlier.
    std::lock_guard guard(cache.lock);
    if (cache.last && cache.last->first == *before) return cache.last->second;
  }
  const std::string bytes = catalogue_bytes(path, before ? before->size : 0);
  std::optional<DocumentCodeCatalog> known;
  {
    std::lock_guard guard(cache.lock);
    if (cache.last_bytes && cache.last_bytes->first == bytes) known = cache.last_bytes->second;
  }
  DocumentCodeCatalog catalog;
  if (known) {
    catalog = std::move(*known);
    // The same bytes may have been cached from another file, so the path is set anew. The hash
    // depends on the bytes alone and still holds.
    catalog.path = os::path_text(path);
  } else {
    // A parse that throws leaves the cache as it was, so a faulty catalogue is never stored and is
    // parsed again at the next call.
    catalog = parse_document_codes(path, bytes);
    std::lock_guard guard(cache.lock);
    cache.last_bytes.emplace(bytes, catalog);
  }
  // Kept only when the bytes read are the state seen before and after the reading, and that state had settled.
  const auto after = catalogue_state(path);
  // Equal states before and after show no change of size or time during the reading. A file
  // written at 10:00:00 and read from 10:00:01 is not kept, as 10:00:02 is not earlier than the
  // reading; read from 10:00:03 it is.
  if (before && after && *before == *after && before->written + SETTLED < reading_started) {
    std::lock_guard guard(cache.lock);
    cache.last.emplace(*before, catalog);
  }
  return catalog;
}

namespace {

std::string catalogue_bytes(const std::filesystem::path& path, std::uintmax_t size_hint) {
  // Unbuffered, the bytes go straight into the text: no stream buffer of its own (8 KB) and no
  // growing copy is made at every inspection for a file of a few hundred bytes.
  std::ifstream in;
  // Set before open(), because libstdc++ honours the request for no buffer only on a file not yet
  // opened.
  in.rdbuf()->pubsetbuf(nullptr, 0);
  in.open(path, std::ios::binary);
  if (!in) throw FileError("Не удалось прочитать файл: " + os::path_text(path), path);
  // Room for one byte past the size seen: a file that has not grown since is read in one call.
  constexpr std::size_t MORE = 4096;
  // A file of 300 bytes gets room for 301: the first read comes back with 300 and sets the end
  // flag, so the loop ends without a second read. A hint of 0 starts with one byte and grows from
  // there.
  std::string bytes(static_cast<std::size_t>(size_hint) + 1, '\0');
  std::size_t size = 0;
  while (in) {
    if (size == bytes.size()) bytes.resize(bytes.size() + MORE);
    in.read(bytes.data() + size, static_cast<std::streamsize>(bytes.size() - size));
    size += static_cast<std::size_t>(in.gcount());
  }
  // Reaching the end also sets the fail flag, so only the bad flag tells a real read error from a
  // normal finish.
  if (in.bad()) throw FileError("Не удалось прочитать файл: " + os::path_text(path), path);
  // Drops the unused room, whose zero bytes would otherwise enter the hash and the decoding.
  bytes.resize(size);
  return bytes;
}

DocumentCodeCatalog parse_document_codes(const std::filesystem::path& path, const std::string& bytes) {
  DocumentCodeCatalog catalog;
  catalog.path = os::path_text(path);
  // The hash covers the bytes as read, before decoding and with any byte order mark.
  catalog.sha256 = bytes_sha256(bytes);
  for (const auto& raw : split_lines(decode_catalog_bytes(bytes))) {
    std::string line = text::trim(raw);
    // Lines starting with a brace, "//" or ";" carry no pair and are skipped, as are blank ones.
    // Everything else must be a code and a name.
    if (line.empty() || starts_with(line, "{") || starts_with(line, "}") || starts_with(line, "//") ||
        starts_with(line, ";"))
      continue;
    // The first "=" divides the line, so a name may contain further ones: "A=B=C" gives code "A"
    // and name "B=C". A line without "=" leaves both parts empty and is refused below.
    auto eq = line.find('=');
    std::string code = eq == std::string::npos ? std::string() : text::trim(line.substr(0, eq));
    std::string name = eq == std::string::npos ? std::string() : text::trim(line.substr(eq + 1));
    if (code.empty() || name.empty()) throw ArgumentError("Некорректная строка Graphic.kds: " + corvane::quoted(line));
    catalog.pairs.emplace_back(std::move(code), std::move(name));
  }
  if (catalog.pairs.empty()) throw ArgumentError("Graphic.kds не содержит кодов документов.");
  return catalog;
}

}  // namespace

DisplayContext document_display_context(const ::com::Dispatch& document, const ::com::Dispatch& kompas,
                                        const Sequence& sequence) {
  return sheets_display_context(sequence(document.get("LayoutSheets")), kompas);
}

DisplayContext sheets_display_context(const std::vector<::com::Dispatch>& sheets, const ::com::Dispatch& kompas) {
  if (sheets.empty()) throw CorvaneError("specification_display_stamp", "Не найден первый лист SPW.");
  // Only the first sheet is consulted; the stamps of later sheets play no part.
  auto stamp = sheets.front().get("Stamp").as_dispatch();
  auto name = stamp_cell_text(stamp, 1);
  return display_context_of(std::move(name), stamp_cell_text(stamp, 2), kompas);
}

DisplayContext display_context_of(std::string name, std::string marking, const ::com::Dispatch& kompas) {
  DisplayContext context;
  context.name = std::move(name);
  context.marking = std::move(marking);
  // Without a name or a marking no row can match, so the context goes back with an empty catalogue
  // and KOMPAS is not asked for its folder.
  if (context.name.empty() || context.marking.empty()) return context;

  // A failing ksSystemPath call passes out; what follows it is a catalogue failure.
  auto folder = kompas.call("ksSystemPath", {::com::Variant::i4(0)});
  // An unnamed folder and a catalogue that cannot be read, decoded or parsed all leave as one
  // CorvaneError code, with the cause in its message. Errors of other types pass through
  // unchanged.
  try {
    std::string text = folder.is_null() || folder.is_empty() ? std::string() : folder.as_string();
    if (text.empty()) throw ArgumentError("КОМПАС не сообщил каталог SYS.");
    context.catalog = read_document_codes(os::path_from_text(text) / "Graphic.kds");
  } catch (const ArgumentError& error) {
    throw CorvaneError("specification_display_catalog",
                       std::string("Не удалось определить отображение наименований по Graphic.kds: ") + error.what());
  } catch (const FileError& error) {
    throw CorvaneError("specification_display_catalog",
                       std::string("Не удалось определить отображение наименований по Graphic.kds: ") + error.what());
  } catch (const DecodingError& error) {
    throw CorvaneError("specification_display_catalog",
                       std::string("Не удалось определить отображение наименований по Graphic.kds: ") + error.what());
  }
  return context;
}

namespace {

// Whether `text` is `head`, then one of `separators`, then `tail`: compared in place, nothing built.
bool joined_as(std::string_view text, std::string_view head, std::initializer_list<std::string_view> separators,
               std::string_view tail) {
  if (!text.starts_with(head) || !text.ends_with(tail)) return false;
  const auto between = text.size() - head.size();
  // Head and tail may overlap in a short text: "ab" starts with "ab" and ends with "b". Here
  // between is 0 and the tail 1, and without this test the unsigned subtraction below would wrap
  // round.
  if (between < tail.size()) return false;
  const auto middle = text.substr(head.size(), between - tail.size());
  for (auto separator : separators)
    if (middle == separator) return true;
  return false;
}

// The product name as the rule compares it, once per context rather than once per row.
// Every line break of the name (CR LF or LF) becomes one space.
std::string product_identity(const DisplayContext& context) {
  const std::string& name = context.name;
  std::string identity;
  identity.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The index steps over the LF so that the pair gives one space, not two. A CR with no LF after
    // it is copied as it is.
    if (name[i] == '\r' && i + 1 < name.size() && name[i + 1] == '\n') {
      identity += ' ';
      ++i;
    } else {
      identity += name[i] == '\n' ? ' ' : name[i];
    }
  }
  return identity;
}

std::optional<Json> name_display(const std::string& marking, const std::string& text, const DisplayContext& context,
                                 std::string_view identity) {
  if (context.name.empty() || context.marking.empty()) return std::nullopt;
  // Pairs are tried in catalogue order and the first one that fits both marking and name wins.
  for (const auto& [code, document_name] : context.catalog.pairs) {
    if (!joined_as(marking, context.marking, {"", " "}, code)) continue;
    // With product "Pump", marking "AB.01" and the pair "SB" = "Assembly drawing", a row marked
    // "AB.01 SB" and named "Pump. Assembly drawing" is shown as "Assembly drawing". Marking
    // "AB.01SB" and name "Pump Assembly drawing" fit too.
    if (!joined_as(text, identity, {". ", " "}, document_name)) continue;
    Json record = object_with_room(8);
    record["rule"] = "same_product_standard_document";
    record["stored_text"] = text;
    record["display_text"] = document_name;
    record["document_code"] = code;
    record["product_marking"] = context.marking;
    record["product_name"] = context.name;
    record["catalog_path"] = context.catalog.path;
    record["catalog_sha256"] = context.catalog.sha256;
    return record;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> document_name_display(const std::string& marking, const std::string& text,
                                          const DisplayContext& context) {
  // Tested here as well as in name_display, so that no identity is built for a context that cannot
  // match.
  if (context.name.empty() || context.marking.empty()) return std::nullopt;
  return name_display(marking, text, context, product_identity(context));
}

void project_payload_names(Json& rows, const DisplayContext& context) {
  if (!rows.is_array() || context.name.empty() || context.marking.empty()) return;
  const std::string identity = product_identity(context);
  for (auto& row : rows) {
    // Only rows of object type 1 are considered. A missing type reads as null and is skipped too.
    if (!row.is_object() || row.value("objectType", Json()) != Json(1)) continue;
    auto columns = row.find("columns");
    if (columns == row.end() || !columns->is_object()) continue;
    auto marking = columns->find("marking");
    auto name = columns->find("name");
    if (marking == columns->end() || name == columns->end() || !marking->is_object() || !name->is_object()) continue;
    // Both texts come from displayText, and one that is absent or not a string counts as empty.
    // The row keeps its old text as storedText when a match is found.
    auto resolution = name_display(text_of(*marking, "displayText"), text_of(*name, "displayText"), context, identity);
    if (!resolution) continue;
    (*name)["storedText"] = (*resolution)["stored_text"];
    (*name)["displayText"] = (*resolution)["display_text"];
    (*name)["displayResolution"] = std::move(*resolution);
  }
}

void project_manual_names(Json& objects, const DisplayContext& context) {
  if (!objects.is_array() || context.name.empty() || context.marking.empty()) return;
  const std::string identity = product_identity(context);
  for (auto& object : objects) {
    if (!object.is_object() || object.value("kind", Json()) != Json(1)) continue;
    auto columns = object.find("columns");
    if (columns == object.end() || !columns->is_array()) continue;
    // Cells are found by type, type number and block. The pointers stay valid because the loops
    // below add members inside cells but never add or remove a cell.
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, Json*> cells;
    for (auto& cell : *columns) {
      if (!cell.is_object()) continue;
      // Missing members fall back to type 0, number 1 and block 0. If two cells share a key, the
      // later one stays in the map.
      cells[{int_or(cell, "type", 0), int_or(cell, "type_number", 1), int_or(cell, "block", 0)}] = &cell;
    }
    for (auto& cell : *columns) {
      if (!cell.is_object() || int_or(cell, "type", 0) != 5) continue;
      // A cell of type 5 is judged with the type 4 cell of the same number and block: (5, 2, 0)
      // looks for (4, 2, 0). Without that partner it keeps its text.
      auto marking = cells.find({4, int_or(cell, "type_number", 1), int_or(cell, "block", 0)});
      if (marking == cells.end()) continue;
      auto resolution = name_display(current_text(*marking->second), current_text(cell), context, identity);
      if (!resolution) continue;
      cell["display_text"] = (*resolution)["display_text"];
      // Moved in last, because the line above still reads the display text from the record.
      cell["display_resolution"] = std::move(*resolution);
    }
  }
}

// Works on a copy taken by value, so when a changed cell makes it throw, the caller's data is left
// as it was.
Json freeze_manual_display(Json copy) {
  auto objects = copy.find("objects");
  if (objects == copy.end() || !objects->is_array()) return copy;

  // One cell of type 6 with a type number above 1, in any object, switches the mode for the whole
  // copy. It has to be settled in a loop of its own, as the objects before that cell are changed
  // too.
  bool comment_mode = false;
  for (const auto& object : *objects) {
    auto columns = object.find("columns");
    if (!object.is_object() || columns == object.end() || !columns->is_array()) continue;
    for (const auto& cell : *columns) {
      if (cell.is_object() && int_or(cell, "type", 0) == 6 && int_or(cell, "type_number", 1) > 1) comment_mode = true;
    }
  }
  for (auto& object : *objects) {
    if (!object.is_object()) continue;
    if (comment_mode) {
      // The original kind is saved before it is overwritten, and a value already there is kept.
      // Freezing a frozen copy again therefore does not replace it with 2.
      if (!object.contains("source_kind")) object["source_kind"] = object.value("kind", Json());
      object["kind"] = 2;
      object.erase("parent_id");
      object.erase("comment_block");
    }
    auto columns = object.find("columns");
    if (columns == object.end() || !columns->is_array()) continue;
    for (auto& cell : *columns) {
      // A cell that is not an object has no member to look up; end() stands in for it, and the
      // next line skips the cell before looking at the iterator.
      auto resolution = cell.is_object() ? cell.find("display_resolution") : cell.end();
      if (!cell.is_object() || resolution == cell.end() || !resolution->is_object()) continue;
      std::string stored = text_of(*resolution, "stored_text");
      std::string shown = text_of(*resolution, "display_text");
      std::string now = current_text(cell);
      // The cell may hold the stored text or, when already projected or frozen, the shown one.
      // With "Pump. Assembly drawing" stored and "Assembly drawing" shown, a cell that now reads
      // "Pump. Parts list" stops the freeze, since its record no longer describes it.
      if (now != stored && now != shown) throw ArgumentError("Изменилось исходное значение отображаемой графы SPW.");
      // An earlier stored_text is kept, so the first original survives repeated freezing.
      if (!cell.contains("stored_text")) cell["stored_text"] = stored;
      // Only the text members the cell already has are rewritten, so its shape changes by no more
      // than stored_text.
      if (cell.contains("text")) cell["text"] = shown;
      if (cell.contains("display_text")) cell["display_text"] = shown;
    }
  }
  return copy;
}

}  // namespace corvane::services::specification_display
