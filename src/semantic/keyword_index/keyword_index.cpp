#include "src/semantic/keyword_index/keyword_index.hpp"

#include <atomic>
#include <optional>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <xapian.h>

#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::semantic::keyword_index {

namespace {

constexpr std::string_view kLogTarget = "kestrova_bin::semantic::keyword_index";

// The record key is an exact term under this prefix (the unique id of its document) and the stored value
// in this slot; the text's terms carry no prefix.
constexpr std::string_view kKeyPrefix = "Q";
constexpr Xapian::valueno kKeySlot = 0;
// A reader that finds its revision overwritten by later commits reopens and tries again this often before
// it holds the commits off for its last try.
constexpr int kModifiedRetries = 3;

std::string key_term(const std::string& decimal) { return std::string(kKeyPrefix) + decimal; }

Xapian::Document make_document(const std::string& decimal, const std::string& text) {
  Xapian::Document document;
  document.add_boolean_term(key_term(decimal));
  document.add_value(kKeySlot, decimal);
  Xapian::TermGenerator generator;
  generator.set_document(document);
  generator.index_text(text);
  return document;
}

Xapian::QueryParser make_parser(const Xapian::Database& database) {
  Xapian::QueryParser parser;
  parser.set_database(database);
  parser.set_default_op(Xapian::Query::OP_OR);
  parser.add_prefix("text", "");
  parser.add_boolean_prefix("key", std::string(kKeyPrefix));
  return parser;
}

// The query for `text`; when the parser rejects it, any of its words as the text field's tokenizer splits
// them (the same split that indexed the documents).
Xapian::Query parse_query(const Xapian::Database& database, const std::string& text) {
  try {
    return make_parser(database).parse_query(text);
  } catch (const Xapian::QueryParserError&) {
    Xapian::Document scratch;
    Xapian::TermGenerator generator;
    generator.set_document(scratch);
    generator.index_text(text);
    std::vector<Xapian::Query> terms;
    for (auto term = scratch.termlist_begin(); term != scratch.termlist_end(); ++term) terms.emplace_back(*term);
    return Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end());
  }
}

class CandidateDecider : public Xapian::MatchDecider {
 public:
  explicit CandidateDecider(const std::unordered_set<std::string>& decimals) : decimals_(decimals) {}
  bool operator()(const Xapian::Document& document) const override {
    return decimals_.contains(document.get_value(kKeySlot));
  }

 private:
  const std::unordered_set<std::string>& decimals_;
};

}  // namespace

// Xapian objects may be used by one thread at a time. The writer is guarded by `writer_mutex`. On disk,
// searches use readers of their own from a pool, each reopened when the writer has committed since it
// last looked (the manual reload). A reader's revision can be discarded by later commits while it reads;
// it then reopens and reads again, and after a few such losses reads with `commit_mutex` held shared,
// which holds commits (taken exclusively around each commit) off until it is done. An in-memory index
// has no separate readers, so every use of it is serialised by `writer_mutex`, which also keeps a search
// from seeing half of a batch.
class KeyspaceKeywords {
 public:
  KeyspaceKeywords(Xapian::WritableDatabase writer, std::optional<std::filesystem::path> directory)
      : writer_(std::move(writer)), directory_(std::move(directory)) {}

  template <typename Change>
  KeywordResult<void> write(Change&& change) {
    std::lock_guard lock(writer_mutex_);
    try {
      change(writer_);
      std::unique_lock commits(commit_mutex_);
      writer_.commit();
      generation_.fetch_add(1, std::memory_order_release);
    } catch (const Xapian::Error& error) {
      return std::unexpected(error.get_description());
    } catch (const std::exception& error) {
      return std::unexpected(std::string(error.what()));
    }
    return {};
  }

  // Runs read(const Xapian::Database&) on a view of the last committed batch.
  template <typename Read>
  auto read(Read&& reader) -> KeywordResult<std::invoke_result_t<Read&, const Xapian::Database&>> {
    try {
      if (!directory_) {
        std::lock_guard lock(writer_mutex_);
        return reader(static_cast<const Xapian::Database&>(writer_));
      }
      std::unique_ptr<Reader> lease;
      // A first read takes a reader (reopened when it is behind); a read again after a lost revision
      // reopens the one it has.
      auto read_once = [&] {
        if (!lease) {
          lease = acquire_reader();
        } else {
          lease->generation = generation_.load(std::memory_order_acquire);
          lease->database.reopen();
        }
        auto result = reader(static_cast<const Xapian::Database&>(lease->database));
        release_reader(std::move(lease));
        return result;
      };
      for (int attempt = 0; attempt < kModifiedRetries; ++attempt) {
        try {
          return read_once();
        } catch (const Xapian::DatabaseModifiedError&) {
        } catch (const Xapian::DocNotFoundError&) {
          // A read only fetches documents its own match just found: one missing is the same lost revision,
          // which the library does not always report as modified.
        }
      }
      std::shared_lock commits(commit_mutex_);
      return read_once();
    } catch (const Xapian::Error& error) {
      return std::unexpected(error.get_description());
    } catch (const std::exception& error) {
      return std::unexpected(std::string(error.what()));
    }
  }

 private:
  struct Reader {
    Xapian::Database database;
    std::uint64_t generation;
  };

  std::unique_ptr<Reader> acquire_reader() {
    std::unique_ptr<Reader> reader;
    {
      std::lock_guard lock(readers_mutex_);
      if (!idle_readers_.empty()) {
        reader = std::move(idle_readers_.back());
        idle_readers_.pop_back();
      }
    }
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (!reader) {
      reader = std::make_unique<Reader>(Reader{Xapian::Database(directory_->string()), generation});
    } else if (reader->generation != generation) {
      reader->database.reopen();
      reader->generation = generation;
    }
    return reader;
  }

  void release_reader(std::unique_ptr<Reader> reader) {
    std::lock_guard lock(readers_mutex_);
    idle_readers_.push_back(std::move(reader));
  }

  std::mutex writer_mutex_;
  std::shared_mutex commit_mutex_;
  Xapian::WritableDatabase writer_;
  const std::optional<std::filesystem::path> directory_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Reader>> idle_readers_;
};

std::size_t KeywordIndex::NameHash::operator()(const std::pair<std::string, std::string>& names) const noexcept {
  const std::size_t first = std::hash<std::string>{}(names.first);
  return first ^ (std::hash<std::string>{}(names.second) + 0x9E3779B97F4A7C15ULL + (first << 6) + (first >> 2));
}

KeywordIndex::KeywordIndex(const std::filesystem::path& embed_wal_directory) {
  std::filesystem::path wal = embed_wal_directory;
  if (!wal.has_filename()) wal = wal.parent_path();  // "dir/" names "dir"
  const std::filesystem::path parent = wal.parent_path();
  root_ = (parent.empty() ? std::filesystem::path(".") : parent) / kDirectoryName;
}

KeywordIndex::~KeywordIndex() = default;

std::filesystem::path KeywordIndex::directory(std::string_view store, std::string_view keyspace) const {
  std::string input;
  input.reserve(store.size() + 1 + keyspace.size());
  input.append(store).push_back('\0');
  input.append(keyspace);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) fmt::format_to(std::back_inserter(hex), "{:02x}", byte);
  return root_ / hex;
}

KeywordResult<std::shared_ptr<KeyspaceKeywords>> KeywordIndex::get_or_create(std::string_view store,
                                                                             std::string_view keyspace,
                                                                             bool persistent) {
  std::pair<std::string, std::string> names{std::string(store), std::string(keyspace)};
  if (auto existing = indexes_.get(names)) return *existing;
  std::lock_guard create(create_mutex_);
  if (auto existing = indexes_.get(names)) return *existing;
  try {
    std::shared_ptr<KeyspaceKeywords> index;
    if (persistent) {
      const std::filesystem::path path = directory(store, keyspace);
      std::error_code error;
      std::filesystem::create_directories(path, error);
      if (error) return std::unexpected(fmt::format("create {}: {}", path.string(), error.message()));
      // Opens the index the directory holds, else creates it; the writer holds the directory's lock for as
      // long as it lives. Xapian writes its revision file ("iamglass") with the first commit: a directory
      // without one holds tables of a creation that was cut short (a kill), which Xapian refuses to open,
      // and nothing committed, so it is made anew.
      const int action = std::filesystem::exists(path / "iamglass", error) ? Xapian::DB_CREATE_OR_OPEN
                                                                           : Xapian::DB_CREATE_OR_OVERWRITE;
      index = std::make_shared<KeyspaceKeywords>(Xapian::WritableDatabase(path.string(), action), path);
    } else {
      index = std::make_shared<KeyspaceKeywords>(Xapian::WritableDatabase(std::string(), Xapian::DB_BACKEND_INMEMORY),
                                                 std::nullopt);
    }
    indexes_.insert(names, index);
    return index;
  } catch (const Xapian::Error& error) {
    return std::unexpected(error.get_description());
  }
}

KeywordResult<void> KeywordIndex::upsert_batch(std::string_view store, std::string_view keyspace, bool persistent,
                                               std::span<const KeywordItem> items) {
  auto index = get_or_create(store, keyspace, persistent);
  if (!index) return std::unexpected(index.error());
  return (*index)->write([&](Xapian::WritableDatabase& writer) {
    for (const auto& [key, text] : items) {
      const std::string decimal = key_to_string(key);
      writer.replace_document(key_term(decimal), make_document(decimal, text));
    }
  });
}

KeywordResult<void> KeywordIndex::remove_batch(std::string_view store, std::string_view keyspace, bool persistent,
                                               std::span<const Key> keys) {
  // An index that was never made holds nothing to remove: making it here would leave an empty one behind,
  // on disk for a keyspace whose removals come after it left semantic search.
  const bool open = indexes_.contains({std::string(store), std::string(keyspace)});
  if (!open && (!persistent || !std::filesystem::exists(directory(store, keyspace)))) return {};
  auto index = get_or_create(store, keyspace, persistent);
  if (!index) return std::unexpected(index.error());
  return (*index)->write([&](Xapian::WritableDatabase& writer) {
    for (Key key : keys) writer.delete_document(key_term(key_to_string(key)));
  });
}

KeywordResult<std::vector<KeywordHit>> KeywordIndex::search(std::string_view store, std::string_view keyspace,
                                                            bool persistent, std::string_view query,
                                                            std::size_t limit, const KeySet* candidates) {
  auto index = get_or_create(store, keyspace, persistent);
  if (!index) return std::unexpected(index.error());
  std::unordered_set<std::string> candidate_decimals;
  if (candidates != nullptr) {
    candidate_decimals.reserve(candidates->size());
    for (Key key : *candidates) candidate_decimals.insert(key_to_string(key));
  }
  const std::string text(query);
  return (*index)->read([&](const Xapian::Database& database) {
    std::vector<KeywordHit> hits;
    const Xapian::doccount documents = database.get_doccount();
    if (documents == 0 || limit == 0 || (candidates != nullptr && candidates->empty())) return hits;
    Xapian::Enquire enquire(database);
    enquire.set_query(parse_query(database, text));
    // Candidates are filtered while matching, so the best `limit` of them come back however many better
    // documents lie outside the set.
    const CandidateDecider decider(candidate_decimals);
    const auto wanted = static_cast<Xapian::doccount>(std::min<std::size_t>(limit, documents));
    const Xapian::MSet matches = enquire.get_mset(0, wanted, nullptr, candidates != nullptr ? &decider : nullptr);
    hits.reserve(matches.size());
    for (auto match = matches.begin(); match != matches.end(); ++match) {
      auto key = key_from_string(match.get_document().get_value(kKeySlot));
      if (key) hits.emplace_back(*key, static_cast<float>(match.get_weight()));
    }
    return hits;
  });
}

bool KeywordIndex::needs_backfill(std::string_view store, std::string_view keyspace, bool persistent) {
  auto index = get_or_create(store, keyspace, persistent);
  if (!index) return true;
  auto documents = (*index)->read([](const Xapian::Database& database) { return database.get_doccount(); });
  return !documents || *documents == 0;
}

void KeywordIndex::remove_keyspace(std::string_view store, std::string_view keyspace, bool persistent) {
  indexes_.erase({std::string(store), std::string(keyspace)});
  if (!persistent) return;
  const std::filesystem::path path = directory(store, keyspace);
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    LOG_WARN(kLogTarget, "remove keyword index {}: {}", path.string(), error.message());
  }
}

}  // namespace kestrova::semantic::keyword_index
