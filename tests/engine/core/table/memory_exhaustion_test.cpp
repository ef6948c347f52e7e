// In-memory tables when the process runs out of memory: every failure is an
// engine error (out of memory), and a write that failed leaves nothing of
// itself in the table, as a failed write on disk does, or says what stands.
// The address space is bounded in a child process, which reports what the
// table then holds; the sanitizers reserve more than any bound.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../cursor/editing/editing_fixture.h"
#include "engine/core/session/engine_state.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/memory_squeeze.h"
#include "support/table_check.h"

namespace kelpar::testing {
namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// The process's address space bounded to what it uses now and extra_kib more
// (the soft limit, so that the bound can be lifted again).
bool BoundAddressSpace(long extra_kib) {
    std::ifstream status("/proc/self/status");
    long vm_kib = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stol(line.substr(7));
    }
    if (vm_kib <= 0) return false;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
    limit.rlim_cur = static_cast<rlim_t>(vm_kib + extra_kib) * 1024;
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

void LiftAddressSpaceBound() {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_AS, &limit);
}

class MemoryExhaustionTest : public EditingFixture {
protected:
    void SetUp() override {
        EditingFixture::SetUp();
        const TTableDefinition d = StockDefinition(false);
        ASSERT_EQ(directory_->CreateTable("stock", true, false, d), 0);
        ASSERT_EQ(directory_->CloseTable(directory_->FindTable("stock", true), true), 0);
    }
    TDataCursor& OpenMemory() {
        auto c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName("stock");
        c->SetInMemory(true);
        c->OpenCursor();
        cursors_.push_back(std::move(c));
        return *cursors_.back();
    }
    TDataCursor& OpenMemoryTable(const std::string& name) {
        auto c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName(name);
        c->SetInMemory(true);
        c->SetExclusive(true);
        c->OpenCursor();
        cursors_.push_back(std::move(c));
        return *cursors_.back();
    }
    std::map<std::string, int32_t> Rows() {
        TDataCursor& c = OpenMemory();
        std::map<std::string, int32_t> rows;
        std::vector<uint8_t> image(c.RecordSize());
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            const StockRow row = Row(c, image.data());
            rows[row.code] = row.qty;
        }
        c.CloseCursor(false);
        cursors_.pop_back();
        return rows;
    }
    static std::string Code(int i) {
        char code[16];
        std::snprintf(code, sizeof code, "C%06d", i);
        return code;
    }
};

// Appends until memory runs out, in a transaction or not, then commits; the
// table holds exactly the appends acknowledged (and committed).
TEST_F(MemoryExhaustionTest, AppendsAndCommitsThatRunOutLeaveNothingOfThemselves) {
    for (const bool in_transaction : {false, true}) {
        SCOPED_TRACE(in_transaction ? "in a transaction" : "outside a transaction");
        const int result = RunInChild([&] {
            TDataCursor& c = OpenMemory();
            if (in_transaction) directory_->StartTransaction();
            if (!BoundAddressSpace(16 * 1024)) return 1;
            std::map<std::string, int32_t> acknowledged;
            uint16_t failure = 0;
            int i = 0;
            for (; i < 10'000'000 && failure == 0; ++i) {
                const std::string code = Code(i);
                try {
                    std::vector<uint8_t> image = Image(c, {code, "name", i});
                    failure = CodeOf([&] { c.AppendRecord(image.data(), false); });
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "append %d: not an engine error: %s\n", i, e.what());
                    return 2;
                }
                if (failure == 0) acknowledged[code] = i;
            }
            std::fprintf(stderr, "append %d failed with %u\n", i, failure);
            if (failure != KELPAR_OSENOMEM) return 3;
            bool committed = !in_transaction;
            if (in_transaction) {
                try {
                    const uint16_t code = CodeOf([&] { directory_->Commit(true, false); });
                    std::fprintf(stderr, "commit: %u\n", code);
                    committed = code == 0;
                    if (code != 0 && code != KELPAR_OSENOMEM) return 4;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "commit: not an engine error: %s\n", e.what());
                    return 5;
                }
                if (!committed && directory_->InTransaction()) {
                    CodeOf([&] { directory_->Rollback(); });
                }
                if (directory_->InTransaction()) return 6;
            }
            // Room again: what the table holds.
            LiftAddressSpaceBound();
            c.CloseCursor(false);
            cursors_.clear();
            std::map<std::string, int32_t> expected = committed ? acknowledged : std::map<std::string, int32_t>{};
            if (Rows() != expected) return 7;
            // A further append writes only itself: nothing failed comes back.
            TDataCursor& again = OpenMemory();
            again.AppendRecord(Image(again, {"Z", "name", -1}).data(), false);
            again.CloseCursor(false);
            cursors_.clear();
            expected["Z"] = -1;
            return Rows() == expected ? 0 : 8;
        });
        EXPECT_EQ(result, 0);
    }
}

// What a call under a squeeze works with, all made while memory was plenty.
struct CallInputs {
    TDataDirectory* directory = nullptr;
    TDataCursor* cursor = nullptr;
    std::unique_ptr<TDataCursor>* owner = nullptr;  // what holds the cursor
    bool in_memory = false;
    std::vector<uint8_t> record;     // the first row, read before the call
    std::vector<uint8_t> appended;   // the row "NEW", with a note when opened
    TKeyBuffer key{};                // the key of row "A010"
    TTableDefinition made;           // a table the call may create
    TIndexDesc index;                // an index the call may add
    std::string note;                // a note the call may write
    std::vector<uint8_t> read_back;  // room for a note read
};

struct CallCase {
    const char* name;
    // A success leaves the row "NEW" standing.
    bool appends;
    std::function<void(CallInputs&)> call;
};

// One call of each public family, as a user makes it.
const std::vector<CallCase>& CallCases() {
    static const std::vector<CallCase> cases = {
        {"read every row", false,
         [](CallInputs& in) {
             in.cursor->SetToBegin();
             while (in.cursor->GetNextRecord(in.record.data()) == 0) {
             }
         }},
        {"find a key", false, [](CallInputs& in) { in.cursor->SearchKey(in.key.data(), false, false); }},
        {"create a table", false,
         [](CallInputs& in) { CheckEngineResult(static_cast<uint16_t>(in.directory->CreateTable("made", in.in_memory, false, in.made))); }},
        {"add an index", false, [](CallInputs& in) { in.cursor->AddSecondaryIndex(in.index); }},
        {"append", true, [](CallInputs& in) { in.cursor->AppendRecord(in.appended.data(), false); }},
        {"write a BLOB and append", true,
         [](CallInputs& in) {
             CheckEngineResult(in.cursor->OpenBlob(kNotesField, in.appended.data(), 2, false, true));
             CheckEngineResult(in.cursor->PutBlob(kNotesField, in.appended.data(), 0,
                                                  reinterpret_cast<const uint8_t*>(in.note.data()),
                                                  static_cast<int32_t>(in.note.size()), false));
             in.cursor->AppendRecord(in.appended.data(), false);
         }},
        {"read a BLOB", false,
         [](CallInputs& in) {
             CheckEngineResult(in.cursor->OpenBlob(kNotesField, in.record.data(), 1, false, true));
             int32_t read = 0;
             CheckEngineResult(in.cursor->GetBlob(kNotesField, in.record.data(), 0, in.read_back.data(),
                                                  static_cast<int32_t>(in.read_back.size()), read, false));
         }},
        {"close the cursor", false, [](CallInputs& in) { in.cursor->CloseCursor(false); }},
        {"free the cursor open", false, [](CallInputs& in) { in.owner->reset(); }},
        {"stop the engine", false, [](CallInputs&) { StopEngine(); }},
    };
    return cases;
}

// Every call family run out of memory at each point its allocations can fail
// (the headroom grows until the call goes through), on a table on disk and an
// in-memory one: each call ends with success or the out-of-memory engine
// error, never another exception or the process's end. Then, memory back,
// the table holds its rows and the appended one exactly when the call
// succeeded; the disk table is read by a fresh process and passes the
// three-file check.
TEST_F(MemoryExhaustionTest, EveryCallFamilyRunOutOfMemoryEndsInAnEngineErrorOrSuccess) {
    constexpr int kRows = 30;
    const long step = InCI() ? 16 : 4;
    const long largest = InCI() ? 1L << 20 : 8L << 20;
    auto code_of = [](int i) {
        char code[8];
        std::snprintf(code, sizeof code, "A%03d", i);
        return std::string(code);
    };
    auto fill = [&](bool in_memory) {
        TDataCursor& w = in_memory ? OpenMemoryTable("shelf") : Open("shelf", true);
        for (int i = 0; i < kRows; ++i) {
            ASSERT_NO_FATAL_FAILURE(AppendWithNote(w, {code_of(i), "n", i}, std::string(200 + i * 50, 'a')));
        }
        w.CloseCursor(false);
        cursors_.clear();
    };
    auto codes_in = [&](TDataCursor& c) {
        std::set<std::string> codes;
        std::vector<uint8_t> image(c.RecordSize());
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) codes.insert(Row(c, image.data()).code);
        return codes;
    };
    for (const bool in_memory : {false, true}) {
        for (const CallCase& call : CallCases()) {
            for (long headroom = 0; headroom <= largest; headroom = headroom == 0 ? 256 : headroom * step) {
                SCOPED_TRACE(std::string(call.name) + (in_memory ? " in memory" : " on disk") + ", headroom " +
                             std::to_string(headroom));
                // A fresh table for each run.
                for (const char* name : {"shelf", "made"}) {
                    if (directory_->TableExists(name, in_memory)) {
                        ASSERT_EQ(directory_->DeleteTable(name, in_memory), 0);
                    }
                }
                const TTableDefinition d = StockDefinition(true);
                ASSERT_EQ(directory_->CreateTable("shelf", in_memory, false, d), 0);
                ASSERT_EQ(directory_->CloseTable(directory_->FindTable("shelf", in_memory), true), 0);
                fill(in_memory);
                const int result = RunInChild([&] {
                    CallInputs in;
                    in.directory = directory_;
                    in.in_memory = in_memory;
                    TDataCursor& c = in_memory ? OpenMemoryTable("shelf") : Open("shelf", true);
                    in.cursor = &c;
                    in.owner = &cursors_.back();
                    // Acknowledged before memory runs out: it must stand.
                    c.AppendRecord(Image(c, {"KEPT", "n", -2}).data(), false);
                    in.record.resize(c.RecordSize());
                    c.SetToBegin();
                    if (c.GetNextRecord(in.record.data()) != 0) return 20;
                    in.appended = Image(c, {"NEW", "n", -1});
                    std::vector<uint8_t> probe = Image(c, {code_of(10), "", 0});
                    c.BuildKey(probe.data(), in.key.data(), probe.data());
                    in.made = d;
                    in.index = OneFieldIndex(d.Fields[3], false, "ByQty2");
                    in.note.assign(5000, 'z');
                    in.read_back.resize(200);  // the first row's note
                    uint16_t code = 0;
                    std::string text;
                    {
                        MemorySqueeze squeeze(headroom);
                        if (!squeeze.Active()) return 21;
                        try {
                            call.call(in);
                        } catch (const EKELPAREngineError& e) {
                            code = e.ErrorCode;
                            text = e.ErrorText;
                        } catch (const std::exception& e) {
                            squeeze.Release();
                            std::fprintf(stderr, "%s: not an engine error: %s\n", call.name, e.what());
                            return 22;
                        }
                    }
                    if (code != 0 && code != KELPAR_OSENOMEM) {
                        std::fprintf(stderr, "%s: engine error %u\n", call.name, code);
                        return 23;
                    }
                    // Out of memory always says what stands.
                    if (code != 0 && text.empty()) {
                        std::fprintf(stderr, "%s: 11016 with no text\n", call.name);
                        return 28;
                    }
                    const int outcome = code == 0 ? 0 : 1;
                    // After the stop there is no table left to read here.
                    if (&call == &CallCases().back()) return outcome;
                    // Memory back: the table holds its rows, and "NEW" only
                    // when the call said so.
                    cursors_.clear();
                    if (in_memory) {
                        TDataCursor& r = OpenMemoryTable("shelf");
                        std::set<std::string> codes = codes_in(r);
                        if (codes.size() != kRows + 1 + (call.appends && code == 0 ? 1u : 0u)) return 24;
                        if (codes.count("KEPT") != 1) return 27;
                        if (codes.count("NEW") != (call.appends && code == 0 ? 1u : 0u)) return 25;
                        // A further append writes only itself.
                        r.AppendRecord(Image(r, {"LAST", "n", 0}).data(), false);
                        if (codes_in(r).size() != codes.size() + 1) return 26;
                        r.CloseCursor(false);
                        cursors_.clear();
                    }
                    return outcome;
                });
                EXPECT_TRUE(result == 0 || result == 1) << "the child ended with " << result;
                if (result != 0 && result != 1) break;
                if (!in_memory) {
                    // A fresh process: the rows there, and NEW as acknowledged.
                    const int check = RunInChild([&] {
                        FreshEngine();
                        session_ = GetCurrentSession();
                        directory_ = OpenDirectory();
                        std::set<std::string> codes = codes_in(Open("shelf"));
                        cursors_.clear();
                        const bool added = call.appends && result == 0;
                        return codes.size() == kRows + 1 + (added ? 1u : 0u) && codes.count("KEPT") == 1 &&
                                       codes.count("NEW") == (added ? 1u : 0u)
                                   ? 0
                                   : 1;
                    });
                    EXPECT_EQ(check, 0);
                    // Also after a call that ran out of memory having taken
                    // new room (an append's new note, an added index's first
                    // page): none of it is left on no chain or free list.
                    EXPECT_TRUE(TableFilesSound(CheckFolderTables(Folder())));
                }
                if (result == 0) break;
            }
        }
    }
}

#endif

}  // namespace
}  // namespace kelpar::testing
