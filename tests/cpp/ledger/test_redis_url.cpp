#include "ledger/redis_url.h"

#include <gtest/gtest.h>
#include <string>

namespace korvel::ledger {
namespace {

TEST(RedisUrl, ReadsEveryPart) {
  struct Case {
    std::string url, host;
    int port;
    std::string password;
    unsigned db;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380/2", "127.0.0.1", 6380, "", 2},
      {"redis://localhost", "localhost", 6379, "", 0},
      {"redis://cache.internal:7000", "cache.internal", 7000, "", 0},
      {"redis://cache/", "cache", 6379, "", 0},
      {"redis://:s3cret@127.0.0.1:6379/0", "127.0.0.1", 6379, "s3cret", 0},
      {"redis://:p%40ss%3Aw%2Fd@h:1/15", "h", 1, "p@ss:w/d", 15},
      {"redis://:a@b@h:2", "h", 2, "a@b", 0}, // the last '@' ends the credentials
      {"redis://[::1]:6390/3", "::1", 6390, "", 3},
  };
  for (const auto& [url, host, port, password, db] : cases) {
    auto parsed = parse_redis_url(url);
    ASSERT_TRUE(parsed) << url << ": " << parsed.error();
    EXPECT_EQ(parsed->host, host) << url;
    EXPECT_EQ(parsed->port, port) << url;
    EXPECT_EQ(parsed->password, password) << url;
    EXPECT_EQ(parsed->db, db) << url;
  }
}

TEST(RedisUrl, RefusesMalformedUrlsWithoutQuotingThem) {
  const std::string cases[] = {
      "",
      "http://127.0.0.1:6379/0",
      "redis:/127.0.0.1",
      "redis://",
      "redis://:hunter2@",
      "redis://:hunter2@:6379/0",
      "redis://host:port/0",
      "redis://host:0",
      "redis://host:65536",
      "redis://host:/0",
      "redis://host:6379/db",
      "redis://host:6379/-1",
      "redis://user:hunter2@host:6379",
      "redis://:hunter2%zz@host",
      "redis://:hunter2%4@host",
      "redis://[::1:6379",
      "redis://[::1]x",
  };
  for (const std::string& url : cases) {
    auto parsed = parse_redis_url(url);
    ASSERT_FALSE(parsed) << url;
    EXPECT_EQ(parsed.error().find("hunter2"), std::string::npos) << parsed.error();
    EXPECT_FALSE(parsed.error().empty());
  }
}

} // namespace
} // namespace korvel::ledger
