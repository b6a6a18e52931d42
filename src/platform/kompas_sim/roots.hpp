#pragma once

#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/node.hpp"

namespace kompas_sim {

NodePtr make_api5_root(Instance* instance);       // KompasObject
NodePtr make_api7_root(Instance* instance);       // IApplication
NodePtr make_documents_node(Instance* instance);  // IDocuments
// ksDocument2D, ksSpcDocument or ksDocument3D bound to a document.
NodePtr make_api5_document(Instance* instance, const DocumentPtr& document);

// An API5 document node, bound to its document once created (factories from
// SpcDocument() and Document2D() start unbound).
class Api5DocumentNode : public Node {
 public:
  Api5DocumentNode(Instance* instance, std::vector<std::string> interfaces, std::weak_ptr<DocumentModel> document)
      : Node(instance, std::move(interfaces)), document_(std::move(document)) {}
  DocumentPtr document() const {
    auto d = document_.lock();
    return d && d->open ? d : nullptr;
  }
  bool bound() const { return !document_.expired() || was_bound_; }
  void bind(const DocumentPtr& document) {
    document_ = document;
    was_bound_ = true;
  }
  DocumentModel* owner_document() const override { return document().get(); }

 private:
  std::weak_ptr<DocumentModel> document_;
  bool was_bound_ = false;
};

// API5 parameter structures (GetParamStruct).
class ParamStruct : public Node {
 public:
  ParamStruct(Instance* instance, int kind, std::vector<std::string> interfaces)
      : Node(instance, std::move(interfaces)), kind(kind) {}
  bool answers_query(const std::string& interface_name) const override;
  int kind;
  NodePtr layout;  // kind 35: the ksSheetPar part that belongs to the structure
};

NodePtr make_param_struct(Instance* instance, int kind);

}  // namespace kompas_sim
