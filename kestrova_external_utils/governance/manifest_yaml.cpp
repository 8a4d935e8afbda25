// The YAML form of policy manifests. The text is parsed into a compact tree of its own (the parser's
// events, aliases kept as references to the anchored node, nesting bounded while parsing), and the
// manifest is then read from the tree with a budget: every node visited, also again through an alias,
// costs its size, so aliases cannot expand a small text into an unbounded manifest.
#include <charconv>
#include <limits>
#include <spanstream>
#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "kestrova_external_utils/governance/manifest.hpp"
#include "kestrova_external_utils/json/error.hpp"

namespace kestrova::governance {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// A manifest nests five levels deep; anything far deeper is refused while parsing, before the parser's
// own recursion grows the stack.
constexpr std::size_t kMaxDepth = 64;
// What one visited node costs beside its scalar's bytes: about what it takes in memory once read.
constexpr std::size_t kNodeCost = 32;

// ---- The parsed document ----

struct Node {
  // Null is kept apart from an empty scalar: a null value reads as an empty record or list or as
  // an absent keyspace, while a quoted "" is a text of length zero.
  enum class Kind : std::uint8_t { Null, Scalar, Sequence, Map };
  // Plain and quoted scalars carry no tag of their own; anything else keeps its tag text.
  enum class Tag : std::uint8_t { Plain, Quoted, Explicit };
  Kind kind = Kind::Null;
  Tag tag = Tag::Plain;
  std::uint32_t text_begin = 0;  // the scalar's text, or the explicit tag, in the tree's text arena
  std::uint32_t text_size = 0;
  std::uint32_t tag_begin = 0;
  std::uint32_t tag_size = 0;
  // Children are indexes into the tree's nodes, not copies, so an aliased node just appears under
  // several parents; the reader pays for it again on each visit.
  std::vector<std::uint32_t> children;  // a sequence's elements; a map's keys and values, alternating
  YAML::Mark mark;
};

// Thrown from open() to leave the parser from within its callbacks, which have no return value to
// stop it with. It is not a std::exception, so parse_one_document must catch it by its own type.
struct DepthExceeded {
  YAML::Mark mark;
};
struct SecondDocument {};

// Receives the parser's events in text order and stores the nodes in one flat vector; a new node
// joins the innermost collection in open_. A node may lie inside itself, as in "&a [*a]", since
// its anchor is registered before its children come. The reader still ends, because it follows the
// fixed layout of the records and not the depth of the tree.
class TreeBuilder final : public YAML::EventHandler {
 public:
  std::vector<Node> nodes;
  // Scalar texts and explicit tags, end to end. Nodes hold offsets because the string may move
  // when it grows or when the finished tree is returned, which would leave stored views dangling.
  std::string arena;
  std::uint32_t root = kNone;

  std::string_view text(const Node& node) const { return std::string_view(arena).substr(node.text_begin, node.text_size); }
  std::string_view tag(const Node& node) const { return std::string_view(arena).substr(node.tag_begin, node.tag_size); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { add(mark, Node::Kind::Null, "", anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // The parser refuses an alias to an unknown anchor before it reports one.
    if (anchor < anchors_.size() && anchors_[anchor] != kNone) attach(anchors_[anchor]);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // The text starts where add() leaves the arena: an explicit tag is appended there first, so
    // the offset must be taken after the call. With tag "!ab" and value "xyz" on an empty arena,
    // the tag is at 0 with size 3 and the text at 3 with size 3.
    const std::uint32_t index = add(mark, Node::Kind::Scalar, tag, anchor);
    nodes[index].text_begin = static_cast<std::uint32_t>(arena.size());
    nodes[index].text_size = static_cast<std::uint32_t>(value.size());
    arena += value;
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    // add() runs first and so attaches the node to its parent; if the node were opened before, it
    // would become its own child.
    open(add(mark, Node::Kind::Sequence, tag, anchor), mark);
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(add(mark, Node::Kind::Map, tag, anchor), mark);
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  std::uint32_t add(const YAML::Mark& mark, Node::Kind kind, const std::string& tag, YAML::anchor_t anchor) {
    const auto index = static_cast<std::uint32_t>(nodes.size());
    Node& node = nodes.emplace_back();
    node.kind = kind;
    node.mark = mark;
    // "?" marks a plain scalar or an untagged collection, "!" a quoted scalar; the core string tag is
    // no tag at all for the texts read here.
    if (tag == "!" || tag == "tag:yaml.org,2002:str") {
      node.tag = Node::Tag::Quoted;
    } else if (!tag.empty() && tag != "?") {
      node.tag = Node::Tag::Explicit;
      node.tag_begin = static_cast<std::uint32_t>(arena.size());
      node.tag_size = static_cast<std::uint32_t>(tag.size());
      arena += tag;
    }
    // yaml-cpp numbers anchors from 1, as 0 is NullAnchor, so slot 0 stays kNone. The number is
    // the index here, and slots skipped by the resize hold kNone too.
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1, kNone);
      anchors_[anchor] = index;
    }
    attach(index);
    return index;
  }
  void attach(std::uint32_t index) {
    if (open_.empty()) {
      root = index;
    } else {
      nodes[open_.back()].children.push_back(index);
    }
  }
  void open(std::uint32_t index, const YAML::Mark& mark) {
    // With 64 collections open the next one, the 65th level, is refused. Scalars add no level.
    if (open_.size() >= kMaxDepth) throw DepthExceeded{mark};
    open_.push_back(index);
  }

  // Indexes of the collections begun but not yet ended, outermost first. Each open() is matched by
  // the pop in OnSequenceEnd or OnMapEnd.
  std::vector<std::uint32_t> open_;
  std::vector<std::uint32_t> anchors_;  // by anchor number
};

// Reports a second document by throwing before anything of it is built.
class SecondDocumentProbe final : public YAML::EventHandler {
 public:
  // The parser reports the start of a document before its content. At the end of the text it
  // reports nothing, so the probe stays silent when there was just one document.
  void OnDocumentStart(const YAML::Mark&) override { throw SecondDocument{}; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

struct Failure {
  explicit Failure(std::string message, YAML::Mark mark = YAML::Mark::null_mark(), std::string path = {})
      : message(std::move(message)), mark(mark), path(std::move(path)) {}

  std::string message;
  YAML::Mark mark;
  std::string path;

  std::string to_string() const {
    std::string out = path.empty() ? message : fmt::format("{}: {}", path, message);
    if (!mark.is_null()) out += fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
    return out;
  }
};

template <typename T>
using Read = std::expected<T, Failure>;
using Status = std::expected<void, Failure>;

// Gives the tree of the single document in the text. Exceptions from the builder, the probe and
// the library are turned into a Failure here, so the caller handles one kind of error.
Read<TreeBuilder> parse_one_document(std::string_view text) {
  std::ispanstream stream(std::span<const char>(text.data(), text.size()));
  try {
    YAML::Parser parser(stream);
    TreeBuilder tree;
    if (!parser.HandleNextDocument(tree) || tree.root == kNone) {
      return std::unexpected(Failure{"EOF while parsing a value"});
    }
    SecondDocumentProbe probe;
    // The first document is complete by now. The return value is not needed: if another document
    // follows, the probe throws, and the tree already built is dropped.
    parser.HandleNextDocument(probe);
    return tree;
  } catch (const SecondDocument&) {
    return std::unexpected(Failure{"deserializing from YAML containing more than one document is not supported"});
  } catch (const DepthExceeded& error) {
    return std::unexpected(Failure{"recursion limit exceeded", error.mark});
  } catch (const YAML::Exception& error) {
    // Must come before the std::exception handler, as YAML::Exception derives from
    // std::runtime_error. msg is the bare message; what() already has the position in it, which
    // to_string() would then give twice.
    return std::unexpected(Failure{error.msg, error.mark});
  } catch (const std::exception& error) {
    return std::unexpected(Failure{error.what()});
  }
}

// Under an empty path, that of the whole manifest, the key stands alone: "" and "grants" give
// "grants", while "grants[0]" and "scope" give "grants[0].scope".
std::string child_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// ---- Reading the manifest from the tree ----

class ManifestReader {
 public:
  explicit ManifestReader(const TreeBuilder& tree) : tree_(tree) {}

  Read<PolicyManifest> manifest() {
    // A field declared with false may be left out; its list then stays empty. The position in this
    // table is the number passed to the lambda, so table and switch must change together.
    static constexpr json::Field kFields[] = {{"version"}, {"grants", false}, {"denials", false}};
    PolicyManifest out;
    auto status = record(tree_.root, "", "struct PolicyManifest", kFields, true,
                         [&](std::size_t field, std::uint32_t value, const std::string& path) -> Status {
                           switch (field) {
                             case 0: return assign(version(value, path), out.version);
                             case 1: return rules(value, path, out.grants);
                             default: return rules(value, path, out.denials);
                           }
                         });
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
  }

 private:
  template <typename T>
  static Status assign(Read<T>&& read, T& out) {
    if (!read) return std::unexpected(std::move(read.error()));
    out = std::move(*read);
    return {};
  }

  // Charges the visit of a node to the budget and gives the node.
  Read<const Node*> visit(std::uint32_t index, const std::string& path) {
    const Node& node = tree_.nodes[index];
    const std::size_t cost = kNodeCost + (node.kind == Node::Kind::Scalar ? node.text_size : 0);
    // Compared before subtracting, since the unsigned budget would otherwise wrap around. A list
    // of 1000 names of 10 bytes costs 1000 * (32 + 10) = 42000 beside its own node, so a budget of
    // 33554432 is used up before the list has been visited 800 times.
    if (cost > budget_) {
      return std::unexpected(Failure{
          fmt::format("aliases expand the document beyond {} bytes", kMaxManifestExpansion), node.mark, path});
    }
    budget_ -= cost;
    return &node;
  }

  // How a value is named in an "invalid type" message.
  std::string describe(const Node& node) const {
    switch (node.kind) {
      case Node::Kind::Null: return "unit value";
      case Node::Kind::Sequence: return json::describe_sequence();
      case Node::Kind::Map: return json::describe_map();
      case Node::Kind::Scalar: break;
    }
    const std::string_view text = tree_.text(node);
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Only a plain scalar that is digits to its end is described as a number: 12 is, while a
    // quoted "12", 12a and -12 are described as strings.
    if (node.tag == Node::Tag::Plain && !text.empty() && error == std::errc() && end == text.data() + text.size()) {
      return json::describe_unsigned(number);
    }
    return json::describe_string(text);
  }

  Failure invalid_type(const Node& node, std::string_view expected, const std::string& path) const {
    return Failure{json::invalid_type_message(describe(node), expected), node.mark, path};
  }

  // A mapping read as a record: read_field(field, value node, path) for each declared key. An empty
  // value reads as an empty mapping.
  template <typename ReadField>
  Status record(std::uint32_t index, const std::string& path, std::string_view name, std::span<const json::Field> fields,
                bool deny_unknown, ReadField&& read_field) {
    auto node = visit(index, path);
    if (!node) return std::unexpected(std::move(node.error()));
    const Node& map = **node;
    // A null node has no children, so the loop below does nothing and the check for missing fields
    // decides: empty constraints pass, an empty scope fails for want of its store.
    if (map.kind != Node::Kind::Map && map.kind != Node::Kind::Null) return std::unexpected(invalid_type(map, name, path));
    json::FieldSet seen;
    for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
      auto key_node = visit(map.children[i], path);
      if (!key_node) return std::unexpected(std::move(key_node.error()));
      const Node& key = **key_node;
      if (key.kind != Node::Kind::Scalar && key.kind != Node::Kind::Null) {
        return std::unexpected(invalid_type(key, "a field identifier", path));
      }
      const std::string_view key_text = tree_.text(key);
      std::size_t field = 0;
      while (field < fields.size() && fields[field].name != key_text) ++field;
      if (field == fields.size()) {
        // The value is neither read nor charged, and a skipped key may occur more than once.
        if (!deny_unknown) continue;
        std::vector<std::string_view> names;
        for (const json::Field& declared : fields) names.push_back(declared.name);
        return std::unexpected(Failure{json::unknown_field_message(key_text, names), key.mark, path});
      }
      // Without this check a second "grants" key would append its rules to those of the first.
      if (seen.contains(field)) {
        return std::unexpected(Failure{json::duplicate_field_message(fields[field].name), key.mark, path});
      }
      seen.insert(field);
      if (auto status = read_field(field, map.children[i + 1], child_path(path, key_text)); !status) return status;
    }
    const json::RecordShape shape{name, fields};
    // Checked once all keys are read. The failure is marked at the mapping itself, since a missing
    // key has no position of its own.
    if (auto missing = seen.first_missing(shape)) {
      return std::unexpected(Failure{json::missing_field_message(fields[*missing].name), map.mark, path});
    }
    return {};
  }

  // A sequence: read_element(element node, path) for each element. An empty value reads as empty.
  template <typename ReadElement>
  Status sequence(std::uint32_t index, const std::string& path, ReadElement&& read_element) {
    auto node = visit(index, path);
    if (!node) return std::unexpected(std::move(node.error()));
    const Node& list = **node;
    if (list.kind == Node::Kind::Null) return {};
    if (list.kind != Node::Kind::Sequence) return std::unexpected(invalid_type(list, "a sequence", path));
    for (std::size_t i = 0; i < list.children.size(); ++i) {
      // The index joins the path in brackets, so the third rule under "grants" is "grants[2]". The
      // first failure ends the list.
      if (auto status = read_element(list.children[i], fmt::format("{}[{}]", path, i)); !status) return status;
    }
    return {};
  }

  // The text of any scalar, whatever it looks like ("123" names the user 123).
  Read<std::string> text(std::uint32_t index, const std::string& path) {
    auto node = visit(index, path);
    if (!node) return std::unexpected(std::move(node.error()));
    // Null is not a text: a subject written as ~ or left empty is refused, while a quoted ""
    // passes as the empty text. On writing, needs_quotes() must therefore catch the empty text and
    // the null words.
    if ((*node)->kind != Node::Kind::Scalar) return std::unexpected(invalid_type(**node, "a string", path));
    return std::string(tree_.text(**node));
  }

  Read<std::optional<std::string>> optional_text(std::uint32_t index, const std::string& path) {
    if (tree_.nodes[index].kind == Node::Kind::Null) {
      if (auto node = visit(index, path); !node) return std::unexpected(std::move(node.error()));
      return std::nullopt;
    }
    return text(index, path);
  }

  Read<std::uint32_t> version(std::uint32_t index, const std::string& path) {
    auto node = visit(index, path);
    if (!node) return std::unexpected(std::move(node.error()));
    const Node& value = **node;
    if (value.kind != Node::Kind::Scalar || value.tag != Node::Tag::Plain) {
      return std::unexpected(invalid_type(value, "u32", path));
    }
    std::string_view digits = tree_.text(value);
    const bool negative = digits.starts_with('-');
    // from_chars takes no plus sign, and no minus sign for an unsigned type, so one sign is cut
    // off here. A second sign makes the parse below fail: +1 reads as 1, --1 is a wrong type.
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // On overflow from_chars still stops after the last digit, so a number that is too long passes
    // this check and gets the range message below. 1.5 and 0x10 stop early and are a wrong type.
    if (digits.empty() || end != digits.data() + digits.size() || error == std::errc::invalid_argument) {
      return std::unexpected(invalid_type(value, "u32", path));
    }
    // Whole numbers outside u32 end here: 4294967296 is one above the maximum, and a minus sign is
    // refused even before 0.
    if (error == std::errc::result_out_of_range || negative || number > std::numeric_limits<std::uint32_t>::max()) {
      const std::string shown = negative ? fmt::format("integer `-{}`", digits) : fmt::format("integer `{}`", digits);
      return std::unexpected(Failure{json::invalid_value_message(shown, "u32"), value.mark, path});
    }
    return static_cast<std::uint32_t>(number);
  }

  // One of `words`: a scalar holding the word, or the word as a local tag ("!word") on an empty value.
  template <typename Enum>
  Read<Enum> word(std::uint32_t index, const std::string& path, std::span<const std::string_view> words) {
    auto node = visit(index, path);
    if (!node) return std::unexpected(std::move(node.error()));
    const Node& value = **node;
    std::string_view text;
    // For "!persistent" with nothing after it the scalar is empty and the tag holds the word,
    // which is what remains once the '!' is cut off. A tag in full form, beginning with "tag:",
    // names no word and is refused.
    if (value.tag == Node::Tag::Explicit) {
      const std::string_view tag = tree_.tag(value);
      if (!tag.starts_with('!')) return std::unexpected(invalid_type(value, "a YAML tag starting with '!'", path));
      // A tagged word carries no data, so a tagged collection or a tagged scalar with text is
      // refused.
      if (value.kind != Node::Kind::Scalar || value.text_size != 0) {
        return std::unexpected(invalid_type(value, "unit", path));
      }
      text = tag.substr(1);
    } else if (value.kind == Node::Kind::Scalar) {
      text = tree_.text(value);
    } else {
      return std::unexpected(invalid_type(value, "a YAML tag starting with '!'", path));
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      // The position of the word becomes the enumeration value, so `words` must be in the order of
      // the enumerators. The match is exact, including case.
      if (words[i] == text) return static_cast<Enum>(i);
    }
    return std::unexpected(Failure{json::unknown_variant_message(text, words), value.mark, path});
  }

  Status rules(std::uint32_t index, const std::string& path, std::vector<PolicyManifestRule>& out) {
    return sequence(index, path, [&](std::uint32_t element, const std::string& element_path) -> Status {
      // Each rule is filled in place in the list. The reference is finished with before the next
      // element is added, which may move the earlier ones. On failure a half-read rule stays in
      // the list, but manifest() then drops the whole manifest.
      return rule(element, element_path, out.emplace_back());
    });
  }

  Status rule(std::uint32_t index, const std::string& path, PolicyManifestRule& out) {
    static constexpr json::Field kFields[] = {{"subject"}, {"capability"}, {"scope"}, {"constraints", false}};
    return record(index, path, "struct PolicyManifestRule", kFields, true,
                  [&](std::size_t field, std::uint32_t value, const std::string& value_path) -> Status {
                    switch (field) {
                      case 0: return assign(text(value, value_path), out.subject);
                      case 1: return assign(word<Capability>(value, value_path, capability_words()), out.capability);
                      case 2: return scope(value, value_path, out.scope);
                      default: return constraints(value, value_path, out.constraints);
                    }
                  });
  }

  // Scopes and constraints skip keys they do not declare, as the governance records do.
  Status scope(std::uint32_t index, const std::string& path, PolicyScope& out) {
    static constexpr json::Field kFields[] = {{"store"}, {"keyspace", false}};
    return record(index, path, "struct PolicyScope", kFields, false,
                  [&](std::size_t field, std::uint32_t value, const std::string& value_path) -> Status {
                    return field == 0 ? assign(text(value, value_path), out.store)
                                      : assign(optional_text(value, value_path), out.keyspace);
                  });
  }

  Status constraints(std::uint32_t index, const std::string& path, PolicyConstraints& out) {
    static constexpr json::Field kFields[] = {{"keyspace_types", false}, {"semantic_models", false}};
    return record(index, path, "struct PolicyConstraints", kFields, false,
                  [&](std::size_t field, std::uint32_t value, const std::string& value_path) -> Status {
                    if (field == 0) {
                      out.keyspace_types.clear();
                      return sequence(value, value_path, [&](std::uint32_t element, const std::string& p) {
                        return assign(word<KeyspaceType>(element, p, keyspace_type_words()),
                                      out.keyspace_types.emplace_back());
                      });
                    }
                    out.semantic_models.clear();
                    return sequence(value, value_path, [&](std::uint32_t element, const std::string& p) {
                      return assign(text(element, p), out.semantic_models.emplace_back());
                    });
                  });
  }

  const TreeBuilder& tree_;
  // Shared by the whole manifest rather than counted per list, and not refilled, so a reader is
  // meant for one call of manifest().
  std::size_t budget_ = kMaxManifestExpansion;
};

// ---- Writing ----

// Texts that a YAML reader would not read back as that very text when written plain are double-quoted:
// words and numbers it takes for null, a boolean or a number (so that other tools read the manifest as this
// server does), and texts holding control characters or the Unicode line breaks and byte order mark, which
// the emitter would otherwise write raw (a trailing carriage return then reads as a line break). Where plain
// style is not possible for other reasons, the emitter quotes by itself.
bool needs_quotes(std::string_view text) {
  static constexpr std::string_view kWords[] = {"~",    "null", "Null",  "NULL",  "true", "True", "TRUE", "false",
                                                "False", "FALSE", "yes", "Yes",   "YES",  "no",   "No",   "NO",
                                                "on",   "On",   "ON",   "off",   "Off",  "OFF",  "y",    "Y",
                                                "n",    "N",    ".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"};
  static constexpr std::string_view kBreaks[] = {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xef\xbb\xbf"};
  // A plain empty value would read back as null, which text() refuses and optional_text() takes as
  // absent.
  if (text.empty()) return true;
  for (std::string_view word : kWords) {
    if (text == word) return true;
  }
  for (const char byte : text) {
    // The cast matters where char is signed: the bytes of non-ASCII UTF-8 letters are negative
    // there and would all count as control characters.
    if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) return true;
  }
  for (std::string_view line_break : kBreaks) {
    if (text.find(line_break) != std::string_view::npos) return true;
  }
  std::string_view rest = text;
  if (rest.starts_with('-') || rest.starts_with('+')) rest.remove_prefix(1);
  // Looks at the first character after one sign, which catches more than numbers: -5, +.5 and 0x1F
  // are quoted, but so is 2fast. Quotes that were not needed do no harm, as the text reads back
  // the same. A lone sign leaves nothing to look at and is left to the emitter.
  return !rest.empty() && ((rest[0] >= '0' && rest[0] <= '9') || rest[0] == '.');
}

void emit_text(YAML::Emitter& out, std::string_view text) {
  if (needs_quotes(text)) out << YAML::DoubleQuoted;
  out << std::string(text);
}

template <typename T, typename EmitElement>
void emit_list(YAML::Emitter& out, const std::vector<T>& list, EmitElement&& emit_element) {
  if (list.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& element : list) emit_element(element);
  out << YAML::EndSeq;
}

void emit_rule(YAML::Emitter& out, const PolicyManifestRule& rule) {
  out << YAML::BeginMap;
  out << YAML::Key << "subject" << YAML::Value;
  emit_text(out, rule.subject);
  out << YAML::Key << "capability" << YAML::Value << std::string(to_text(rule.capability));
  out << YAML::Key << "scope" << YAML::Value << YAML::BeginMap << YAML::Key << "store" << YAML::Value;
  emit_text(out, rule.scope.store);
  // An absent keyspace writes no key, while one holding the empty text is written as a quoted "",
  // so the two stay apart when read back.
  if (rule.scope.keyspace) {
    out << YAML::Key << "keyspace" << YAML::Value;
    emit_text(out, *rule.scope.keyspace);
  }
  out << YAML::EndMap;
  out << YAML::Key << "constraints" << YAML::Value;
  const auto& constraints = rule.constraints;
  // Both lists are tested together: if Flow were set with one list present, the whole mapping
  // would be written in braces instead of block style.
  if (constraints.keyspace_types.empty() && constraints.semantic_models.empty()) out << YAML::Flow;
  out << YAML::BeginMap;
  if (!constraints.keyspace_types.empty()) {
    out << YAML::Key << "keyspace_types" << YAML::Value;
    emit_list(out, constraints.keyspace_types, [&](KeyspaceType type) { out << std::string(to_text(type)); });
  }
  if (!constraints.semantic_models.empty()) {
    out << YAML::Key << "semantic_models" << YAML::Value;
    emit_list(out, constraints.semantic_models, [&](const std::string& model) { emit_text(out, model); });
  }
  out << YAML::EndMap;
  out << YAML::EndMap;
}

}  // namespace

std::expected<PolicyManifest, std::string> manifest_from_yaml(std::string_view text) {
  if (auto too_large = manifest_too_large(text)) return std::unexpected(std::move(*too_large));
  auto tree = parse_one_document(text);
  if (!tree) return std::unexpected(tree.error().to_string());
  auto manifest = ManifestReader(*tree).manifest();
  if (!manifest) return std::unexpected(manifest.error().to_string());
  return std::move(*manifest);
}

std::expected<std::string, std::string> manifest_to_yaml(const PolicyManifest& manifest) {
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "version" << YAML::Value << manifest.version;
    for (const auto& [key, rules] : {std::pair{"grants", &manifest.grants}, std::pair{"denials", &manifest.denials}}) {
      out << YAML::Key << key << YAML::Value;
      emit_list(out, *rules, [&](const PolicyManifestRule& rule) { emit_rule(out, rule); });
    }
    out << YAML::EndMap;
    // The emitter records an error in its state instead of throwing, so the state has to be
    // checked before the text is taken.
    if (!out.good()) return std::unexpected(out.GetLastError());
    return std::string(out.c_str(), out.size());
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace kestrova::governance
