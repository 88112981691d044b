/*
 * Checks the planning functions and the page cursor on values built in memory, with no database.
 * Several tests run a list of cases through one function, and SCOPED_TRACE adds the case's input
 * to a failure so the bad row can be found. The helpers table and page fill in just the fields a
 * test needs. The cursor tests are sequences instead: each Advance changes the state that later
 * expectations read, so their steps depend on order.
 */
#include <gtest/gtest.h>

#include "engine/internal.h"
#include "engine/page_cursor.h"

namespace tavrin::engine::internal {
namespace {

adapters::TableSchema table(std::string name) { return adapters::TableSchema{.name = std::move(name)}; }

// Reduces schemas to their names, so the cases compare which tables were picked, their order and
// their spelling.
std::vector<std::string> names(const std::vector<adapters::TableSchema>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.name);
  return out;
}

TEST(FilterTables, MatchesExactlyTheNamedTableInSourceOrder) {
  // Holds both "orders" and "public.orders", so a filter with the default schema can match two
  // tables. "Items" shows that the result keeps the source's spelling.
  const std::vector<adapters::TableSchema> listed = {table("customers"), table("orders"), table("public.orders"),
                                                     table("Items"), table("sales.customers")};
  struct Case {
    std::vector<std::string> filters;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"orders"}, {"orders"}},
      {{"ORDERS"}, {"orders"}},
      {{"public.Orders"}, {"orders", "public.orders"}},
      // A schema names exactly its own table, never a namesake elsewhere.
      {{"Sales.Customers"}, {"sales.customers"}},
      {{"other.customers"}, {}},
      {{"items"}, {"Items"}},
      {{"orders", "customers"}, {"customers", "orders"}},  // source order, not request order
      {{"nothing"}, {}},
      {{"a.b.orders"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.filters));
    EXPECT_EQ(names(filterTables(listed, c.filters, {"public"})), c.want);
  }
}

TEST(MissingRequestedTables, ReportsUnmatchedTextsAsTyped) {
  const std::vector<adapters::TableSchema> found = {table("orders"), table("customers")};
  const std::vector<std::string> pg = {"public"};
  // "sales.orders" is missing although "orders" was found, because only the default schema
  // "public" is stripped from a request.
  EXPECT_EQ(missingRequestedTables(found, {"public.Orders", "Ghost", "CUSTOMERS", "x.Phantom", "sales.orders"}, pg),
            (std::vector<std::string>{"Ghost", "x.Phantom", "sales.orders"}));
  EXPECT_TRUE(missingRequestedTables(found, {"orders"}, pg).empty());
  // Here the found table carries the schema itself, so the full spelling matches and the shortened
  // one is not needed.
  EXPECT_TRUE(missingRequestedTables({table("public.orders")}, {"public.orders"}, pg).empty());
  // A MySQL source's tables may be named with their database.
  EXPECT_TRUE(missingRequestedTables(found, {"shop.orders"}, {"shop"}).empty());
  // With no default schema nothing is stripped, so the same request that matched above is now
  // reported.
  EXPECT_EQ(missingRequestedTables(found, {"shop.orders"}, {}), std::vector<std::string>{"shop.orders"});
}

TEST(TargetTableNames, ListsRenamesAndRefusesTwoTablesOnOneName) {
  auto renamed = targetTableNames({table("orders"), table("sales.orders")}, true, false);
  ASSERT_TRUE(renamed) << renamed.error().message();
  // "orders" keeps its name and is therefore absent from the map, which lists renames only.
  EXPECT_EQ(*renamed, (std::map<std::string, std::string>{{"sales.orders", "sales_orders"}}));

  // The dot becomes an underscore in the second name, and the first lower-cases to the same key,
  // so the two collide on a target other than PostgreSQL.
  auto clash = targetTableNames({table("Sales_Orders"), table("sales.orders")}, true, false);
  // Stops the test here on success, because the next line reads the error.
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(),
            "tables \"Sales_Orders\" and \"sales.orders\" would both be \"sales_orders\" on the target; select one "
            "of them with --tables");
  // PostgreSQL tells the two apart by case.
  EXPECT_TRUE(targetTableNames({table("Sales_Orders"), table("sales_orders")}, true, true));
}

TEST(IsIntegerColType, AcceptsExactlyTheIntegerWords) {
  struct Case {
    const char* type;
    bool want;
  };
  // The accepted rows cover case, outer spaces, lengths and trailing modifiers. "unsigned" alone
  // is refused because the first word must itself be an integer type.
  const Case cases[] = {
      {"INT(11)", true},        {"int unsigned", true},   {"Serial", true},       {"BIGSERIAL", true},
      {"  integer not null ", true}, {"int2", true},      {"int4", true},         {"int8", true},
      {"tinyint(1)", true},     {"smallint", true},       {"mediumint", true},    {"bigint unsigned", true},
      {"smallserial", true},    {"numeric(10)", false},   {"double", false},      {"varchar", false},
      {"decimal(10,0)", false}, {"uuid", false},          {"unsigned", false},    {"text", false},
      {"", false},              {"integer[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(isIntegerColType(c.type), c.want);
  }
}

TEST(DetectIntegerPK, OnlyASingleIntegerKeyColumn) {
  // The key is the second column, so the search has to pass over one that is not a key. The
  // upper-case type must match as well.
  adapters::TableSchema single{.name = "t",
                               .columns = {{.name = "name", .type = "text"},
                                           {.name = "id", .type = "BIGINT", .primary_key = true}}};
  EXPECT_EQ(detectIntegerPK(single), "id");

  // Both columns are integers, so only the count of two keys can cause the refusal.
  adapters::TableSchema composite{.name = "t",
                                  .columns = {{.name = "a", .type = "int", .primary_key = true},
                                              {.name = "b", .type = "int", .primary_key = true}}};
  EXPECT_EQ(detectIntegerPK(composite), "");

  adapters::TableSchema text_key{.name = "t", .columns = {{.name = "code", .type = "varchar(8)", .primary_key = true}}};
  EXPECT_EQ(detectIntegerPK(text_key), "");

  // An integer column that is not a key does not count. No key pointer is set in this case, so the
  // count must be tested before the type.
  adapters::TableSchema no_key{.name = "t", .columns = {{.name = "id", .type = "int"}}};
  EXPECT_EQ(detectIntegerPK(no_key), "");
}

TEST(SplitKeyRange, CoversTheRangeInCeilingSizedSegments) {
  struct Case {
    int64_t min, max, workers;
    std::vector<KeyRange> want;
  };
  // For -5 to 4 and 2 workers the span is (9 + 2) / 2 = 5, giving -5 to -1 and 0 to 4. The last
  // row spans all of int64, where the width itself does not fit in 64 bits. A range whose max is
  // below its min gives no segments.
  const Case cases[] = {
      {1, 1000000, 4, {{1, 250000}, {250001, 500000}, {500001, 750000}, {750001, 1000000}}},
      {1, 10, 4, {{1, 3}, {4, 6}, {7, 9}, {10, 10}}},
      {5, 6, 4, {{5, 5}, {6, 6}}},
      {1, 1000000, 2, {{1, 500000}, {500001, 1000000}}},
      {7, 7, 3, {{7, 7}}},
      {-5, 4, 2, {{-5, -1}, {0, 4}}},
      {10, 9, 2, {}},
      {INT64_MIN, INT64_MAX, 2, {{INT64_MIN, -1}, {0, INT64_MAX}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << ".." << c.max << " / " << c.workers);
    auto got = splitKeyRange(c.min, c.max, c.workers);
    // Must stop the test on a mismatch, since the loop indexes both vectors by the size of got.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].from, c.want[i].from) << i;
      EXPECT_EQ(got[i].to, c.want[i].to) << i;
    }
  }
}

TEST(SplitOffsets, CoversEveryRowOnce) {
  struct Case {
    int64_t total, workers;
    std::vector<OffsetRange> want;
  };
  // For 9 rows and 4 workers the chunk is 3 and a fourth range would start at 9, past the last
  // row, so three remain. In the first row the final range allows 3 rows where one is left; the
  // starts still step by a full chunk, so no two ranges overlap.
  const Case cases[] = {
      {10, 4, {{0, 3}, {3, 3}, {6, 3}, {9, 3}}},
      {0, 4, {}},
      {2, 4, {{0, 1}, {1, 1}}},
      {8, 4, {{0, 2}, {2, 2}, {4, 2}, {6, 2}}},
      {9, 4, {{0, 3}, {3, 3}, {6, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " / " << c.workers);
    auto got = splitOffsets(c.total, c.workers);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset, c.want[i].offset) << i;
      EXPECT_EQ(got[i].max_rows, c.want[i].max_rows) << i;
    }
  }
}

TEST(ChildrenFirst, PutsEveryTableBeforeThoseItReferences) {
  // Hides the outer table helper within this test, because these schemas also need foreign keys.
  auto table = [](std::string name, std::vector<std::string> refs) {
    adapters::TableSchema t{.name = std::move(name)};
    for (auto& r : refs) t.foreign_keys.push_back(adapters::ForeignKey{.name = "fk", .ref_table = std::move(r)});
    return t;
  };
  // lines -> orders -> customers; items references itself; a and b reference each other.
  const std::vector<adapters::TableSchema> tables = {table("customers", {}), table("orders", {"customers"}),
                                                     table("lines", {"orders", "items"}), table("items", {"items"}),
                                                     table("a", {"b"}), table("b", {"a"})};
  // Placing customers first goes to orders, which references it, and from there to lines, so they
  // come out as lines, orders, customers. items follows last: lines is already placed and its
  // reference to itself is skipped.
  EXPECT_EQ(childrenFirst(tables, {"customers", "orders", "lines", "items"}),
            (std::vector<std::string>{"lines", "orders", "customers", "items"}));
  // Only the listed tables count.
  EXPECT_EQ(childrenFirst(tables, {"customers", "items"}), (std::vector<std::string>{"customers", "items"}));
  // A cycle has no order that satisfies both references, so only the size is checked: the
  // recursion ends and each table appears once.
  EXPECT_EQ(childrenFirst(tables, {"a", "b"}).size(), 2u);
}

// A page of `rows` rows whose last row has range key `last_int_key` and continuation
// key `last_key`.
adapters::Batch page(int64_t rows, int64_t last_int_key = 0, std::string last_key = {}) {
  adapters::Batch b;
  b.rows = rows;
  b.last_int_key = last_int_key;
  b.last_key = std::move(last_key);
  return b;
}

TEST(PageCursor, ContinuesByOffsetUntilAKeyAppearsAndThenKeepsIt) {
  // An empty key makes the cursor start from the row offset.
  auto c = PageCursor::Continuing(3000, "");
  EXPECT_EQ(c.Next(1000).offset, 3000);
  EXPECT_FALSE(c.Next(1000).after_key);
  ASSERT_TRUE(c.Advance(page(1000)));
  EXPECT_EQ(c.Next(1000).offset, 4000);
  // This page brings a key, so the offset stays at 4000 and the position is held by the key from
  // here on.
  ASSERT_TRUE(c.Advance(page(1000, 0, "k1")));
  ASSERT_TRUE(c.Advance(page(10)));  // a page without a key leaves the key in force
  EXPECT_EQ(c.Next(1000).after_key, "k1");
  // Stays false even after a short page of 10 rows, since a continuing cursor has no end of its
  // own.
  EXPECT_FALSE(c.Done());
  EXPECT_EQ(c.Describe("read", "t"), "read batch t");
}

TEST(PageCursor, KeyRangesEndAtTheirUpperKeyAndNeverMoveBack) {
  auto c = PageCursor::KeyRange("id", 10, 20);
  auto opts = c.Next(5);
  EXPECT_EQ(opts.pk_col, "id");
  EXPECT_EQ(opts.pk_min, 10);
  EXPECT_EQ(opts.pk_max, 20);
  EXPECT_TRUE(opts.pk_max_incl);
  // The last key read was 14, so the range left to read starts at 15, as the next expectation
  // shows.
  ASSERT_TRUE(c.Advance(page(5, 14)));
  EXPECT_EQ(c.Describe("write", "t"), "write pk-segment t [15, 20]");
  // The failure comes before any field changes, so the cursor still stands at 15 and the next
  // Advance can go on from there.
  EXPECT_FALSE(c.Advance(page(5, 3)));  // a key below the range would loop forever
  // Key 20 equals the upper bound, which marks the range as read instead of moving the start to
  // 21.
  ASSERT_TRUE(c.Advance(page(6, 20)));
  EXPECT_TRUE(c.Done());

  // The largest key ends the range without overflowing.
  auto top = PageCursor::KeyRange("id", INT64_MAX - 1, INT64_MAX);
  ASSERT_TRUE(top.Advance(page(2, INT64_MAX)));
  EXPECT_TRUE(top.Done());
}

TEST(PageCursor, RowRunsReadAtMostTheirRows) {
  auto c = PageCursor::Rows(9, 3);
  // The limit is the smaller of rows left and batch size: 3 against 1000 here, 2 against 3 on the
  // next line.
  EXPECT_EQ(c.Next(1000).limit, 3);
  EXPECT_EQ(c.Next(2).limit, 2);
  // Two rows read move the offset from 9 to 11 and leave one row, which caps the next limit at 1.
  ASSERT_TRUE(c.Advance(page(2)));
  EXPECT_EQ(c.Next(1000).offset, 11);
  EXPECT_EQ(c.Next(1000).limit, 1);
  EXPECT_EQ(c.Describe("read", "t"), "read offset-segment t offset 11");
  // Reading the one remaining row brings the count to zero, which is what ends a row run.
  ASSERT_TRUE(c.Advance(page(1)));
  EXPECT_TRUE(c.Done());
}

}  // namespace
}  // namespace tavrin::engine::internal
