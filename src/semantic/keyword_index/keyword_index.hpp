// KeywordIndex: one full-text index per enrolled keyspace, holding the same texts the embedding pipeline
// embeds, ranked by BM25. A document per record: its key (decimal text) as an exact term and stored
// value, and its text as positional terms. Persistent keyspaces keep their index on disk, in a directory
// named by the SHA-256 of the store and keyspace names under "__keyword_indexes__" beside the embedding
// write-ahead log; in-memory keyspaces keep it in memory and start empty after a restart.
//
// Every member may be called from any thread. Writes to one keyspace are serialised by its single writer
// (on disk also against other processes, by the engine's directory lock); searches read the state of the
// last finished batch, never half of one. All members block the calling thread (file I/O, commits).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrova_external_utils/keys/key.hpp"
#include "kestrova_external_utils/runtime/sharded_map.hpp"

namespace kestrova::semantic::keyword_index {

// Errors are the engine's own descriptions.
template <typename T>
using KeywordResult = std::expected<T, std::string>;

using KeywordItem = std::pair<Key, std::string>;
using KeywordHit = std::pair<Key, float>;
using KeySet = std::unordered_set<Key, KeyHash>;

// One keyspace's index; opaque outside this module.
class KeyspaceKeywords;

class KeywordIndex {
 public:
  inline static constexpr std::string_view kDirectoryName = "__keyword_indexes__";

  // The indexes go beside `embed_wal_directory`; nothing is created on disk until an index is used.
  explicit KeywordIndex(const std::filesystem::path& embed_wal_directory);
  ~KeywordIndex();
  KeywordIndex(const KeywordIndex&) = delete;
  KeywordIndex& operator=(const KeywordIndex&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // root / lowercase hex SHA-256(store bytes, one zero byte, keyspace bytes): the zero byte keeps "ab"/"c"
  // and "a"/"bc" apart, and no name ever reaches the path.
  std::filesystem::path directory(std::string_view store, std::string_view keyspace) const;

  // The keyspace's open index, opening or creating it on first use (`persistent`: on disk, else in
  // memory; callers pass the same value for a keyspace every time). Fails when the directory cannot be
  // made, the index cannot be opened, or another writer holds the directory's lock; nothing is kept
  // then and the next call tries again.
  KeywordResult<std::shared_ptr<KeyspaceKeywords>> get_or_create(std::string_view store, std::string_view keyspace,
                                                                  bool persistent);

  // Replaces each item's document (a key repeated in the batch ends with its last text), then commits
  // and makes the batch visible to searches. No rollback on error: what was committed stays.
  KeywordResult<void> upsert_batch(std::string_view store, std::string_view keyspace, bool persistent,
                                   std::span<const KeywordItem> items);
  // Deletes the keys' documents (keys without one are no error), then commits and makes it visible. An
  // index that does not exist yet is left uncreated.
  KeywordResult<void> remove_batch(std::string_view store, std::string_view keyspace, bool persistent,
                                   std::span<const Key> keys);

  // Up to `limit` (at least 1) keys ranked by BM25, best first; with `candidates`, only keys in that set.
  // The query is parsed with "text" as the default field and OR between terms; a query the parser
  // rejects is searched as any of its words, as the text was split when indexed.
  KeywordResult<std::vector<KeywordHit>> search(std::string_view store, std::string_view keyspace, bool persistent,
                                                std::string_view query, std::size_t limit,
                                                const KeySet* candidates = nullptr);

  // True when the index holds no document or cannot be opened.
  bool needs_backfill(std::string_view store, std::string_view keyspace, bool persistent);

  // Drops the keyspace's index from the registry (it closes when its last user lets go) and, when
  // persistent, deletes its directory; a failed deletion is logged as a warning.
  void remove_keyspace(std::string_view store, std::string_view keyspace, bool persistent);

 private:
  struct NameHash {
    std::size_t operator()(const std::pair<std::string, std::string>& names) const noexcept;
  };

  std::filesystem::path root_;
  runtime::ShardedMap<std::pair<std::string, std::string>, std::shared_ptr<KeyspaceKeywords>, NameHash,
                      std::shared_mutex>
      indexes_;
  // Creation is exclusive, so two first users of one keyspace never open two indexes for it.
  std::mutex create_mutex_;
};

}  // namespace kestrova::semantic::keyword_index
