// Reads of in-memory records: one decoded record, one value shaped for a reply, and key listings.
#include <algorithm>
#include <iterator>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/root_inmemory/implementations/support.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_item/functions.hpp"

namespace kestrova::root_inmemory {

using implementations::kLogTarget;
using implementations::parse_json_text;
using implementations::write_json_text;
using keyspace_common::ResultOrder;
using root_item::RootItem;

namespace {

// The decoded record of `key` in `keys`: nothing when the key is absent, else the decoding's result.
std::optional<Result<RootItem>> decode_stored(const KeyMap& keys, Key key) {
  // The outer optional comes from the map lookup and the inner Result from the decoder, so a
  // caller can tell an absent key from a record whose bytes do not decode.
  return keys.with(key, [](const Record& bytes) { return RootItem::convert_from_bytes_zero_copy(bytes); });
}

// fn(const Record&) on the record of `key`: nothing when the key is absent, else fn's result. The levels
// are walked under their shard locks, held shared from the store level inwards, instead of taking a
// reference on each level: every reader of a keyspace would otherwise count on the same few shared
// counters. Nothing that holds one of these locks takes an outer one, so the nesting cannot deadlock.
template <typename F>
auto read_stored(const RootMap& root, const std::string& store, const std::string& keyspace, Key key, F&& fn)
    -> std::expected<std::optional<std::invoke_result_t<F&, const Record&>>, RootInmemory::MissingLevel> {
  using Missing = RootInmemory::MissingLevel;
  using Found = std::expected<std::optional<std::invoke_result_t<F&, const Record&>>, Missing>;
  // Each `with` gives an empty optional when its level has no such entry, and its callback then
  // never runs. That emptiness becomes the matching MissingLevel, while a filled optional already
  // carries the answer from further in and is passed outwards unchanged.
  auto in_store = root.with(store, [&](const std::shared_ptr<KeyspaceMap>& keyspaces) {
    auto in_keyspace = keyspaces->with(keyspace, [&](const std::shared_ptr<VolumeMap>& volumes) {
      auto in_volume = volumes->with(key_volume(key), [&](const std::shared_ptr<KeyMap>& keys) {
        // An absent key is not a missing level: it becomes a successful Found that holds an empty
        // optional, which the callers turn into key_not_found.
        return Found(keys->with(key, fn));
      });
      return in_volume ? std::move(*in_volume) : Found(std::unexpected(Missing::Volume));
    });
    return in_keyspace ? std::move(*in_keyspace) : Found(std::unexpected(Missing::Keyspace));
  });
  return in_store ? std::move(*in_store) : Found(std::unexpected(Missing::Store));
}

// Replaces each pointer's member with a form that also names the pointed keyspace and key. It has
// to run after the pointers were expanded, since it wraps whatever stands under the name at that
// moment; a name with no member is passed on as an empty optional and gains a member here.
void add_pointer_metadata(nlohmann::json& output, const root_item::PointerMap& pointers) {
  if (!output.is_object()) return;
  for (const auto& [name, target] : pointers) {
    auto member = output.find(name);
    std::optional<nlohmann::json> shown;
    if (member != output.end()) shown = std::move(*member);
    output[name] = keyspace_common::with_pointer_metadata(std::move(shown), target.first, target.second);
  }
}

}  // namespace

Result<RootItem> RootInmemory::get_item_root_inmemory(const std::string& store, const std::string& keyspace,
                                                      Key key) const {
  auto item = read_stored(root, store, keyspace, key,
                          [](const Record& bytes) { return RootItem::convert_from_bytes_zero_copy(bytes); });
  // Three layers are peeled off in turn: the error names a missing store, keyspace or volume, the
  // empty optional means an absent key, and what remains is the decoder's own result, good or bad.
  if (!item) return std::unexpected(missing_level_error(item.error(), store, keyspace, key));
  if (!*item) return std::unexpected(CustomError::key_not_found(key_to_string(key)));
  return std::move(**item);
}

// Answers slot by slot, so held[i] belongs to records[i]: true or false when the stored value was
// compared, empty when a level or the key is missing or the value cannot be read. Neighbouring
// records of one volume share a single volume lookup. Volumes 5, 5, 7, 5 take three lookups, so
// any input order is correct but grouped keys cost less.
std::vector<std::optional<bool>> RootInmemory::holds_value_texts(
    const std::string& store, const std::string& keyspace,
    std::span<const std::pair<Key, std::string_view>> records) const {
  std::vector<std::optional<bool>> held(records.size());
  // Under the store's and the keyspace's shard locks, held shared from the outside in as read_stored
  // holds them, and then each volume's for its run of keys.
  root.with(store, [&](const std::shared_ptr<KeyspaceMap>& keyspaces) {
    keyspaces->with(keyspace, [&](const std::shared_ptr<VolumeMap>& volumes) {
      for (std::size_t first = 0; first < records.size();) {
        const std::uint32_t volume = key_volume(records[first].first);
        std::size_t last = first + 1;
        while (last < records.size() && key_volume(records[last].first) == volume) ++last;
        volumes->with(volume, [&](const std::shared_ptr<KeyMap>& keys) {
          for (std::size_t i = first; i < last; ++i) {
            const auto& [key, text] = records[i];
            auto holds = keys->with(key, [&](const Record& bytes) -> std::optional<bool> {
              auto value = root_item::functions::read_value(bytes.bytes());
              if (!value) return std::nullopt;
              return *value == text;
            });
            // `holds` is an optional inside an optional: the outer one is empty for an absent key,
            // the inner one for an unreadable value. Either way the slot stays empty.
            if (holds) held[i] = *holds;
          }
        });
        // Advances outside the callback, because a missing volume never runs it and the loop would
        // otherwise stay on the same run forever.
        first = last;
      }
    });
  });
  return held;
}

Result<std::string> RootInmemory::value_text(const std::string& store, const std::string& keyspace, Key key) const {
  // Only the value is read out of the stored record; the rest of it is not decoded for a plain read.
  auto value = read_stored(root, store, keyspace, key, [](const Record& bytes) -> Result<std::string> {
    auto text = root_item::functions::read_value(bytes.bytes());
    if (!text) return std::unexpected(text.error());
    // Copied inside the callback, while the shard lock is held; after its release a writer may
    // replace the record's bytes.
    return std::string(*text);
  });
  if (!value) return std::unexpected(missing_level_error(value.error(), store, keyspace, key));
  if (!*value) return std::unexpected(CustomError::key_not_found(key_to_string(key)));
  return std::move(**value);
}

// Without options the stored text is returned as it is. Any option sends it through a JSON parse
// and a rewrite, so text that is not JSON then fails. The steps run in a fixed order: expand
// pointers, add their metadata, wrap with the key. Asking for pointers can also change the stored
// record, because names that no longer resolve are removed from it.
Result<std::string> RootInmemory::get_value_root_inmemory(const std::string& store, const std::string& keyspace,
                                                          Key key, ValueOptions options) {
  if (!options.any()) return value_text(store, keyspace, key);
  auto item = get_item_root_inmemory(store, keyspace, key);
  if (!item) return std::unexpected(item.error());

  auto output = parse_json_text(item->value);
  if (!output) return std::unexpected(output.error());

  // A value that is neither an object nor null has no place for pointed values: nothing is expanded.
  if (options.with_pointers && item->pointers && (output->is_object() || output->is_null())) {
    std::vector<std::string> unresolved;
    for (const auto& [name, target] : *item->pointers) {
      // Works from the decoded item, after the pointing record's locks were released, so following
      // a pointer never holds two records' locks together, even when a record points to itself.
      auto keys = locate_key_map(store, target.first, target.second);
      auto pointed = keys ? decode_stored(**keys, target.second) : std::nullopt;
      if (!pointed) {
        // A missing store, keyspace, volume or key all count as unresolved and do not fail the
        // read. A pointed record that exists but cannot be decoded or parsed does, and it returns
        // before any name is forgotten.
        unresolved.push_back(name);
        continue;
      }
      if (!*pointed) return std::unexpected(pointed->error());
      auto pointed_value = parse_json_text((*pointed)->value);
      if (!pointed_value) return std::unexpected(pointed_value.error());
      // Null turns into an object only once a pointer resolves: null with `a` pointing to a record
      // holding 1 becomes {"a":1}, while null with no resolved pointer stays null.
      if (output->is_null()) *output = nlohmann::json::object();
      (*output)[name] = std::move(*pointed_value);
    }
    if (!unresolved.empty()) {
      auto cleaned = forget_pointers(store, keyspace, key, unresolved);
      if (!cleaned) return std::unexpected(cleaned.error());
    }
  }
  if (options.pointers_metadata && item->pointers) add_pointer_metadata(*output, *item->pointers);
  // Comes last, because once the value sits under "__value__" its members are no longer at the top
  // level, where the pointer steps look for them.
  if (options.key_included) {
    *output = nlohmann::json{{"__key__", key_to_string(key)}, {"__value__", std::move(*output)}};
  }
  return write_json_text(*output);
}

// Removes the names from the record's pointers and archives it again. A record or level that has
// gone since the read counts as success, as nothing is left to clean.
Result<void> RootInmemory::forget_pointers(const std::string& store, const std::string& keyspace, Key key,
                                           const std::vector<std::string>& names) {
  auto keys = find_key_map(store, keyspace, key);
  if (!keys) return {};
  // Works on the bytes stored now, so a change made since the read survives; only the names go.
  auto cleaned = (*keys)->with_mut(key, [&](Record& bytes) -> Result<void> {
    auto item = RootItem::convert_from_bytes_zero_copy(bytes);
    if (!item) return std::unexpected(item.error());
    if (item->pointers) {
      for (const std::string& name : names) item->pointers->erase(name);
      // An emptied map is dropped, so the record is stored as one without pointers, just as an
      // insert with no pointers stores it.
      if (item->pointers->empty()) item->pointers.reset();
    }
    auto archive = item->convert_to_bytes_zero_copy();
    if (!archive) return std::unexpected(archive.error());
    // Replaced only after archiving succeeded, so a failure leaves the stored record unchanged.
    bytes = std::move(*archive);
    return {};
  });
  if (!cleaned) return {};
  return *cleaned;
}

Result<std::vector<std::string>> RootInmemory::get_keys_root_inmemory(const std::string& store,
                                                                     const std::string& keyspace,
                                                                     KeyListing listing) {
  auto keyspaces = find_store(store);
  if (!keyspaces) return std::unexpected(CustomError::store_not_found(store));
  auto volume_map = find_level(*keyspaces, keyspace);
  if (!volume_map) return std::unexpected(CustomError::keyspace_not_found(keyspace));

  auto volumes = volume_map->snapshot();
  std::optional<std::uint32_t> latest;
  for (const auto& [number, keys] : volumes) latest = std::max(latest.value_or(0), number);
  // A limit alone also orders the keys, since positions mean nothing in an unsorted listing.
  const bool ordered = listing.order || listing.limit;

  std::vector<std::uint32_t> selected;
  // An explicit list wins, with the latest volume added on request; then the latest alone; then,
  // for ordered listings, every volume but 0. With volumes 0, 3 and 5, list 3 plus latest selects
  // 3 and 5, latest alone selects 5, and a bare limit selects 3 and 5. With none of these nothing
  // is selected and the listing is empty.
  if (!listing.volumes.empty()) {
    selected = keyspace_common::parse_volume_list(listing.volumes);
    if (listing.latest_volume && latest) selected.push_back(*latest);
  } else if (listing.latest_volume) {
    if (latest) selected.push_back(*latest);
  } else if (ordered) {
    for (const auto& [number, keys] : volumes) {
      if (number != 0) selected.push_back(number);
    }
  }
  // The selection serves only as a filter, so a number named twice still lists its keys once.
  std::erase_if(volumes, [&](const auto& volume) { return std::ranges::find(selected, volume.first) == selected.end(); });
  std::ranges::sort(volumes, std::greater<>(), [](const auto& volume) { return volume.first; });

  std::vector<Key> keys;
  for (const auto& [number, key_map] : volumes) {
    key_map->for_each([&](const Key& key, const Record&) { keys.push_back(key); });
  }
  volumes.clear();

  if (ordered) {
    std::ranges::sort(keys);
    // Descending unless ascending was asked for, which includes a limit given without an order.
    if (listing.order != ResultOrder::Ascending) std::ranges::reverse(keys);
  }
  if (listing.limit) {
    const auto [start, stop] = *listing.limit;
    // The limit is the half-open range [start, stop), where a stop of 0 or past the end means the
    // end. With 10 keys, (2, 5) keeps positions 2 to 4, (8, 0) keeps 8 and 9, and (10, 0) keeps
    // none.
    const std::uint64_t end = stop != 0 && stop <= keys.size() ? stop : keys.size();
    if (start >= end) {
      keys.clear();
    } else {
      keys = std::vector<Key>(keys.begin() + static_cast<std::ptrdiff_t>(start),
                              keys.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }

  std::vector<std::string> out;
  out.reserve(keys.size());
  if (!listing.value_options) {
    for (const Key key : keys) out.push_back(key_to_string(key));
    return out;
  }
  // One slot per key: each task writes only its own indexes, so no lock is needed and the key
  // order survives the parallel reads. A failed read, such as a key removed since the listing, is
  // logged and leaves its slot empty, so the reply can hold fewer values than the limit allows.
  std::vector<std::optional<std::string>> values(keys.size());
  const ValueOptions options = *listing.value_options;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, keys.size()), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      auto value = get_value_root_inmemory(store, keyspace, keys[i], options);
      if (value) {
        values[i] = std::move(*value);
      } else {
        LOG_ERROR(kLogTarget, "{}", value.error().to_string());
      }
    }
  });
  for (auto& value : values) {
    if (value) out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace kestrova::root_inmemory
