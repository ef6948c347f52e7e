// UPDATE, DELETE and INSERT that commit every so many rows, made to fail part
// way: by a failing disk from each write on, by a key violation and by
// another process's record lock in a later interval. Whatever the error's
// text says stands is what a fresh process reads, row for row, and a
// rollback after it says what it could not take back.
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/support/core_fixture.h"
#include "engine/library/base/errorcodes.h"
#include "engine/sql/execution/cursor_backend.h"
#include "engine/sql/execution/cursor_sql_fixture.h"
#include "engine/sql/execution/transaction_frame.h"
#include "platform/fault_injection.h"
#include "platform/manual_services.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/file_bytes.h"

namespace kelpar::sqltest {
namespace {

using kelpar::os::fault::Call;
using kelpar::os::fault::TFaultPlan;
using kelpar::testing::Channel;
using kelpar::testing::ChildProcess;
using kelpar::testing::InCI;

constexpr const char* kStatementPrefix = "Part of the change was saved: ";
// The record of the later interval that the key violation and the record
// lock meet.
constexpr int kMetRow = 50;

enum class Kind { Update, Delete, InsertSelect, InsertValues };
enum class Failing { Disk, Key, Lock };

struct Case {
    const char* name;
    Kind kind;
    int interval;  // COMMIT INTERVAL n; -1: the default
    bool flush;
    bool inTransaction;
};

// Each kind with a written interval and with the default one, outside and
// inside a user's transaction (which first deletes a row of its own).
const Case kCases[] = {
    {"UpdateEvery10", Kind::Update, 10, false, false},
    {"UpdateEvery10FlushInTransaction", Kind::Update, 10, true, true},
    {"UpdateDefault", Kind::Update, -1, false, false},
    {"UpdateDefaultInTransaction", Kind::Update, -1, false, true},
    {"DeleteEvery10Flush", Kind::Delete, 10, true, false},
    {"DeleteEvery10InTransaction", Kind::Delete, 10, false, true},
    {"DeleteDefault", Kind::Delete, -1, false, false},
    {"DeleteDefaultInTransaction", Kind::Delete, -1, false, true},
    {"InsertSelectEvery10", Kind::InsertSelect, 10, false, false},
    {"InsertSelectEvery10InTransaction", Kind::InsertSelect, 10, false, true},
    {"InsertSelectDefault", Kind::InsertSelect, -1, false, false},
    {"InsertSelectDefaultInTransaction", Kind::InsertSelect, -1, false, true},
    {"InsertValues", Kind::InsertValues, 10, false, false},
    {"InsertValuesInTransaction", Kind::InsertValues, -1, false, true},
};

// One commit of all of it, over a source table the statement only reads.
const Case kOneCommitCases[] = {
    {"InsertSelectOneCommit", Kind::InsertSelect, 0, false, false},
    {"InsertSelectOneCommitInTransaction", Kind::InsertSelect, 0, false, true},
};

std::string Code(char prefix, int i) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%04d", prefix, i);
    return text;
}

// A row as a process reads it: its quantity and record number.
struct Row {
    int32_t qty = 0;
    int32_t recordNo = 0;
    bool operator==(const Row& other) const { return qty == other.qty; }
};
using Rows = std::map<std::string, Row>;

// One change of a row, in the order the transaction makes them.
struct RowChange {
    std::string code;
    std::optional<int32_t> qty;  // none: deleted
};

std::string Encode(const Rows& rows) {
    std::string out;
    for (const auto& [code, row] : rows)
        out += code + " " + std::to_string(row.qty) + " " + std::to_string(row.recordNo) + "\n";
    return out;
}

Rows DecodeRows(const std::string& text) {
    Rows rows;
    std::istringstream in(text);
    std::string code;
    Row row;
    while (in >> code >> row.qty >> row.recordNo) rows[code] = row;
    return rows;
}

struct Outcome {
    uint16_t code = 0;
    std::string text;
    bool fired = false;
    bool atUserCommit = false;  // the statement ran through; the user's commit failed
    bool rolledBack = false;
    uint16_t rollbackCode = 0;
    std::string rollbackText;
};

std::string Encode(const Outcome& o) {
    return std::to_string(o.code) + "\n" + o.text + "\n" + (o.fired ? "1" : "0") + (o.atUserCommit ? "1" : "0") + "\n" +
           (o.rolledBack ? "1" : "0") + "\n" + std::to_string(o.rollbackCode) + "\n" + o.rollbackText + "\n";
}

Outcome DecodeOutcome(const std::string& text) {
    Outcome o;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    o.code = static_cast<uint16_t>(std::stoi(line));
    std::getline(in, o.text);
    std::getline(in, line);
    o.fired = line.starts_with("1");
    o.atUserCommit = line.ends_with("1");
    std::getline(in, line);
    o.rolledBack = line == "1";
    std::getline(in, line);
    o.rollbackCode = static_cast<uint16_t>(std::stoi(line));
    std::getline(in, o.rollbackText);
    return o;
}

// What an error's text says stands: the first `prefix` changes whole, and of
// the rest nothing, exactly the records named, or what is not known.
struct Said {
    enum What { kNothing, kNamed, kMaybe } rest = kNothing;
    size_t prefix = 0;
    std::set<int32_t> named;
    bool some = false;  // any of it stands
};

std::set<int32_t> NamedRecords(const std::string& list) {
    // "only record 7 of it stands" / "only records 7, 9-12 of it stand"
    std::set<int32_t> named;
    std::string body = list.substr(list.find(' ', list.find("record")) + 1);
    body = body.substr(0, body.find(" of it"));
    EXPECT_EQ(body.find(" more"), std::string::npos) << "a list cut short: " << list;
    std::istringstream in(body);
    for (std::string item; std::getline(in, item, ',');) {
        item = item.substr(item.find_first_not_of(' '));
        const size_t dash = item.find('-');
        const int32_t first = std::stoi(item.substr(0, dash));
        const int32_t last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
        for (int32_t n = first; n <= last; ++n) named.insert(n);
    }
    return named;
}

// changes: those the statement (and the user's transaction before it) set out to make.
Said SaidBy(const Outcome& o, size_t changes, bool inTransaction) {
    Said said;
    if (o.code == 0) {
        said.prefix = changes;
        said.some = changes > 0;
        return said;
    }
    const std::string& t = o.text;
    std::string rest = t;
    if (t.starts_with(kStatementPrefix)) {
        said.some = true;
        const std::string after = t.substr(std::string(kStatementPrefix).size());
        said.prefix = std::stoul(after);
        if (after.find(", with the transaction's work before it") != std::string::npos) {
            EXPECT_TRUE(inTransaction) << t;
            ++said.prefix;
        } else {
            EXPECT_TRUE(!inTransaction || said.prefix == 0) << "the transaction's own work not told of: " << t;
        }
        const size_t tail = after.find("; ");
        EXPECT_NE(tail, std::string::npos) << t;
        rest = after.substr(tail + 2);
        if (rest.starts_with("nothing after them stands") || rest.starts_with("a write after them failed: ")) {
            return said;
        }
        if (rest.starts_with("of the commit that failed, part may have been saved")) {
            said.rest = Said::kMaybe;
            return said;
        }
        EXPECT_TRUE(rest.starts_with("of the commit that failed, only record")) << t;
        said.rest = Said::kNamed;
        said.named = NamedRecords(rest);
        return said;
    }
    // A single commit of all of it, told as every failed commit is. The
    // tables of the transaction before and after the failing one (the
    // statement's source, which it did not change) are named apart.
    EXPECT_FALSE(t.starts_with("Part of the change was saved") && !t.starts_with(kPartSavedPrefix) &&
                 !t.starts_with(kPartMayBeSaved))
        << t;
    // Only stock changes: a table read is never told as committed or rolled back.
    EXPECT_EQ(t.find("; the tables committed before it"), std::string::npos) << t;
    EXPECT_EQ(t.find("; nothing of the tables after it"), std::string::npos) << t;
    const std::string others = t.substr(0, std::min(t.find("; the tables committed before it"),
                                                    t.find("; nothing of the tables after it")));
    const std::string prefix = kPartSavedPrefix;
    if (others.starts_with(prefix + "nothing of this table's change stands")) {
        said.some = true;
        return said;
    }
    if (others == prefix + "this table's change stands whole") {
        said.prefix = changes;
        said.some = true;
        return said;
    }
    if (t.starts_with(kSavedButCleanUpFailed)) {
        said.prefix = changes;
        said.some = true;
    } else if (t.starts_with(kPartMayBeSaved)) {
        said.rest = Said::kMaybe;
        said.some = true;
    } else if (t.starts_with(kPartSavedPrefix)) {
        said.rest = Said::kNamed;
        said.named = NamedRecords(others);
        said.some = true;
    }
    return said;
}

class IntervalFailure : public CursorSqlFixture {
protected:
    void SetUp() override {
        CursorSqlFixture::SetUp();
        rows_ = InCI() ? 80 : 120;
    }

    std::string Table(const char* name) const { return (memory_ ? "MEMORY " : "") + std::string(name); }

    // The directory of the tables: the folder's, or the in-memory database's.
    static TDataDirectory* TablesDirectory(TDataSession& session, TDataDirectory* folder, bool memory) {
        if (!memory) return folder;
        std::string path;
        session.DoGetMemoryPath(path);
        return session.OpenDataDirectory(kMemoryDatabaseName, path, false);
    }

    // stock: K0000 ... with quantities 0 ...; src: the rows INSERT ... SELECT
    // adds, N0000 ..., one of them (at kMetRow) a key stock already has when
    // duplicate is set.
    void MakeTables(bool duplicate) {
        const std::string p = "'" + std::string(40, 'p') + "'";
        const std::string pad = p + ", " + p + ", " + p + ", " + p;
        for (const char* name : {"stock", "src"}) {
            // Records of about 830 bytes: the default interval is 39 rows.
            Change("CREATE TABLE " + Table(name) +
                   " (Code CHAR(8), Qty INTEGER, PadA CHAR(200), PadB CHAR(200), PadC CHAR(200), PadD CHAR(200), "
                   "PRIMARY KEY (Code))");
        }
        // One transaction: the rows reach the files at its commit, not row by row.
        TDataDirectory* tables = TablesDirectory(*session_, directory_, memory_);
        tables->StartTransaction();
        for (int i = 0; i < rows_; ++i) {
            Change("INSERT INTO " + Table("stock") + " VALUES ('" + Code('K', i) + "', " + std::to_string(i) + ", " +
                   pad + ")");
            const std::string code = duplicate && i == kMetRow ? Code('K', 5) : Code('N', i);
            Change("INSERT INTO " + Table("src") + " VALUES ('" + code + "', " + std::to_string(1000 + i) + ", " +
                   pad + ")");
        }
        tables->Commit(true, false);
        before_ = ReadRows(*tables);
        ASSERT_EQ(before_.size(), static_cast<size_t>(rows_));
    }

    // The statement of a case, with its interval.
    static std::string Statement(const Case& c, bool memory) {
        const std::string stock = memory ? "MEMORY stock" : "stock";
        std::string sql;
        switch (c.kind) {
            case Kind::Update: sql = "UPDATE " + stock + " SET Qty = Qty + 10000"; break;
            case Kind::Delete: sql = "DELETE FROM " + stock; break;
            case Kind::InsertSelect:
                sql = "INSERT INTO " + stock + " SELECT * FROM " + (memory ? "MEMORY src" : "src");
                break;
            case Kind::InsertValues: sql = "INSERT INTO " + stock + " VALUES ('N9999', 7, 'v', 'v', 'v', 'v')"; break;
        }
        if (c.interval >= 0) sql += " COMMIT INTERVAL " + std::to_string(c.interval);
        if (c.flush) sql += " FLUSH";
        return sql;
    }

    // The changes the user's transaction and the statement set out to make,
    // in order; with a key violation, up to the row that meets it.
    std::vector<RowChange> Changes(const Case& c, bool duplicate) const {
        std::vector<RowChange> changes;
        if (c.inTransaction) changes.push_back({Code('K', 0), std::nullopt});
        for (int i = c.inTransaction ? 1 : 0; i < rows_ && (c.kind == Kind::Update || c.kind == Kind::Delete); ++i) {
            if (c.kind == Kind::Update) changes.push_back({Code('K', i), 10000 + i});
            else changes.push_back({Code('K', i), std::nullopt});
        }
        if (c.kind == Kind::InsertSelect) {
            for (int i = 0; i < rows_ && !(duplicate && i == kMetRow); ++i) changes.push_back({Code('N', i), 1000 + i});
        }
        if (c.kind == Kind::InsertValues) changes.push_back({"N9999", 7});
        return changes;
    }

    // The rows of stock as this process reads them.
    Rows ReadRows(TDataDirectory& directory) const {
        TDataCursor cursor(directory);
        cursor.SetTableName("stock");
        cursor.SetInMemory(memory_);
        cursor.OpenCursor();
        Rows rows;
        std::vector<uint8_t> image(cursor.RecordSize());
        cursor.SetToBegin();
        while (cursor.GetNextRecord(image.data()) == 0) {
            char code[16] = {};
            int32_t qty = 0;
            bool blank = false;
            cursor.GetField(1, image.data(), reinterpret_cast<uint8_t*>(code), blank);
            cursor.GetField(2, image.data(), reinterpret_cast<uint8_t*>(&qty), blank);
            rows[code] = Row{qty, cursor.PhysicalRecordNo()};
        }
        cursor.CloseCursor(true);
        return rows;
    }

    // Locks the row at kMetRow through a cursor of its own; the cursor stays open.
    static std::unique_ptr<TDataCursor> LockMetRow(TDataDirectory& directory, bool memory) {
        auto cursor = std::make_unique<TDataCursor>(directory);
        cursor->SetTableName("stock");
        cursor->SetInMemory(memory);
        cursor->OpenCursor();
        std::vector<uint8_t> image(cursor->RecordSize());
        cursor->SetToBegin();
        for (int i = 0; i <= kMetRow; ++i) {
            if (cursor->GetNextRecord(image.data()) != 0) return nullptr;
        }
        cursor->LockRecord(0);
        return cursor;
    }

    // Runs the case in this process: the user's transaction begun and its
    // own delete made, the statement, the user's commit when it ran
    // through, and a rollback after any failure, the disk still failing.
    Outcome RunCase(const Case& c, const std::optional<TFaultPlan>& plan) {
        Outcome o;
        TDataDirectory* tables = TablesDirectory(*session_, directory_, memory_);
        if (c.inTransaction) {
            tables->StartTransaction();
            Change("DELETE FROM " + Table("stock") + " WHERE Code = '" + Code('K', 0) + "'");
        }
        if (plan) os::fault::Arm(*plan);
        const RaisedError e = ChangeError(Statement(c, memory_));
        o.code = e.code;
        o.text = e.message;
        if (o.code == 0 && c.inTransaction) {
            o.atUserCommit = true;
            try {
                tables->Commit(true, false);
            } catch (const EKELPAREngineError& error) {
                o.code = error.ErrorCode;
                o.text = error.ErrorText;
            }
        }
        o.fired = plan && os::fault::Fired();
        if (o.code != 0) {
            if (plan) os::fault::Arm({Call::Write, 1, EIO, false, true});
            o.rolledBack = true;
            try {
                tables->Rollback();
            } catch (const EKELPAREngineError& error) {
                o.rollbackCode = error.ErrorCode;
                o.rollbackText = error.ErrorText;
            }
        }
        os::fault::Disarm();
        return o;
    }

    // What is read against what the text said.
    void ExpectSaid(const Case& c, bool duplicate, const Outcome& o, const Rows& read) {
        const std::string shown = "error " + std::to_string(o.code) + " \"" + o.text + "\"";
        SCOPED_TRACE(shown);
        const std::vector<RowChange> changes = Changes(c, duplicate);
        // A user's commit that failed after the statement ran through tells
        // only of itself: the rows the statement's intervals committed stand
        // before it, with the user's work.
        size_t base = 0;
        if (o.atUserCommit && c.interval > 0) {
            const size_t rows = changes.size() - 1;
            const size_t committed = rows / static_cast<size_t>(c.interval) * static_cast<size_t>(c.interval);
            if (committed > 0) base = 1 + committed;
        }
        Said said = SaidBy(o, changes.size() - base, c.inTransaction && !o.atUserCommit);
        said.prefix += base;
        EXPECT_LE(said.prefix, changes.size());
        Rows expected = before_;
        std::set<int32_t> standingAfter;
        for (size_t k = 0; k < changes.size(); ++k) {
            const RowChange& change = changes[k];
            const auto found = read.find(change.code);
            const bool stands = change.qty ? found != read.end() && found->second.qty == *change.qty
                                           : found == read.end();
            if (k < said.prefix) {
                EXPECT_TRUE(stands) << "change " << k << " of " << change.code << " said to stand";
            } else if (stands) {
                standingAfter.insert(change.qty ? found->second.recordNo : before_.at(change.code).recordNo);
            }
            if (k < said.prefix || (said.rest != Said::kNothing && stands)) {
                if (change.qty) expected[change.code] = Row{*change.qty, 0};
                else expected.erase(change.code);
            }
        }
        if (said.rest == Said::kNothing) {
            EXPECT_TRUE(standingAfter.empty()) << standingAfter.size() << " changes stand after those said to";
        } else if (said.rest == Said::kNamed) {
            EXPECT_EQ(standingAfter, said.named) << "the records named";
        }
        EXPECT_EQ(read, expected) << "rows no change was to touch, or changed otherwise";
        // A single append outside a transaction is no commit: a rollback after it has nothing to tell.
        if (o.rolledBack && !(c.kind == Kind::InsertValues && !c.inTransaction)) {
            if (!said.some) {
                EXPECT_EQ(o.rollbackCode, 0) << o.rollbackText;
            } else {
                EXPECT_EQ(o.rollbackCode, KELPAR_WRITEERR) << "the rollback after it";
                EXPECT_EQ(o.rollbackText, (kRollbackAfterSavedCommit + o.text).substr(0, 255));
            }
        }
    }

    // The Ns of the failing writes a run tries: every one until the
    // statement runs through, or in CI a write of each of the first, second
    // and third commits (a commit of these tables takes about four).
    static bool Tried(int64_t n) { return !InCI() || n == 1 || n == 5 || n == 9; }
    static bool PastTried(int64_t n) { return InCI() && n > 9; }

    int rows_ = 80;
    bool memory_ = false;
    Rows before_;
};

class IntervalFailureOnDisk : public IntervalFailure, public ::testing::WithParamInterface<Case> {
protected:
    // The stock files as made, put back before each run (only those that exist).
    void SaveStock() {
        statement_.reset();
        for (const char* extension : {".DAT", ".IDX", ".BLB"}) {
            struct stat info {};
            const std::string path = Folder() + "stock" + extension;
            if (::stat(path.c_str(), &info) == 0) stock_[extension] = kelpar::testing::ReadFile(path);
        }
    }
    void RestoreStock() const {
        for (const auto& [extension, bytes] : stock_) kelpar::testing::WriteFile(Folder() + "stock" + extension, bytes);
    }

    // One run: the case in a process of its own (the other process's
    // record lock held when asked), then a fresh process reads the rows.
    Outcome RunInChild(const Case& c, const std::optional<TFaultPlan>& plan, bool lock, Rows& read) {
        RestoreStock();
        const std::string folder = Folder(), outcome = Folder() + "outcome", rows = Folder() + "rows";
        std::unique_ptr<ChildProcess> locker;
        if (lock) {
            locker = std::make_unique<ChildProcess>([&](Channel& channel) {
                kelpar::testing::FreshEngine();
                TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
                auto cursor = LockMetRow(*directory, false);
                if (!cursor) return 2;
                channel.Send('L');
                channel.Receive();
                return 0;
            });
            EXPECT_EQ(locker->Receive(), 'L');
        }
        ChildProcess changer([&](Channel&) {
            kelpar::testing::FreshEngine();
            Fresh(folder);
            // The lock's retries run on a clock that moves only when they sleep.
            os::ManualServices services;
            os::ScopedServices scope(services);
            session_->SetLockRetryCount(3);
            kelpar::testing::WriteFile(outcome, Encode(RunCase(c, plan)));
            return 0;
        });
        EXPECT_EQ(changer.Wait(), 0);
        if (locker) {
            locker->Send('Q');
            EXPECT_EQ(locker->Wait(), 0);
        }
        ChildProcess reader([&](Channel&) {
            kelpar::testing::FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
            kelpar::testing::WriteFile(rows, Encode(ReadRows(*directory)));
            return kelpar::testing::TableFilesSound(folder, "stock") ? 0 : 3;
        });
        EXPECT_EQ(reader.Wait(), 0) << "a fresh process cannot read the table, or its files disagree";
        read = DecodeRows(kelpar::testing::ReadFile(rows));
        return DecodeOutcome(kelpar::testing::ReadFile(outcome));
    }

    // The fixture's objects made again in a fresh engine of a child.
    void Fresh(const std::string& folder) {
        directory_ = GetCurrentSession()->OpenDataDirectory("Books", folder);
        session_ = GetCurrentSession();
        backend_ = std::make_unique<TCursorBackend>(*session_, *directory_);
        runner_ = std::make_unique<TExecutingRunner>(*backend_);
        statement_.reset();
    }

    std::map<std::string, std::string> stock_;
};

// A failing disk from each write of the statement (and of the user's
// commit after it) on, every write failing or the first moving half of its
// bytes; a fresh process reads what the text says.
TEST_P(IntervalFailureOnDisk, FailingDiskAtEveryWrite) {
    const Case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeTables(false));
    {
        TDataCursor cursor(*directory_);
        cursor.SetTableName("stock");
        cursor.OpenCursor();
        const int32_t interval = DefaultCommitInterval(cursor.GetTableRecordSize());
        cursor.CloseCursor(true);
        ASSERT_GT(rows_, 2 * interval) << "the default interval commits more than once";
    }
    SaveStock();
    int runs = 0;
    for (const bool half : {false, true}) {
        if (half && InCI()) continue;
        for (int64_t n = 1;; ++n) {
            ASSERT_LT(n, 2000) << "the statement never ran through";
            if (PastTried(n)) break;
            if (!Tried(n)) continue;
            SCOPED_TRACE(std::string(c.name) + (half ? ", half a write moves" : "") + ", from write " +
                         std::to_string(n));
            Rows read;
            const Outcome o = RunInChild(c, TFaultPlan{Call::Write, n, EIO, half, true}, false, read);
            ExpectSaid(c, false, o, read);
            ++runs;
            if (::testing::Test::HasFailure() || !o.fired) break;
        }
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(runs, 1);
}

// A key violation (INSERT) or another process's record lock (UPDATE,
// DELETE) in a later interval than the first.
TEST_P(IntervalFailureOnDisk, KeyOrLockInALaterInterval) {
    const Case& c = GetParam();
    if (c.kind == Kind::InsertValues) GTEST_SKIP() << "one row: no later interval";
    const bool duplicate = c.kind == Kind::InsertSelect;
    ASSERT_NO_FATAL_FAILURE(MakeTables(duplicate));
    SaveStock();
    Rows read;
    const Outcome o = RunInChild(c, std::nullopt, !duplicate, read);
    EXPECT_EQ(o.code, duplicate ? KELPAR_KEYVIOL : KELPAR_RECLOCKFAILED) << o.text;
    if (c.interval > 0 || (c.interval < 0 && !c.inTransaction)) {
        // An interval committed before the row met: some of it stands.
        EXPECT_TRUE(o.text.starts_with(kStatementPrefix)) << o.text;
    }
    ExpectSaid(c, duplicate, o, read);
}

INSTANTIATE_TEST_SUITE_P(Statements, IntervalFailureOnDisk, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(OneCommit, IntervalFailureOnDisk, ::testing::ValuesIn(kOneCommitCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A user's transaction that changed another table (src) before the
// statement, opened before or after stock: a failing disk in the first
// interval's commit commits src or rolls it back, and the text says which.
class IntervalFailureOtherTable : public IntervalFailureOnDisk {
protected:
    int32_t SrcQty(TDataDirectory& directory) const {
        TDataCursor cursor(directory);
        cursor.SetTableName("src");
        cursor.OpenCursor();
        std::vector<uint8_t> image(cursor.RecordSize());
        cursor.SetToBegin();
        int32_t qty = 0;
        bool blank = false;
        if (cursor.GetNextRecord(image.data()) == 0)
            cursor.GetField(2, image.data(), reinterpret_cast<uint8_t*>(&qty), blank);
        cursor.CloseCursor(true);
        return qty;
    }
};

TEST_F(IntervalFailureOtherTable, FirstIntervalCommitTellsOfTheOtherTable) {
    ASSERT_NO_FATAL_FAILURE(MakeTables(false));
    std::map<std::string, std::string> saved;
    for (const char* name : {"stock", "src"}) {
        for (const char* extension : {".DAT", ".IDX"}) {
            const std::string path = Folder() + name + extension;
            saved[path] = kelpar::testing::ReadFile(path);
        }
    }
    statement_.reset();
    const std::string folder = Folder(), outcome = Folder() + "outcome", read = Folder() + "read";
    int told = 0;
    for (const bool stockFirst : {false, true}) {
        for (int64_t n = 1; n < 40; ++n) {
            SCOPED_TRACE(std::string(stockFirst ? "stock opened first" : "src opened first") + ", from write " +
                         std::to_string(n));
            for (const auto& [path, bytes] : saved) kelpar::testing::WriteFile(path, bytes);
            ChildProcess changer([&](Channel&) {
                kelpar::testing::FreshEngine();
                Fresh(folder);
                directory_->StartTransaction();
                if (stockFirst) Change("UPDATE stock SET Qty = Qty + 1 WHERE Code = 'K0079'");
                Change("UPDATE src SET Qty = Qty + 5 WHERE Code = 'N0000'");
                os::fault::Arm({Call::Write, n, EIO, false, true});
                Outcome o;
                const RaisedError e = ChangeError("UPDATE stock SET Qty = Qty + 10000 COMMIT INTERVAL 10");
                o.code = e.code;
                o.text = e.message;
                o.fired = os::fault::Fired();
                os::fault::Disarm();
                if (o.code == 0) {
                    directory_->Commit(true, false);
                } else {
                    try {
                        directory_->Rollback();
                    } catch (const EKELPAREngineError& error) {
                        o.rollbackCode = error.ErrorCode;
                        o.rollbackText = error.ErrorText;
                    }
                }
                kelpar::testing::WriteFile(outcome, Encode(o));
                return 0;
            });
            ASSERT_EQ(changer.Wait(), 0);
            ChildProcess reader([&](Channel&) {
                kelpar::testing::FreshEngine();
                TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
                kelpar::testing::WriteFile(read, std::to_string(SrcQty(*directory)));
                return kelpar::testing::TableFilesSound(folder, "src") ? 0 : 3;
            });
            ASSERT_EQ(reader.Wait(), 0);
            const Outcome o = DecodeOutcome(kelpar::testing::ReadFile(outcome));
            if (o.code == 0) break;
            const bool srcStands = kelpar::testing::ReadFile(read) == "1005";
            SCOPED_TRACE("error " + std::to_string(o.code) + " \"" + o.text + "\"");
            const bool namedCommitted = o.text.find("; the tables committed before it stand whole (src)") !=
                                        std::string::npos;
            const bool namedRolledBack = o.text.find("; nothing of the tables after it stands (src)") !=
                                         std::string::npos;
            if (namedCommitted || namedRolledBack) ++told;
            // Never one text that says both that the transaction's earlier
            // work stands and that src's part of it does not.
            EXPECT_FALSE(namedRolledBack && o.text.find(", with the transaction's work before it;") != std::string::npos)
                << "a text that says both";
            const bool saidSome = o.text.starts_with("Part of the change was saved");
            if (namedCommitted || (o.text.starts_with(kStatementPrefix) && !namedRolledBack)) {
                EXPECT_TRUE(srcStands) << "src said to stand";
            } else {
                EXPECT_FALSE(srcStands) << "src stands, the text not telling";
            }
            if (srcStands || saidSome) {
                EXPECT_EQ(o.rollbackCode, KELPAR_WRITEERR) << "the rollback after it";
                EXPECT_EQ(o.rollbackText, (kRollbackAfterSavedCommit + o.text).substr(0, 255));
            }
            if (::testing::Test::HasFailure() || !o.fired || (InCI() && n >= 4)) break;
        }
    }
    EXPECT_GT(told, 0) << "no failing commit between the tables";
}

// In-memory tables: the key violation and a record lock of another cursor,
// read by this process.
class IntervalFailureInMemory : public IntervalFailure, public ::testing::WithParamInterface<Case> {};

TEST_P(IntervalFailureInMemory, KeyOrLockInALaterInterval) {
    const Case& c = GetParam();
    if (c.kind == Kind::InsertValues) GTEST_SKIP() << "one row: no later interval";
    memory_ = true;
    const bool duplicate = c.kind == Kind::InsertSelect;
    ASSERT_NO_FATAL_FAILURE(MakeTables(duplicate));
    // Another session of this process holds the lock, as another process would.
    TDataSession* other = nullptr;
    CreateSession(other);
    TDataDirectory* otherDirectory = other->OpenDataDirectory("Books", dir_.path());
    std::unique_ptr<TDataCursor> locker;
    if (!duplicate) {
        locker = LockMetRow(*TablesDirectory(*other, otherDirectory, true), true);
        ASSERT_NE(locker, nullptr);
    }
    SetCurrentSession(session_);
    os::ManualServices services;
    os::ScopedServices scope(services);
    session_->SetLockRetryCount(3);
    const Outcome o = RunCase(c, std::nullopt);
    if (locker) locker->CloseCursor(true);
    locker.reset();
    other->CloseDataDirectory(otherDirectory);
    FreeSession(other);
    SetCurrentSession(session_);
    EXPECT_EQ(o.code, duplicate ? KELPAR_KEYVIOL : KELPAR_RECLOCKFAILED) << o.text;
    if (c.interval > 0 || !c.inTransaction) {
        EXPECT_TRUE(o.text.starts_with(kStatementPrefix)) << o.text;
    }
    ExpectSaid(c, duplicate, o, ReadRows(*TablesDirectory(*session_, directory_, true)));
    statement_.reset();
    Change("DROP TABLE MEMORY stock");
    Change("DROP TABLE MEMORY src");
}

INSTANTIATE_TEST_SUITE_P(Statements, IntervalFailureInMemory, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelpar::sqltest
