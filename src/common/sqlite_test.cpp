/*
 * Checks the SQLite wrapper against a real database file: typed binds and reads, error codes and
 * messages, statement reuse, transactions and savepoints. The fixture gives a test its own
 * directory and one open connection with an `items` table, and closes the connection before
 * deleting the directory. Where locking, persistence or log handling matters, a test opens further
 * connections on the same path, or closes the fixture's own first. Many checks compare a result
 * straight with the expected value, so an error fails them just as a wrong value does.
 */
#include "common/sqlite.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::sqlite {
namespace {

namespace fs = std::filesystem;

// Holds the one connection a test starts with. A test may close it early with `db_.reset()`; from
// then on `db()`, `insert()` and `count()` must not be called, since they dereference the empty
// pointer.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number together with the test's name keeps directories apart when several test
    // processes run at once.
    dir_ = fs::temp_directory_path() /
           ("quorvane_sqlite_test_" + std::to_string(std::random_device{}()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    auto opened = Database::open(path());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    db_ = std::make_unique<Database>(std::move(*opened));
    ASSERT_TRUE(db().exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT UNIQUE, score REAL, data BLOB, "
                          "n INTEGER)")
                    .has_value());
  }
  void TearDown() override {
    // The connection goes first so that SQLite has let go of its files when the directory is
    // removed. If the test has already closed it, this does nothing.
    db_.reset();
    fs::remove_all(dir_);
  }

  fs::path path() const { return dir_ / "test.db"; }
  Database& db() { return *db_; }

  // `name` is UNIQUE, so a test can insert a given name once. A failed ASSERT here returns from
  // this helper, not from the test that called it, which carries on with its failure recorded.
  void insert(std::string_view name) {
    auto statement = db().prepare("INSERT INTO items (name) VALUES (?1)");
    ASSERT_TRUE(statement.has_value());
    ASSERT_TRUE(statement->bind(1, name).has_value());
    ASSERT_EQ(statement->step(), StepResult::Done);
  }
  // Counts what this connection sees, its own uncommitted rows included. It checks with EXPECT
  // because ASSERT's bare return does not compile in a function that returns a value.
  std::int64_t count() {
    auto statement = db().prepare("SELECT count(*) FROM items");
    EXPECT_EQ(statement->step(), StepResult::Row);
    return statement->column_int64(0).value();
  }

  fs::path dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(SqliteTest, BindsAndReadsEveryStorageClass) {
  // The leading zero byte shows that the length is carried along and nothing stops at a
  // terminator; 0xFF never occurs in valid UTF-8, so the bytes cannot pass as text.
  const std::vector<std::uint8_t> blob{0x00, 0xFF, 0x10};
  auto insert = db().prepare("INSERT INTO items (name, score, data, n) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(insert.has_value());
  // The quotes and the semicolon must arrive as plain data. Spliced into the SQL, they would break
  // the statement.
  ASSERT_TRUE(insert->bind(1, std::string("a'b\"; DROP TABLE items; --")).has_value());
  // 2.5 has an exact binary form, so the read below can compare with plain equality.
  ASSERT_TRUE(insert->bind(2, 2.5).has_value());
  ASSERT_TRUE(insert->bind(3, blob).has_value());
  ASSERT_TRUE(insert->bind(4, INT64_MIN).has_value());
  ASSERT_EQ(insert->step(), StepResult::Done);
  EXPECT_EQ(db().changes(), 1);
  // `id` is an INTEGER PRIMARY KEY and so an alias of the rowid, which starts at 1 in an empty
  // table.
  EXPECT_EQ(db().last_insert_rowid(), 1);

  auto select = db().prepare("SELECT id, name, score, data, n FROM items");
  ASSERT_TRUE(select.has_value());
  ASSERT_EQ(select->column_count(), 5);
  ASSERT_EQ(select->step(), StepResult::Row);
  EXPECT_EQ(select->column_int64(0), 1);
  EXPECT_EQ(select->column_text(1), "a'b\"; DROP TABLE items; --");
  EXPECT_EQ(select->column_double(2), 2.5);
  EXPECT_EQ(select->column_blob(3), blob);
  EXPECT_EQ(select->column_int64(4), INT64_MIN);
  EXPECT_EQ(select->step(), StepResult::Done);
}

TEST_F(SqliteTest, KeepsEmptyTextAndBlobApartFromNull) {
  auto insert = db().prepare("INSERT INTO items (name, data) VALUES (?1, ?2)");
  ASSERT_TRUE(insert->bind(1, "").has_value());
  // An empty span has a null data pointer, and sqlite3_bind_blob turns a null pointer into NULL.
  // The binding has to tell the two apart for the checks below to hold.
  ASSERT_TRUE(insert->bind(2, std::span<const std::uint8_t>{}).has_value());
  ASSERT_EQ(insert->step(), StepResult::Done);

  // `typeof` asks SQLite itself what was stored, so a bind and a read that both confused empty
  // with NULL could not hide each other.
  auto select = db().prepare("SELECT name, data, typeof(data) FROM items");
  ASSERT_EQ(select->step(), StepResult::Row);
  EXPECT_EQ(select->column_text(0), "");
  EXPECT_EQ(select->column_blob(1), std::vector<std::uint8_t>{});
  EXPECT_EQ(select->column_text(2), "blob");
}

TEST_F(SqliteTest, OptionalBindsAndReadsMapNull) {
  auto insert = db().prepare("INSERT INTO items (name, score, data, n) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(insert->bind(1, std::optional<std::string>{}).has_value());
  ASSERT_TRUE(insert->bind(2, std::optional<double>{}).has_value());
  ASSERT_TRUE(insert->bind(3, std::nullopt).has_value());
  ASSERT_TRUE(insert->bind(4, std::optional<std::int64_t>{7}).has_value());
  ASSERT_EQ(insert->step(), StepResult::Done);

  auto select = db().prepare("SELECT name, score, data, n FROM items");
  ASSERT_EQ(select->step(), StepResult::Row);
  EXPECT_TRUE(select->column_is_null(0));
  // The optional reads answer in two layers: `.value()` takes off the result, and what remains is
  // empty for NULL or holds the value, as with the 7 in column 3.
  EXPECT_EQ(select->column_optional_text(0).value(), std::nullopt);
  EXPECT_EQ(select->column_optional_double(1).value(), std::nullopt);
  EXPECT_EQ(select->column_optional_blob(2).value(), std::nullopt);
  EXPECT_EQ(select->column_optional_int64(3).value(), 7);
  EXPECT_FALSE(select->column_is_null(3));
}

// SQLite's own column functions convert silently, reading 'text' as the integer 0, for instance.
// The typed reads must refuse instead, even where nothing would be lost, as with the integer 1
// read as a double.
TEST_F(SqliteTest, TypedReadsRefuseOtherStorageClasses) {
  auto select = db().prepare("SELECT 1, 'text', x'01', 1.5, NULL");
  ASSERT_EQ(select->step(), StepResult::Row);
  struct Case {
    const char* what;
    std::optional<SqliteError> error;
  };
  // Reduces results of different value types to one type, so that they fit in a single table.
  // Empty means the read succeeded, which fails the case.
  const auto error_of = [](const auto& result) -> std::optional<SqliteError> {
    return result ? std::nullopt : std::optional<SqliteError>(result.error());
  };
  // The reads all happen here, while the row is current; the loop below looks only at the
  // collected errors. An optional read accepts NULL but still refuses text, as the last case
  // shows.
  const Case cases[] = {
      {"text as int64", error_of(select->column_int64(1))},
      {"real as int64", error_of(select->column_int64(3))},
      {"int as double", error_of(select->column_double(0))},
      {"int as text", error_of(select->column_text(0))},
      {"blob as text", error_of(select->column_text(2))},
      {"text as blob", error_of(select->column_blob(1))},
      {"null as int64", error_of(select->column_int64(4))},
      {"null as text", error_of(select->column_text(4))},
      {"text as optional int64", error_of(select->column_optional_int64(1))},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.error.has_value()) << c.what;
    EXPECT_EQ(c.error->code, SQLITE_MISMATCH) << c.what;
    EXPECT_EQ(c.error->to_string(), "database error: datatype mismatch") << c.what;
  }
}

TEST_F(SqliteTest, ColumnReadsOutsideTheRowFail) {
  auto select = db().prepare("SELECT 1");
  EXPECT_EQ(select->column_int64(0).error().code, SQLITE_RANGE);  // before the first step
  ASSERT_EQ(select->step(), StepResult::Row);
  // The row has one column, index 0, so 1 is the first index past the end and -1 lies before the
  // start.
  EXPECT_EQ(select->column_int64(1).error().code, SQLITE_RANGE);
  EXPECT_EQ(select->column_int64(-1).error().code, SQLITE_RANGE);
  ASSERT_EQ(select->step(), StepResult::Done);
  EXPECT_EQ(select->column_int64(0).error().code, SQLITE_RANGE);
  EXPECT_EQ(select->column_int64(0).error().to_string(), "database error: column index out of range");
}

TEST_F(SqliteTest, ReportsSqliteMessages) {
  const auto syntax = db().exec("SELEC 1");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().code, SQLITE_ERROR);
  EXPECT_EQ(syntax.error().to_string(), "database error: near \"SELEC\": syntax error");

  const auto missing = db().prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "database error: no such table: nowhere");

  insert("dup");
  auto again = db().prepare("INSERT INTO items (name) VALUES (?1)");
  ASSERT_TRUE(again->bind(1, "dup").has_value());
  const auto unique = again->step();
  ASSERT_FALSE(unique.has_value());
  // `code` keeps SQLite's extended code and `primary_code()` its general class, which is the low
  // byte: 2067 for the unique constraint is 8 * 256 + 19, and 19 is SQLITE_CONSTRAINT.
  EXPECT_EQ(unique.error().code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(unique.error().primary_code(), SQLITE_CONSTRAINT);
  EXPECT_EQ(unique.error().to_string(), "database error: UNIQUE constraint failed: items.name");

  // SQLite refuses to bind on a statement that was stepped and not reset, answering SQLITE_MISUSE.
  // Without this line that error would come before the range error wanted here.
  again->reset();
  const auto range = again->bind(2, 1);
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().code, SQLITE_RANGE);
  // SQLite has one text for SQLITE_RANGE, so a parameter index out of range is reported as a
  // column too.
  EXPECT_EQ(range.error().to_string(), "database error: column index out of range");
}

// SQLite compiles the first statement of a text and hands back the rest unread. The wrapper must
// look at that rest, or "SELECT 1; SELECT 2" would quietly run half of what was asked. Trailing
// blanks, comments and semicolons are accepted.
TEST_F(SqliteTest, PrepareRefusesAnythingButOneStatement) {
  for (const std::string_view sql : {"SELECT 1; SELECT 2", "", "  -- only a comment", "SELECT 1; DELETE"}) {
    const auto statement = db().prepare(sql);
    ASSERT_FALSE(statement.has_value()) << sql;
    EXPECT_EQ(statement.error().primary_code(), SQLITE_MISUSE) << sql;
  }
  // The length is given because a view made from the bare literal would end at the zero byte,
  // after 8 characters, and be a valid statement. All 28 characters must be considered.
  const auto nul = db().prepare(std::string_view("SELECT 1\0; DELETE FROM items", 28));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().code, SQLITE_MISUSE);
  for (const std::string_view sql : {"SELECT 1;", "SELECT 1; -- trailing comment\n", "SELECT 1 /* c */ ;  "}) {
    EXPECT_TRUE(db().prepare(sql).has_value()) << sql;
  }
}

TEST_F(SqliteTest, ResetRunsAgainWithNewBindings) {
  auto statement = db().prepare("INSERT INTO items (name) VALUES (?1)");
  for (const char* name : {"a", "b", "c"}) {
    // On the first pass the statement is fresh and this changes nothing; later passes need it
    // before they may bind again.
    statement->reset();
    ASSERT_TRUE(statement->bind(1, name).has_value());
    ASSERT_EQ(statement->step(), StepResult::Done);
  }
  EXPECT_EQ(count(), 3);

  auto select = db().prepare("SELECT ?1");
  ASSERT_TRUE(select->bind(1, 5).has_value());
  ASSERT_EQ(select->step(), StepResult::Row);
  EXPECT_EQ(select->column_int64(0), 5);
  select->reset();
  // A reset rewinds but keeps the bindings. Clearing them is a separate call, after which ?1 reads
  // as NULL and no longer as 5.
  select->clear_bindings();
  ASSERT_EQ(select->step(), StepResult::Row);
  EXPECT_TRUE(select->column_is_null(0));
}

TEST_F(SqliteTest, OpenHonoursFlags) {
  // These flags leave out SQLITE_OPEN_CREATE, so a missing file is an error and must not be
  // created on the way.
  const auto missing = Database::open(dir_ / "absent.db", SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().primary_code(), SQLITE_CANTOPEN);
  EXPECT_EQ(missing.error().to_string(), "database error: unable to open database file");
  EXPECT_FALSE(fs::exists(dir_ / "absent.db"));

  insert("x");
  auto read_only = Database::open(path(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(read_only.has_value());
  // Opening read-only succeeds; the refusal comes when a statement tries to write.
  const auto write = read_only->exec("DELETE FROM items");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().primary_code(), SQLITE_READONLY);
}

TEST_F(SqliteTest, DataPersistsAcrossConnections) {
  insert("kept");
  // Closes the fixture's connection before reopening, so the row has to come from the file and not
  // from the old connection's memory.
  db_.reset();
  auto reopened = Database::open(path());
  ASSERT_TRUE(reopened.has_value());
  auto select = reopened->prepare("SELECT name FROM items");
  ASSERT_EQ(select->step(), StepResult::Row);
  EXPECT_EQ(select->column_text(0), "kept");
}

TEST_F(SqliteTest, StatementMayOutliveItsDatabaseObject) {
  auto statement = db().prepare("SELECT 42");
  ASSERT_TRUE(statement.has_value());
  // From here the statement alone must keep the underlying connection usable, as the Database
  // object is destroyed before the first step.
  Statement kept = std::move(*statement);
  db_.reset();
  ASSERT_EQ(kept.step(), StepResult::Row);
  EXPECT_EQ(kept.column_int64(0), 42);
}

// A text run again reuses its statement: it comes back rewound and with no
// bindings, and a copy still in use is never handed out twice.
TEST_F(SqliteTest, ReusedStatementsStartClean) {
  insert("a");
  insert("b");
  // With ?1 NULL the query returns both rows, ids 1 and 2; with "b" it returns 2 alone. A leftover
  // binding therefore shows up as 2 where 1 is expected.
  const std::string_view by_name = "SELECT id FROM items WHERE name = ?1 OR ?1 IS NULL ORDER BY id";
  sqlite3_stmt* first_handle = nullptr;
  {
    auto first = db().prepare(by_name);
    ASSERT_TRUE(first->bind(1, "b").has_value());
    ASSERT_EQ(first->step(), StepResult::Row);  // left mid-result on purpose
    first_handle = first->native_handle();
    auto second = db().prepare(by_name);
    EXPECT_NE(second->native_handle(), first_handle) << "a statement in use is not lent again";
    ASSERT_EQ(second->step(), StepResult::Row);
    EXPECT_EQ(second->column_int64(0), 1) << "a fresh copy has no bindings";
  }
  // Both copies were given back at the end of the block, `second` before `first`, as locals are
  // destroyed in reverse order. The one returned last is expected here.
  auto again = db().prepare(by_name);
  EXPECT_EQ(again->native_handle(), first_handle) << "the idle copy is reused";
  ASSERT_EQ(again->step(), StepResult::Row);
  EXPECT_EQ(again->column_int64(0), 1) << "from the first row, with its binding gone";
  ASSERT_EQ(again->step(), StepResult::Row);
  EXPECT_EQ(again->column_int64(0), 2);
}

TEST_F(SqliteTest, ManyDistinctTextsStillPrepare) {
  // Twice the cache's limit of texts, so it must cope with more than it can hold. Checking the
  // number shows that each text got its own statement and not one cached for another.
  for (std::size_t i = 0; i < 2 * detail::StatementCache::kMaxTexts; ++i) {
    auto statement = db().prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(statement.has_value());
    ASSERT_EQ(statement->step(), StepResult::Row);
    EXPECT_EQ(statement->column_int64(0), static_cast<std::int64_t>(i));
  }
  auto broken = db().prepare("SELEC 1");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(db().prepare("SELEC 1").error().primary_code(), SQLITE_ERROR) << "a failure is not cached";
}

TEST_F(SqliteTest, TableHasColumn) {
  EXPECT_EQ(db().table_has_column("items", "score"), true);
  EXPECT_EQ(db().table_has_column("items", "missing"), false);
  // A table that does not exist answers false, the same as a missing column, and not an error.
  EXPECT_EQ(db().table_has_column("nowhere", "score"), false);
  ASSERT_TRUE(db().exec("ALTER TABLE items ADD COLUMN extra TEXT").has_value());
  // The same connection has already answered questions about this table, so the answer must follow
  // the changed schema.
  EXPECT_EQ(db().table_has_column("items", "extra"), true);
}

// Names such as a savepoint's cannot be bound as parameters and have to be written into the SQL,
// which is why quotes, blanks, dots and semicolons are refused.
TEST(SqliteIdentifier, AcceptsOnlyPlainNames) {
  for (const char* name : {"items", "_x", "sp_1", "A9"}) {
    EXPECT_TRUE(is_identifier(name)) << name;
  }
  for (const char* name : {"", "1a", "a b", "a;DROP", "a-b", "\"a\"", "a.b"}) {
    EXPECT_FALSE(is_identifier(name)) << name;
  }
}

TEST_F(SqliteTest, TransactionCommitsOrRollsBack) {
  {
    auto transaction = Transaction::begin(db());
    ASSERT_TRUE(transaction.has_value());
    insert("rolled back");
  }
  EXPECT_EQ(count(), 0);
  {
    auto transaction = Transaction::begin(db());
    insert("first");
    Transaction moved = std::move(*transaction);  // the moved-from one must not roll back
    // Inserted after the move, so the count of 2 shows that one transaction, now owned by `moved`,
    // covered both rows.
    insert("second");
    ASSERT_TRUE(moved.commit().has_value());
  }
  EXPECT_EQ(count(), 2);
  {
    auto transaction = Transaction::begin(db());
    insert("undone");
    ASSERT_TRUE(transaction->rollback().has_value());
    // The rollback ended the transaction, so a later commit must report failure and not pretend
    // that the row was saved.
    EXPECT_FALSE(transaction->commit().has_value());
  }
  EXPECT_EQ(count(), 2);
}

TEST_F(SqliteTest, TransactionIsImmediateAgainstOtherWriters) {
  auto other = Database::open(path());
  ASSERT_TRUE(other.has_value());
  auto held = Transaction::begin(db());
  ASSERT_TRUE(held.has_value());
  // Neither side has written yet. A deferred BEGIN would succeed here and clash only at the first
  // write; an immediate one takes the write lock at once, so the second is refused at `begin`.
  const auto blocked = Transaction::begin(*other);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().primary_code(), SQLITE_BUSY);
  EXPECT_EQ(blocked.error().to_string(), "database error: database is locked");
}

TEST_F(SqliteTest, NestedTransactionFails) {
  auto outer = Transaction::begin(db());
  ASSERT_TRUE(outer.has_value());
  const auto inner = Transaction::begin(db());
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().to_string(), "database error: cannot start a transaction within a transaction");
  // The failed inner begin must leave the outer transaction open, or this commit would have
  // nothing to end.
  ASSERT_TRUE(outer->commit().has_value());
}

// Takes a savepoint through its three endings: destroyed while open, rolled back by hand, and
// released. Only the released one's row may join "outer" in the commit.
TEST_F(SqliteTest, SavepointsNestInsideATransaction) {
  auto transaction = Transaction::begin(db());
  insert("outer");
  {
    auto savepoint = Savepoint::begin(db(), "sp_drop");
    ASSERT_TRUE(savepoint.has_value());
    insert("dropped");
  }  // rolled back on destruction
  {
    auto savepoint = Savepoint::begin(db(), "sp_undo");
    insert("undone");
    ASSERT_TRUE(savepoint->rollback().has_value());
  }
  {
    auto savepoint = Savepoint::begin(db(), "sp_keep");
    insert("kept");
    ASSERT_TRUE(savepoint->release().has_value());
  }
  ASSERT_TRUE(transaction->commit().has_value());
  // The inner ORDER BY feeds the names in order of insertion, so the joined text can be compared
  // whole.
  auto select = db().prepare("SELECT group_concat(name, ',') FROM (SELECT name FROM items ORDER BY id)");
  ASSERT_EQ(select->step(), StepResult::Row);
  EXPECT_EQ(select->column_text(0), "outer,kept");
}

// With no transaction open, SQLite lets a savepoint start one, and releasing that outermost
// savepoint commits it.
TEST_F(SqliteTest, SavepointOutsideATransactionCommitsOnRelease) {
  {
    auto savepoint = Savepoint::begin(db(), "alone");
    insert("kept");
    ASSERT_TRUE(savepoint->release().has_value());
  }
  EXPECT_EQ(count(), 1);
  {
    // Rolling back to a savepoint undoes its work but leaves it, and the transaction it started,
    // open. The destructor has to end both, which the autocommit check below confirms.
    auto savepoint = Savepoint::begin(db(), "alone");
    insert("dropped");
  }
  EXPECT_EQ(count(), 1);
  // No transaction is left open behind the rolled-back savepoint.
  EXPECT_NE(sqlite3_get_autocommit(db().native_handle()), 0);
}

TEST_F(SqliteTest, AnUndoneTransactionNeverOverwritesAnotherWritersCommit) {
  // Both write in write-ahead-log mode with a small page cache, so the
  // first one's transaction, a little larger than the cache, writes a few
  // log frames before it is undone.
  const std::string_view kLogged = "PRAGMA journal_mode = WAL; PRAGMA cache_size = 8;";
  ASSERT_TRUE(db().exec(kLogged).has_value());
  auto other = Database::open(path());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec(kLogged).has_value());
  insert("before");
  // Twenty blobs of 3000 bytes are 60,000 bytes, while 8 pages of SQLite's default 4096 hold
  // 32,768, so changed pages spill into the log before the ROLLBACK.
  ASSERT_TRUE(db().exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
                        "INSERT INTO items (data) SELECT randomblob(3000) FROM n; ROLLBACK;")
                  .has_value());
  // The other writer's commit goes where the undone frames are.
  ASSERT_TRUE(other->exec("INSERT INTO items (name) VALUES ('other')").has_value());
  // This connection wrote the undone frames and must now notice that the log has moved on under
  // it. Writing from its old view would damage the other writer's commit.
  const auto after = db().exec("INSERT INTO items (name) VALUES ('after')");
  ASSERT_TRUE(after.has_value()) << after.error().to_string();

  // Both connections close first: the last one to leave copies the log into the database file, so
  // the checks below examine the final file.
  db_.reset();
  { const Database closing = std::move(*other); }
  auto reopened = Database::open(path());
  ASSERT_TRUE(reopened.has_value());
  auto check = reopened->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.has_value());
  ASSERT_EQ(check->step(), StepResult::Row);
  EXPECT_EQ(check->column_text(0), "ok");
  auto names = reopened->prepare("SELECT group_concat(name, ',') FROM (SELECT name FROM items ORDER BY id)");
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->step(), StepResult::Row);
  EXPECT_EQ(names->column_text(0), "before,other,after");
}

// A bad name is caught in one of two ways, depending on the build. With NDEBUG, assertions are
// compiled out and the call must answer SQLITE_MISUSE; otherwise an assertion naming
// `is_identifier` aborts, and EXPECT_DEATH runs the call in a child process to observe it.
TEST_F(SqliteTest, SavepointRefusesNonIdentifierNames) {
#ifdef NDEBUG
  const auto savepoint = Savepoint::begin(db(), "x; DROP TABLE items");
  ASSERT_FALSE(savepoint.has_value());
  EXPECT_EQ(savepoint.error().code, SQLITE_MISUSE);
  EXPECT_EQ(db().table_has_column("items; --", "id").error().code, SQLITE_MISUSE);
#else
  EXPECT_DEATH((void)Savepoint::begin(db(), "x; DROP TABLE items"), "is_identifier");
  EXPECT_DEATH((void)db().table_has_column("items; --", "id"), "is_identifier");
#endif
  // In both builds the table must still be there, so the DROP inside the refused name was not run.
  EXPECT_TRUE(db().table_has_column("items", "id").value());
}

}  // namespace
}  // namespace quorvane::sqlite
