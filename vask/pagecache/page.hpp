// The records of the page cache: `Update` (a page's in-memory value), `Page` (what a page-table slot
// owns: the value if materialised and the list of the page's stored fragments), `PageView` and
// `NodeView` (a record as one operation read it, the expected value of its next compare-and-swap) and
// `CasOutcome` (the result of a page change). A record is immutable once published; views stay readable
// while the epoch guard under which they were taken is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vask/ebr.hpp"
#include "vask/meta.hpp"
#include "vask/node.hpp"
#include "vask/pagecache/cache_info.hpp"
#include "vask/pagecache/fragments.hpp"
#include "vask/pagecache/header.hpp"
#include "vask/pagecache/pagetable.hpp"

namespace vask::pagecache {

struct Update {
  struct Free {
    friend bool operator==(const Free&, const Free&) = default;
  };
  struct Counter {
    std::uint64_t value = 0;
    friend bool operator==(const Counter&, const Counter&) = default;
  };

  // Link only in passing (while a page is reassembled); Node for tree pages; Free for freed pages;
  // Counter for the counter page; Meta for the catalog page.
  std::variant<Link, Node, Free, Counter, Meta> value;

  bool is_free() const { return std::holds_alternative<Free>(value); }
  bool is_node() const { return std::holds_alternative<Node>(value); }
  // The accessors stop the process on another kind (an engine defect).
  const Node& as_node() const;
  const Meta& as_meta() const;
  std::uint64_t as_counter() const;

  // Link for a link; Free for Free; Replace for the whole values.
  LogKind log_kind() const;

  // Link(...), Node(...), Free, Counter(5), Meta(Meta { inner: {...} })
  std::string debug() const;
};

// A page's materialised value together with the heap bytes it holds, in one allocation, so that the
// record of a page that is not cached carries no room for them. Move-only; empty while paged out.
class CachedValue {
 public:
  CachedValue() = default;
  CachedValue(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): reads as an empty pointer
  // Measures the value: O(entries), so once per record built.
  explicit CachedValue(Update value);

  explicit operator bool() const { return held_ != nullptr; }
  friend bool operator==(const CachedValue& value, std::nullptr_t) { return value.held_ == nullptr; }
  // Precondition: not empty.
  Update& operator*() const { return held_->value; }
  Update* operator->() const { return &held_->value; }
  // The heap bytes the value holds (its record, entry tables and out-of-line strings); 0 when empty.
  std::uint64_t memory() const { return held_ == nullptr ? 0 : held_->memory; }
  // A deep copy with the same measure.
  CachedValue copy() const;

 private:
  struct Held {
    Update value;
    std::uint64_t memory = 0;
  };

  std::unique_ptr<Held> held_;
};

struct Page {
  // Empty while paged out (or never loaded). Held apart from the record: every page keeps a record
  // whether cached or not, and a value held inline would make each of them as large as a tree node.
  CachedValue update;
  // The whole version first, then the deltas in the order they were linked; at most 10.
  Fragments cache_infos;

  // What the LRU accounts, so the cache capacity bounds the memory paging out gives back, not the
  // (possibly compressed) log bytes the value was read from. 0 while paged out.
  std::uint64_t memory() const { return update.memory(); }
  // The ts of the last fragment; 0 without fragments.
  std::uint64_t ts() const { return cache_infos.ts(); }
  // The log bytes of its fragments.
  std::uint64_t log_size() const { return cache_infos.log_size(); }
  // Free, or never written: reads as no page.
  bool is_gone() const { return cache_infos.empty() || (update && update->is_free()); }

  std::string debug() const;
};
// Every page id up to the highest keeps one, cached or not.
static_assert(sizeof(Page) == 16);

// Releases a record once no thread pinned now can still read it.
void retire(Page* page, const ebr::Guard& guard);

// A record about to take another's place in its slot. Its leaf may borrow the strings of the record it
// replaces (LeafSuccessor, node.hpp), which settles who keeps their counts: dropped unpublished, the
// record gives the borrowed strings up untouched; published, the record it replaced gives up all but the
// displaced ones once no reader can see it; when another writer replaced the lender first, the record
// claims counts of its own.
class FreshRecord {
 public:
  explicit FreshRecord(Update update);
  explicit FreshRecord(LeafSuccessor successor);
  // `base` with the delta applied: borrowing for a leaf Set or Del, a counted copy otherwise.
  static FreshRecord for_link(const Node& base, const Link& link);
  ~FreshRecord();
  FreshRecord(const FreshRecord&) = delete;
  FreshRecord& operator=(const FreshRecord&) = delete;

  Page& page() { return *page_; }
  // Gives the borrowed strings counts of their own. The lender must still be readable: the caller's
  // guard was taken before the lender left its slot.
  void claim();
  // The record now sits in the slot in place of `replaced`, which is retired.
  Page* publish(Page* replaced, const ebr::Guard& guard);
  // The counted value, for a caller whose change did not land (the lender must still be readable).
  Update take_update();

 private:
  struct Borrow {
    std::optional<LeafSlot> added;
    std::optional<LeafSlot> displaced;
  };

  Node& node() { return std::get<Node>(page_->update->value); }

  std::unique_ptr<Page> page_;
  std::optional<Borrow> borrow_;
};

// A record as read from its slot: the expected value of the next compare-and-swap on the slot.
struct PageView {
  Page* read = nullptr;
  PageSlot* entry = nullptr;

  const Page& operator*() const { return *read; }
  const Page* operator->() const { return read; }
  std::string debug() const;
};

// A view whose record holds a tree node.
struct NodeView {
  PageView view;

  const Node& operator*() const;
  const Node* operator->() const { return &**this; }
};

// The outcome of a page change: success with the new view, or failure with the page's current view
// (absent when the page is free or gone) and the value the caller tried to install, given back for a
// retry.
template <typename T>
class CasOutcome {
 public:
  static CasOutcome success(PageView view) {
    CasOutcome outcome;
    outcome.view_ = view;
    return outcome;
  }
  static CasOutcome failure(std::optional<PageView> current, std::optional<T> given_back) {
    CasOutcome outcome;
    outcome.current_ = current;
    outcome.given_back_ = std::move(given_back);
    return outcome;
  }

  bool ok() const { return view_.has_value(); }
  // The new view of a success.
  const PageView& view() const { return *view_; }
  // The current view of a failure; absent when the page is free or gone.
  const std::optional<PageView>& current() const { return current_; }
  std::optional<T>& given_back() { return given_back_; }

 private:
  CasOutcome() = default;

  std::optional<PageView> view_;
  std::optional<PageView> current_;
  std::optional<T> given_back_;
};

}  // namespace vask::pagecache
