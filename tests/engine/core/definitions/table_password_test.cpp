// A table's stored password, description, counter and versions set through
// an open cursor: exclusive, shared alone, and shared beside another process
// that appends before and after the change. Each case is judged by a fresh
// process that tries the old password, the new one and none, and reads
// every record, the description, the versions and the counter. A change
// the table cannot take (a scrambled table without a password, a password
// on a table that is not scrambled) is refused and changes nothing; every
// other change is there for the next opener, whoever else wrote meanwhile.
// A failing write and a process killed at each write of the change leave
// the table whole as it was (or, past the header, as changed), never a
// password of neither.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/cursor/editing/editing_fixture.h"
#include "engine/core/session/data_session.h"
#include "engine/library/files/path_helpers.h"
#include "platform/fault_injection.h"
#include "platform/manual_services.h"
#include "support/child_process.h"
#include "support/table_check.h"

namespace kelpar::testing {
namespace {

using os::fault::Call;

constexpr const char* kOldPassword = "old-pw";
constexpr const char* kNewDescription = "Winter stock";
constexpr int16_t kNewMajor = 3;
constexpr int16_t kNewMinor = 7;
constexpr int32_t kNewLastAutoInc = 1000;
constexpr int kFirstRecords = 27;
// Appended by the other process before the change and as many after it.
constexpr int kAppendedEachSide = 4;

enum class TMode { Exclusive, Shared, SharedBesideAppender };

const char* NameOf(TMode mode) {
    switch (mode) {
        case TMode::Exclusive: return "exclusive";
        case TMode::Shared: return "shared";
        case TMode::SharedBesideAppender: return "shared beside an appender";
    }
    return "";
}

// What a fresh process finds: which of the three passwords open the table,
// and, through the first that does, its texts, counter and records.
struct TSeen {
    bool opens_with_old = false;
    bool opens_with_new = false;
    bool opens_with_none = false;
    std::string description;
    int16_t major = 0;
    int16_t minor = 0;
    int32_t last_auto_inc = 0;
    std::string codes;  // every record's code, in primary order
    std::string Text() const {
        std::ostringstream out;
        out << "old " << opens_with_old << ", new " << opens_with_new << ", none " << opens_with_none
            << "; description '" << description << "' versions " << major << "." << minor << " counter "
            << last_auto_inc << "; records " << codes;
        return out.str();
    }
    friend bool operator==(const TSeen&, const TSeen&) = default;
};

class TablePasswordTest : public EditingFixture {
protected:
    // Each case on a table of its own making, with no password known.
    void Start() {
        session_->RemoveAllPasswords();
        if (directory_->TableExists("stock", false)) directory_->DeleteTable("stock", false);
    }
    void MakeTable(bool encrypted) {
        TTableDefinition d = StockDefinition(false);
        d.Encrypted = encrypted;
        d.Password = encrypted ? kOldPassword : "";
        d.UserMajorVersion = 1;
        d.UserMinorVersion = 2;
        MakeStock("stock", false, &d);
        if (encrypted) session_->AddPassword(kOldPassword);
        TDataCursor& c = Open();
        for (int i = 0; i < kFirstRecords; ++i) Append(c, Code('A', i), i);
        c.CloseCursor(true);
        cursors_.clear();
    }

    static std::string Code(char letter, int i) {
        char code[16];
        std::snprintf(code, sizeof code, "%c%03d", letter, i);
        return code;
    }
    static void Append(TDataCursor& c, const std::string& code, int qty) {
        std::vector<uint8_t> image = Image(c, {code, "n" + std::to_string(qty % 5), qty});
        c.AppendRecord(image.data(), false);
    }

    // The records as the table holds them after the first records and,
    // with appended, the other process's.
    static std::string Codes(int appended) {
        std::string codes;
        for (int i = 0; i < kFirstRecords; ++i) codes += Code('A', i) + " ";
        for (int i = 0; i < appended; ++i) codes += Code('B', i) + " ";
        return codes;
    }

    // The encrypted table as made, with appended of the other process's records.
    static TSeen Unchanged(int appended) {
        TSeen seen;
        seen.opens_with_old = true;
        seen.description = "Stock";
        seen.major = 1;
        seen.minor = 2;
        seen.last_auto_inc = kFirstRecords + appended;
        seen.codes = Codes(appended);
        return seen;
    }

    // A fresh process tries each password alone, then none, and reads the
    // table through the first that opens it.
    TSeen SeenByFreshProcess(const std::string& new_password) {
        const std::string folder = dir_.path();
        const std::string report = folder + "/seen.txt";
        const int code = RunInChild([&] {
            FreshEngine();
            TDataSession* session = GetCurrentSession();
            TDataDirectory* directory = session->OpenDataDirectory("Books", folder);
            TSeen seen;
            bool read = false;
            auto attempt = [&](const std::string& password, bool& opens) {
                session->RemoveAllPasswords();
                session->AddPassword(password);
                TDataCursor c(*directory);
                c.SetTableName("stock");
                try {
                    c.OpenCursor();
                } catch (const EKELPAREngineError& e) {
                    if (e.ErrorCode != KELPAR_NOTSUFFTABLERIGHTS) throw;
                    return;
                }
                opens = true;
                if (!read) {
                    read = true;
                    seen.description = c.Table()->GetDescription();
                    seen.major = c.GetUserMajorVersion();
                    seen.minor = c.GetUserMinorVersion();
                    seen.last_auto_inc = c.GetLastAutoInc();
                    std::vector<uint8_t> image(c.RecordSize());
                    c.SelectIndex(0);
                    c.SetToBegin();
                    while (c.GetNextRecord(image.data()) == 0) seen.codes += Row(c, image.data()).code + " ";
                }
                c.CloseCursor(true);
            };
            attempt(kOldPassword, seen.opens_with_old);
            attempt(new_password, seen.opens_with_new);
            attempt("", seen.opens_with_none);
            std::ofstream(report) << seen.opens_with_old << ' ' << seen.opens_with_new << ' '
                                  << seen.opens_with_none << ' ' << seen.major << ' ' << seen.minor << ' '
                                  << seen.last_auto_inc << '\n'
                                  << seen.description << '\n'
                                  << seen.codes << '\n';
            return 0;
        });
        EXPECT_EQ(code, 0) << "the fresh process failed";
        TSeen seen;
        std::ifstream in(report);
        in >> seen.opens_with_old >> seen.opens_with_new >> seen.opens_with_none >> seen.major >> seen.minor >>
            seen.last_auto_inc;
        in.ignore();
        std::getline(in, seen.description);
        std::getline(in, seen.codes);
        std::remove(report.c_str());
        return seen;
    }
};

struct TCase {
    bool encrypted;
    const char* password;  // the one given to the call
    uint16_t refused;      // 0: the change is made
};

// Set (the same password, new texts), change and remove the password of a
// scrambled table; set one on a plain table, or none with new texts.
const TCase kCases[] = {
    {true, "new-pw", 0},
    {true, "old-pw", 0},
    {true, "  new-pw  ", 0},
    {true, "", KELPAR_INVALIDPASSWORD},
    {true, "   ", KELPAR_INVALIDPASSWORD},
    {true, "sixteen-letters!", KELPAR_INVALIDPASSWORD},
    {false, "s3cret", KELPAR_INVALIDPASSWORD},
    {false, "", 0},
};

TEST_F(TablePasswordTest, EachChangeIsMadeForEveryProcessOrRefusedWithNothingChanged) {
    const std::string folder = dir_.path();
    for (const TMode mode : {TMode::Exclusive, TMode::Shared, TMode::SharedBesideAppender}) {
        for (const TCase& t : kCases) {
            SCOPED_TRACE(std::string(NameOf(mode)) + (t.encrypted ? ", encrypted" : ", plain") + ", password '" +
                         t.password + "'");
            Start();
            MakeTable(t.encrypted);
            const bool beside = mode == TMode::SharedBesideAppender;
            std::unique_ptr<ChildProcess> appender;
            if (beside) {
                appender = std::make_unique<ChildProcess>([&](Channel& channel) {
                    FreshEngine();
                    GetCurrentSession()->AddPassword(kOldPassword);
                    TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
                    TDataCursor c(*directory);
                    c.SetTableName("stock");
                    c.OpenCursor();
                    for (int i = 0; i < kAppendedEachSide; ++i) Append(c, Code('B', i), 100 + i);
                    channel.Send('A');
                    if (channel.Receive() != 'G') return 1;
                    for (int i = kAppendedEachSide; i < 2 * kAppendedEachSide; ++i) Append(c, Code('B', i), 100 + i);
                    c.CloseCursor(true);
                    return 0;
                });
                ASSERT_EQ(appender->Receive(), 'A');
            }
            TDataCursor& c = Open("stock", mode == TMode::Exclusive);
            const uint16_t code = CodeOf([&] {
                c.SetTablePassword(t.password, kNewDescription, kNewLastAutoInc, kNewMajor, kNewMinor);
            });
            EXPECT_EQ(code, t.refused);
            if (beside) {
                appender->Send('G');
                EXPECT_EQ(appender->Wait(), 0);
            }
            c.CloseCursor(true);
            cursors_.clear();
            EXPECT_TRUE(FolderTablesSound(folder));

            const int appended = beside ? 2 * kAppendedEachSide : 0;
            const std::string trimmed = TrimBlanks(t.password);
            TSeen want;
            want.codes = Codes(appended);
            if (t.refused != 0) {
                want.opens_with_old = true;
                want.opens_with_new = !t.encrypted;
                want.opens_with_none = !t.encrypted;
                want.description = "Stock";
                want.major = 1;
                want.minor = 2;
                want.last_auto_inc = kFirstRecords + appended;
            } else {
                want.opens_with_old = !t.encrypted || trimmed == kOldPassword;
                want.opens_with_new = true;
                want.opens_with_none = !t.encrypted;
                want.description = kNewDescription;
                want.major = kNewMajor;
                want.minor = kNewMinor;
                // The appender's later records count on from the new value.
                want.last_auto_inc = kNewLastAutoInc + (beside ? kAppendedEachSide : 0);
            }
            EXPECT_EQ(SeenByFreshProcess(trimmed.empty() ? t.password : trimmed).Text(), want.Text());
        }
    }
}

// Inside a transaction the change goes with its commit or its rollback; a
// read-only cursor refuses it. The next opener finds the texts the table
// was left with.
TEST_F(TablePasswordTest, ATransactionCommitsOrRollsBackTheChangeAndAReadOnlyCursorRefusesIt) {
    enum class TEnd { Commit, Rollback, ReadOnly };
    for (const TEnd end : {TEnd::Commit, TEnd::Rollback, TEnd::ReadOnly}) {
        SCOPED_TRACE(end == TEnd::Commit ? "commit" : end == TEnd::Rollback ? "rollback" : "read-only");
        Start();
        MakeTable(true);
        auto c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName("stock");
        c->SetReadOnly(end == TEnd::ReadOnly);
        c->OpenCursor();
        if (end == TEnd::ReadOnly) {
            EXPECT_EQ(CodeOf([&] {
                          c->SetTablePassword("new-pw", kNewDescription, kNewLastAutoInc, kNewMajor, kNewMinor);
                      }),
                      KELPAR_OSEACCES);
        } else {
            directory_->StartTransaction();
            c->SetTablePassword("new-pw", kNewDescription, kNewLastAutoInc, kNewMajor, kNewMinor);
            // Until the commit no other process sees the change.
            EXPECT_EQ(SeenByFreshProcess("new-pw").Text(), Unchanged(0).Text());
            if (end == TEnd::Commit) {
                directory_->Commit(true, false);
            } else {
                directory_->Rollback();
            }
        }
        c->CloseCursor(true);
        c.reset();
        const bool changed = end == TEnd::Commit;
        TSeen want;
        want.opens_with_old = !changed;
        want.opens_with_new = changed;
        want.description = changed ? kNewDescription : "Stock";
        want.major = changed ? kNewMajor : int16_t{1};
        want.minor = changed ? kNewMinor : int16_t{2};
        want.last_auto_inc = changed ? kNewLastAutoInc : kFirstRecords;
        want.codes = Codes(0);
        EXPECT_EQ(SeenByFreshProcess("new-pw").Text(), want.Text());
        EXPECT_TRUE(FolderTablesSound(dir_.path()));
    }
}

// Another process holds the table in a transaction: the change waits for
// the table's write lock as long as any writer does and is refused with the
// lock's error, changing nothing, neither in this process nor in the files.
TEST_F(TablePasswordTest, BesideAnotherProcessesTransactionTheChangeIsRefusedWithTheLocksError) {
    const std::string folder = dir_.path();
    Start();
    MakeTable(true);
    ChildProcess holder([&](Channel& channel) {
        FreshEngine();
        GetCurrentSession()->AddPassword(kOldPassword);
        TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
        TDataCursor c(*directory);
        c.SetTableName("stock");
        c.OpenCursor();
        directory->StartTransaction();
        Append(c, Code('B', 0), 100);
        channel.Send('T');
        if (channel.Receive() != 'C') return 1;
        directory->Commit(true, false);
        c.CloseCursor(true);
        return 0;
    });
    ASSERT_EQ(holder.Receive(), 'T');
    TDataCursor& c = Open();
    uint16_t code = 0;
    {
        // The lock's retries run at once.
        os::ManualServices services;
        os::ScopedServices scoped(services);
        code = CodeOf([&] { c.SetTablePassword("new-pw", kNewDescription, kNewLastAutoInc, kNewMajor, kNewMinor); });
    }
    EXPECT_EQ(code, KELPAR_LOCKTIMEOUT);
    EXPECT_EQ(c.GetDescription(), "Stock");
    EXPECT_EQ(c.GetUserMajorVersion(), 1);
    holder.Send('C');
    EXPECT_EQ(holder.Wait(), 0);
    c.CloseCursor(true);
    cursors_.clear();
    EXPECT_EQ(SeenByFreshProcess("new-pw").Text(), Unchanged(1).Text());
    EXPECT_TRUE(FolderTablesSound(folder));
}

// A table of the in-memory database takes the change as a table on disk
// does, for its next opening in this process.
TEST_F(TablePasswordTest, AnInMemoryTableTakesTheChange) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        session_->RemoveAllPasswords();
        TTableDefinition d = StockDefinition(false);
        d.Encrypted = encrypted;
        d.Password = encrypted ? kOldPassword : "";
        if (encrypted) session_->AddPassword(kOldPassword);
        ASSERT_EQ(directory_->CreateTable("memo", true, false, d), 0);
        ASSERT_EQ(directory_->CloseTable(directory_->FindTable("memo", true), true), 0);
        const std::string password = encrypted ? "new-pw" : "";
        {
            TDataCursor c(*directory_);
            c.SetTableName("memo");
            c.SetInMemory(true);
            c.OpenCursor();
            Append(c, Code('A', 0), 0);
            EXPECT_EQ(CodeOf([&] { c.SetTablePassword(encrypted ? "" : "s3cret", kNewDescription, 0, 0, 0); }),
                      KELPAR_INVALIDPASSWORD);
            c.SetTablePassword(password, kNewDescription, kNewLastAutoInc, kNewMajor, kNewMinor);
            c.CloseCursor(true);
        }
        session_->RemoveAllPasswords();
        session_->AddPassword(password);
        {
            TDataCursor c(*directory_);
            c.SetTableName("memo");
            c.SetInMemory(true);
            c.OpenCursor();
            EXPECT_EQ(c.GetDescription(), kNewDescription);
            EXPECT_EQ(c.GetUserMajorVersion(), kNewMajor);
            EXPECT_EQ(c.GetUserMinorVersion(), kNewMinor);
            EXPECT_EQ(c.GetLastAutoInc(), kNewLastAutoInc);
            EXPECT_EQ(c.GetRecordCount(), 1);
            c.CloseCursor(true);
        }
        EXPECT_EQ(directory_->DeleteTable("memo", true), 0);
    }
}

// The change's header write fails (nothing written, a write cut short, a
// disk that fails every write from then on): the call (or, exclusive, the
// close that writes it) reports a write error, and a fresh process finds the
// table as it was.
TEST_F(TablePasswordTest, AFailingWriteLeavesTheTableAsItWas) {
    const std::string folder = dir_.path();
    struct TFault {
        const char* name;
        bool short_write;
        bool sticky;
    };
    const TFault faults[] = {{"failing write", false, false},
                             {"short write", true, false},
                             {"failing disk", false, true}};
    for (const bool exclusive : {false, true}) {
        for (const TFault& f : faults) {
            SCOPED_TRACE(std::string(exclusive ? "exclusive, " : "shared, ") + f.name);
            Start();
            MakeTable(true);
            TDataCursor& c = Open("stock", exclusive);
            uint16_t code = 0;
            {
                os::fault::TFaultPlan plan;
                plan.Kind = Call::Write;
                plan.Nth = 1;
                plan.Error = EIO;
                plan.ShortWrite = f.short_write;
                plan.Sticky = f.sticky;
                os::fault::TScopedFault fault(plan);
                code = CodeOf([&] {
                    c.SetTablePassword("new-pw", kNewDescription, kNewLastAutoInc, kNewMajor, kNewMinor);
                    c.CloseCursor(true);
                });
                EXPECT_TRUE(fault.Fired());
            }
            EXPECT_EQ(code, KELPAR_WRITEERR);
            try {
                c.CloseCursor(true);
            } catch (const EKELPAREngineError&) {
            }
            cursors_.clear();
            TSeen want;
            want.opens_with_old = true;
            want.description = "Stock";
            want.major = 1;
            want.minor = 2;
            want.last_auto_inc = kFirstRecords;
            want.codes = Codes(0);
            EXPECT_EQ(SeenByFreshProcess("new-pw").Text(), want.Text());
            EXPECT_TRUE(FolderTablesSound(folder));
        }
    }
}

// A process killed at each write of the change, through a shared cursor and
// through an exclusive one's close: the next opener finds either the old
// password and texts or the new ones, whole, and every record.
TEST_F(TablePasswordTest, AKillAtAnyWriteLeavesTheOldOrTheNewHeaderWhole) {
    const std::string folder = dir_.path();
    for (const bool exclusive : {false, true}) {
        bool completed = false;
        int kills = 0;
        for (int64_t nth = 1; !completed && nth < 20; ++nth) {
            SCOPED_TRACE(std::string(exclusive ? "exclusive" : "shared") + ", killed at write " +
                         std::to_string(nth));
            Start();
            MakeTable(true);
            const int code = RunInChild([&] {
                FreshEngine();
                GetCurrentSession()->AddPassword(kOldPassword);
                TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
                TDataCursor c(*directory);
                c.SetTableName("stock");
                c.SetExclusive(exclusive);
                c.OpenCursor();
                os::fault::TFaultPlan plan;
                plan.Kind = Call::Write;
                plan.Nth = nth;
                plan.Kill = true;
                plan.Tear = 1;
                os::fault::Arm(plan);
                c.SetTablePassword("new-pw", kNewDescription, kNewLastAutoInc, kNewMajor, kNewMinor);
                c.CloseCursor(true);
                os::fault::Disarm();
                return 0;
            });
            completed = code == 0;
            if (code == -1) ++kills;
            TSeen old_table;
            old_table.opens_with_old = true;
            old_table.description = "Stock";
            old_table.major = 1;
            old_table.minor = 2;
            old_table.last_auto_inc = kFirstRecords;
            old_table.codes = Codes(0);
            TSeen new_table;
            new_table.opens_with_new = true;
            new_table.description = kNewDescription;
            new_table.major = kNewMajor;
            new_table.minor = kNewMinor;
            new_table.last_auto_inc = kNewLastAutoInc;
            new_table.codes = Codes(0);
            const TSeen seen = SeenByFreshProcess("new-pw");
            if (completed) {
                EXPECT_EQ(seen.Text(), new_table.Text());
            } else {
                EXPECT_EQ(code, -1);
                EXPECT_TRUE(seen == old_table || seen == new_table) << seen.Text();
            }
            EXPECT_TRUE(FolderTablesSound(folder));
        }
        EXPECT_TRUE(completed);
        EXPECT_GE(kills, 1);
    }
}

}  // namespace
}  // namespace kelpar::testing
