// The subscription request reader.
#include <gtest/gtest.h>

#include "src/server/requests/sub/structure.hpp"

namespace kestrova::server::requests::sub {
namespace {

constexpr std::string_view kBase = R"("subscribe":false,"store":"s","keyspace":"k","username":"u","password":"p")";

std::string with(std::string_view members) { return "{" + std::string(kBase) + std::string(members) + "}"; }

TEST(SubscriptionRequestReader, ReadsEveryMemberWithItsDefaults) {
  auto plain = read_subscription_request(with(R"(,"other":[1,{"x":2}])") + "\n");
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(*plain, (SubscriptionRequest{false, "s", "k", std::nullopt, "u", "p", true}));

  // Every 128-bit key can be named, the largest too.
  auto largest = read_subscription_request(with(R"(,"key":340282366920938463463374607431768211455,"persistent":false)"));
  ASSERT_TRUE(largest) << largest.error().to_string();
  EXPECT_EQ(largest->key, ~Key{0});
  EXPECT_FALSE(largest->persistent);

  auto null_key = read_subscription_request(with(R"(,"key":null)"));
  ASSERT_TRUE(null_key);
  EXPECT_EQ(null_key->key, std::nullopt);
}

TEST(SubscriptionRequestReader, RefusesMalformedRequests) {
  const std::string refused[] = {
      with(R"(,"key":340282366920938463463374607431768211456)"),  // one above 128 bits
      with(R"(,"key":-1)"),
      with(R"(,"key":1.5)"),
      with(R"(,"key":1e3)"),
      with(R"(,"key":"12")"),
      with(R"(,"persistent":"yes")"),
      with(R"(,"store":"again")"),
      R"({"subscribe":true,"store":"s","keyspace":"k","username":"u"})",
      with("") + "x",
  };
  for (const auto& text : refused) EXPECT_FALSE(read_subscription_request(text)) << text;
}

}  // namespace
}  // namespace kestrova::server::requests::sub
