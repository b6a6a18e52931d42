/*
 * Makes damaged variants of valid input for raw bytes, JSON, SQLite, zip and workbook XML. The
 * seeded generators share one shape: hand-made entries come first, then a loop draws kinds of
 * damage from one generator until the list holds count entries. The hand-made entries are added
 * whatever count says, so a small count can return more than was asked. All draws go through
 * below(), so adding or removing one changes every later mutation of that seed and makes a
 * recorded reproduction stale. The workbook generator draws nothing and wraps its own XML with
 * stored_zip.
 */
#include "reliability/support/mutations.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "helpers/text_files.hpp"

namespace reliability {

namespace fs = std::filesystem;
using Random = std::mt19937_64;

namespace {

// The standard distributions may give different numbers in different libraries, while a plain
// remainder of mt19937_64 does not. A bound of 0 gives 0 without using up a draw, so callers must
// not index an empty range with the result.
std::size_t below(Random& random, std::size_t bound) { return bound == 0 ? 0 : random() % bound; }

using test_helpers::read_text;

Mutation flip(const std::string& bytes, Random& random) {
  std::string out = bytes;
  // One to four flips, whose positions may repeat. Empty input comes back unchanged under the name
  // "flip@".
  const int flips = 1 + static_cast<int>(below(random, 4));
  std::string where;
  for (int i = 0; i < flips && !out.empty(); ++i) {
    const std::size_t at = below(random, out.size());
    // The mask lies in 1..255 and is never 0, so each flip changes its byte: 0x41 with mask 0x01
    // becomes 0x40.
    out[at] = static_cast<char>(out[at] ^ static_cast<char>(1 + below(random, 255)));
    where += (where.empty() ? "" : ",") + std::to_string(at);
  }
  return {"flip@" + where, out};
}

Mutation truncate(const std::string& bytes, Random& random) {
  // The cut lies below the size, so at least one byte is lost from any non-empty input, and a cut
  // at 0 leaves nothing.
  const std::size_t at = below(random, bytes.size());
  return {"truncate@" + std::to_string(at), bytes.substr(0, at)};
}

// Every value of a document with its JSON pointer.
void pointers(const nlohmann::json& value, const nlohmann::json::json_pointer& here,
              std::vector<nlohmann::json::json_pointer>& out) {
  // Parents come before children: {"a":[5]} gives "", "/a" and "/a/0". json_mutations relies on
  // the root being first and skips index 0.
  out.push_back(here);
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) pointers(child, here / key, out);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) pointers(value[i], here / i, out);
  }
}

nlohmann::json other_kind(const nlohmann::json& value, Random& random) {
  // One candidate for each of seven JSON types, so at most one is rejected and the loop below
  // ends. The library tells signed from unsigned integers: a parsed 5 is unsigned, so -1 counts as
  // another kind.
  const std::vector<nlohmann::json> kinds = {
      nullptr, true, -1, 2.5, "текст", nlohmann::json::array({1}), nlohmann::json::object({{"x", 1}})};
  for (;;) {
    const auto& candidate = kinds[below(random, kinds.size())];
    if (candidate.type() != value.type()) return candidate;
  }
}

}  // namespace

std::vector<Mutation> byte_mutations(const std::string& bytes, std::uint64_t seed, int count) {
  Random random(seed);
  std::vector<Mutation> out;
  out.push_back({"empty", ""});
  // The empty file counts towards count: 5 gives it and four drawn entries, about one in three of
  // them truncations.
  while (static_cast<int>(out.size()) < count)
    out.push_back(below(random, 3) == 0 ? truncate(bytes, random) : flip(bytes, random));
  return out;
}

std::vector<Mutation> json_mutations(const std::string& text, std::uint64_t seed, int count) {
  Random random(seed);
  // Throws if text is not valid JSON, so the caller must pass an intact document.
  const nlohmann::json document = nlohmann::json::parse(text);
  std::vector<nlohmann::json::json_pointer> all;
  pointers(document, nlohmann::json::json_pointer(), all);
  // The entries that add members drop the last byte of text and write a new closing brace. For
  // them to land inside the object, text must end exactly in "}" and already hold a member:
  // {"a":1} becomes {"a":1,"n":1e999999,...}.
  std::vector<Mutation> out = {
      {"deep nesting", std::string(200000, '[') + std::string(200000, ']')},
      {"deep nesting inside",
       text.substr(0, text.size() - 1) + ",\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"huge numbers", text.substr(0, text.size() - 1) + ",\"n\":1e999999,\"m\":-123456789012345678901234567890}"},
      {"invalid UTF-8", text.substr(0, text.size() / 2) + "\xff\xfe\xc0\x80" + text.substr(text.size() / 2)},
      {"not an object", "[]"},
      {"a bare string", "\"текст\""},
  };
  while (static_cast<int>(out.size()) < count) {
    const std::size_t choice = below(random, 4);
    // A document with only a root, such as {} or a bare number, has nothing to replace or remove,
    // so every choice then falls through to byte damage.
    if (choice < 2 && all.size() > 1) {
      auto changed = document;
      // Drawing from 1 to size - 1 leaves out the root, so the damage stays inside the document.
      const auto& at = all[1 + below(random, all.size() - 1)];
      if (choice == 0) {
        changed[at] = other_kind(changed[at], random);
      } else {
        // The edges of double, signed and unsigned 64-bit values, and a negative zero. They
        // replace a value of any kind, so one may also land where a string was.
        const std::vector<nlohmann::json> extremes = {9.9e307, std::numeric_limits<std::int64_t>::min(),
                                                      std::numeric_limits<std::uint64_t>::max(), -0.0};
        changed[at] = extremes[below(random, extremes.size())];
      }
      // dump() writes compact text with sorted keys, so these entries can differ from text in
      // layout and member order as well as in the chosen value.
      out.push_back({(choice == 0 ? "kind@" : "extreme@") + at.to_string(), changed.dump()});
    } else if (choice == 2 && all.size() > 1) {
      auto changed = document;
      const auto& at = all[1 + below(random, all.size() - 1)];
      if (!at.empty()) {
        auto parent = changed[at.parent_pointer()];
        // Only object members can be erased by name; an array element ends in a byte flip of the
        // original text instead.
        if (parent.is_object()) {
          changed[at.parent_pointer()].erase(at.back());
          out.push_back({"missing@" + at.to_string(), changed.dump()});
          continue;
        }
      }
      out.push_back(flip(text, random));
    } else {
      out.push_back(below(random, 3) == 0 ? truncate(text, random) : flip(text, random));
    }
  }
  return out;
}

std::vector<Mutation> sqlite_mutations(const fs::path& database, std::uint64_t seed, int count) {
  Random random(seed);
  const std::string bytes = read_text(database);
  std::vector<Mutation> out;
  // Changes made through SQLite itself, each on a fresh copy.
  const auto edited = [&](const std::string& name, const std::function<void(SQLite::Database&)>& edit) {
    // The working copy has a fixed name beside the database, so the folder must be writable and
    // two calls on the same database must not overlap.
    const fs::path copy = database.string() + ".mutating";
    fs::copy_file(database, copy, fs::copy_options::overwrite_existing);
    try {
      // The connection closes at the end of the try block, before the copy is read back or
      // removed.
      SQLite::Database db(copy.string(), SQLite::OPEN_READWRITE);
      // With enforcement on, dropping or changing a table that others refer to could be refused.
      db.exec("PRAGMA foreign_keys = OFF");
      edit(db);
    } catch (const SQLite::Exception&) {
      // The schema refuses this edit (a unique or not-null column): another is drawn.
      fs::remove(copy);
      return;
    }
    out.push_back({name, read_text(copy)});
    fs::remove(copy);
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> tables;
  {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    // The sorted names give each table a stable index, so a seed picks the same table again.
    SQLite::Statement query(
        db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    while (query.executeStep()) tables.push_back({query.getColumn(0).getString(), {}});
    for (auto& [table, columns] : tables) {
      SQLite::Statement info(db, "SELECT name FROM pragma_table_info(?)");
      info.bind(1, table);
      while (info.executeStep()) columns.push_back(info.getColumn(0).getString());
    }
  }
  const int page = 4096;
  // Swaps the first 15 bytes and keeps the zero byte after them, so only the final digit of the
  // "SQLite format 3" signature changes.
  out.push_back({"header", std::string("SQLite format 2") + bytes.substr(15)});
  out.push_back({"truncated to one page", bytes.substr(0, std::min<std::size_t>(bytes.size(), page))});
  while (static_cast<int>(out.size()) < count) {
    const std::size_t choice = below(random, 6);
    if (choice == 0 && !tables.empty()) {
      const auto& table = tables[below(random, tables.size())].first;
      edited("drop table " + table, [&](SQLite::Database& db) { db.exec("DROP TABLE \"" + table + "\""); });
    } else if ((choice == 1 || choice == 2) && !tables.empty()) {
      const auto& [table, columns] = tables[below(random, tables.size())];
      if (columns.empty()) continue;
      const auto& column = columns[below(random, columns.size())];
      // A blob keeps its type whatever the column's affinity, while the JSON text breaks off
      // inside an array. The smallest rowid limits the edit to one row.
      const bool json = choice == 2;
      edited(std::string(json ? "bad JSON in " : "wrong type in ") + table + "." + column, [&](SQLite::Database& db) {
        db.exec("UPDATE \"" + table + "\" SET \"" + column + "\" = " + (json ? "'{\"x\":[1,'" : "x'00ff'") +
                " WHERE rowid = (SELECT min(rowid) FROM \"" + table + "\")");
      });
    } else if (choice == 3) {
      // A flipped byte inside a page past the header.
      std::string changed = bytes;
      const std::size_t pages = bytes.size() / page;
      // For three pages the offset falls in 4096..12287, past the first page. For a single page it
      // starts at 100, after the database header, and can reach 4195, hence the bound check below.
      const std::size_t at = (pages > 1 ? page * (1 + below(random, pages - 1)) : 100) + below(random, page);
      if (at < changed.size()) changed[at] = static_cast<char>(changed[at] ^ 0x5a);
      out.push_back({"page byte@" + std::to_string(at), changed});
    } else if (choice == 4) {
      std::string changed = bytes;
      // Offsets 16 to 99 spare the signature and stay inside the 100-byte header, so bytes must
      // hold at least 100.
      const std::size_t at = 16 + below(random, 84);
      changed[at] = static_cast<char>(changed[at] ^ 0xff);
      out.push_back({"header byte@" + std::to_string(at), changed});
    } else {
      out.push_back(truncate(bytes, random));
    }
  }
  return out;
}

namespace {
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Builds from the highest byte down: 01 02 00 00 gives 0x0201, or 513. The cast stops bytes from
  // 0x80 up from being sign-extended.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  // Overwrites four existing bytes and never grows the string, unlike append_le32 and, despite its
  // name, put_le16.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
// A plain search, not a parse of the archive, so the same four bytes inside an entry's data are
// found as well.
std::vector<std::size_t> signatures(const std::string& bytes, const std::string& signature) {
  std::vector<std::size_t> out;
  for (auto at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) out.push_back(at);
  return out;
}
}  // namespace

std::vector<Mutation> zip_mutations(const std::string& bytes, std::uint64_t seed, int count) {
  Random random(seed);
  const auto central = signatures(bytes, std::string("PK\x01\x02", 4));
  const auto local = signatures(bytes, std::string("PK\x03\x04", 4));
  const auto end = signatures(bytes, std::string("PK\x05\x06", 4));
  std::vector<Mutation> out;
  // The end record closes the archive, so the last match is taken. Without one, these three
  // entries are left out.
  if (!end.empty()) {
    std::string changed = bytes;
    put_le32(changed, end.back() + 16, 0xfffffff0u);  // the central directory's offset
    out.push_back({"central directory offset", changed});
    changed = bytes;
    // Offset 10 is the total count, now 65535, while the count for this disk at offset 8 stays as
    // it was, so the two disagree.
    changed[end.back() + 10] = static_cast<char>(0xff);  // entry count
    changed[end.back() + 11] = static_cast<char>(0xff);
    out.push_back({"entry count", changed});
    out.push_back({"no end record", bytes.substr(0, end.back())});
  }
  while (static_cast<int>(out.size()) < count) {
    const std::size_t choice = below(random, 4);
    if (choice == 0 && !central.empty()) {
      std::string changed = bytes;
      const std::size_t entry = central[below(random, central.size())];
      // Compressed size 20, uncompressed size 24, local header offset 42.
      const std::size_t field = std::vector<std::size_t>{20, 24, 42}[below(random, 3)];
      // Either close to 4 GiB or a scaled value: 1200 becomes 1200007. The product wraps at 32
      // bits, and the 7 moves an offset of 0 off zero.
      const std::uint32_t value = below(random, 2) ? 0xffffff00u : le32(bytes, entry + field) * 1000u + 7u;
      put_le32(changed, entry + field, value);
      out.push_back({"central field " + std::to_string(field) + "@" + std::to_string(entry), changed});
    } else if (choice == 1 && !local.empty()) {
      std::string changed = bytes;
      const std::size_t entry = local[below(random, local.size())];
      const std::size_t field = below(random, 2) ? 18 : 22;  // declared compressed / uncompressed size
      // Claims about 2 GiB or a single byte. The central directory keeps its own size, so the two
      // headers contradict each other.
      put_le32(changed, entry + field, below(random, 2) ? 0x7fffffffu : 1u);
      out.push_back({"local size " + std::to_string(field) + "@" + std::to_string(entry), changed});
    } else {
      out.push_back(below(random, 3) == 0 ? truncate(bytes, random) : flip(bytes, random));
    }
  }
  return out;
}

namespace {

std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    // The subtraction gives all ones when the low bit is set and 0 otherwise, so the reflected
    // CRC-32 polynomial is applied without a branch. "123456789" gives 0xcbf43926.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_le16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

void append_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::vector<std::pair<std::string, std::string>> workbook_parts() {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  // The parts depend on each other: rId1 links the sheet to its file, and cell values index the
  // shared strings, so A2 with 2 reads "Корпус". The content types must stay first, because
  // workbook_xml_mutations skips index 0.
  return {
      {"[Content_Types].xml", head + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                                     "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>"},
      {"xl/workbook.xml", head + "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                              "\"><sheets><sheet name=\"Словарь\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       head +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\" Type=\"" +
           rel + "/worksheet\"/></Relationships>"},
      {"xl/sharedStrings.xml", head + "<sst xmlns=\"" + main +
                                   "\"><si><t>Русский</t></si><si><t>English</t></si>"
                                   "<si><t>Корпус</t></si><si><t>Housing</t></si></sst>"},
      {"xl/worksheets/sheet1.xml",
       head + "<worksheet xmlns=\"" + main +
           "\"><sheetData>"
           "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
           "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>2</v></c><c r=\"B2\" t=\"s\"><v>3</v></c></row>"
           "</sheetData></worksheet>"},
  };
}

}  // namespace

// Sizes and offsets are 32-bit, name lengths and the entry count 16-bit, and the casts cut larger
// values silently, so parts must stay within those limits.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out;
  std::string directory;
  for (const auto& [name, bytes] : parts) {
    // Taken before the entry is appended, this is where its local header starts; the central
    // record stores it below.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32_of(bytes);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    std::string header;
    append_le32(header, 0x04034b50u);
    put_le16(header, 20);      // version needed
    put_le16(header, 0x0800);  // UTF-8 names
    put_le16(header, 0);       // stored
    put_le16(header, 0);
    put_le16(header, 0x21);
    append_le32(header, crc);
    append_le32(header, size);
    append_le32(header, size);
    put_le16(header, static_cast<std::uint16_t>(name.size()));
    put_le16(header, 0);
    out += header + name + bytes;
    // Repeats the checksum, sizes and name of the local header. Keep both in step when a field
    // changes, or readers will see them disagree.
    append_le32(directory, 0x02014b50u);
    put_le16(directory, 20);
    put_le16(directory, 20);
    put_le16(directory, 0x0800);
    put_le16(directory, 0);
    put_le16(directory, 0);
    put_le16(directory, 0x21);
    append_le32(directory, crc);
    append_le32(directory, size);
    append_le32(directory, size);
    put_le16(directory, static_cast<std::uint16_t>(name.size()));
    put_le16(directory, 0);
    put_le16(directory, 0);
    put_le16(directory, 0);
    put_le16(directory, 0);
    append_le32(directory, 0);
    append_le32(directory, offset);
    directory += name;
  }
  // All entries are written by now, so the directory starts here. One part "a" holding "hi" takes
  // 30 + 1 + 2 = 33 bytes, so its directory starts at 33.
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  append_le32(out, 0x06054b50u);
  put_le16(out, 0);
  put_le16(out, 0);
  put_le16(out, static_cast<std::uint16_t>(parts.size()));
  put_le16(out, static_cast<std::uint16_t>(parts.size()));
  append_le32(out, static_cast<std::uint32_t>(directory.size()));
  append_le32(out, directory_offset);
  put_le16(out, 0);
  return out;
}

std::vector<Mutation> workbook_xml_mutations() {
  const auto parts = workbook_parts();
  // Each entity repeats the one before ten times: a is 10 characters, b is 100, and h reaches 100
  // million from a few hundred bytes.
  const std::string laughs =
      "<!DOCTYPE sst [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
      "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>";
  // The intact workbook goes first as a control: if a reader refuses it, its refusals of the
  // others say nothing about the XML damage.
  std::vector<Mutation> out = {{"valid stored workbook", stored_zip(parts)}};
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto& [name, xml] = parts[i];
    // The position just after the XML declaration, where a DOCTYPE has to stand, before the root
    // element.
    const auto body = xml.find("?>") + 2;
    // Changes one part and zips everything again, so checksums and sizes match and a reader gets
    // as far as the XML.
    const auto hostile = [&](const std::string& what, const std::string& text) {
      auto changed = parts;
      changed[i].second = text;
      out.push_back({what + " in " + name, stored_zip(changed)});
    };
    // The end of the root's start tag, so the entity references and extra elements below become
    // the root's first content.
    const auto first_close = xml.find('>', body);
    hostile("entity expansion", xml.substr(0, body) + laughs + xml.substr(body, first_close + 1 - body) + "&h;" +
                                    xml.substr(first_close + 1));
    hostile("external entity", xml.substr(0, body) + "<!DOCTYPE x [<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>" +
                                   xml.substr(body, first_close + 1 - body) + "&ext;" + xml.substr(first_close + 1));
    std::string deep;
    // These elements are never closed, so a parser is 20000 levels deep before it meets the first
    // mismatched end tag.
    for (int d = 0; d < 20000; ++d) deep += "<x>";
    hostile("deep elements", xml.substr(0, first_close + 1) + deep + xml.substr(first_close + 1));
    hostile("unclosed element", xml.substr(0, xml.size() / 2));
  }
  return out;
}

}  // namespace reliability
