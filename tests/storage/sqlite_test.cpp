#include <gtest/gtest.h>

#include <limits>

#include "base/error.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace bv {
namespace {

using sqlite::ColumnType;
using sqlite::Connection;

class SqliteTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  Connection conn = Connection::open(dir.path() / "t.db");
  void SetUp() override { conn.execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, r REAL, b BLOB)"); }
};

TEST_F(SqliteTest, BindsAndReadsEachStorageClass) {
  const std::uint8_t bytes[] = {0, 1, 255};
  auto ins = conn.prepare("INSERT INTO t (k, n, r, b) VALUES (?1, ?2, ?3, ?4)");
  ins.bind_all(std::string("a"), std::int64_t{-7}, 2.5, nullptr);
  ins.bind_blob(4, bytes);
  EXPECT_EQ(ins.execute(), 1);
  ins.bind_all("b", std::optional<std::uint16_t>{}, 1, std::optional<std::string>{});
  ins.bind_blob(4, {});
  ins.execute();

  auto sel = conn.prepare("SELECT k, n, r, b FROM t ORDER BY k");
  ASSERT_TRUE(sel.step());
  EXPECT_EQ(sel.text(0), "a");
  EXPECT_EQ(sel.integer(1), -7);
  EXPECT_EQ(sel.real(2), 2.5);
  EXPECT_EQ(sel.blob(3), (std::vector<std::uint8_t>{0, 1, 255}));
  ASSERT_TRUE(sel.step());
  EXPECT_EQ(sel.optional_integer(1), std::nullopt);
  EXPECT_EQ(sel.real(2), 1.0);  // an integer reads as real
  EXPECT_EQ(sel.column_type(3), ColumnType::blob);  // an empty blob stays a blob, not NULL
  EXPECT_TRUE(sel.blob(3).empty());
  EXPECT_FALSE(sel.step());
}

TEST_F(SqliteTest, ColumnReadsRefuseOtherStorageClasses) {
  conn.execute_batch("INSERT INTO t (k, n, r) VALUES ('x', NULL, 'text in real')");
  auto sel = conn.prepare("SELECT k, n, r FROM t");
  ASSERT_TRUE(sel.step());
  try {
    (void)sel.integer(1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "invalid column type Null at index 1, name n");
  }
  EXPECT_THROW((void)sel.integer(0), Error);
  EXPECT_EQ(sel.text(2), "text in real");  // REAL affinity keeps text it cannot convert
  EXPECT_THROW((void)sel.real(2), Error);
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessages) {
  conn.execute_batch("INSERT INTO t (k) VALUES ('dup')");
  try {
    conn.execute_batch("INSERT INTO t (k) VALUES ('dup')");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "UNIQUE constraint failed: t.k");
  }
  try {
    conn.prepare("SELECT nope FROM t");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "no such column: nope");
  }
  auto ins = conn.prepare("INSERT INTO t (k, n) VALUES ('big', ?1)");
  EXPECT_THROW(ins.bind(1, std::numeric_limits<std::uint64_t>::max()), Error);
  ins.bind(1, std::uint64_t{std::numeric_limits<std::int64_t>::max()});
  EXPECT_EQ(ins.execute(), 1);
}

TEST_F(SqliteTest, CachedStatementsComeBackReset) {
  for (int i = 0; i < 3; ++i) {
    auto st = conn.prepare_cached("INSERT INTO t (k, n) VALUES (?1, ?2)");
    st.bind_all("k" + std::to_string(i), i).execute();
  }
  {
    // A statement left mid-iteration goes back reset: the next user starts afresh.
    auto st = conn.prepare_cached("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(st.step());
  }
  auto st = conn.prepare_cached("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "k0");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    sqlite::Transaction tx(conn);
    conn.execute_batch("INSERT INTO t (k) VALUES ('gone')");
  }
  {
    sqlite::Transaction tx(conn);
    conn.execute_batch("INSERT INTO t (k) VALUES ('kept')");
    tx.commit();
  }
  auto st = conn.prepare("SELECT group_concat(k) FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "kept");
}

TEST(SqliteOpenTest, FailsWithSqliteMessage) {
  try {
    Connection::open("/nonexistent-dir/x/y.db");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "unable to open database file");
  }
}

}  // namespace
}  // namespace bv
