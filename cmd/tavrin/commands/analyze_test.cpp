/*
 * Checks how BuildOverrides turns `--set` strings into the JSON array of overrides, and the exact
 * error text for malformed ones. The comparison covers the order of the entries as well as their
 * members.
 */
#include "cmd/tavrin/commands/analyze.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace tavrin::cmd {
namespace {

using json::Json;

TEST(SchemaOverrides, ParsesEachValue) {
  // The first dot ends the collection name, so "users.address.city" gives field "address.city". A
  // strategy word such as as_jsonb leaves pg_type out, while an empty value keeps it as "".
  auto got = BuildOverrides({"users.address.city=text", "users.tags=as_jsonb", "orders.note="});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Json::parse(R"([
      {"collection": "users", "field_name": "address.city", "pg_type": "text", "strategy": "direct"},
      {"collection": "users", "field_name": "tags", "strategy": "as_jsonb"},
      {"collection": "orders", "field_name": "note", "pg_type": "", "strategy": "direct"}])"));

  // Each bad value follows a good one, so success on the first cannot hide the failure.
  struct Bad {
    const char* value;
    const char* message;
  };
  for (const Bad& b : {Bad{"usersage", "--set format is collection.field=value, got \"usersage\""},
                       Bad{"users=text", "--set format is collection.field=value, got \"users=text\" (missing collection.field)"},
                       Bad{"users=a.b", "--set format is collection.field=value, got \"users=a.b\" (missing collection.field)"}}) {
    SCOPED_TRACE(b.value);
    // One malformed value rejects the whole list.
    auto r = BuildOverrides({"users.tags=skip", b.value});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.message);
  }
}

}  // namespace
}  // namespace tavrin::cmd
