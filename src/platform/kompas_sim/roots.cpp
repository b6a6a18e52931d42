/*
 * Builds the nodes that callers reach first: the two application roots, the documents collection,
 * API5 documents and parameter structures. Each factory picks an interface name and hands it to a
 * node, and that name later decides which casts the node answers.
 */
#include "platform/kompas_sim/roots.hpp"

#include "platform/kompas_sim/instance.hpp"

namespace kompas_sim {

NodePtr make_api5_root(Instance* instance) {
  return std::make_shared<Node>(instance, std::vector<std::string>{"KompasObject"});
}

NodePtr make_api7_root(Instance* instance) {
  return std::make_shared<Node>(instance, std::vector<std::string>{"IApplication"});
}

NodePtr make_documents_node(Instance* instance) {
  return std::make_shared<Node>(instance, std::vector<std::string>{"IDocuments"});
}

// A null document gives an unbound ksDocument2D node, to be bound later.
NodePtr make_api5_document(Instance* instance, const DocumentPtr& document) {
  std::string iface = "ksDocument2D";
  if (document) {
    switch (document->kind()) {
      case DocKind::specification: iface = "ksSpcDocument"; break;
      case DocKind::part:
      case DocKind::assembly: iface = "ksDocument3D"; break;
      default: break;
    }
  }
  auto node = std::make_shared<Api5DocumentNode>(instance, std::vector<std::string>{iface}, document);
  // The constructor alone leaves was_bound_ false; bind sets it, so bound() stays true after the
  // document is gone.
  if (document) node->bind(document);
  return node;
}

bool ParamStruct::answers_query(const std::string& interface_name) const {
  if (interface_name == "IUnknown") return true;
  // Kinds 15, 28, 74, 78 answer only IUnknown: the program casts none of them.
  if (kind != 29 && kind != 31 && kind != 35 && kind != -35) return false;
  // The kinds let through still answer only what Node accepts for their interface list.
  return Node::answers_query(interface_name);
}

NodePtr make_param_struct(Instance* instance, int kind) {
  std::string iface;
  switch (kind) {
    case 15: iface = "ksRectParam"; break;
    case 28: iface = "ksTextParam"; break;
    case 29: iface = "ksTextLineParam"; break;
    case 31: iface = "ksTextItemParam"; break;
    case 35: iface = "ksDocumentParam"; break;
    case 74: iface = "ksTextStyleParam"; break;
    case 78: iface = "ksTechnicalDemandParam"; break;
    default: return nullptr;
  }
  auto node = std::make_shared<ParamStruct>(instance, kind, std::vector<std::string>{iface});
  if (kind == 35) {
    // The layout part belongs to the structure: it is filled before ksCreateDocument.
    node->layout = std::make_shared<ParamStruct>(instance, -35, std::vector<std::string>{"ksSheetPar"});
  }
  return node;
}

}  // namespace kompas_sim
