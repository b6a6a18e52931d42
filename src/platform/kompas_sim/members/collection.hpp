/*
 * Answers Count, Item and enumeration calls over a list of nodes supplied by the caller, so that
 * different collections share one set of bounds checks and injected faults. Building the view
 * looks up the fault set for the named collection, and each call then consults it while it reads
 * the list. The view holds references, so the context and the list must outlive it.
 */
#pragma once

#include <vector>

#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/members.hpp"

namespace kompas_sim {

// Count, indexed accessor and enumeration of a collection, with the faults
// a test may set on it (index base, enumeration shape, failing Count or index).
struct CollectionView {
  Ctx& ctx;
  const std::vector<NodePtr>& items;
  const CollectionFault* fault;

  CollectionView(Ctx& c, const std::vector<NodePtr>& list, const std::string& collection)
      : ctx(c), items(list), fault(c.instance.faults().collection_fault(c.self, collection)) {}

  com::Variant count() const {
    if (fault && fault->count_fails) ctx.fail(com::E_FAIL_, "Count failed");
    return com::Variant::i4(static_cast<std::int32_t>(items.size()));
  }

  com::Variant item(const com::Args& args) const {
    ctx.arg_count(args, 1, 1);
    std::int32_t index = ctx.int_arg(args, 0);
    int base = fault ? fault->base : 0;
    if (fault && fault->failing_index && *fault->failing_index == index) ctx.fail(com::E_FAIL_, "item failed");
    // Widening to 64 bits first keeps the subtraction from overflowing. With base 1, index 1 gives
    // position 0, while index 0 gives -1 and is refused below.
    std::int64_t position = static_cast<std::int64_t>(index) - base;
    if (position < 0 || position >= static_cast<std::int64_t>(items.size()))
      ctx.fail(com::DISP_E_BADINDEX_, "index " + std::to_string(index) + " outside the collection", 0);
    return ctx.obj(items[static_cast<std::size_t>(position)]);
  }

  com::Variant enumerate(const com::Args& args) const {
    ctx.arg_count(args, 0, 0);
    std::size_t n = items.size();
    if (fault) {
      switch (fault->enumerator) {
        case EnumFault::absent: ctx.fail(com::DISP_E_UNKNOWNNAME_, "no enumerator");
        case EnumFault::raises: ctx.fail(com::E_FAIL_, "enumeration failed");
        // The count is unsigned, so an empty list has to stay at 0 here instead of wrapping round.
        case EnumFault::short_by_one: n = n ? n - 1 : 0; break;
        case EnumFault::none: break;
      }
    }
    std::vector<com::Variant> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(ctx.obj(items[i]));
    return com::Variant(std::move(out));
  }
};

template <class T>
std::vector<NodePtr> as_nodes(const std::vector<std::shared_ptr<T>>& items) {
  return std::vector<NodePtr>(items.begin(), items.end());
}

}  // namespace kompas_sim
