// KompasObject (API5 root) and IApplication (API7 root).
#include "platform/kompas_sim/handle.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/members.hpp"
#include "platform/kompas_sim/members/registry.hpp"
#include "platform/kompas_sim/roots.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"

namespace kompas_sim {

namespace {

// Answers the API5 node of the active document if its kind is listed, otherwise null. With an
// assembly active, ActiveDocument2D is therefore null while ActiveDocument3D gives the node.
com::Variant active_api5(Ctx& ctx, std::initializer_list<DocKind> kinds) {
  auto document = ctx.instance.active();
  if (!document) return com::Variant::null();
  for (auto kind : kinds) {
    if (document->kind() == kind) return ctx.obj(document->api5_node());
  }
  return com::Variant::null();
}

// Quit() of either root: the instance stops, and is no longer the running one.
com::Variant quit(Ctx& ctx, const com::Args& args) {
  ctx.arg_count(args, 0, 0);
  // The local shared pointer keeps the running instance alive until this function returns, so
  // ctx.instance cannot be destroyed under the call when the server lets go of it.
  auto running = Server::instance().running_shared();
  if (running.get() == &ctx.instance) {
    Server::instance().stop_running();
  } else {
    // An instance that is not the one the server runs stops by itself, and the running one is left
    // alone.
    ctx.instance.stop();
  }
  return com::Variant(true);
}

void register_kompas_object() {
  auto& t = member_table("KompasObject");
  t.method("Quit", quit);
  t.dual("ksGetApplication7", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    return ctx.obj(ctx.instance.api7_root());
  });
  t.method("ksGetSystemVersion", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 4, 4);
    const auto& v = ctx.instance.version();
    const int values[] = {v.major, v.minor, v.release, v.build};
    // All four arguments are checked before the first is written. A wrong third argument thus
    // leaves the caller's first two variables unchanged instead of half filling them.
    for (std::size_t i = 0; i < 4; ++i) {
      if (args[i].type() != com::VarType::byref_i4)
        ctx.fail(com::DISP_E_TYPEMISMATCH_, "a by-reference integer is expected", static_cast<int>(i));
    }
    for (std::size_t i = 0; i < 4; ++i) *args[i].as_byref() = values[i];
    return com::Variant::i4(1);
  });
  t.dual("ActiveDocument2D", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    return active_api5(ctx, {DocKind::drawing, DocKind::fragment});
  });
  t.dual("ActiveDocument3D", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    return active_api5(ctx, {DocKind::part, DocKind::assembly});
  });
  t.dual("SpcActiveDocument", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    return active_api5(ctx, {DocKind::specification});
  });
  t.method("SpcDocument", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    // The empty weak pointer means that the node starts without a document. Document2D does the
    // same, and this is why the ksDocument2D handlers test document() for null before using it.
    return ctx.obj(std::make_shared<Api5DocumentNode>(&ctx.instance, std::vector<std::string>{"ksSpcDocument"},
                                                      std::weak_ptr<DocumentModel>()));
  });
  t.dual("Document2D", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    return ctx.obj(std::make_shared<Api5DocumentNode>(&ctx.instance, std::vector<std::string>{"ksDocument2D"},
                                                      std::weak_ptr<DocumentModel>()));
  });
  t.method("GetParamStruct", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    return ctx.obj(make_param_struct(&ctx.instance, ctx.int_arg(args, 0)));
  });
  t.method("ksSystemPath", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    // Kind 0, the system folder, is the only one answered; any other raises an error on argument
    // 0.
    if (ctx.int_arg(args, 0) != 0) ctx.fail(com::E_INVALIDARG_, "unknown system path kind", 0);
    return com::Variant(os::path_text(ctx.instance.system_folder()));
  });
}

void register_application() {
  auto& t = member_table("IApplication");
  t.prop_rw(
      "Visible", ValueKind::boolean, [](Ctx& ctx) { return com::Variant(ctx.instance.visible()); },
      [](Ctx& ctx, const com::Variant& value) { ctx.instance.set_visible(value.as_bool()); });
  t.prop_rw(
      "HideMessage", ValueKind::i4, [](Ctx& ctx) { return com::Variant::i4(ctx.instance.hide_message()); },
      [](Ctx& ctx, const com::Variant& value) {
        int mode = value.as_i4();
        // The range is checked before the instance is touched, so a rejected value leaves the
        // previous mode in force.
        if (mode < 0 || mode > 2) ctx.fail(com::E_INVALIDARG_, "HideMessage must be 0, 1 or 2", 0);
        ctx.instance.set_hide_message(mode);
      });
  t.prop("Documents", [](Ctx& ctx) { return ctx.obj(ctx.instance.documents_node()); });
  t.prop_rw(
      "ActiveDocument", ValueKind::dispatch,
      [](Ctx& ctx) {
        auto active = ctx.instance.active();
        return active ? ctx.obj(active) : com::Variant::null();
      },
      [](Ctx& ctx, const com::Variant& value) {
        // The assigned value is wrapped in a list of one so that node_arg can resolve it as it
        // does a method argument; errors accordingly name index 0.
        auto node = ctx.node_arg({value}, 0);
        auto document = std::dynamic_pointer_cast<DocumentModel>(node);
        // The null test must come first, since the other two dereference the document. A document
        // of another instance or one already closed is an error, not a silent no-op.
        if (!document || document->instance() != &ctx.instance || !document->open)
          ctx.fail(com::E_INVALIDARG_, "not an open document of this application", 0);
        // A simulated refusal raises no error: the assignment appears to succeed while the active
        // document stays the same. A caller can notice it only by reading ActiveDocument back.
        if (ctx.instance.faults().activation_refused_now(*document)) return;
        ctx.instance.activate(document);
      });
  t.method("Quit", quit);
}

}  // namespace

void register_application_members() {
  register_kompas_object();
  register_application();
}

}  // namespace kompas_sim
