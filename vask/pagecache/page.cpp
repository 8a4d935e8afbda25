/*
 * Builds, measures and retires the records that page-table slots point to. A FreshRecord owns its
 * record until publish hands it to the slot, and until then it remembers which strings its leaf
 * shares with the record it is to replace. The first of three events settles who counts those
 * strings: publish makes the replaced record give them up later, claim takes separate counts, and
 * destruction forgets them. Replaced records are deleted through the epoch guard, so a reader that
 * still holds one can finish.
 */
#include "vask/pagecache/page.hpp"

#include <fmt/format.h>

#include "vask/fatal.hpp"

namespace vask::pagecache {

const Node& Update::as_node() const {
  if (const auto* node = std::get_if<Node>(&value)) return *node;
  fatal(fmt::format("called as_node on non-Node: {}", debug()));
}

const Meta& Update::as_meta() const {
  if (const auto* meta = std::get_if<Meta>(&value)) return *meta;
  fatal(fmt::format("called as_meta on {}", debug()));
}

std::uint64_t Update::as_counter() const {
  if (const auto* counter = std::get_if<Counter>(&value)) return counter->value;
  fatal(fmt::format("called as_counter on {}", debug()));
}

// Counter and Meta fall through to Replace along with Node, because their log messages carry the
// whole value.
LogKind Update::log_kind() const {
  if (std::holds_alternative<Link>(value)) return LogKind::Link;
  if (is_free()) return LogKind::Free;
  return LogKind::Replace;
}

std::string Update::debug() const {
  if (const auto* link = std::get_if<Link>(&value)) return fmt::format("Link({})", link->debug());
  if (const auto* node = std::get_if<Node>(&value)) return fmt::format("Node({})", node->debug());
  if (is_free()) return "Free";
  if (const auto* counter = std::get_if<Counter>(&value)) return fmt::format("Counter({})", counter->value);
  return fmt::format("Meta({})", std::get<Meta>(value).debug());
}

namespace {

// An out-of-line string costs its block: an 8-byte count and the bytes rounded up to 8.
std::uint64_t string_memory(const IVec& text) { return text.is_inline() ? 0 : 8 + ((text.size() + 7) & ~std::uint64_t{7}); }

std::uint64_t strings_memory(const std::vector<IVec>& texts) {
  // Capacity rather than size, since spare slots are allocated too. A table with room for 4 texts
  // that holds one 13-byte out-of-line string costs 4 * sizeof(IVec) + 8 + 16.
  std::uint64_t total = texts.capacity() * sizeof(IVec);
  for (const IVec& text : texts) total += string_memory(text);
  return total;
}

}  // namespace

// A value other than a node keeps the measure 0, so it adds nothing to what the LRU accounts.
CachedValue::CachedValue(Update value) : held_(std::make_unique<Held>(Held{std::move(value), 0})) {
  const auto* node = std::get_if<Node>(&held_->value.value);
  if (node == nullptr) return;
  // The value's own record goes when the page is paged out, as its heap bytes do.
  std::uint64_t& memory = held_->memory;
  // sizeof(Held) already contains the node itself, so what follows adds just the memory its
  // members point to.
  memory = sizeof(Held) + string_memory(node->lo) + string_memory(node->hi);
  if (const auto* leaf = std::get_if<Leaf>(&node->data.value)) {
    memory += strings_memory(leaf->keys) + strings_memory(leaf->values);
  } else {
    const Index& index = node->data.index();
    memory += strings_memory(index.keys) + index.pointers.capacity() * sizeof(PageId);
  }
}

CachedValue CachedValue::copy() const {
  CachedValue copied;
  if (held_ != nullptr) copied.held_ = std::make_unique<Held>(*held_);
  return copied;
}

std::string Page::debug() const {
  std::string infos;
  for (const CacheInfo& info : cache_infos) {
    if (!infos.empty()) infos += ", ";
    infos += info.debug();
  }
  return fmt::format("Page {{ update: {}, cache_infos: [{}] }}",
                     update ? fmt::format("Some({})", update->debug()) : std::string("None"), infos);
}

std::string PageView::debug() const {
  return fmt::format("PageView {{ read: {}, entry: {} }}", read == nullptr ? std::string("None") : read->debug(),
                     fmt::ptr(entry));
}

const Node& NodeView::operator*() const {
  if (view.read == nullptr || !view.read->update) fatal("called as_node on non-Node: None");
  return view.read->update->as_node();
}

void retire(Page* page, const ebr::Guard& guard) {
  guard.reclaim([page] { delete page; });
}

FreshRecord::FreshRecord(Update update) : page_(std::make_unique<Page>(Page{CachedValue(std::move(update)), {}})) {}

FreshRecord::FreshRecord(LeafSuccessor successor)
    : page_(std::make_unique<Page>(Page{CachedValue(Update{std::move(successor.node)}), {}})),
      borrow_(Borrow{successor.added, successor.displaced}) {}

FreshRecord FreshRecord::for_link(const Node& base, const Link& link) {
  if (base.takes_borrowing(link)) return FreshRecord(base.borrowing_successor(&link));
  // The base is a published record and must not change, so the link goes into a copy.
  Node node = base.copy_with_room(1);
  node.apply(link);
  return FreshRecord(Update{std::move(node)});
}

FreshRecord::~FreshRecord() {
  // Runs just for a record dropped while still borrowing: publish empties page_ and claim empties
  // borrow_. Without it the leaf's destructor would release counts that belong to the lender.
  if (page_ && borrow_) node().forget_borrowed(borrow_->added);
}

void FreshRecord::claim() {
  if (borrow_) node().claim_borrowed(borrow_->added);
  // With borrow_ empty a second claim does nothing, and a later publish becomes a plain retire.
  borrow_.reset();
}

Page* FreshRecord::publish(Page* replaced, const ebr::Guard& guard) {
  if (borrow_) {
    // Packed so that the deferred step fits the function object's own storage (no allocation).
    const std::optional<LeafSlot> keep = borrow_->displaced;
    const auto index = static_cast<std::uint32_t>(keep ? keep->index : 0);
    // Folds the optional slot and its with_key flag into one byte: 0 for nothing displaced, 1 for
    // a slot without its key, 2 for one with it. At 0 the index is a filler.
    const std::uint8_t kept = !keep ? 0 : keep->with_key ? 2 : 1;
    guard.reclaim([replaced, index, kept] {
      std::get<Node>(replaced->update->value)
          .forget_borrowed(kept == 0 ? std::nullopt : std::optional(LeafSlot{index, kept == 2}));
      delete replaced;
    });
    borrow_.reset();
  } else {
    retire(replaced, guard);
  }
  return page_.release();
}

Update FreshRecord::take_update() {
  // The value outlives both this object and the guard that keeps the lender readable, so it needs
  // its own counts before it leaves.
  claim();
  return std::move(*page_->update);
}

}  // namespace vask::pagecache
