// Semantic, keyword and hybrid search over TCP with real minilm embeddings, client-supplied vectors, the
// keyword index of a keyspace enrolled again after a disable, and a persistent keyspace's vectors across
// restarts and a kill.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/support/polling.hpp"
#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

// The order is part of the tests: keys_[i] is the key of kDocuments[i], and the tests refer to
// bread as 1, qubits as 3 and whales as 4. The subjects are far apart so that the best match is
// clear.
const std::vector<std::string> kDocuments{
    "The volcano erupted, sending lava and ash across the island.",
    "Our sourdough bread recipe needs flour, water, salt and a long fermentation.",
    "The goalkeeper saved a penalty in the final minute of the football match.",
    "Quantum computers use qubits that can exist in superposition.",
    "Migrating whales travel thousands of kilometres through the ocean each year.",
    "The stock market fell sharply after the central bank raised interest rates.",
};

// Matches the error field after JSON parsing, so the inner quotes are plain and not escaped as
// they are in a raw reply line.
std::string generic_error(const std::string& message) { return "Generic error. Some(\"" + message + "\")"; }

// A unit vector of minilm's length along one axis.
std::vector<float> axis(std::size_t index) {
  // Vectors on two different axes have a cosine similarity of 0 and on the same axis 1, which
  // makes the expected winner certain. The index must be below 384.
  std::vector<float> vector(384, 0.0F);
  vector[index] = 1.0F;
  return vector;
}

// Starts a server with an in-memory keyspace s/docs whose six documents are already embedded when
// a test begins. Tests build a request as JSON, change its fields, and pass it to hits or
// error_of, which also check the reply's status.
class SemanticSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    set_superowner(server_, kRoot);
    std::filesystem::create_directories(server_.settings_dir());
    std::ofstream(server_.settings_dir() / "semantic_configs.qzel")
        << R"({"settings":{"enabled":true,"default_model_key":"minilm","default_field":"text"},"configs":[]})";
    ASSERT_NO_FATAL_FAILURE(start_ready(server_));
    client_.emplace(server_.port());
    ASSERT_NO_FATAL_FAILURE(create_inmemory_keyspace(*client_, "s", "docs"));
    for (const auto& text : kDocuments) {
      auto insert = request("insert_value");
      insert["value"] = nlohmann::json{{"text", text}}.dump();
      const auto reply = send(insert);
      ASSERT_EQ(reply["status"], true) << reply.dump();
      keys_.push_back(reply["payload"].get<std::string>());
    }
    // Inserts are acknowledged before their embeddings exist, so the fixture waits until a
    // semantic search returns all six. Without this wait a test could rank an incomplete set. Each
    // poll goes through hits, so a refused search fails the test as well.
    ASSERT_TRUE(eventually([&] { return hits(search("semantic_search", "anything")).size() == kDocuments.size(); }))
        << server_.log_text();
  }

  // Parses the standard request line back into JSON so that a test can add or replace single
  // fields before sending it.
  nlohmann::json request(const std::string& command) {
    return nlohmann::json::parse(store_line(kRoot[0], kRoot[1], command, "docs"));
  }
  nlohmann::json search(const std::string& command, const std::string& query) {
    auto line = request(command);
    line["search_criteria"] = query;
    return line;
  }
  nlohmann::json send(const nlohmann::json& line) { return nlohmann::json::parse(round_trip(*client_, line.dump() + "\n")); }
  // The hit list of a search that must succeed.
  nlohmann::json hits(const nlohmann::json& line) {
    // Gives an empty array when the payload is not one. Indexing [0] on the returned temporary is
    // then harmless: on a non-const array nlohmann fills the gap with null, and the comparison
    // fails normally.
    const auto reply = send(line);
    EXPECT_EQ(reply["status"], true) << reply.dump();
    return reply["payload"].is_array() ? reply["payload"] : nlohmann::json::array();
  }
  // When "error" is not a string the whole reply is returned, so the failing comparison shows what
  // arrived.
  std::string error_of(const nlohmann::json& line) {
    const auto reply = send(line);
    EXPECT_EQ(reply["status"], false) << reply.dump();
    return reply["error"].is_string() ? reply["error"].get<std::string>() : reply.dump();
  }
  nlohmann::json admin(const std::vector<std::string>& raw) {
    return nlohmann::json::parse(round_trip(*client_, raw_line(raw, kRoot)));
  }
  // Tries the condition at least once, then about every 100 ms for up to 90 seconds, and returns
  // false on a timeout for the caller to assert. Inside the fixture this name hides the free
  // function that the last test calls with its own limit.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  ServerProcess server_;
  std::optional<LineClient> client_;
  std::vector<std::string> keys_;
};

TEST_F(SemanticSearch, EachModeFindsItsDocument) {
  // Apart from "a", the question shares no word with the bread document, so the semantic hit has
  // to come from meaning and not from matching words.
  const std::string question = "How do I bake a loaf at home?";
  EXPECT_EQ(hits(search("semantic_search", question))[0]["__key__"], keys_[1]);
  EXPECT_EQ(hits(search("hybrid_search", question))[0]["__key__"], keys_[1]);
  // "semantic_search" with search_mode "keyword" is a keyword search; "keyword_search" stays one whatever
  // search_mode says.
  auto keyword = search("semantic_search", "qubits");
  keyword["search_mode"] = "keyword";
  const auto found = hits(keyword);
  // "qubits" occurs in one document, so a keyword search gives exactly one hit, whereas a semantic
  // search would rank the others too.
  ASSERT_EQ(found.size(), 1U) << found.dump();
  EXPECT_EQ(found[0]["__key__"], keys_[3]);
  auto also_keyword = search("keyword_search", "qubits");
  also_keyword["search_mode"] = "semantic";
  // The whole lists are compared, scores included, so both ways of asking must run the same
  // search.
  EXPECT_EQ(hits(also_keyword), found);

  // Values only when asked for, as the record's JSON text.
  EXPECT_FALSE(found[0].contains("__value__"));
  also_keyword["key_included"] = true;
  const auto with_value = hits(also_keyword);
  ASSERT_EQ(with_value.size(), 1U);
  // "__value__" is a string that contains JSON, so it is parsed a second time before the
  // comparison.
  EXPECT_EQ(nlohmann::json::parse(with_value[0]["__value__"].get<std::string>()),
            (nlohmann::json{{"text", kDocuments[3]}}));

  // The window: [4, 6) of the six, and a filter that selects nothing answers at once.
  auto window = search("semantic_search", question);
  // The stop is exclusive: of the ranked positions 0 to 5, this window holds 4 and 5, hence two
  // hits.
  window["limit_output"] = {{"start", 4}, {"stop", 6}};
  EXPECT_EQ(hits(window).size(), 2U);
  auto filtered = search("hybrid_search", question);
  filtered["semantic_filter"] = R"({"text":"no record holds this"})";
  EXPECT_EQ(hits(filtered), nlohmann::json::array());
}

TEST_F(SemanticSearch, RefusalsComeInTheirOrder) {
  // This request has three faults: an empty query, an order and an unknown store. The reply names
  // the order, so that check comes before the other two.
  auto ordered = search("keyword_search", "");
  ordered["order"] = "descending";
  ordered["store"] = "nowhere";
  EXPECT_EQ(error_of(ordered),
            generic_error("order is not supported for semantic search; results are ranked by similarity"));
  EXPECT_EQ(error_of(search("semantic_search", "  ")), "Invalid request");
  auto empty_window = search("semantic_search", "bread");
  // Start equal to stop selects nothing and is refused, rather than answered with an empty list.
  empty_window["limit_output"] = {{"start", 5}, {"stop", 5}};
  EXPECT_EQ(error_of(empty_window), "Invalid key range provided");
  auto past_default = search("semantic_search", "bread");
  // With the stop left out, a start of 10 is refused like an empty window, so the default window
  // ends no later than 10.
  past_default["limit_output"] = {{"start", 10}};
  EXPECT_EQ(error_of(past_default), "Invalid key range provided");
  auto not_json = search("semantic_search", "bread");
  not_json["semantic_filter"] = "{not json";
  EXPECT_EQ(error_of(not_json), "Search Criteria parsing error");
  auto vector_only = search("hybrid_search", "");
  // A vector can replace the text in semantic mode, as the next cases show, but hybrid mode still
  // needs words for its keyword half.
  vector_only["semantic_vector"] = axis(0);
  EXPECT_EQ(error_of(vector_only), generic_error("keyword and hybrid search require non-empty search_criteria"));
  auto short_vector = search("semantic_search", "");
  short_vector["semantic_vector"] = {1.0, 2.0, 3.0};
  EXPECT_EQ(error_of(short_vector), generic_error("vector dimension mismatch: expected 384, got 3"));
  auto zero_vector = search("semantic_search", "");
  // The length is right, but a zero vector has no direction, so a cosine similarity with it is
  // undefined.
  zero_vector["semantic_vector"] = std::vector<float>(384, 0.0F);
  EXPECT_EQ(error_of(zero_vector), generic_error("vector must have a non-zero L2 norm"));
  auto unenrolled = search("semantic_search", "bread");
  // Keyspace "other" was never created; it gets the same reply as one that exists without being
  // enrolled.
  unenrolled["keyspace"] = "other";
  EXPECT_EQ(error_of(unenrolled),
            generic_error("semantic search is not enrolled for s/other — the keyspace was created with `semantic off` "
                          "or predates the switch; run enable-semantic-search to enroll all keyspaces"));
}

TEST_F(SemanticSearch, ClientVectorsAreCheckedThenRankFirst) {
  auto upsert = request("semantic_upsert_vectors");
  // Reuses one request and replaces its vectors on each call. nlohmann turns a braced list of
  // pairs that start with a string into an object, so the cases below read as key to vector.
  const auto refused = [&](const nlohmann::json& vectors) {
    upsert["semantic_vectors"] = vectors;
    return error_of(upsert);
  };
  // The vector store's refusals are in the generic error's display form, like every semantic command's.
  EXPECT_EQ(refused(nlohmann::json::object()), generic_error("semantic_vectors must not be empty"));
  // Every entry is checked before anything is stored: the good first entry is not kept either.
  EXPECT_EQ(refused({{keys_[0], axis(0)}, {"-1", axis(1)}}), generic_error("invalid vector key '-1'"));
  // The key is well formed but belongs to no record, which is a different refusal from an
  // unreadable key such as "-1".
  EXPECT_EQ(refused({{"12345", axis(0)}}), generic_error("item key 12345 does not exist"));
  // A plus sign before the key is accepted when it is read, and the message shows the key without
  // it.
  EXPECT_EQ(refused({{"+" + keys_[0], std::vector<float>(384, 0.0F)}}),
            generic_error("key " + keys_[0] + ": vector must have a non-zero L2 norm"));
  EXPECT_EQ(refused({{keys_[0], {1.0}}}),
            generic_error("key " + keys_[0] + ": vector dimension mismatch: expected 384, got 1"));

  // These replace the embeddings made from the text: record 3 now lies on axis 0 and record 5 on
  // axis 1, whatever their text says.
  upsert["semantic_vectors"] = {{keys_[3], axis(0)}, {keys_[5], axis(1)}};
  EXPECT_EQ(send(upsert)["payload"], (nlohmann::json{{"upserted", 2}}));

  // A key first in both lists scores 1.0 in hybrid mode.
  auto hybrid = search("hybrid_search", "qubits");
  // The text still drives the keyword half and the vector the semantic half. Record 3 is first in
  // both, through "qubits" and through axis 0.
  hybrid["semantic_vector"] = axis(0);
  const auto fused = hits(hybrid);
  ASSERT_FALSE(fused.empty());
  EXPECT_EQ(fused[0], (nlohmann::json{{"__key__", keys_[3]}, {"__score__", 1.0}}));
  // Parsed JSON treats 1 and 1.0 as equal, so the raw line is searched to make sure the score is
  // written as 1.0.
  EXPECT_NE(round_trip(*client_, hybrid.dump() + "\n").find(R"("__score__":1.0)"), std::string::npos);
  // A scaled query vector finds the same.
  auto scaled = search("semantic_search", "");
  scaled["semantic_vector"] = axis(1);
  // Component 1 is the one non-zero entry, so changing it from 1 to 7.5 alters the length and not
  // the direction.
  scaled["semantic_vector"][1] = 7.5;
  EXPECT_EQ(hits(scaled)[0]["__key__"], keys_[5]);

  // A single insert that carries its vector stores it under the new key.
  auto insert = request("insert_value");
  insert["value"] = R"({"text":"a record with its own vector"})";
  insert["semantic_vector"] = axis(2);
  const auto inserted = send(insert);
  ASSERT_EQ(inserted["status"], true) << inserted.dump();
  auto by_vector = search("semantic_search", "");
  by_vector["semantic_vector"] = axis(2);
  EXPECT_EQ(hits(by_vector)[0]["__key__"], inserted["payload"]);
  // A vector the store refuses is the write's reply; the record stays stored.
  insert["semantic_vector"] = {1.0};
  // The new record's key is not known here, because the reply carries the error instead of the
  // key. The message is therefore checked by its beginning and its end.
  const std::string refusal = error_of(insert);
  EXPECT_EQ(refusal.rfind(R"(Generic error. Some("key )", 0), 0U) << refusal;
  EXPECT_NE(refusal.find(R"(: vector dimension mismatch: expected 384, got 1"))"), std::string::npos) << refusal;

  ASSERT_EQ(admin({"disable-semantic-search"})["status"], true);
  // The key and vector are valid, so the refusal can come only from the switch that was just
  // turned off.
  EXPECT_EQ(refused({{keys_[3], axis(0)}}), generic_error("semantic search is disabled DB-wide"));
}

TEST_F(SemanticSearch, AKeyspaceEnrolledAgainForgetsRecordsDeletedMeanwhile) {
  // Without drop-vectors the indexed data may remain, which is what could bring the deleted record
  // back later.
  ASSERT_EQ(admin({"disable-semantic-search", "store", "s", "keyspace", "docs"})["status"], true);
  auto removal = request("delete_key");
  // Record 3, the one with "qubits", is deleted while the keyspace is not enrolled.
  removal["key"] = keys_[3];
  ASSERT_EQ(send(removal)["status"], true);
  ASSERT_EQ(admin({"enable-semantic-search", "store", "s", "keyspace", "docs"})["status"], true);
  ASSERT_TRUE(eventually([&] {
    const auto status = admin({"get-semantic-status", "store", "s", "keyspace", "docs"});
    // Finding "whales" shows that the keyword index is filled again; otherwise an empty index
    // would also pass the "qubits" check below. The search runs only once the backfill is no
    // longer pending.
    return status["payload"]["keyspaces"]["s/docs"]["backfill_pending"] == false &&
           hits(search("keyword_search", "whales")).size() == 1;
  }));
  EXPECT_EQ(hits(search("keyword_search", "qubits")), nlohmann::json::array());
  EXPECT_TRUE(stops_cleanly(server_));
}

// A persistent keyspace: a write that waits for its index waits for its embedding too, the searches read
// the keyword index on disk and the values from the persistent records, and all of it holds after a
// restart: one that loads the graph saved at the clean stop answers exactly as before, scores included; one
// whose saved graph is torn rebuilds it from the stored 8-bit vectors and finds the same documents, the
// best first (the graph is made anew, so near-ties may swap).
TEST(SemanticSearchPersistent, FindsItsDocumentsBeforeAndAfterARestart) {
  ServerProcess server;
  set_superowner(server, kRoot);
  std::filesystem::create_directories(server.settings_dir());
  std::ofstream(server.settings_dir() / "semantic_configs.qzel")
      << R"({"settings":{"enabled":true,"default_model_key":"minilm","default_field":"text"},"configs":[]})";
  ASSERT_NO_FATAL_FAILURE(start_ready(server));
  // Optional so that restart can close this connection before the stop and open a new one to the
  // restarted server.
  std::optional<LineClient> client(std::in_place, server.port());
  ASSERT_EQ(round_trip(*client, raw_line({"create-store", "store", "s"}, kRoot)), success("Store created"));
  ASSERT_EQ(round_trip(*client, raw_line({"create-keyspace", "store", "s", "keyspace", "p", "persistent", "y",
                                          "distributed", "n", "cache", "8", "compression", "n"},
                                         kRoot)),
            success("Keyspace created"));
  const auto line = [](const std::string& command, const std::string& query) {
    auto request = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], command, "p"));
    request["persistent"] = true;
    request["search_criteria"] = query;
    return request;
  };
  const auto send = [&](const nlohmann::json& request) {
    return nlohmann::json::parse(round_trip(*client, request.dump() + "\n"));
  };
  std::vector<std::string> keys;
  for (const auto& text : kDocuments) {
    auto insert = line("insert_value", "");
    insert["value"] = nlohmann::json{{"text", text}}.dump();
    // The reply waits for the embedding, so the first check can run at once, without polling.
    insert["wait_for_index"] = true;
    const auto reply = send(insert);
    ASSERT_EQ(reply["status"], true) << reply.dump();
    keys.push_back(reply["payload"].get<std::string>());
  }
  const std::string question = "How do I bake a loaf at home?";
  const auto semantic_hits = [&] {
    const auto found = send(line("semantic_search", question));
    EXPECT_EQ(found["status"], true) << found.dump();
    return found["payload"];
  };
  // Drops order and scores, for comparing answers from two graphs that may order near-ties
  // differently.
  const auto key_set = [](const nlohmann::json& hits) {
    std::set<std::string> keys;
    for (const auto& hit : hits) keys.insert(hit["__key__"].get<std::string>());
    return keys;
  };
  // Covers each kind of data a restart must bring back: the vectors, the stored values and the
  // keyword index. It uses fatal assertions, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // the test as well.
  const auto check = [&] {
    auto semantic = line("semantic_search", question);
    semantic["key_included"] = true;
    const auto found = send(semantic);
    ASSERT_EQ(found["status"], true) << found.dump();
    ASSERT_EQ(found["payload"].size(), kDocuments.size()) << found.dump();
    EXPECT_EQ(found["payload"][0]["__key__"], keys[1]);
    EXPECT_EQ(nlohmann::json::parse(found["payload"][0]["__value__"].get<std::string>())["text"], kDocuments[1]);
    EXPECT_EQ(send(line("hybrid_search", question))["payload"][0]["__key__"], keys[1]);
    const auto keyword = send(line("keyword_search", "qubits"));
    ASSERT_EQ(keyword["payload"].size(), 1U) << keyword.dump();
    EXPECT_EQ(keyword["payload"][0]["__key__"], keys[3]);
  };
  // The callback runs between the stop and the next start, when no server process is using the
  // files. The wait afterwards matters because the server accepts connections while it is still
  // reloading vectors.
  const auto restart = [&](const std::function<void()>& while_stopped) {
    client.reset();
    ASSERT_TRUE(stops_cleanly(server));
    while_stopped();
    ASSERT_NO_FATAL_FAILURE(start_ready(server));
    client.emplace(server.port());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (nlohmann::json::parse(round_trip(*client, raw_line({"get-semantic-status"}, kRoot)))["payload"]["reloading"] ==
               true &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  ASSERT_NO_FATAL_FAILURE(check());
  const auto before = semantic_hits();

  ASSERT_NO_FATAL_FAILURE(restart([] {}));
  // This line is written at the stop and the next at the following start; both are found here, so
  // log_text spans the two runs.
  EXPECT_NE(server.log_text().find("semantic: saved the graph of 6 vectors for s/p"), std::string::npos);
  EXPECT_NE(server.log_text().find("semantic reload s/p: saved graph used"), std::string::npos) << server.log_text();
  ASSERT_NO_FATAL_FAILURE(check()) << server.log_text();
  // Exact equality, scores and order included, is possible because the same graph is loaded again
  // and not rebuilt.
  EXPECT_EQ(semantic_hits(), before);

  // Torn: the graph saved at this stop loses its last byte before the next start.
  const auto graph = server.base_dir() / ".kestrova" / "data" / "s" / "p__index__" / "vectors.graph";
  ASSERT_NO_FATAL_FAILURE(restart([&] {
    ASSERT_TRUE(std::filesystem::exists(graph));
    // One byte less is enough: the log line checked below shows that the file is rejected for its
    // length.
    std::filesystem::resize_file(graph, std::filesystem::file_size(graph) - 1);
  }));
  EXPECT_NE(server.log_text().find("semantic reload s/p: saved graph not used: length "), std::string::npos) << server.log_text();
  ASSERT_NO_FATAL_FAILURE(check()) << server.log_text();
  const auto rebuilt = semantic_hits();
  EXPECT_EQ(key_set(rebuilt), key_set(before));
  EXPECT_EQ(rebuilt[0]["__key__"], before[0]["__key__"]);
  EXPECT_TRUE(stops_cleanly(server));
}

// A kill after client vectors changed since the graph was saved: the next start loads that older graph and
// brings it up to date from the stored vectors (it adds the vectors stored or changed since and takes out
// the changed and deleted ones), and then answers from exactly what the records hold, as before the kill.
TEST(SemanticSearchPersistent, AKillAfterChangesSinceTheSavedGraphAnswersFromWhatTheRecordsHold) {
  constexpr std::size_t kDims = 16;
  ServerProcess server;
  set_superowner(server, kRoot);
  std::filesystem::create_directories(server.settings_dir());
  std::ofstream(server.settings_dir() / "semantic_configs.qzel")
      << R"({"settings":{"enabled":true,"default_model_key":"minilm","default_field":null},"configs":[]})";
  ASSERT_NO_FATAL_FAILURE(start_ready(server));
  std::optional<LineClient> client(std::in_place, server.port());
  const auto admin = [&](const std::vector<std::string>& raw) {
    return nlohmann::json::parse(round_trip(*client, raw_line(raw, kRoot)));
  };
  // The order is required. Creating the keyspace enrolls it with minilm, and an external profile
  // is refused on an enrolled keyspace, so the enrollment is removed first.
  for (const auto& tokens : std::vector<std::vector<std::string>>{
           {"create-store", "store", "s"},
           {"create-keyspace", "store", "s", "keyspace", "p", "persistent", "y", "distributed", "n", "cache", "8",
            "compression", "n"},
           {"disable-semantic-search", "store", "s", "keyspace", "p"},
           {"enable-semantic-search", "source", "external", "store", "s", "keyspace", "p", "dimensions",
            std::to_string(kDims), "embedding-space", "test"}}) {
    ASSERT_EQ(admin(tokens)["status"], true) << tokens[0];
  }
  // The given fields are merged over the standard request line, so a caller can add to it or
  // override it.
  const auto send = [&](const std::string& command, const nlohmann::json& fields) {
    auto line = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], command, "p"));
    line["persistent"] = true;
    line.update(fields);
    return nlohmann::json::parse(round_trip(*client, line.dump() + "\n"));
  };
  // The fixed seed makes runs of the same build use the same vectors, so a failure can be
  // repeated.
  std::mt19937 random(17);
  std::normal_distribution<float> normal;
  const auto random_vector = [&] {
    std::vector<float> vector(kDims);
    for (float& x : vector) x = normal(random);
    return vector;
  };
  // The test's model of the truth, updated with each insert, change and delete. As a map it keeps
  // its keys in string order, which the slicing and the sorted comparisons below depend on.
  std::map<std::string, std::vector<float>> held;  // what the records hold: key -> vector
  // The records share one trivial value because the vectors alone matter. They are inserted one by
  // one to learn their keys, then their vectors are sent in a single upsert.
  const auto insert_with_vectors = [&](std::size_t count) {
    nlohmann::json vectors = nlohmann::json::object();
    for (std::size_t i = 0; i < count; ++i) {
      const auto reply = send("insert_value", {{"value", R"({"n":1})"}});
      ASSERT_EQ(reply["status"], true) << reply.dump();
      const std::string key = reply["payload"];
      held[key] = random_vector();
      vectors[key] = held[key];
    }
    ASSERT_EQ(send("semantic_upsert_vectors", {{"semantic_vectors", vectors}})["status"], true);
  };
  const auto reloaded = [&] {
    client.emplace(server.port());
    ASSERT_TRUE(eventually([&] { return admin({"get-semantic-status"})["payload"]["reloading"] == false; },
                           std::chrono::seconds(60)));
  };
  // For each vector, the keys of every hit in order; the whole list holds each stored vector once.
  const auto answers = [&](const std::map<std::string, std::vector<float>>& queries) {
    std::map<std::string, std::vector<std::string>> found;
    for (const auto& [key, vector] : queries) {
      // The window of 100 is larger than the 35 vectors held at most, so a vector that is missing
      // or wrongly kept shows up in the list.
      const auto reply = send("semantic_search", {{"semantic_vector", vector}, {"limit_output", {{"start", 0}, {"stop", 100}}}});
      EXPECT_EQ(reply["status"], true) << reply.dump();
      for (const auto& hit : reply["payload"]) found[key].push_back(hit["__key__"]);
    }
    return found;
  };
  const auto sorted = [](std::vector<std::string> keys) {
    std::ranges::sort(keys);
    return keys;
  };
  ASSERT_NO_FATAL_FAILURE(insert_with_vectors(30));

  // A clean stop saves the graph of the 30; after it, changes the graph lacks.
  client.reset();
  ASSERT_TRUE(stops_cleanly(server));
  ASSERT_NO_FATAL_FAILURE(start_ready(server));
  ASSERT_NO_FATAL_FAILURE(reloaded());
  EXPECT_NE(server.log_text().find("semantic: saved the graph of 30 vectors for s/p"), std::string::npos);
  std::vector<std::string> keys;
  for (const auto& [key, vector] : held) keys.push_back(key);
  // Copies the entries at positions 5 to 9; the end, keys[10], is excluded. It has to be a copy,
  // because held loses these entries below and their vectors serve as queries at the end.
  const std::map<std::string, std::vector<float>> deleted(held.find(keys[5]), held.find(keys[10]));
  nlohmann::json updates = nlohmann::json::object();
  // Positions 0 to 4 get new vectors, so the saved graph holds outdated ones for them. They do not
  // overlap with the five that are deleted.
  for (std::size_t i = 0; i < 5; ++i) {
    held[keys[i]] = random_vector();
    updates[keys[i]] = held[keys[i]];
  }
  ASSERT_EQ(send("semantic_upsert_vectors", {{"semantic_vectors", updates}})["status"], true);
  for (const auto& [key, vector] : deleted) {
    // The loop walks the copy, so erasing from held does not disturb the iteration.
    ASSERT_EQ(send("delete_key", {{"key", key}})["status"], true);
    held.erase(key);
  }
  ASSERT_NO_FATAL_FAILURE(insert_with_vectors(10));
  // Now 35 keys: 30, less 5 deleted, plus 10 new. They come out of the map already sorted, ready
  // to compare with sorted hit lists.
  std::vector<std::string> all;
  for (const auto& [key, vector] : held) all.push_back(key);
  // The deletes' vectors leave through the embedder, a moment later.
  ASSERT_TRUE(eventually([&] { return sorted(answers({*held.begin()}).begin()->second) == all; },
                         std::chrono::seconds(60)));
  const auto before = answers(held);
  for (const auto& [key, hits] : before) {
    ASSERT_FALSE(hits.empty());
    // Each query is a stored vector, which is most similar to itself, so its own key has to come
    // first.
    EXPECT_EQ(hits.front(), key);
    EXPECT_EQ(sorted(hits), all);
  }

  client.reset();
  // Well past the flusher's period, so that every acknowledged record and vector has been written.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // SIGKILL cannot be caught, so the server has no chance to save a new graph: the one on disk
  // still describes the first 30 vectors.
  ASSERT_TRUE(server.stop(SIGKILL));
  ASSERT_NO_FATAL_FAILURE(start_ready(server));
  ASSERT_NO_FATAL_FAILURE(reloaded());
  // 15 added are the 5 changed and the 10 new vectors; 10 taken out are the old versions of the 5
  // changed and the 5 deleted.
  EXPECT_NE(server.log_text().find("semantic reload s/p: saved graph used, 15 vectors added, 10 taken out"),
            std::string::npos)
      << server.log_text();
  const auto after = answers(held);
  for (const auto& [key, hits] : after) {
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits.front(), key);
    EXPECT_EQ(sorted(hits), all);
  }
  // Searching with the deleted vectors themselves is the hardest case: their records would rank
  // first if they were still in the graph, yet the hits must be exactly the keys still held.
  for (const auto& [key, hits] : answers(deleted)) EXPECT_EQ(sorted(hits), all);
  EXPECT_TRUE(stops_cleanly(server));
}

}  // namespace
}  // namespace kestrova::e2e
