// IDocuments, the API7 document node, specification descriptions, and the
// API5 document nodes and parameter structures that create and close documents.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/kompas_sim/catalogue.hpp"
#include "platform/kompas_sim/handle.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/members.hpp"
#include "platform/kompas_sim/members/collection.hpp"
#include "platform/kompas_sim/members/registry.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/roots.hpp"
#include "platform/kompas_sim/specification_rows.hpp"
#include "platform/os/path_rules.hpp"

namespace kompas_sim {

namespace {

namespace fs = std::filesystem;

// The cast is unchecked, so this may be used only in members of interfaces whose nodes are
// DocumentModel objects.
DocumentModel& doc(Ctx& ctx) { return static_cast<DocumentModel&>(ctx.self); }

// Answers true when there is no file to keep, so a first save passes. A failed removal or copy
// gives false, and the callers then stop before they write over the only good file. The suffix is
// appended, not swapped: "a.x" is kept as "a.x.bak".
bool copy_to_bak(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return true;
  auto bak = file;
  bak += ".bak";
  // The old backup is removed first rather than overwritten: mingw's
  // libstdc++ reads two files on one drive as the same file (its stat has no
  // inode numbers) and refuses to overwrite the target.
  fs::remove(bak, ec);
  if (ec) return false;
  fs::copy_file(file, bak, ec);
  return !ec;
}

// Saves in place, for Save and for Close with mode 1. A read-only document or one without a path
// is refused, since there is no file it may write. The backup comes before the write, and changed
// is cleared only once the write has succeeded, so a failure leaves the document marked as it was.
bool save_document(DocumentModel& d) {
  if (d.read_only || d.path_name.empty()) return false;
  fs::path path = os::path_from_text(d.path_name);
  std::error_code ec;
  if (!fs::is_directory(path.parent_path(), ec)) return false;
  if (!copy_to_bak(path)) return false;
  if (!d.write_file(path)) return false;
  d.changed = false;
  return true;
}

bool suffix_matches(const DocumentModel& d, const fs::path& path) {
  auto kind = kind_from_suffix(path);
  return kind && *kind == d.kind();
}

void register_documents() {
  auto& t = member_table("IDocuments");
  t.prop("Count", [](Ctx& ctx) {
    // The list is built anew for each call, so it reflects the documents open at that moment. It
    // has to be a named local because CollectionView keeps only a reference to it.
    auto items = as_nodes(ctx.instance.documents());
    return CollectionView(ctx, items, "Documents").count();
  });
  t.method("Item", [](Ctx& ctx, const com::Args& args) {
    auto items = as_nodes(ctx.instance.documents());
    return CollectionView(ctx, items, "Documents").item(args);
  });
  t.method("_NewEnum", [](Ctx& ctx, const com::Args& args) {
    auto items = as_nodes(ctx.instance.documents());
    return CollectionView(ctx, items, "Documents").enumerate(args);
  });
  t.method("Open", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 3);
    std::string path = ctx.string_arg(args, 0);
    // Omitted trailing arguments mean a visible document that may be written.
    bool visible = args.size() > 1 ? ctx.bool_arg(args, 1) : true;
    bool read_only = args.size() > 2 ? ctx.bool_arg(args, 2) : false;
    if (!os::path_from_text(path).is_absolute()) return com::Variant::null();
    // A path that is already open gives back the same document, brought to the front. The visible
    // and read-only arguments have no effect in that case.
    if (auto existing = ctx.instance.find_open(path)) {
      ctx.instance.activate(existing);
      return ctx.obj(existing);
    }
    auto document = DocumentModel::load_file(&ctx.instance, os::path_from_text(path));
    if (!document) return com::Variant::null();
    // The document gets its path and flags before add_document makes it part of the open list, so
    // it does not appear there half set up. The path is kept as the caller wrote it.
    document->path_name = path;
    document->read_only = read_only;
    document->visible = visible;
    ctx.instance.draw_loaded_references(*document);
    if (document->kind() == DocKind::specification) ctx.instance.record_message("IDocuments.Open");
    ctx.instance.add_document(document);
    return ctx.obj(document);
  });
  t.method("Add", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 2);
    int type = ctx.int_arg(args, 0);
    bool visible = args.size() > 1 ? ctx.bool_arg(args, 1) : true;
    // The range is checked before the cast, so a number outside 1 to 6 does not become a DocKind
    // value.
    if (type < 1 || type > 6) ctx.fail(com::E_INVALIDARG_, "unknown document type", 0);
    auto document = DocumentModel::create(&ctx.instance, static_cast<DocKind>(type));
    document->visible = visible;
    ctx.instance.add_document(document);
    return ctx.obj(document);
  });
}

void register_document_node() {
  auto& t = member_table("IKompasDocument");
  t.prop("DocumentType", [](Ctx& ctx) { return com::Variant::i4(static_cast<int>(doc(ctx).kind())); });
  t.prop("Name", [](Ctx& ctx) { return com::Variant(doc(ctx).name()); });
  t.prop("PathName", [](Ctx& ctx) { return com::Variant(doc(ctx).path_name); });
  t.prop("Changed", [](Ctx& ctx) { return com::Variant(doc(ctx).changed); });
  t.prop("ReadOnly", [](Ctx& ctx) { return com::Variant(doc(ctx).read_only); });
  t.prop("Reference", [](Ctx& ctx) { return com::Variant::i4(doc(ctx).reference); });
  // Reads the open flag, so a client still holding the node can ask whether the document has been
  // closed.
  t.prop("Valid", [](Ctx& ctx) { return com::Variant(doc(ctx).open); });
  t.prop("Type", [](Ctx& ctx) { return com::Variant::i4(static_cast<int>(doc(ctx).kind())); });
  t.method("Save", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    return com::Variant(save_document(doc(ctx)));
  });
  t.method("SaveAs", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    auto& d = doc(ctx);
    fs::path path = os::path_from_text(ctx.string_arg(args, 0));
    std::error_code ec;
    // These tests touch nothing on disk, so a relative path, a suffix of another kind or a missing
    // folder is refused before any backup is made.
    if (!path.is_absolute() || !suffix_matches(d, path) || !fs::is_directory(path.parent_path(), ec))
      return com::Variant(false);
    // Finding this same document under the target path is allowed and means saving in place;
    // finding a different one is a refusal, because two open documents would then share a file.
    auto other = ctx.instance.find_open(os::path_text(path));
    if (other && other.get() != &d) return com::Variant(false);
    // A read-only document is never written over its own file.
    if (d.read_only && other.get() == &d) return com::Variant(false);
    // Recorded after the refusals above, so a rejected call leaves no message, but before the
    // fault below, so a save that writes nothing still does.
    if (d.kind() == DocKind::specification) ctx.instance.record_message("IKompasDocument.SaveAs");
    // The fault answers true and touches no file, its ".bak" included.
    if (ctx.instance.faults().saves_without_file()) return com::Variant(true);
    if (!copy_to_bak(path)) return com::Variant(false);
    // When the document moves to a new path, the file it came from is backed up as well. If the
    // target is its own path, other is set and the copy just made already covers it.
    if (!d.path_name.empty() && !other) {
      if (!copy_to_bak(os::path_from_text(d.path_name))) return com::Variant(false);
    }
    if (!d.write_file(path)) return com::Variant(false);
    // The new path and flags are taken over only after the file is written. A failed write leaves
    // the document under its old path, with its read-only and changed state intact.
    d.path_name = os::path_text(path);
    d.read_only = false;
    d.changed = false;
    return com::Variant(true);
  });
  t.method("Close", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    int mode = ctx.int_arg(args, 0);
    if (mode != 0 && mode != 1) ctx.fail(com::E_INVALIDARG_, "unknown close mode", 0);
    auto& d = doc(ctx);
    // Mode 0 closes without saving. Mode 1 saves first, and if that is refused, for example
    // because the document has no path yet, the document stays open and the answer is false.
    if (mode == 1 && !save_document(d)) return com::Variant(false);
    ctx.instance.remove_document(std::static_pointer_cast<DocumentModel>(d.shared_from_this()));
    return com::Variant(true);
  });
  t.method("Activate", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto& d = doc(ctx);
    if (!d.open) ctx.fail(com::E_INVALIDARG_, "the document is closed");
    // A refused activation still answers true, so a client has to look at which document is active
    // to notice it.
    if (!ctx.instance.faults().activation_refused_now(d))
      ctx.instance.activate(std::static_pointer_cast<DocumentModel>(d.shared_from_this()));
    return com::Variant(true);
  });
  t.prop("SpecificationDescriptions", [](Ctx& ctx) {
    auto& d = doc(ctx);
    // This route answers null for other kinds of document, while the property on
    // ISpecificationDocument below makes no such test. Both use the same helper name.
    if (d.kind() != DocKind::specification) return com::Variant::null();
    return ctx.obj(d.helper("SpecificationDescriptions", {"ISpecificationDescriptions"}));
  });

  auto& t1 = member_table("IKompasDocument1");
  t1.method("SetChanged", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    // Besides showing in Changed, this flag decides whether the API5 ksCloseDocument methods agree
    // to close the document.
    doc(ctx).changed = ctx.bool_arg(args, 0);
    return com::Variant(true);
  });

  auto& spec = member_table("ISpecificationDocument");
  spec.prop("SpecificationDescriptions", [](Ctx& ctx) {
    return ctx.obj(doc(ctx).helper("SpecificationDescriptions", {"ISpecificationDescriptions"}));
  });
}

// The file name of a library given as a path ("\\" or "/" separated) or a name.
std::string library_file_name(const std::string& library) {
  // Whichever separator comes last counts, so "a/b\\c.x" gives "c.x". A name without a separator
  // is returned whole.
  auto at = library.find_last_of("/\\");
  return at == std::string::npos ? library : library.substr(at + 1);
}

bool same_file_name(const std::string& a, const std::string& b) {
  // The equal sizes make it valid for std::equal to walk b without an end. The characters are
  // taken as unsigned char because std::tolower is undefined for negative values other than EOF,
  // which bytes above 127 can be where char is signed.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// A node without an owning document, or a document without descriptions, gives an empty list, so
// Count answers 0 and lookups find nothing, with no special case in the callers.
std::vector<NodePtr> description_nodes(Ctx& ctx) {
  auto* d = ctx.self.owner_document();
  auto descriptions = d ? descriptions_of(*d) : nullptr;
  return descriptions ? as_nodes(descriptions->items) : std::vector<NodePtr>{};
}

void register_descriptions() {
  auto& t = member_table("ISpecificationDescriptions");
  t.prop("Count", [](Ctx& ctx) {
    auto items = description_nodes(ctx);
    return CollectionView(ctx, items, "SpecificationDescriptions").count();
  });
  t.method("Item", [](Ctx& ctx, const com::Args& args) {
    auto items = description_nodes(ctx);
    return CollectionView(ctx, items, "SpecificationDescriptions").item(args);
  });
  // Description(i) by position, or Description(library, style) by its applied
  // pair (the library's file name compared case-insensitively; null when none).
  t.method("Description", [](Ctx& ctx, const com::Args& args) {
    auto items = description_nodes(ctx);
    // Any argument count other than two goes to item, which insists on exactly one, so calls with
    // none or three fail there.
    if (args.size() != 2) return CollectionView(ctx, items, "SpecificationDescriptions").item(args);
    std::string library = library_file_name(ctx.string_arg(args, 0));
    int style = ctx.int_arg(args, 1);
    for (const auto& node : items) {
      auto& description = static_cast<DescriptionNode&>(*node);
      // Matches the applied pair, not LayoutName and StyleID, so an edit that has not been through
      // Update does not change which description is found.
      if (same_file_name(description.applied_library, library) && description.applied_style == style)
        return ctx.obj(node);
    }
    return com::Variant::null();
  });
  // Add(library, style, name): a new inactive description of a specification
  // style of the catalogue, else null.
  t.method("Add", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 3, 3);
    std::string library = library_file_name(ctx.string_arg(args, 0));
    int style = ctx.int_arg(args, 1);
    // The name is read as a string argument, but its value is not used for the new description.
    ctx.string_arg(args, 2);
    auto* d = ctx.self.owner_document();
    auto descriptions = d ? descriptions_of(*d) : nullptr;
    const auto* lib = ctx.instance.catalogue().library(library);
    // The style must exist within that particular library; a known library with an unknown style
    // also gives null. Nothing has been created by this point, so a refusal leaves the list and
    // the changed flag alone.
    if (!descriptions || !lib || !ctx.instance.catalogue().specification_style(library, style))
      return com::Variant::null();
    // The catalogue's own file name is stored instead of the caller's spelling.
    auto description = new_description(*d, lib->file_name, style, false);
    description->reference = ctx.instance.next_reference();
    descriptions->items.push_back(description);
    ctx.changed();
    return ctx.obj(description);
  });
  t.method("_NewEnum", [](Ctx& ctx, const com::Args& args) {
    auto items = description_nodes(ctx);
    return CollectionView(ctx, items, "SpecificationDescriptions").enumerate(args);
  });
  t.prop("Active", [](Ctx& ctx) {
    for (const auto& node : description_nodes(ctx)) {
      // The first description marked active wins, and a missing mark counts as inactive.
      if (node->props.value("Active", false)) return ctx.obj(node);
    }
    return com::Variant::null();
  });

  auto& d = member_table("ISpecificationDescription");
  d.prop_rw(
      "LayoutName", ValueKind::string,
      [](Ctx& ctx) { return com::Variant(ctx.self.props.value("LayoutName", std::string())); },
      [](Ctx& ctx, const com::Variant& value) {
        // The LayoutName and StyleID setters change only the requested values in props. The
        // applied pair follows when Update accepts them, so a client can set both, one after the
        // other, before they are checked together.
        ctx.self.props["LayoutName"] = value.as_string();
        ctx.changed();
      });
  d.prop_rw(
      "StyleID", ValueKind::i4, [](Ctx& ctx) { return com::Variant::i4(ctx.self.props.value("StyleID", 0)); },
      [](Ctx& ctx, const com::Variant& value) {
        ctx.self.props["StyleID"] = value.as_i4();
        ctx.changed();
      });
  d.prop("Active", [](Ctx& ctx) { return com::Variant(ctx.self.props.value("Active", false)); });
  // Commits the requested library and style or rolls them back. If style 5 is applied and StyleID
  // was set to one the library lacks, StyleID returns to 5, LayoutName returns to the applied
  // library, and the answer is false.
  d.method("Update", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto& node = static_cast<DescriptionNode&>(ctx.self);
    std::string library = node.props.value("LayoutName", std::string());
    int style = node.props.value("StyleID", 0);
    const auto* lib = ctx.instance.catalogue().library(library);
    if (!lib || !ctx.instance.catalogue().specification_style(library, style)) {
      node.props["LayoutName"] = node.applied_library;
      node.props["StyleID"] = node.applied_style;
      return com::Variant(false);
    }
    // Has to be worked out before the applied pair is overwritten, since afterwards the comparison
    // would find no difference. It keeps an Update that alters nothing from marking a change here.
    bool change = node.applied_library != lib->file_name || node.applied_style != style;
    node.applied_library = lib->file_name;
    node.applied_style = style;
    node.props["LayoutName"] = lib->file_name;
    if (change) ctx.changed();
    // Runs after each accepted Update, even when the pair is the same as before.
    if (auto* document = node.owner_document()) repaginate(*document);
    return com::Variant(true);
  });
}

// An unchecked cast, valid only for members of the API5 document interfaces. The node may have no
// document behind it yet, so callers test document() before using it.
Api5DocumentNode& api5(Ctx& ctx) { return static_cast<Api5DocumentNode&>(ctx.self); }

// STEP exchange of parts and assemblies: the export writes the signature and
// one line per stored body; the import accepts any file with the signature.
constexpr const char* STEP_SIGNATURE = "ISO-10303-21";

ParamStruct& addition_format_arg(Ctx& ctx, const com::Args& args) {
  auto param = std::dynamic_pointer_cast<ParamStruct>(ctx.node_arg(args, 1));
  // -300 is the kind that AdditionFormatParam gives its structures. Any other node, or a structure
  // of another kind, fails the call as a bad second argument.
  if (!param || param->kind != -300) ctx.fail(com::E_INVALIDARG_, "an AdditionFormatParam structure is expected", 1);
  return *param;
}

void register_step_exchange(MemberTable& d3) {
  d3.method("AdditionFormatParam", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    // Without a bound document there is no structure to hand out, so a client must create or
    // attach the document first.
    if (!api5(ctx).document()) return com::Variant::null();
    return ctx.obj(
        std::make_shared<ParamStruct>(&ctx.instance, -300, std::vector<std::string>{"ksAdditionFormatParam"}));
  });
  d3.method("SaveAsToAdditionFormat", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    auto document = api5(ctx).document();
    auto path = os::path_from_text(ctx.string_arg(args, 0));
    // The structure is checked before the document and path, so a wrong second argument raises an
    // error, while a missing document or an unsupported format just answers 0. An unset format
    // reads as 0 and is refused, so the client must set it.
    auto format = addition_format_arg(ctx, args).props.value("format", 0);
    if (!document || !path.is_absolute() || (format != 203 && format != 214 && format != 242))
      return com::Variant::i4(0);
    // An existing file is replaced outright; unlike Save and SaveAs, no ".bak" is made.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << STEP_SIGNATURE << ";\n";
    out << "FILE_SCHEMA(('AP" << format << "'));\n";
    out << "BODY('" << document->name() << "');\n";
    out << "END-" << STEP_SIGNATURE << ";\n";
    // Closing before the test flushes the buffer, so an error that shows up only then, as well as
    // a failed open, turns the answer into 0.
    out.close();
    return com::Variant::i4(out ? 1 : 0);
  });
  d3.method("LoadFromAdditionFormat", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    auto document = api5(ctx).document();
    auto path = os::path_from_text(ctx.string_arg(args, 0));
    auto format = addition_format_arg(ctx, args).props.value("format", 0);
    // Import accepts just -3 as the format, none of the three values that export takes.
    if (!document || format != -3) return com::Variant::i4(0);
    std::ifstream in(path, std::ios::binary);
    // The buffer is exactly as long as the signature, 12 characters. A shorter file fails the read
    // and a longer one is judged by its start alone, so a file written by SaveAsToAdditionFormat
    // passes.
    std::string head(std::string_view(STEP_SIGNATURE).size(), '\0');
    if (!in.read(head.data(), static_cast<std::streamsize>(head.size())) || head != STEP_SIGNATURE)
      return com::Variant::i4(0);
    // A successful import is visible only through the changed state, which also makes
    // ksCloseDocument refuse until the document is saved or the flag is reset.
    document->mark_changed();
    return com::Variant::i4(1);
  });
}

// ksCreateDocument on an unbound factory: type 4 a specification (on a
// ksSpcDocument), type 3 a fragment (on a ksDocument2D).
com::Variant create_document(Ctx& ctx, const com::Args& args, DocKind wanted) {
  ctx.arg_count(args, 1, 1);
  auto node = ctx.node_arg(args, 0);
  auto param = std::dynamic_pointer_cast<ParamStruct>(node);
  if (!param || param->kind != 35) ctx.fail(com::E_INVALIDARG_, "a ksDocumentParam is expected", 0);
  auto& factory = api5(ctx);
  // A factory makes one document: once bound, it answers 0 to further calls and keeps the document
  // it has.
  if (factory.bound()) return com::Variant::i4(0);
  int type = param->props.value("type", 0);
  int regime = param->props.value("regime", 0);
  if (type != static_cast<int>(wanted == DocKind::specification ? 4 : 3)) return com::Variant::i4(0);
  // Recorded before the library and style are looked up, so a specification refused for an unknown
  // style still leaves this message, whereas a wrong type does not.
  ctx.instance.record_message(ctx.interface_name + ".ksCreateDocument");
  DocumentPtr document;
  if (wanted == DocKind::specification) {
    std::string library = param->layout->props.value("layoutName", std::string());
    int style = param->layout->props.value("shtType", 0);
    const auto* lib = ctx.instance.catalogue().library(library);
    if (!lib || !ctx.instance.catalogue().specification_style(library, style)) return com::Variant::i4(0);
    document = DocumentModel::create(&ctx.instance, DocKind::specification);
    auto descriptions = descriptions_of(*document);
    // Whatever descriptions the new document starts with are dropped, so the requested style is
    // the only one and is the active one.
    descriptions->items.clear();
    descriptions->items.push_back(new_description(*document, lib->file_name, style, true));
    if (const auto& altered = ctx.instance.faults().style_override()) {
      auto& description = *descriptions->items.back();
      // The override replaces both the requested and the applied values. Changing one pair alone
      // would let a lookup by Description and a read of StyleID disagree.
      description.props["LayoutName"] = altered->first;
      description.props["StyleID"] = altered->second;
      description.applied_library = altered->first;
      description.applied_style = altered->second;
    }
    // Drawn last, once the description, including any override, has its final values.
    document->draw_references();
  } else {
    document = DocumentModel::create(&ctx.instance, DocKind::fragment);
  }
  // Regime 0, which is also what an unset field reads as, gives a visible document; any other
  // value hides it.
  document->visible = regime == 0;
  ctx.instance.add_document(document);
  factory.bind(document);
  return com::Variant::i4(1);
}

void register_api5_documents() {
  auto& d2 = member_table("ksDocument2D");
  d2.method("ksCloseDocument", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto document = api5(ctx).document();
    if (!document) return com::Variant::i4(0);
    // Unsaved changes block closing: the call records a message, answers 0, and leaves the
    // document open. The client must save it or reset the flag with SetChanged first.
    if (document->changed) {
      ctx.instance.record_message("ksDocument2D.ksCloseDocument");
      return com::Variant::i4(0);
    }
    ctx.instance.remove_document(document);
    return com::Variant::i4(1);
  });
  d2.method("ksCreateDocument",
            [](Ctx& ctx, const com::Args& args) { return create_document(ctx, args, DocKind::fragment); });

  auto& spc = member_table("ksSpcDocument");
  spc.method("ksCreateDocument",
             [](Ctx& ctx, const com::Args& args) { return create_document(ctx, args, DocKind::specification); });
  spc.prop("reference", [](Ctx& ctx) {
    auto document = api5(ctx).document();
    // An unbound factory answers 0 instead of failing, so the reference can be read before
    // ksCreateDocument.
    return com::Variant::i4(document ? document->reference : 0);
  });

  auto& d3 = member_table("ksDocument3D");
  d3.method("ksCloseDocument", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto document = api5(ctx).document();
    if (!document) return com::Variant::i4(0);
    // The same rule as for ksDocument2D, with its own message name so that the two refusals can be
    // told apart.
    if (document->changed) {
      ctx.instance.record_message("ksDocument3D.ksCloseDocument");
      return com::Variant::i4(0);
    }
    ctx.instance.remove_document(document);
    return com::Variant::i4(1);
  });
  register_step_exchange(d3);
}

void register_param_structs() {
  auto& addition = member_table("ksAdditionFormatParam");
  addition.method("Init", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    // Dropping all stored values at once returns the structure to its unset state, so a format
    // left from an earlier export reads as 0 again.
    ctx.self.props = nlohmann::json::object();
    return com::Variant::i4(1);
  });
  addition.stored("format", ValueKind::i4, 0);
  addition.stored("needCreateComponentsFiles", ValueKind::boolean, true);
  addition.stored("createLocalComponents", ValueKind::boolean, false);
  addition.stored("stitchSurfaces", ValueKind::boolean, false);
  addition.stored("stitchPrecision", ValueKind::r8, 0.0);
  auto& p35 = member_table("ksDocumentParam");
  p35.stored("type", ValueKind::i4, 0);
  p35.stored("regime", ValueKind::i4, 0);
  p35.method("Init", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    ctx.self.props = nlohmann::json::object();
    // The nested layout is emptied too, since it belongs to the same request. Its object is kept,
    // so a client that already holds it from GetLayoutParam goes on editing the one
    // create_document reads.
    static_cast<ParamStruct&>(ctx.self).layout->props = nlohmann::json::object();
    return com::Variant::i4(1);
  });
  p35.method("GetLayoutParam", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    // Hands out the structure's own layout node, not a new one, so layoutName and shtType set on
    // it reach create_document without being passed back.
    return ctx.obj(static_cast<ParamStruct&>(ctx.self).layout);
  });
  auto& sheet = member_table("ksSheetPar");
  sheet.stored("layoutName", ValueKind::string, "");
  sheet.stored("shtType", ValueKind::i4, 0);
  sheet.method("Init", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    ctx.self.props = nlohmann::json::object();
    return com::Variant::i4(1);
  });
}

}  // namespace

void register_document_members() {
  register_documents();
  register_document_node();
  register_descriptions();
  register_api5_documents();
  register_param_structs();
}

}  // namespace kompas_sim
