// `Db`: the handle of one open engine database: its engine context, its default tree "__vask__default"
// and the named trees (`tenants`), each created on first use and recorded in the catalog so it survives a
// restart. `db::open` opens a directory with the default settings; `Config::open` with given settings.
// A Db is moved, never copied (share it through a pointer); it and its trees may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vask/error.hpp"
#include "vask/ivec.hpp"
#include "vask/tree.hpp"

namespace vask {

inline constexpr std::string_view kDefaultTreeName = "__vask__default";

class Context;
class Config;
struct RunningConfig;

class Db {
 public:
  Db(Db&&) noexcept = default;
  Db& operator=(Db&&) noexcept = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // The tree named by exactly these bytes, created empty when missing; the same name always gives a
  // handle on the same tree. A 4-byte array and the same four bytes as text name the same tree.
  Result<Tree> open_tree(std::span<const std::uint8_t> name) const;
  Result<Tree> open_tree(std::string_view name) const;
  Result<Tree> open_tree(const std::array<std::uint8_t, 4>& name) const { return open_tree(std::span(name)); }

  // The names of every tree, the default tree's included, in no particular order.
  std::vector<IVec> tree_names() const;

  // Removes a named tree and frees its pages: true when it existed. Handles of it held elsewhere fail
  // with CollectionNotFound from then on, and the name opens a new, empty tree. The default tree is
  // refused (Unsupported).
  Result<bool> drop_tree(std::span<const std::uint8_t> name) const;
  Result<bool> drop_tree(std::string_view name) const;
  Result<bool> drop_tree(const std::array<std::uint8_t, 4>& name) const { return drop_tree(std::span(name)); }

  // "Db {\n", then "    Tree: \"name\" contents: " and the tree's listing for each tree, then "}".
  std::string debug() const;

  const Tree& default_tree() const { return default_tree_; }

  // The settings the database runs with, its open data file "db" included (vask/config.hpp).
  const RunningConfig& config() const;

  // The engine state its trees share; only the engine and its tests see inside it.
  const Context& context() const { return *context_; }

 private:
  friend class Config;
  // The tree catalog: read under the shared lock, changed under the exclusive one.
  struct Tenants;

  // Starts a database from its started settings: the context (page cache and log recovery), the flusher
  // when the settings give a period, the default tree (created when missing) and one handle per tree the
  // catalog lists. Called by Config::open.
  static Result<Db> start(RunningConfig config);

  Db(std::shared_ptr<const Context> context, Tree default_tree, std::shared_ptr<Tenants> tenants)
      : context_(std::move(context)), default_tree_(std::move(default_tree)), tenants_(std::move(tenants)) {}

  // Declared in this order so the trees go before the default tree, and the default tree before the
  // context they all share.
  std::shared_ptr<const Context> context_;
  Tree default_tree_;
  std::shared_ptr<Tenants> tenants_;
};

namespace db {

// Opens (creating when missing) the database in `path` with the default settings.
Result<Db> open(std::filesystem::path path);

}  // namespace db
}  // namespace vask
