/*
 * Pins the two command tables: their sizes, which words are flagged bulk or loopback-only, and a
 * lookup that matches whole words byte for byte. Adding a command or changing a flag means
 * updating the numbers and sets here.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "src/main_server/processing/command_table.hpp"

namespace kestrova::main_server::processing {
namespace {

TEST(CommandTable, EveryWordFindsItsOwnRow) {
  EXPECT_EQ(data_commands().size(), 20u);
  EXPECT_EQ(raw_commands().size(), 54u);
  std::set<std::string_view> bulk;
  for (const auto& row : data_commands()) {
    // Compares addresses, not contents: if two rows shared a word, the lookup could return just
    // one of them and the other row would fail here.
    EXPECT_EQ(find_data_command(row.word), &row) << row.word;
    if (row.bulk) bulk.insert(row.word);
  }
  EXPECT_EQ(bulk, (std::set<std::string_view>{"insert_bulk", "update_bulk", "delete_bulk", "get_bulk", "lookup_values"}));
  std::set<std::string_view> loopback_only;
  for (const auto& row : raw_commands()) {
    EXPECT_EQ(find_raw_command(row.word), &row) << row.word;
    if (row.loopback_only) loopback_only.insert(row.word);
  }
  EXPECT_EQ(loopback_only, (std::set<std::string_view>{"create-superowner"}));
}

TEST(CommandTable, OnlyExactBytesMatch) {
  for (const char* word : {"GET_VALUE", "get_value ", " get_value", "get_valu", "", "get_value\n", "subscribe",
                           "get-structure-available", "list_all_schemas_in_keyspacex"}) {
    // A miss is a null pointer, so callers must test the result before using the row.
    EXPECT_EQ(find_data_command(word), nullptr) << '"' << word << '"';
  }
  // Lengths 6, 7, 10, 18 and 26 hold no administrative word.
  for (const char* word : {"Setup", "setup ", "setu", "create-superownerx", "", "abcdef", "abcdefg", "abcdefghij",
                           "abcdefghijklmnopqr", "abcdefghijklmnopqrstuvwxyz", "get_value"}) {
    EXPECT_EQ(find_raw_command(word), nullptr) << '"' << word << '"';
  }
}

}  // namespace
}  // namespace kestrova::main_server::processing
