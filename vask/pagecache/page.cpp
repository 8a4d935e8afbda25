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

}  // namespace vask::pagecache
