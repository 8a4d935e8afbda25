/*
 * Reads records from the in-memory or persistent root, as the caller's flag says, and answers
 * doubt in opposite ways: the existence check leans towards "still there", while the text lookup
 * gives nothing when a read fails.
 */
#include "src/semantic/records/functions.hpp"

#include "src/root_inmemory/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/semantic/hooks/functions.hpp"

namespace kestrova::semantic::records {

namespace {

// The record's value as its JSON text, unshaped.
std::optional<std::string> value_text(const DataRoots& roots, const std::string& store, const std::string& keyspace,
                                      Key key, bool persistent) {
  if (persistent) {
    // Default options are used so that the embedder sees the plain value.
    auto value = roots.persistent->get_value_root_persistent(store, keyspace, key, root_inmemory::ValueOptions{});
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  auto item = roots.inmemory->get_item_root_inmemory(store, keyspace, key);
  if (!item) return std::nullopt;
  return std::move(item->value);
}

}  // namespace

bool key_exists(const DataRoots& roots, const std::string& store, const std::string& keyspace, Key key,
                bool persistent) {
  if (persistent) {
    const auto value = roots.persistent->get_value_root_persistent(store, keyspace, key, {});
    if (value) return true;
    // Only the two not-found kinds prove absence. A read that fails for another reason returns
    // true, so the caller keeps the record's vector.
    const ErrorKind kind = value.error().kind();
    return kind != ErrorKind::KeyNotFound && kind != ErrorKind::VolumeNotFound;
  }
  // A missing key map means the in-memory record is absent; no read error has to be told apart
  // here.
  auto keys = roots.inmemory->locate_key_map(store, keyspace, key);
  return keys && (*keys)->contains(key);
}

std::optional<std::string> current_text_in_data_store(const DataRoots& roots, const std::string& store,
                                                      const std::string& keyspace, Key key, bool persistent,
                                                      const std::optional<std::string>& field) {
  const auto text = value_text(roots, store, keyspace, key, persistent);
  if (!text) return std::nullopt;
  // The field is taken from the value as it is now, so two calls can give different texts if the
  // record changed in between.
  return hooks::extract_text(*text, field);
}

}  // namespace kestrova::semantic::records
