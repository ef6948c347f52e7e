// Notes changed inside transactions, which go to fresh blocks and free the
// chains they replace once the commit's data header is written: the same
// row's note changed twice, a note emptied and filled again, a row's note
// changed and then the row deleted, a row appended, an indexed field changed
// with the note; ended by final and intermediate commits (flushing or not)
// and rollbacks. In normal use every value reads back, the note file stops
// growing and the three files stay sound; a commit killed or failing at each
// of its writes leaves every row with its old note or its new one whole
// (never empty, never another row's), in a fresh process, the data-lost hook
// told of nothing but a cut commit; a second process reading every note and
// changing a row of its own beside the commits reads every note whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <thread>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../cursor/editing/editing_fixture.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/failing_disk.h"
#include "support/table_check.h"

namespace kelpar::testing {
namespace {

// A row's fields and its note's version (negative: no note).
struct TRow {
    std::string name;
    int qty = 0;
    int v = -1;
    friend bool operator==(const TRow&, const TRow&) = default;
};
using TModel = std::map<std::string, TRow>;

// The note of a row at a version: its code and the version repeated, of a
// length that changes with the version (longer and shorter than before).
std::string NoteOf(const std::string& code, int v) {
    if (v < 0) return {};
    const size_t length = 150 + static_cast<size_t>((v * 1237 + code.back() * 311) % 5000);
    const std::string unit = code + ":" + std::to_string(v) + ";";
    std::string note;
    while (note.size() < length) note += unit;
    note.resize(length);
    return note;
}

// The version a whole note of the row carries; -2 when the note is not a
// whole note of that row (torn, cut short, another row's).
int VersionOf(const std::string& code, const std::string& note) {
    if (note.empty()) return -1;
    const std::string head = code + ":";
    if (note.compare(0, head.size(), head) != 0) return -2;
    const size_t end = note.find(';');
    if (end == std::string::npos) return -2;
    const int v = std::atoi(note.substr(head.size(), end - head.size()).c_str());
    return NoteOf(code, v) == note ? v : -2;
}

// The failures this test has recorded so far (a forked child starts with
// its parent's).
int FailedParts() {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

struct TFound {
    std::string name;
    int qty = 0;
    std::string note;
};

std::string Code(char lead, int n) {
    char code[16];
    std::snprintf(code, sizeof code, "%c%03d", lead, n % 1000);
    return code;
}

class TransactionFreshNoteTest : public EditingFixture {
protected:
    bool exclusive_ = false;
    bool in_memory_ = false;

    TDataCursor& OpenShelf(TDataDirectory* directory = nullptr, const char* name = "shelf") {
        auto c = std::make_unique<TDataCursor>(directory != nullptr ? *directory : *directory_);
        c->SetTableName(name);
        c->SetInMemory(in_memory_);
        c->SetExclusive(exclusive_);
        c->OpenCursor();
        cursors_.push_back(std::move(c));
        return *cursors_.back();
    }

    // A000..A009 and B000 with notes, D000 the spare row.
    TModel MakeShelf(const char* name = "shelf") {
        if (directory_->TableExists(name, in_memory_)) {
            EXPECT_EQ(directory_->DeleteTable(name, in_memory_), 0);
        }
        EXPECT_EQ(directory_->CreateTable(name, in_memory_, false, StockDefinition(true)), 0);
        EXPECT_EQ(directory_->CloseTable(directory_->FindTable(name, in_memory_), true), 0);
        TModel m;
        for (int i = 0; i < 10; ++i) m[Code('A', i)] = {"n", i, i};
        m["B000"] = {"b", 0, 0};
        m["D000"] = {"d", 0, 0};
        return m;
    }
    void Fill(TDataCursor& c, const TModel& m) {
        for (const auto& [code, row] : m) {
            ASSERT_NO_FATAL_FAILURE(AppendWithNote(c, {code, row.name, row.qty}, NoteOf(code, row.v)));
        }
    }

    static void SetNote(TDataCursor& c, std::vector<uint8_t>& row, const std::string& note) {
        ASSERT_EQ(c.OpenBlob(kNotesField, row.data(), 2, false, true), 0);
        ASSERT_EQ(c.TruncateBlob(kNotesField, row.data(), 0, false), 0);
        if (!note.empty()) {
            ASSERT_EQ(c.PutBlob(kNotesField, row.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                                static_cast<int32_t>(note.size()), false),
                      0);
        }
    }
    // Each on the model, and through the cursor where there is one.
    static void Change(TDataCursor* c, TModel& m, const std::string& code, const TRow& to) {
        m[code] = to;
        if (c == nullptr) return;
        ASSERT_TRUE(GoTo(*c, code)) << code;
        std::vector<uint8_t> row(c->RecordSize());
        ASSERT_EQ(c->GetCurRecord(row.data(), false), 0);
        ASSERT_EQ(c->GetCurRecord(row.data(), true), 0);
        Put(*c, row, {code, to.name, to.qty});
        ASSERT_NO_FATAL_FAILURE(SetNote(*c, row, NoteOf(code, to.v)));
        c->ModifyRecord(row.data(), true, false);
    }
    static void Delete(TDataCursor* c, TModel& m, const std::string& code) {
        m.erase(code);
        if (c == nullptr) return;
        ASSERT_TRUE(GoTo(*c, code)) << code;
        std::vector<uint8_t> row(c->RecordSize());
        ASSERT_EQ(c->GetCurRecord(row.data(), false), 0);
        ASSERT_EQ(c->GetCurRecord(row.data(), true), 0);
        c->DeleteRecord(row.data(), false);
    }
    static void Append(TDataCursor* c, TModel& m, const std::string& code, const TRow& row) {
        m[code] = row;
        if (c == nullptr) return;
        ASSERT_NO_FATAL_FAILURE(AppendWithNote(*c, {code, row.name, row.qty}, NoteOf(code, row.v)));
    }

    // One transaction's work, t its number: a row's note changed twice (an
    // indexed field with it), A008's note emptied or filled again, the spare
    // row's note changed and the row deleted, a new spare appended.
    static void Work(TDataCursor* c, TModel& m, int t) {
        const std::string a = Code('A', t % 8);
        ASSERT_NO_FATAL_FAILURE(Change(c, m, a, {"x1", 100 + t, 1000 + 2 * t}));
        ASSERT_NO_FATAL_FAILURE(Change(c, m, a, {"x2", 200 + t, 1001 + 2 * t}));
        ASSERT_NO_FATAL_FAILURE(Change(c, m, "A008", {"e", 8, t % 2 == 0 ? -1 : 3000 + t}));
        std::string spare;
        for (const auto& [code, row] : m) {
            if (code[0] == 'D') spare = code;
        }
        ASSERT_FALSE(spare.empty());
        ASSERT_NO_FATAL_FAILURE(Change(c, m, spare, {"d", 1, 5000 + t}));
        ASSERT_NO_FATAL_FAILURE(Delete(c, m, spare));
        ASSERT_NO_FATAL_FAILURE(Append(c, m, Code('D', t + 1), {"d", 0, 7000 + t}));
    }

    // Transaction t: its work, ended one of five ways (final commits with
    // and without flush, an intermediate commit then more work and a final
    // commit or a rollback, a rollback); m becomes what stands. Without a
    // cursor, on the model alone.
    void Transaction(TDataCursor* c, TModel& m, int t) {
        TModel work = m;
        if (c != nullptr) directory_->StartTransaction();
        ASSERT_NO_FATAL_FAILURE(Work(c, work, t));
        const auto end = [&](bool final, bool flush) {
            if (c != nullptr) directory_->Commit(final, flush);
        };
        switch (t % 5) {
            case 0: end(true, true); m = work; break;
            case 1: end(true, false); m = work; break;
            case 2:
                end(false, true);
                ASSERT_NO_FATAL_FAILURE(Change(c, work, "A009", {"i", t, 9000 + t}));
                end(true, false);
                m = work;
                break;
            case 3:
                if (c != nullptr) directory_->Rollback();
                break;
            default:
                end(false, false);
                m = work;
                ASSERT_NO_FATAL_FAILURE(Change(c, work, "A009", {"j", t, 9500 + t}));
                if (c != nullptr) directory_->Rollback();
                break;
        }
    }

    static std::map<std::string, TFound> Read(TDataCursor& c) {
        std::map<std::string, TFound> found;
        std::vector<uint8_t> image(c.RecordSize());
        c.SelectIndex(0);
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            const StockRow row = Row(c, image.data());
            TFound f{row.name, row.qty, {}};
            int32_t size = 0;
            if (c.OpenBlob(kNotesField, image.data(), 1, false, true) == 0 &&
                c.GetBlobSize(kNotesField, image.data(), false, size) == 0 && size > 0) {
                f.note.assign(static_cast<size_t>(size), '\0');
                int32_t read = 0;
                c.GetBlob(kNotesField, image.data(), 0, reinterpret_cast<uint8_t*>(f.note.data()), size, read, false);
                f.note.resize(static_cast<size_t>(read));
            }
            c.FreeBlob(kNotesField, image.data(), false, false);
            if (!found.emplace(row.code, f).second) found[row.code + "#twice"] = f;
        }
        return found;
    }
    // The differences between what a cursor reads and the model.
    static std::vector<std::string> Differences(TDataCursor& c, const TModel& m) {
        std::vector<std::string> out;
        const std::map<std::string, TFound> found = Read(c);
        for (const auto& [code, row] : m) {
            auto f = found.find(code);
            if (f == found.end()) {
                out.push_back(code + " missing");
                continue;
            }
            if (f->second.name != row.name || f->second.qty != row.qty) out.push_back(code + " fields differ");
            if (f->second.note != NoteOf(code, row.v)) {
                out.push_back(code + " note v" + std::to_string(VersionOf(code, f->second.note)) + " (" +
                              std::to_string(f->second.note.size()) + " bytes), not v" + std::to_string(row.v));
            }
        }
        for (const auto& [code, f] : found) {
            if (m.count(code) == 0) out.push_back(code + " stands, not in the model");
        }
        return out;
    }
    // Beside transactions on the shared table, reads every row's note and
    // changes B000's, which no transaction touches, through its own cursor on
    // directory until done: the number of notes read that were not whole or not
    // their row's own (only A008's may be empty). A read may fail, never give a
    // wrong note. Each acknowledged change of B000 is written to ack_file.
    static int ReadAndChangeBeside(TDataDirectory& directory, const std::string& ack_file,
                                   const std::function<bool()>& done, const char* who) {
        TDataCursor c(directory);
        c.SetTableName("shelf");
        c.SetInMemory(false);
        c.OpenCursor();
        int wrong = 0, reads = 0, changes = 0;
        std::map<std::string, int> failed;
        for (int k = 1; !done(); ++k) {
            const char* step = "read";
            try {
                std::vector<uint8_t> image(c.RecordSize());
                c.SelectIndex(0);
                c.SetToBegin();
                while (c.GetNextRecord(image.data()) == 0) {
                    const std::string code = Row(c, image.data()).code;
                    std::string note;
                    int32_t size = 0;
                    step = "open";
                    uint16_t result = c.OpenBlob(kNotesField, image.data(), 1, false, true);
                    if (result == 0) result = c.GetBlobSize(kNotesField, image.data(), false, size);
                    if (result == 0 && size > 0) {
                        note.assign(static_cast<size_t>(size), '\0');
                        int32_t read = 0;
                        step = "get";
                        result = c.GetBlob(kNotesField, image.data(), 0, reinterpret_cast<uint8_t*>(note.data()), size,
                                           read, false);
                        note.resize(static_cast<size_t>(read));
                    }
                    c.FreeBlob(kNotesField, image.data(), false, false);
                    step = "read";
                    if (result != 0) {
                        ++failed["note " + std::to_string(result)];
                        continue;
                    }
                    const int v = VersionOf(code, note);
                    if ((v == -2 || (v == -1 && code != "A008")) && ++wrong <= 5) {
                        std::fprintf(stderr, "%s read %s: %zu bytes, v%d, \"%.20s\"\n", who, code.c_str(),
                                     note.size(), v,
                                     note.c_str());
                    }
                }
                ++reads;
            } catch (const EKELPAREngineError& e) {
                ++failed[std::string(step) + " " + std::to_string(e.ErrorCode)];
            }
            step = "change";
            try {
                if (!GoTo(c, "B000")) {
                    ++failed["B000 not found"];
                    continue;
                }
                std::vector<uint8_t> row(c.RecordSize());
                if (c.GetCurRecord(row.data(), false) != 0 || c.GetCurRecord(row.data(), true) != 0) {
                    ++failed["B000 not read"];
                    continue;
                }
                Put(c, row, {"B000", "b", k});
                const std::string note = NoteOf("B000", 20000 + k);
                if (c.OpenBlob(kNotesField, row.data(), 2, false, true) != 0 ||
                    c.TruncateBlob(kNotesField, row.data(), 0, false) != 0 ||
                    c.PutBlob(kNotesField, row.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                              static_cast<int32_t>(note.size()), false) != 0) {
                    ++failed["B000 note not put"];
                    continue;
                }
                c.ModifyRecord(row.data(), true, false);
                ++changes;
                if (FILE* out = std::fopen(ack_file.c_str(), "w")) {
                    std::fprintf(out, "%d", 20000 + k);
                    std::fclose(out);
                }
            } catch (const EKELPAREngineError& e) {
                ++failed[std::string(step) + " " + std::to_string(e.ErrorCode)];
            }
        }
        c.CloseCursor(true);
        std::printf("%s: %d reads, %d changes, %d wrong; failed:", who, reads, changes, wrong);
        for (const auto& [what, count] : failed) std::printf(" %s x%d", what.c_str(), count);
        std::printf("\n");
        std::fflush(stdout);
        return wrong;
    }

    int64_t NoteFileSize() const {
        struct stat st {};
        return ::stat((Folder() + "shelf" + kBlobFileExtension).c_str(), &st) == 0 ? st.st_size : -1;
    }
};

std::string Joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += x + "; ";
    return s;
}

struct TMode {
    const char* what;
    bool exclusive;
    bool in_memory;
    // A second table, rack, changed in the same transaction.
    bool two_tables = false;
};

// Many transactions over the same rows, each ended one of five ways, on
// disk and in memory, shared and exclusive: every value reads back after
// each, through the cursor that wrote and (shared) a new one; the note file
// grows by no more than one transaction's notes after the first third of
// them; the three files sound, and a fresh process reads every row.
TEST_F(TransactionFreshNoteTest, ManyTransactionsChangingTheSameNotesReadBackAndKeepTheNoteFileBounded) {
    const TMode modes[] = {{"shared", false, false},
                           {"exclusive", true, false},
                           {"shared in memory", false, true},
                           {"exclusive in memory", true, true}};
    const int rounds = InCI() ? 30 : 90;
    for (const TMode& mode : modes) {
        SCOPED_TRACE(mode.what);
        exclusive_ = mode.exclusive;
        in_memory_ = mode.in_memory;
        TModel m = MakeShelf();
        TDataCursor& c = OpenShelf();
        ASSERT_NO_FATAL_FAILURE(Fill(c, m));
        int64_t size_at_third = -1, largest = 0;
        for (int t = 0; t < rounds; ++t) {
            SCOPED_TRACE(t);
            ASSERT_NO_FATAL_FAILURE(Transaction(&c, m, t));
            ASSERT_EQ(Differences(c, m), std::vector<std::string>{});
            if (t % 10 == 9) {
                EXPECT_TRUE(TableFilesSound(*c.Table()));
            }
            if (t % 10 == 9 && !mode.exclusive) {
                TDataCursor& other = OpenShelf();
                EXPECT_EQ(Differences(other, m), std::vector<std::string>{});
                other.CloseCursor(false);
                cursors_.pop_back();
            }
            if (!mode.in_memory) {
                const int64_t size = NoteFileSize();
                if (t == rounds / 3) size_at_third = size;
                if (t > rounds / 3) largest = std::max(largest, size);
            }
        }
        EXPECT_TRUE(TableFilesSound(*c.Table()));
        c.CloseCursor(true);
        cursors_.clear();
        if (mode.in_memory) continue;
        // Room for one more transaction's notes at most.
        EXPECT_LE(largest, size_at_third + 16 * 1024) << "the note file grew from " << size_at_third;
        std::printf("%s: note file %lld bytes (after a third: %lld)\n", mode.what,
                    static_cast<long long>(NoteFileSize()), static_cast<long long>(size_at_third));
        EXPECT_TRUE(FolderTablesSound(Folder()));
        const int fresh = RunInChild([&] {
            FreshEngine();
            session_ = GetCurrentSession();
            directory_ = OpenDirectory();
            TDataCursor& r = OpenShelf();
            const std::vector<std::string> d = Differences(r, m);
            if (d.empty()) return 0;
            std::fprintf(stderr, "fresh: %s\n", Joined(d).c_str());
            return 1;
        });
        EXPECT_EQ(fresh, 0);
    }
}

// What a fresh process finds against the rows before and after the commit:
// each row one of its states (its fields with its own note, whole), absent
// only where a state lacks it; all of the change where the commit went
// through or said it was saved, none of it where the failure said nothing
// stands; a slot cut part way (its fields of both states) only after "may
// have been saved", still with a whole note of its own.
std::vector<std::string> Judge(const std::map<std::string, TFound>& found, const TModel& before,
                               const TModel& after, const std::string& status) {
    std::vector<std::string> problems;
    const bool all_new = status == "ok" || status.rfind(std::string("fail ") + kSavedButCleanUpFailed, 0) == 0;
    const bool none = status == "fail ";
    const bool may = status.find("may have been saved") != std::string::npos;
    std::map<std::string, int> codes;
    for (const auto& [code, row] : before) codes[code] |= 1;
    for (const auto& [code, row] : after) codes[code] |= 2;
    for (const auto& [code, f] : found) {
        if (codes.count(code) == 0) problems.push_back(code + " stands, of no state");
    }
    for (const auto& [code, in] : codes) {
        auto f = found.find(code);
        std::vector<const TRow*> states;
        if (in & 1) states.push_back(&before.at(code));
        if (in & 2) states.push_back(&after.at(code));
        const bool may_be_absent = in != 3;
        if (f == found.end()) {
            if (!may_be_absent) problems.push_back(code + " missing");
            if (all_new && (in & 2)) problems.push_back(code + " of the change missing");
            if (none && (in & 1)) problems.push_back(code + " of before missing");
            continue;
        }
        bool ok = false, note_whole = false;
        for (const TRow* r : states) {
            const bool note = f->second.note == NoteOf(code, r->v);
            const bool fields = f->second.name == r->name && f->second.qty == r->qty;
            if (all_new && r != states.back()) continue;
            if (none && (in & 1) && r != states.front()) continue;
            note_whole = note_whole || note;
            ok = ok || (note && fields);
        }
        if (!ok && !(may && note_whole)) {
            problems.push_back(code + ": " + f->second.name + "/" + std::to_string(f->second.qty) + " note v" +
                               std::to_string(VersionOf(code, f->second.note)) + " (" +
                               std::to_string(f->second.note.size()) + " bytes)");
        }
    }
    return problems;
}

// What a commit's status says of one table of it: "ok" where it names the
// table as committed whole or says the failing table's change stands whole,
// "fail " where it says nothing of it stands, the status itself otherwise.
std::string StatusOf(const std::string& status, const std::string& table) {
    if (status == "ok" || status == "killed") return status;
    const auto named = [&](const std::string& phrase) {
        const size_t at = status.find(phrase + " (");
        if (at == std::string::npos) return false;
        const size_t open = at + phrase.size() + 2;
        const std::string list = status.substr(open, status.find(')', open) - open);
        return (", " + list + ",").find(" " + table + ",") != std::string::npos;
    };
    if (named("the tables committed before it stand whole")) return "ok";
    if (named("nothing of the tables after it stands")) return "fail ";
    if (status.find("this table's change stands whole") != std::string::npos) return "ok";
    if (status.find("nothing of this table's change stands") != std::string::npos) return "fail ";
    return status;
}

// The transaction's work committed (final, or intermediate and then rolled
// back) in a child killed, or meeting a failing disk, at the n-th write or
// sync of the commit (each n in turn until one commit goes through
// untouched), on a shared table, an exclusive one, and two shared tables,
// whose new notes take blocks an earlier commit freed. The child then reads
// what it was told stands.
// A fresh process then finds what Judge allows, the data-lost hook told of
// nothing but a cut commit, and the three files sound.
TEST_F(TransactionFreshNoteTest, ACommitKilledOrFailingAtEachWriteLeavesEveryNoteOldOrNewWhole) {
    const TMode modes[] = {
        {"shared", false, false}, {"exclusive", true, false}, {"shared, two tables", false, false, true}};
    const std::string status_file = Folder() + "status.txt";
    // Rack's rows carry other versions than shelf's: a note of one table
    // never reads as the other's.
    const auto racked = [](TModel m) {
        for (auto& [code, row] : m) {
            if (row.v >= 0) row.v += 50000;
        }
        return m;
    };
    // The failing-disk kinds, and a write failing once (whole or half),
    // no space once, and a kill that tears the write at a page boundary.
    struct TWay {
        std::string what;
        bool kill;
        std::function<Fault(int64_t)> plan;
    };
    std::vector<TWay> ways;
    for (const FaultKind& kind : FaultKinds()) {
        // A size limit below the note file's size: see the disabled test below.
        if (kind.size_limit) continue;
        ways.push_back({kind.what, kind.kill, [kind](int64_t n) { return PlanOf(kind, n); }});
    }
    using os::fault::Call;
    ways.push_back({"EIO from write once", false, [](int64_t n) { return Fault{{Call::Write, n, EIO}}; }});
    ways.push_back({"half write once", false, [](int64_t n) { return Fault{{Call::Write, n, EIO, true}}; }});
    ways.push_back({"no space once", false, [](int64_t n) { return Fault{{Call::Write, n, ENOSPC}}; }});
    ways.push_back({"killed tearing a write", true, [](int64_t n) {
                        os::fault::TFaultPlan plan{Call::Write, n};
                        plan.Kill = true;
                        plan.Tear = 1;
                        return Fault{plan};
                    }});
    for (const TMode& mode : modes) {
        exclusive_ = mode.exclusive;
        in_memory_ = false;
        for (const TWay& kind : ways) {
        for (const bool intermediate : {false, true}) {
            // In CI the intermediate commit, and the faults that strike
            // once, meet two tables not at all.
            if (InCI() && mode.two_tables && (intermediate || kind.what.find("once") != std::string::npos)) continue;
            int runs = 0, hit = 0;
            for (int64_t n = 1; n < 400; n = NextCall(n)) {
                SCOPED_TRACE(std::string(mode.what) + ", " + kind.what + " " + std::to_string(n));
                std::map<std::string, std::pair<TModel, TModel>> tables;  // name -> before, after
                tables["shelf"].first = MakeShelf("shelf");
                if (mode.two_tables) tables["rack"].first = racked(MakeShelf("rack"));
                for (auto& [name, models] : tables) {
                    TDataCursor& c = OpenShelf(nullptr, name.c_str());
                    ASSERT_NO_FATAL_FAILURE(Fill(c, models.first));
                    // A committed transaction first: the blocks it freed are
                    // on the free list, where the new notes take theirs.
                    directory_->StartTransaction();
                    ASSERT_NO_FATAL_FAILURE(Work(&c, models.first, name == "rack" ? 19 : 0));
                    directory_->Commit(true, true);
                    c.CloseCursor(true);
                    cursors_.clear();
                    models.second = models.first;
                    ASSERT_NO_FATAL_FAILURE(Work(nullptr, models.second, name == "rack" ? 20 : 1));
                }
                std::remove(status_file.c_str());
                const int result = RunInChild([&] {
                    const int failures = FailedParts();
                    directory_->StartTransaction();
                    for (auto& [name, models] : tables) {
                        TModel m = models.first;
                        Work(&OpenShelf(nullptr, name.c_str()), m, name == "rack" ? 20 : 1);
                    }
                    if (FailedParts() > failures) return 30;
                    const Fault f = kind.plan(n);
                    std::string status = "ok";
                    Apply(f);
                    try {
                        directory_->Commit(!intermediate, true);
                    } catch (const EKELPAREngineError& e) {
                        status = "fail " + e.ErrorText;
                    }
                    Lift(f);
                    // After an intermediate commit the rollback takes back
                    // nothing that it said stands.
                    if (intermediate) {
                        try {
                            directory_->Rollback();
                        } catch (const EKELPAREngineError&) {
                        }
                    }
                    const bool reached = FaultReached(f, status != "ok");
                    if (FILE* out = std::fopen(status_file.c_str(), "w")) {
                        std::fputs(status.c_str(), out);
                        std::fclose(out);
                    }
                    // The process that was told reads what it was told.
                    cursors_.clear();
                    for (auto& [name, models] : tables) {
                        std::vector<std::string> problems;
                        try {
                            problems = Judge(Read(OpenShelf(nullptr, name.c_str())), models.first, models.second,
                                             StatusOf(status, name));
                        } catch (const EKELPAREngineError& e) {
                            problems.push_back("read: " + std::to_string(e.ErrorCode) + " " + e.ErrorText);
                        }
                        if (!problems.empty()) {
                            std::fprintf(stderr, "in the process, %s %s %lld (%s): %s\n", mode.what, kind.what.c_str(),
                                         static_cast<long long>(n), status.c_str(), Joined(problems).c_str());
                            return 5;
                        }
                    }
                    return reached ? 1 : 0;
                });
                ++runs;
                std::string status = "killed";
                if (FILE* in = std::fopen(status_file.c_str(), "r")) {
                    char buffer[2048] = {};
                    status.assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, in));
                    std::fclose(in);
                }
                ASSERT_TRUE(result == 0 || result == 1 || (kind.kill && result == -1)) << result;
                if (result != 0) ++hit;
                const int fresh = RunInChild([&] {
                    FreshEngine();
                    session_ = GetCurrentSession();
                    directory_ = OpenDirectory();
                    std::vector<std::string> problems;
                    for (auto& [name, models] : tables) {
                        auto r = std::make_unique<TDataCursor>(*directory_);
                        r->SetTableName(name);
                        int lost = 0;
                        r->SetDataLostHook([&](TDataCursor&, uint8_t cause, const std::string&, bool&, bool&) {
                            if (cause != TDataCursor::kDataLostNewIdentifier &&
                                cause != TDataCursor::kDataLostCutCommit) {
                                ++lost;
                            }
                        });
                        r->OpenCursor();
                        const std::string said = StatusOf(status, name);
                        for (const std::string& p : Judge(Read(*r), models.first, models.second, said)) {
                            problems.push_back(name + " " + p);
                        }
                        if (lost > 0) problems.push_back(name + ": " + std::to_string(lost) + " told lost");
                        r->CloseCursor(true);
                    }
                    if (problems.empty()) return 0;
                    std::fprintf(stderr, "%s, %s %lld (%s): %s\n", mode.what, kind.what.c_str(),
                                 static_cast<long long>(n), status.c_str(), Joined(problems).c_str());
                    return 1;
                });
                EXPECT_EQ(fresh, 0);
                EXPECT_TRUE(FolderTablesSound(Folder()));
                if (result == 0) break;
            }
            std::printf("%s, %s%s: %d runs, %d met the fault\n", mode.what, kind.what.c_str(),
                        intermediate ? ", intermediate commit" : "", runs, hit);
        }
        }
    }
}

// The transactions on the shared table run by a writer process beside a
// second process, and by this process's main thread beside a thread of its
// own session, each reading every note and changing B000's
// (ReadAndChangeBeside): no wrong note is read; then a fresh process reads
// the writer's rows as they stand and B000 with the last acknowledged note,
// and the three files are sound.
TEST_F(TransactionFreshNoteTest, ASecondProcessOrThreadBesideTheCommitsReadsEveryNoteWholeAndKeepsItsOwn) {
    exclusive_ = false;
    in_memory_ = false;
    for (const bool thread : {false, true}) {
        SCOPED_TRACE(thread ? "thread" : "process");
        TModel m = MakeShelf();
        {
            TDataCursor& c = OpenShelf();
            ASSERT_NO_FATAL_FAILURE(Fill(c, m));
            c.CloseCursor(true);
            cursors_.clear();
        }
        const int rounds = InCI() ? 40 : 200;
        const std::string ack_file = Folder() + "ack.txt";
        const std::string done_file = Folder() + "done.txt";
        std::remove(ack_file.c_str());
        std::remove(done_file.c_str());
        const auto done = [&] { return ::access(done_file.c_str(), F_OK) == 0; };
        const auto write = [&] {
            TDataCursor& c = OpenShelf();
            TModel w = m;
            const int failures = FailedParts();
            for (int t = 0; t < rounds; ++t) {
                Transaction(&c, w, t);
                if (FailedParts() > failures) return 40;
                ::usleep(2000);
            }
            c.CloseCursor(true);
            cursors_.clear();
            return 0;
        };
        if (!thread) {
            ChildProcess partner([&](Channel& channel) {
                FreshEngine();
                TDataDirectory* directory = OpenDirectory(GetCurrentSession());
                channel.Send('r');
                return ReadAndChangeBeside(*directory, ack_file, done, "process") == 0 ? 0 : 1;
            });
            ASSERT_EQ(partner.Receive(), 'r');
            EXPECT_EQ(RunInChild([&] {
                          FreshEngine();
                          session_ = GetCurrentSession();
                          directory_ = OpenDirectory();
                          return write();
                      }),
                      0);
            if (FILE* out = std::fopen(done_file.c_str(), "w")) std::fclose(out);
            EXPECT_EQ(partner.Wait(), 0);
        } else {
            TDataSession* session = nullptr;
            CreateSession(session);
            TDataDirectory* directory = OpenDirectory(session);
            int wrong = -1;
            std::thread partner([&] { wrong = ReadAndChangeBeside(*directory, ack_file, done, "thread"); });
            EXPECT_EQ(write(), 0);
            if (FILE* out = std::fopen(done_file.c_str(), "w")) std::fclose(out);
            partner.join();
            EXPECT_EQ(wrong, 0);
            session->CloseDataDirectory(directory);
            FreeSession(session);
        }
        for (int t = 0; t < rounds; ++t) ASSERT_NO_FATAL_FAILURE(Transaction(nullptr, m, t));
        if (FILE* in = std::fopen(ack_file.c_str(), "r")) {
            int acked = 0;
            if (std::fscanf(in, "%d", &acked) == 1) m["B000"].v = acked;
            std::fclose(in);
        }
        const int fresh = RunInChild([&] {
            FreshEngine();
            session_ = GetCurrentSession();
            directory_ = OpenDirectory();
            std::vector<std::string> d;
            for (const std::string& x : Differences(OpenShelf(), m)) {
                // B000's fields follow the partner's last change.
                if (x != "B000 fields differ") d.push_back(x);
            }
            if (d.empty()) return 0;
            std::fprintf(stderr, "fresh: %s\n", Joined(d).c_str());
            return 1;
        });
        EXPECT_EQ(fresh, 0);
        EXPECT_TRUE(FolderTablesSound(Folder()));
    }
}


// Unusual orders inside a transaction, each from a fresh table on disk:
// a change with a new note refused by a key violation after the row's note
// was changed, and an append refused so; a row's note changed, the row
// deleted and appended again under its code; changes ended by the engine's
// stop; intermediate commits between changes of the same note, then a
// rollback. Each reads as it must in the process and in a fresh one, the
// three files sound (no block left on no chain).
TEST_F(TransactionFreshNoteTest, UnusualOrdersInATransactionKeepEveryNoteAndLeakNoBlock) {
    struct TCase {
        const char* what;
        std::function<void(TDataCursor&, TModel&)> run;
        // Run in this process, on a directory of its own (a child's is its
        // parent's: see the disabled case below).
        bool here = false;
        bool exclusive = false;
    };
    const auto refused = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const EKELPAREngineError& e) {
            return e.ErrorCode;
        }
        return uint16_t{0};
    };
    const std::vector<TCase> cases = {
        {"key violation after a note change",
         [&](TDataCursor& c, TModel& m) {
             directory_->StartTransaction();
             TModel work = m;
             ASSERT_NO_FATAL_FAILURE(Change(&c, work, "A001", {"x", 11, 101}));
             ASSERT_TRUE(GoTo(c, "A001"));
             std::vector<uint8_t> row(c.RecordSize());
             ASSERT_EQ(c.GetCurRecord(row.data(), false), 0);
             ASSERT_EQ(c.GetCurRecord(row.data(), true), 0);
             Put(c, row, {"A002", "y", 12});
             ASSERT_NO_FATAL_FAILURE(SetNote(c, row, NoteOf("A001", 102)));
             EXPECT_NE(refused([&] { c.ModifyRecord(row.data(), true, false); }), 0);
             c.FreeBlob(kNotesField, row.data(), false, false);
             std::vector<uint8_t> dup = Image(c, {"A003", "z", 13});
             ASSERT_EQ(c.OpenBlob(kNotesField, dup.data(), 2, false, true), 0);
             const std::string note = NoteOf("A003", 103);
             ASSERT_EQ(c.PutBlob(kNotesField, dup.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                                 static_cast<int32_t>(note.size()), false),
                       0);
             EXPECT_NE(refused([&] { c.AppendRecord(dup.data(), false); }), 0);
             c.FreeBlob(kNotesField, dup.data(), false, false);
             ASSERT_EQ(Differences(c, work), std::vector<std::string>{});
             directory_->Commit(true, true);
             m = work;
         }},
        {"note changed, row deleted and appended again, then committed or rolled back",
         [&](TDataCursor& c, TModel& m) {
             for (const bool commit : {false, true}) {
                 directory_->StartTransaction();
                 TModel work = m;
                 ASSERT_NO_FATAL_FAILURE(Change(&c, work, "A004", {"x", 14, 104}));
                 ASSERT_NO_FATAL_FAILURE(Delete(&c, work, "A004"));
                 ASSERT_NO_FATAL_FAILURE(Append(&c, work, "A004", {"again", 15, 105}));
                 ASSERT_NO_FATAL_FAILURE(Change(&c, work, "A004", {"again", 16, -1}));
                 ASSERT_NO_FATAL_FAILURE(Change(&c, work, "A004", {"again", 17, 106}));
                 ASSERT_EQ(Differences(c, work), std::vector<std::string>{});
                 if (commit) {
                     directory_->Commit(true, false);
                     m = work;
                 } else {
                     directory_->Rollback();
                 }
                 ASSERT_EQ(Differences(c, m), std::vector<std::string>{});
             }
         }},
        {"intermediate commits between changes of one note, then a rollback",
         [&](TDataCursor& c, TModel& m) {
             directory_->StartTransaction();
             TModel work = m;
             for (int k = 0; k < 4; ++k) {
                 ASSERT_NO_FATAL_FAILURE(Change(&c, work, "A005", {"k", k, 200 + k}));
                 ASSERT_NO_FATAL_FAILURE(Change(&c, work, "A006", {"k", k, k % 2 == 0 ? -1 : 300 + k}));
                 if (k < 3) {
                     directory_->Commit(false, k % 2 == 0);
                     m = work;
                 }
             }
             directory_->Rollback();
             ASSERT_EQ(Differences(c, m), std::vector<std::string>{});
         }},
        {"restructured right after a transaction",
         [&](TDataCursor& c, TModel& m) {
             directory_->StartTransaction();
             TModel work = m;
             ASSERT_NO_FATAL_FAILURE(Work(&c, work, 5));
             directory_->Commit(true, true);
             m = work;
             c.CloseCursor(true);
             TTableDefinition d = StockDefinition(true);
             d.Fields.push_back(Field(6, "Extra", kFieldTypeInteger, 0, 4, 44));
             c.RestructureTable(d, -1, false);
         },
         false, true},
        {"emptied inside a transaction after note changes",
         [&](TDataCursor& c, TModel& m) {
             directory_->StartTransaction();
             TModel work = m;
             ASSERT_NO_FATAL_FAILURE(Work(&c, work, 6));
             uint16_t code = 0;
             std::string text;
             try {
                 c.EmptyTable();
             } catch (const EKELPAREngineError& e) {
                 code = e.ErrorCode;
                 text = e.ErrorText;
             }
             EXPECT_EQ(code, 0) << text;
             work.clear();
             ASSERT_NO_FATAL_FAILURE(Append(&c, work, "E000", {"e", 1, 600}));
             directory_->Commit(true, true);
             m = work;
             c.CloseCursor(true);
         },
         false, true},
        {"emptied inside a transaction after note changes, then rolled back",
         [&](TDataCursor& c, TModel& m) {
             directory_->StartTransaction();
             TModel work = m;
             ASSERT_NO_FATAL_FAILURE(Work(&c, work, 7));
             c.EmptyTable();
             ASSERT_NO_FATAL_FAILURE(Append(&c, work, "E000", {"e", 1, 600}));
             directory_->Rollback();
             // The emptying is not taken back.
             m.clear();
             c.CloseCursor(true);
         },
         false, true},
        {"an exclusive table's cursor closed inside the transaction, then rolled back and committed",
         [&](TDataCursor& c, TModel& m) {
             for (const bool commit : {false, true}) {
                 directory_->StartTransaction();
                 TModel work = m;
                 ASSERT_NO_FATAL_FAILURE(Work(&c, work, commit ? 9 : 8));
                 c.CloseCursor(true);
                 if (commit) {
                     directory_->Commit(true, true);
                     m = work;
                 } else {
                     directory_->Rollback();
                 }
                 c.OpenCursor();
                 ASSERT_EQ(Differences(c, m), std::vector<std::string>{});
             }
             c.CloseCursor(true);
         },
         false, true},
        {"changes ended by the engine's stop",
         [&](TDataCursor& c, TModel& m) {
             directory_->StartTransaction();
             TModel work = m;
             ASSERT_NO_FATAL_FAILURE(Work(&c, work, 3));
             ASSERT_NO_FATAL_FAILURE(Change(&c, work, "A007", {"s", 1, 400}));
             StopEngine();
             for (const bool commit : {true, false}) {
                 try {
                     commit ? directory_->Commit(true, false) : directory_->Rollback();
                     ADD_FAILURE() << (commit ? "Commit" : "Rollback") << " after the stop went through";
                 } catch (const EKELPAREngineError& e) {
                     EXPECT_EQ(e.ErrorText, kRolledBackAtStop);
                 }
             }
             cursors_.clear();
             StartEngine();
             session_ = GetCurrentSession();
             directory_ = OpenDirectory();
         },
         true},
    };
    for (const TCase& one : cases) {
        SCOPED_TRACE(one.what);
        exclusive_ = false;
        in_memory_ = false;
        TModel m = MakeShelf();
        {
            TDataCursor& c = OpenShelf();
            ASSERT_NO_FATAL_FAILURE(Fill(c, m));
            c.CloseCursor(true);
            cursors_.clear();
        }
        exclusive_ = one.exclusive;
        const std::string model_file = Folder() + "model.txt";
        std::remove(model_file.c_str());
        const auto body = [&] {
            TModel mm = m;
            const int failures = FailedParts();
            one.run(OpenShelf(), mm);
            const bool failed = FailedParts() > failures;
            TDataCursor& r = OpenShelf();
            const std::vector<std::string> d = Differences(r, mm);
            if (!d.empty()) {
                std::fprintf(stderr, "in the process: %s\n", Joined(d).c_str());
                return 2;
            }
            FILE* out = std::fopen(model_file.c_str(), "w");
            for (const auto& [code, row] : mm) {
                std::fprintf(out, "%s %s %d %d\n", code.c_str(), row.name.c_str(), row.qty, row.v);
            }
            std::fclose(out);
            cursors_.clear();
            return failed ? 1 : 0;
        };
        const int result = one.here ? body() : RunInChild(body);
        EXPECT_EQ(result, 0);
        TModel expect;
        bool written = false;
        if (FILE* in = std::fopen(model_file.c_str(), "r")) {
            written = true;
            char code[32], name[32];
            int qty = 0, v = 0;
            while (std::fscanf(in, "%31s %31s %d %d", code, name, &qty, &v) == 4) expect[code] = {name, qty, v};
            std::fclose(in);
        }
        ASSERT_TRUE(written);
        const int fresh = RunInChild([&] {
            FreshEngine();
            session_ = GetCurrentSession();
            directory_ = OpenDirectory();
            const std::vector<std::string> d = Differences(OpenShelf(), expect);
            if (d.empty()) return 0;
            std::fprintf(stderr, "fresh: %s\n", Joined(d).c_str());
            return 1;
        });
        EXPECT_EQ(fresh, 0);
        EXPECT_TRUE(FolderTablesSound(Folder()));
    }
}


// A forked child changes a row's note in a transaction through the directory
// object it inherited from its parent (the transaction is the child's own),
// and stops its engine, with its cursor open or closed: the stop rolls the
// transaction back, so the child's Commit and its Rollback after it must each
// raise "rolled back when the engine stopped". A fresh process then reads the
// old note and the three files are sound.
// Fails today: both return without error (a commit reported done while
// nothing of it stands), though the rows are rolled back; the stop takes a
// directory list made before the fork for the parent's, whose transaction
// it leaves alone (TDataDirectory::CloseTablesAtStop's inherited branch), and
// never marks the child's transaction as rolled back at the stop.
TEST_F(TransactionFreshNoteTest, AChildsTransactionRolledBackByItsStopRefusesCommitAndRollback) {
    exclusive_ = false;
    in_memory_ = false;
    for (const bool cursor_open : {true, false}) {
        SCOPED_TRACE(cursor_open ? "cursor open" : "cursor closed");
        const TModel m = MakeShelf();
        {
            TDataCursor& c = OpenShelf();
            ASSERT_NO_FATAL_FAILURE(Fill(c, m));
            c.CloseCursor(true);
            cursors_.clear();
        }
        const int refused = RunInChild([&] {
            TDataCursor& c = OpenShelf();
            TModel work = m;
            const int failures = FailedParts();
            directory_->StartTransaction();
            Change(&c, work, "A003", {"s", 1, 400});
            if (FailedParts() > failures) return 9;
            if (!cursor_open) cursors_.clear();
            StopEngine();
            int count = 0;
            for (const bool commit : {true, false}) {
                try {
                    commit ? directory_->Commit(true, false) : directory_->Rollback();
                    std::fprintf(stderr, "%s after the stop went through\n", commit ? "Commit" : "Rollback");
                } catch (const EKELPAREngineError& e) {
                    if (e.ErrorText == kRolledBackAtStop) ++count;
                }
            }
            return count;
        });
        EXPECT_EQ(refused, 2);
        const int fresh = RunInChild([&] {
            FreshEngine();
            session_ = GetCurrentSession();
            directory_ = OpenDirectory();
            const std::vector<std::string> d = Differences(OpenShelf(), m);
            if (d.empty()) return 0;
            std::fprintf(stderr, "fresh: %s\n", Joined(d).c_str());
            return 1;
        });
        EXPECT_EQ(fresh, 0);
        EXPECT_TRUE(FolderTablesSound(Folder()));
    }
}


// An intermediate commit leaves the transaction open: after it the
// directory is still in its transaction, a table opened then joins it, and
// the rollback takes back everything after the intermediate commit, shelf's
// note changed again and rack's (opened after it) alike; a fresh process
// reads the same. The engine's stop after an intermediate commit rolls the
// work after it back, and the Commit after the stop says so.
// Fails today: TDataDirectory::Commit sets in_transaction_ false for an
// intermediate commit too, so InTransaction() says false, rack is opened
// outside the transaction and its note change stands after the rollback,
// which reports success; and after the stop (which did roll A005 back) the
// Commit says "the directory's tables were written and closed" instead of
// "rolled back when the engine stopped". (An SQL statement run after an
// intermediate commit, seeing no transaction, starts and finally commits
// one of its own, the user's pending work with it.)
TEST_F(TransactionFreshNoteTest, AfterAnIntermediateCommitTheTransactionStaysOpen) {
    exclusive_ = false;
    in_memory_ = false;
    TModel shelf = MakeShelf("shelf");
    TModel rack = MakeShelf("rack");
    {
        ASSERT_NO_FATAL_FAILURE(Fill(OpenShelf(nullptr, "shelf"), shelf));
        ASSERT_NO_FATAL_FAILURE(Fill(OpenShelf(nullptr, "rack"), rack));
        cursors_.clear();
    }
    TDataCursor& s = OpenShelf(nullptr, "shelf");
    directory_->StartTransaction();
    ASSERT_NO_FATAL_FAILURE(Change(&s, shelf, "A001", {"i", 1, 101}));
    directory_->Commit(false, true);
    EXPECT_TRUE(directory_->InTransaction());
    TModel shelf_work = shelf, rack_work = rack;
    ASSERT_NO_FATAL_FAILURE(Change(&s, shelf_work, "A002", {"j", 2, 102}));
    TDataCursor& r = OpenShelf(nullptr, "rack");
    ASSERT_NO_FATAL_FAILURE(Change(&r, rack_work, "A003", {"k", 3, 103}));
    directory_->Rollback();
    EXPECT_EQ(Differences(s, shelf), std::vector<std::string>{});
    EXPECT_EQ(Differences(r, rack), std::vector<std::string>{});
    cursors_.clear();
    const int fresh = RunInChild([&] {
        FreshEngine();
        session_ = GetCurrentSession();
        directory_ = OpenDirectory();
        std::vector<std::string> d = Differences(OpenShelf(nullptr, "shelf"), shelf);
        for (const std::string& x : Differences(OpenShelf(nullptr, "rack"), rack)) d.push_back("rack " + x);
        if (d.empty()) return 0;
        std::fprintf(stderr, "fresh: %s\n", Joined(d).c_str());
        return 1;
    });
    EXPECT_EQ(fresh, 0);
    EXPECT_TRUE(FolderTablesSound(Folder()));
    // The engine's stop after an intermediate commit rolls back the work
    // after it, and says so to the Commit after it.
    TDataCursor& again = OpenShelf(nullptr, "shelf");
    directory_->StartTransaction();
    ASSERT_NO_FATAL_FAILURE(Change(&again, shelf, "A004", {"m", 4, 104}));
    directory_->Commit(false, true);
    shelf_work = shelf;
    ASSERT_NO_FATAL_FAILURE(Change(&again, shelf_work, "A005", {"n", 5, 105}));
    StopEngine();
    try {
        directory_->Commit(true, false);
        ADD_FAILURE() << "Commit after the stop went through";
    } catch (const EKELPAREngineError& e) {
        // What the intermediate commit saved stands.
        EXPECT_NE(e.ErrorText.find("rolled back when the engine stopped"), std::string::npos) << e.ErrorText;
    }
    cursors_.clear();
    StartEngine();
    session_ = GetCurrentSession();
    directory_ = OpenDirectory();
    EXPECT_EQ(Differences(OpenShelf(nullptr, "shelf"), shelf), std::vector<std::string>{});
    cursors_.clear();
    EXPECT_TRUE(FolderTablesSound(Folder()));
}


// A second cursor of this process has A001's long note open and has read
// its start when a transaction changes that note (its old chain freed at the
// commit) and a second one gives a new note to A002 (taking freed blocks):
// the rest the second cursor reads is A001's old note or an error, never
// A002's bytes; a fresh read gives each row its own note, files sound.
TEST_F(TransactionFreshNoteTest, AnOpenNoteReadOnAfterCommitsFreedItsChainNeverGivesAnotherRowsBytes) {
    exclusive_ = false;
    in_memory_ = false;
    TModel m = MakeShelf();
    m["A001"].v = 4001;  // a long note: many blocks
    ASSERT_NO_FATAL_FAILURE(Fill(OpenShelf(), m));
    cursors_.clear();
    const std::string old_note = NoteOf("A001", 4001);
    TDataCursor& reader = OpenShelf();
    ASSERT_TRUE(GoTo(reader, "A001"));
    std::vector<uint8_t> image(reader.RecordSize());
    ASSERT_EQ(reader.GetCurRecord(image.data(), false), 0);
    ASSERT_EQ(reader.OpenBlob(kNotesField, image.data(), 1, false, true), 0);
    std::string got(100, '\0');
    int32_t read = 0;
    ASSERT_EQ(reader.GetBlob(kNotesField, image.data(), 0, reinterpret_cast<uint8_t*>(got.data()), 100, read, false),
              0);
    ASSERT_EQ(got, old_note.substr(0, 100));
    TDataCursor& writer = OpenShelf();
    for (int t = 0; t < 2; ++t) {
        directory_->StartTransaction();
        ASSERT_NO_FATAL_FAILURE(Change(&writer, m, t == 0 ? "A001" : "A002", {"w", t, t == 0 ? 4100 : 4201}));
        directory_->Commit(true, true);
    }
    std::string rest(old_note.size() - 100, '\0');
    read = 0;
    uint16_t code = 0;
    try {
        code = reader.GetBlob(kNotesField, image.data(), 100, reinterpret_cast<uint8_t*>(rest.data()),
                              static_cast<int32_t>(rest.size()), read, false);
    } catch (const EKELPAREngineError& e) {
        code = e.ErrorCode;
    }
    rest.resize(static_cast<size_t>(std::max(read, 0)));
    std::printf("the rest: code %u, %d bytes read\n", code, read);
    EXPECT_TRUE(rest == old_note.substr(100, rest.size())) << "read on: \"" << rest.substr(0, 40) << "\"";
    reader.FreeBlob(kNotesField, image.data(), false, false);
    cursors_.clear();
    EXPECT_EQ(Differences(OpenShelf(), m), std::vector<std::string>{});
    cursors_.clear();
    EXPECT_TRUE(FolderTablesSound(Folder()));
}


// The transaction's work on a table whose free list holds the blocks an
// earlier commit freed, under a file-size limit below the note file's size
// (writes past it fail, those before it go through), in a transaction and
// committed, and outside one (each change written at once): whatever the
// failure says, every row keeps a whole note of its own (A008's may be
// empty), in the process and in a fresh one, the three files sound.
// Fails today, inside a transaction and outside one alike: at limits of 48 to
// 60 KiB (the note file holds about 61 KiB) the commit, or the spare row's
// change, fails with "The change was saved, but a write after it failed ..."
// and the rows it changed (A001, D002; outside, D001) read with their new
// fields and no note at all, in a fresh process too, and the data-lost hook
// is told nothing: the writes after the data header (freeing the replaced
// chains) fail past the limit, and taking the flush back (TWriteUndo::Restore,
// file by file, the note file first, in offset order) puts the free-list
// bytes back into the new notes' blocks below it before it fails past the
// limit, so the data file's records and header, which then stand, are never
// put back and point to blocks that no longer hold their notes.
TEST_F(TransactionFreshNoteTest, ACommitUnderASizeLimitKeepsEveryNoteWhole) {
    exclusive_ = false;
    in_memory_ = false;
    for (const bool in_transaction : {true, false}) {
        for (int64_t n = 44; n <= 62; n += InCI() ? 4 : 1) {
            SCOPED_TRACE(std::string(in_transaction ? "in a transaction, " : "outside, ") + std::to_string(n) + " KiB");
            TModel m = MakeShelf();
            {
                TDataCursor& c = OpenShelf();
                ASSERT_NO_FATAL_FAILURE(Fill(c, m));
                directory_->StartTransaction();
                ASSERT_NO_FATAL_FAILURE(Work(&c, m, 0));
                directory_->Commit(true, true);
                cursors_.clear();
            }
            const auto whole = [](const std::map<std::string, TFound>& found) {
                std::string bad;
                for (const auto& [code, f] : found) {
                    const int v = VersionOf(code, f.note);
                    if (v == -2 || (v == -1 && code != "A008")) {
                        bad += code + " " + f.name + " v" + std::to_string(v) + "; ";
                    }
                }
                return bad;
            };
            const int result = RunInChild([&] {
                TDataCursor& c = OpenShelf();
                TModel w = m;
                const Fault f{{}, n * 1024 - 256};
                std::string said;
                if (in_transaction) directory_->StartTransaction();
                if (!in_transaction) Apply(f);
                try {
                    Work(&c, w, 1);
                    if (in_transaction) {
                        Apply(f);
                        directory_->Commit(true, true);
                    }
                } catch (const EKELPAREngineError& e) {
                    said = e.ErrorText;
                }
                Lift(f);
                cursors_.clear();
                const std::string bad = whole(Read(OpenShelf()));
                if (bad.empty()) return 0;
                std::fprintf(stderr, "in the process (%s): %s\n", said.c_str(), bad.c_str());
                return 1;
            });
            EXPECT_EQ(result, 0);
            const int fresh = RunInChild([&] {
                FreshEngine();
                session_ = GetCurrentSession();
                directory_ = OpenDirectory();
                auto r = std::make_unique<TDataCursor>(*directory_);
                r->SetTableName("shelf");
                int lost = 0;
                r->SetDataLostHook([&](TDataCursor&, uint8_t cause, const std::string&, bool&, bool&) {
                    if (cause != TDataCursor::kDataLostNewIdentifier && cause != TDataCursor::kDataLostCutCommit) {
                        ++lost;
                    }
                });
                r->OpenCursor();
                const std::string bad = whole(Read(*r));
                r->CloseCursor(true);
                if (bad.empty()) return 0;
                std::fprintf(stderr, "fresh (%d told lost): %s\n", lost, bad.c_str());
                return 1;
            });
            EXPECT_EQ(fresh, 0);
            EXPECT_TRUE(FolderTablesSound(Folder()));
        }
    }
}

}  // namespace
}  // namespace kelpar::testing
