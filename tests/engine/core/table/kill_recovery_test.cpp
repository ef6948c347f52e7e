// A writer killed at a random moment never costs a table. A forked child
// edits a stock table (with a memo) in one way of writing and logs each
// operation before it starts it, and a commit mark once the write that makes
// it durable (a flush, FlushBuffers(force), a commit, a restructure, an index
// added or deleted) has returned. The parent kills it (SIGKILL) after a
// seeded random delay, then opens the table: it must open, pass the whole
// three-file check, and hold every committed record with its last committed
// values and note; a record touched by the operations cut off may hold any
// state those operations passed through, fields and note alike. A changed
// note is written to fresh blocks, so none is ever lost part way: the
// data-lost hook hears of nothing. Inside a transaction a note is still
// saved again in place: one that a commit cut off is gone as a whole (the
// data-lost hook hears of it).
//
// The later ways kill the writer exactly: it dies at a seeded random write or
// truncate of its files (the fault seam), so every kill falls inside a flush,
// an emptying or a creation; the torn ways let the write go up to the first
// or second file page boundary it crosses first, as the kernel leaves a write
// that a kill stops part way. With a survivor, another process keeps the
// table open with a cursor positioned throughout, reads on after the kill
// through every index (repairing what the writer left), and only then does
// the fresh opener check the table.
//
// Runs per way of writing: KELPAR_KILL_RUNS, else 8 (CI or not); seeds moved
// on by KELPAR_KILL_SEED.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "engine/core/cursor/editing/editing_fixture.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"

namespace kelpar::testing {
namespace {

enum class TWriteWay { SharedFlush, ExclusiveForce, Commits, Restructures, IndexBuilds, Empties, Creations, NoteRewrites };

const char* WayName(TWriteWay way) {
    switch (way) {
        case TWriteWay::SharedFlush: return "shared appends, flush after each change";
        case TWriteWay::ExclusiveForce: return "exclusive writes, FlushBuffers(force)";
        case TWriteWay::Commits: return "transaction commits";
        case TWriteWay::Restructures: return "restructures";
        case TWriteWay::IndexBuilds: return "AddSecondaryIndex / DeleteIndex";
        case TWriteWay::Empties: return "exclusive writes and EmptyTable";
        case TWriteWay::Creations: return "CreateTable of tables with indexes and a memo";
        case TWriteWay::NoteRewrites: return "shared note rewrites, flush after each change";
    }
    return "";
}

int KillRunCount() {
    if (const char* runs = std::getenv("KELPAR_KILL_RUNS")) {
        const int n = std::atoi(runs);
        if (n > 0) return n;
    }
    return 8;
}

// Added to every seed: KELPAR_KILL_SEED, so that long runs in parallel
// processes each meet other kills.
unsigned KillSeedOffset() {
    const char* seed = std::getenv("KELPAR_KILL_SEED");
    return seed != nullptr ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 0u;
}

// The note a record holds for its values: its length and bytes follow from them.
std::string NoteFor(const std::string& code, int32_t qty, int length) {
    std::string note(static_cast<size_t>(length), ' ');
    for (int i = 0; i < length; ++i) note[static_cast<size_t>(i)] = static_cast<char>('a' + (qty + i + code[1]) % 26);
    return note;
}

struct TRow {
    std::string name;
    int32_t qty = 0;
    int note = 0;
    friend bool operator==(const TRow&, const TRow&) = default;
};
using TState = std::optional<TRow>;  // nullopt: no such record

// What the log says: the committed state of every code, and for the codes
// that the cut-off operations touched every state those passed through.
struct TLogModel {
    std::map<std::string, TRow> committed;
    std::map<std::string, std::vector<TState>> pending;
    int commits = 0;
    // An EmptyTable was cut off: the table holds every committed record or none.
    bool empty_cut = false;
    // Tables made ('N' name), and whether the last one's creation was cut off.
    std::vector<std::string> created;
    bool creation_cut = false;
};

TLogModel ReadLog(const std::string& path) {
    TLogModel model;
    std::vector<std::pair<std::string, TState>> batch;
    bool empty_in_batch = false;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        char op = 0;
        fields >> op;
        if (op == 'N') {
            std::string name;
            fields >> name;
            model.created.push_back(name);
            model.creation_cut = true;
            continue;
        }
        if (op == 'E') {
            for (const auto& [code, row] : model.committed) batch.emplace_back(code, std::nullopt);
            empty_in_batch = true;
            continue;
        }
        if (op == 'C') {
            model.creation_cut = empty_in_batch = false;
            for (auto& [code, state] : batch) {
                if (state) {
                    model.committed[code] = *state;
                } else {
                    model.committed.erase(code);
                }
            }
            batch.clear();
            ++model.commits;
            continue;
        }
        std::string code;
        fields >> code;
        if (op == 'D') {
            batch.emplace_back(code, std::nullopt);
            continue;
        }
        TRow row;
        fields >> row.name >> row.qty >> row.note;
        // A line cut short by the kill is an operation that did not start.
        if (!fields) break;
        batch.emplace_back(code, row);
    }
    model.empty_cut = empty_in_batch;
    for (auto& [code, state] : batch) {
        auto& states = model.pending[code];
        if (states.empty()) {
            auto found = model.committed.find(code);
            states.push_back(found == model.committed.end() ? TState{} : TState{found->second});
        }
        states.push_back(state);
    }
    return model;
}

// How the writer dies and what it writes to.
struct TKills {
    // At a seeded write or truncate instead of after a random delay.
    bool exactly = false;
    // See Survivor.
    bool survivor = false;
    // At its first writes in turn, one a run.
    bool in_turn = false;
    // Exact kills, a third of them of writes torn at the first or the
    // second file page boundary they cross.
    bool torn = false;
    // A table whose note field comes before the code.
    bool note_first = false;
};

class KillRecoveryTest : public EditingFixture {
protected:
    void SetUp() override {
        EditingFixture::SetUp();
        session_->SetPrivateDir(work_.path());
    }

    // One child's life: edits in the given way until it is killed. Every
    // operation is logged before it starts; 'C' once it is durable.
    static int Writer(TWriteWay way, const std::string& folder, const std::string& work, const std::string& table,
                      const std::string& log_path, unsigned seed, const std::optional<os::fault::TFaultPlan>& kill,
                      Channel& channel) {
        FreshEngine();
        TDataSession* session = GetCurrentSession();
        session->SetPrivateDir(work);
        TDataDirectory* directory = session->OpenDataDirectory("Books", folder);
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log < 0) return 2;
        auto write_line = [&](const std::string& text) {
            const std::string line = text + "\n";
            if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
        };
        const bool exclusive =
            way != TWriteWay::SharedFlush && way != TWriteWay::Commits && way != TWriteWay::NoteRewrites;
        auto cursor = std::make_unique<TDataCursor>(*directory);
        cursor->SetTableName(table);
        cursor->SetExclusive(exclusive);
        cursor->OpenCursor();
        std::mt19937 rng(seed);
        std::vector<std::string> live;
        int next_code = 0;
        // Note rewrites take lengths about the block boundaries (494 data
        // bytes a block), growing and shrinking chains in turn.
        auto note_length = [&] {
            static constexpr int kLengths[] = {0, 1, 493, 494, 495, 988, 989, 2500, 6000};
            if (way != TWriteWay::NoteRewrites) return static_cast<int>(rng() % 1600);
            return kLengths[rng() % std::size(kLengths)];
        };
        // One change: an append, or a modify or delete of a live record.
        auto change = [&](TDataCursor& c) {
            int pick = static_cast<int>(rng() % 10);
            if (way == TWriteWay::NoteRewrites) pick = live.size() < 6 ? 0 : 6;
            if (live.empty() || pick < 6) {
                char code[16];
                std::snprintf(code, sizeof code, "K%05d", next_code++);
                TRow row{"n" + std::to_string(rng() % 1000), static_cast<int32_t>(rng() % 500), note_length()};
                write_line(std::string("A ") + code + " " + row.name + " " + std::to_string(row.qty) + " " +
                           std::to_string(row.note));
                std::vector<uint8_t> image = Image(c, {code, row.name, row.qty});
                if (row.note > 0) {
                    const std::string note = NoteFor(code, row.qty, row.note);
                    if (c.OpenBlob(c.GetFieldNumber("Notes"), image.data(), 2, false, true) != 0) std::abort();
                    if (c.PutBlob(c.GetFieldNumber("Notes"), image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                                  row.note, false) != 0) {
                        std::abort();
                    }
                }
                c.AppendRecord(image.data(), false);
                live.push_back(code);
                return;
            }
            const size_t at = rng() % live.size();
            const std::string code = live[at];
            c.SelectIndex(0);
            std::vector<uint8_t> image = Image(c, {code, "", 0});
            TKeyBuffer key{};
            c.BuildKey(image.data(), key.data(), image.data());
            if (!c.SearchKey(key.data(), false, false)) std::abort();
            // A shared locking read compares the buffer with the record.
            if (c.GetCurRecord(image.data(), false) != 0 || c.GetCurRecord(image.data(), true) != 0) std::abort();
            if (pick < 8) {
                TRow row{"m" + std::to_string(rng() % 1000), static_cast<int32_t>(rng() % 500), note_length()};
                write_line("A " + code + " " + row.name + " " + std::to_string(row.qty) + " " +
                           std::to_string(row.note));
                Put(c, image, {code, row.name, row.qty});
                const std::string note = NoteFor(code, row.qty, row.note);
                if (c.OpenBlob(c.GetFieldNumber("Notes"), image.data(), 2, false, true) != 0) std::abort();
                if (c.TruncateBlob(c.GetFieldNumber("Notes"), image.data(), 0, false) != 0) std::abort();
                if (row.note > 0 && c.PutBlob(c.GetFieldNumber("Notes"), image.data(), 0,
                                              reinterpret_cast<const uint8_t*>(note.data()), row.note, false) != 0) {
                    std::abort();
                }
                c.ModifyRecord(image.data(), true, false);
            } else {
                write_line("D " + code);
                c.DeleteRecord(image.data(), false);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
            }
        };
        TIndexDesc extra;
        extra.IndexName = "Extra";
        extra.KeyFieldCount = 2;
        extra.KeyFields[0] = static_cast<int16_t>(cursor->GetFieldNumber("Qty"));
        extra.KeyFields[1] = static_cast<int16_t>(cursor->GetFieldNumber("Name"));
        channel.Send('R');
        // Armed for good: the process ends at that call.
        if (kill) os::fault::Arm(*kill);
        for (int step = 0;; ++step) {
            switch (way) {
                case TWriteWay::SharedFlush:
                case TWriteWay::NoteRewrites:
                    change(*cursor);
                    break;
                case TWriteWay::ExclusiveForce:
                    change(*cursor);
                    cursor->FlushBuffers(true, false, true, true, true);
                    break;
                case TWriteWay::Commits: {
                    directory->StartTransaction();
                    const int changes = 1 + static_cast<int>(rng() % 5);
                    for (int i = 0; i < changes; ++i) change(*cursor);
                    directory->Commit(true, false);
                    break;
                }
                case TWriteWay::Restructures: {
                    change(*cursor);
                    change(*cursor);
                    cursor->FlushBuffers(true, false, true, true, true);
                    write_line("C");
                    cursor.reset();
                    // Index road and full road by turns: the descending
                    // index turned round, or the BLOB block size changed.
                    auto r = std::make_unique<TDataCursor>(*directory);
                    r->SetTableName(table);
                    r->SetExclusive(true);
                    r->OpenCursor();
                    TTableDefinition d;
                    d.Fields = r->Table()->DataFile().FieldDescs();
                    for (int slot = 0; slot <= r->GetIndexCount(); ++slot) d.Indexes.push_back(r->GetIndexDesc(slot));
                    d.BlobBlockSize = r->GetBlobBlockSize();
                    r->CloseCursor(false);
                    if (step % 2 == 0) {
                        d.Indexes[2].Descending = d.Indexes[2].Descending != 0 ? 0 : 1;
                    } else {
                        d.BlobBlockSize = d.BlobBlockSize == 512 ? 1024 : 512;
                    }
                    r->RestructureTable(d, -1, true);
                    r.reset();
                    cursor = std::make_unique<TDataCursor>(*directory);
                    cursor->SetTableName(table);
                    cursor->SetExclusive(true);
                    cursor->OpenCursor();
                    break;
                }
                case TWriteWay::Empties:
                    change(*cursor);
                    change(*cursor);
                    cursor->FlushBuffers(true, false, true, true, true);
                    if (step % 2 == 1) {
                        write_line("C");
                        write_line("E");
                        cursor->EmptyTable();
                        live.clear();
                    }
                    break;
                case TWriteWay::Creations: {
                    write_line("N " + table + "n" + std::to_string(step));
                    TTableDefinition d = StockDefinition(true);
                    TDataCursor creator(*directory);
                    creator.SetTableName(table + "n" + std::to_string(step));
                    creator.SetExclusive(true);
                    creator.CreateTable(d);
                    break;
                }
                case TWriteWay::IndexBuilds:
                    change(*cursor);
                    cursor->FlushBuffers(true, false, true, true, true);
                    write_line("C");
                    if (step % 2 == 0) {
                        cursor->AddSecondaryIndex(extra);
                    } else {
                        cursor->DeleteIndex("Extra", true);
                    }
                    break;
            }
            write_line("C");
        }
    }

    // The table as a fresh opener finds it, against the log; the problems.
    // strict: every note whole (a transaction still saves notes in place, so
    // a commit cut off may drop one, reported to the data-lost hook).
    std::vector<std::string> Check(const std::string& table, const TLogModel& model, bool strict,
                                   std::set<std::string>* codes_found = nullptr) {
        std::vector<std::string> problems;
        std::unique_ptr<TDataCursor> c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName(table);
        int lost = 0;
        c->SetDataLostHook([&](TDataCursor&, uint8_t, const std::string&, bool&, bool&) { ++lost; });
        try {
            c->OpenCursor();
        } catch (const EKELPAREngineError& e) {
            problems.push_back("the table does not open: " + std::to_string(e.ErrorCode));
            return problems;
        }
        values_lost_ += lost;
        if (strict && lost != 0) problems.push_back(std::to_string(lost) + " values reported lost");
        for (const std::string& p : CheckTableFiles(*c->Table())) problems.push_back(p);
        struct TFound {
            std::string name;
            int32_t qty = 0;
            std::string note;
            // Its slot crosses a file page boundary, where the kernel may
            // stop a write that a kill cuts off.
            bool torn = false;
        };
        std::map<std::string, TFound> found;
        try {
            const int64_t start = c->Table()->DataFile().DataStart();
            const int64_t record_size = c->Table()->DataFile().GetRecordSize();
            std::vector<uint8_t> image(c->RecordSize());
            c->SelectIndex(0);
            c->SetToBegin();
            while (c->GetNextRecord(image.data()) == 0) {
                const StockRow row = Row(*c, image.data());
                const int64_t at = start + (c->PhysicalRecordNo() - 1) * record_size;
                TFound got{row.name, row.qty, {}, at / 4096 != (at + record_size - 1) / 4096};
                int32_t size = 0;
                if (c->OpenBlob(c->GetFieldNumber("Notes"), image.data(), 1, false, true) != 0 ||
                    c->GetBlobSize(c->GetFieldNumber("Notes"), image.data(), false, size) != 0) {
                    problems.push_back(row.code + ": its note does not open");
                } else {
                    got.note.assign(static_cast<size_t>(size), '\0');
                    int32_t read = 0;
                    if (size > 0 && c->GetBlob(c->GetFieldNumber("Notes"), image.data(), 0,
                                               reinterpret_cast<uint8_t*>(got.note.data()), size, read, false) != 0) {
                        problems.push_back(row.code + ": its note does not read");
                    }
                    c->FreeBlob(c->GetFieldNumber("Notes"), image.data(), false, true);
                }
                if (!found.emplace(row.code, got).second) problems.push_back(row.code + " met twice");
            }
        } catch (const EKELPAREngineError& e) {
            problems.push_back("the primary index walk fails: " + std::to_string(e.ErrorCode));
        }
        if (model.empty_cut && !found.empty() && found.size() != model.committed.size()) {
            problems.push_back("an emptying cut off left " + std::to_string(found.size()) + " of " +
                               std::to_string(model.committed.size()) + " records");
        }
        if (codes_found != nullptr) {
            for (const auto& [code, row] : found) codes_found->insert(code);
        }
        std::set<std::string> codes;
        for (const auto& [code, row] : model.committed) codes.insert(code);
        for (const auto& [code, states] : model.pending) codes.insert(code);
        for (const auto& [code, row] : found) codes.insert(code);
        for (const std::string& code : codes) {
            auto f = found.find(code);
            auto p = model.pending.find(code);
            std::vector<TState> allowed;
            if (p != model.pending.end()) {
                allowed = p->second;
            } else {
                auto m = model.committed.find(code);
                allowed.push_back(m == model.committed.end() ? TState{} : TState{m->second});
            }
            // One of the allowed states whole: its fields with its note.
            bool ok = false;
            if (f == found.end()) {
                ok = std::find(allowed.begin(), allowed.end(), TState{}) != allowed.end();
            } else {
                bool fields = false, note = false, name = false, qty = false;
                for (const TState& s : allowed) {
                    if (!s) continue;
                    const bool same_fields = s->name == f->second.name && s->qty == f->second.qty;
                    const bool same_note = NoteFor(code, s->qty, s->note) == f->second.note;
                    if (same_fields && same_note) ok = true;
                    fields = fields || same_fields;
                    note = note || same_note;
                    name = name || s->name == f->second.name;
                    qty = qty || s->qty == f->second.qty;
                }
                // Not strict: a note saved again in place by a commit cut
                // off part way may be gone as a whole.
                if (!strict && p != model.pending.end()) ok = ok || (fields && (note || f->second.note.empty()));
                // A record that a change cut off was writing across a file
                // page boundary may be torn there: each field old or new.
                if (p != model.pending.end() && f->second.torn) {
                    ok = ok || (name && qty && (note || (!strict && f->second.note.empty())));
                }
            }
            if (!ok) {
                // What the record may have been and whose note it holds: a
                // failure then tells a cut commit's own mix of states from a
                // note of another record.
                std::string detail = p != model.pending.end() ? " [pending" : " [committed";
                detail += strict ? ", strict" : ", not strict";
                if (f != found.end() && f->second.torn) detail += ", torn";
                detail += "; allowed:";
                for (const TState& s : allowed) {
                    if (!s) {
                        detail += " none";
                        continue;
                    }
                    detail += " " + s->name + "/" + std::to_string(s->qty) + "/" + std::to_string(s->note);
                    if (f != found.end() && NoteFor(code, s->qty, s->note) == f->second.note) detail += "(note matches)";
                }
                if (f != found.end() && !f->second.note.empty()) {
                    auto whose = [&](const std::string& other, const TRow& r, const char* how) {
                        if (NoteFor(other, r.qty, r.note) == f->second.note) {
                            detail += std::string("; the note is ") + how + " " + other + "'s " + r.name + "/" +
                                      std::to_string(r.qty) + "/" + std::to_string(r.note);
                        }
                    };
                    for (const auto& [other, r] : model.committed) whose(other, r, "committed");
                    for (const auto& [other, states] : model.pending) {
                        for (const TState& s : states) {
                            if (s) whose(other, *s, "pending");
                        }
                    }
                    detail += "; note starts " + f->second.note.substr(0, 12);
                }
                detail += "]";
                problems.push_back(code + (f == found.end() ? std::string(" is missing")
                                                            : " holds " + f->second.name + "/" +
                                                                  std::to_string(f->second.qty) + " with a note of " +
                                                                  std::to_string(f->second.note.size())) + detail);
            }
        }
        return problems;
    }

    // A process that keeps the table open: positioned before the writer
    // starts, it reads on after the kill ('K'), then walks every index; it
    // answers 'c' when the files showed a write cut off, 'w' otherwise, and
    // writes the codes it met to out_path. Strict change detection checks at
    // every read; without it a Refresh looks for changes first. In a
    // transaction (rolled back at the end) the transaction lock finds the cut.
    static int Survivor(const std::string& folder, const std::string& table, bool strict, bool in_transaction,
                        const std::string& out_path, Channel& channel) {
        FreshEngine();
        TDataSession* session = GetCurrentSession();
        session->SetStrictChangeDetection(strict);
        TDataDirectory* directory = session->OpenDataDirectory("Books", folder);
        TDataCursor c(*directory);
        c.SetTableName(table);
        c.SetDataLostHook([](TDataCursor&, uint8_t, const std::string&, bool&, bool&) {});
        c.OpenCursor();
        std::vector<uint8_t> image(c.RecordSize());
        c.SelectIndex(0);
        c.SetToBegin();
        for (int i = 0; i < 2; ++i) {
            if (c.GetNextRecord(image.data()) != 0) return 3;
        }
        channel.Send('R');
        if (channel.Receive() != 'K') return 4;
        const bool cut = c.Table()->NeedsRepair();
        channel.Send(cut ? 'c' : 'w');
        int problems = 0;
        try {
            if (in_transaction) directory->StartTransaction();
            // The caller's view carries on from where it stood.
            const int16_t status = c.GetNextRecord(image.data());
            if (status != 0 && status != KELPAR_EOF) ++problems;
            if (!strict) c.Refresh();
            std::multiset<std::string> first;
            for (int slot = 0; slot <= c.GetIndexCount(); ++slot) {
                std::multiset<std::string> codes;
                c.SelectIndex(slot);
                c.SetToBegin();
                while (c.GetNextRecord(image.data()) == 0) codes.insert(Row(c, image.data()).code);
                if (slot == 0) {
                    first = codes;
                } else if (codes != first) {
                    std::fprintf(stderr, "survivor: index %d holds %zu keys, the primary %zu\n", slot, codes.size(),
                                 first.size());
                    ++problems;
                }
            }
            std::ofstream out(out_path);
            for (const std::string& code : first) out << code << "\n";
            if (in_transaction) directory->Rollback();
        } catch (const EKELPAREngineError& e) {
            std::fprintf(stderr, "survivor: engine error %u: %s\n", e.ErrorCode, e.what());
            ++problems;
        }
        if (c.Table()->NeedsRepair()) {
            std::fprintf(stderr, "survivor: the cut write is still there\n");
            ++problems;
        }
        return problems == 0 ? 0 : 1;
    }

    // Records committed before the writer starts, logged as one commit.
    void Prefill(const std::string& table, const std::string& log_path, int rows) {
        TDataCursor c(*directory_);
        c.SetTableName(table);
        c.OpenCursor();
        std::ofstream log(log_path);
        for (int i = 0; i < rows; ++i) {
            char code[16];
            std::snprintf(code, sizeof code, "P%03d", i);
            const TRow row{"p" + std::to_string(i), i, 40 + 90 * i};
            log << "A " << code << " " << row.name << " " << row.qty << " " << row.note << "\n";
            std::vector<uint8_t> image = Image(c, {code, row.name, row.qty});
            const std::string note = NoteFor(code, row.qty, row.note);
            ASSERT_EQ(c.OpenBlob(c.GetFieldNumber("Notes"), image.data(), 2, false, true), 0);
            ASSERT_EQ(c.PutBlob(c.GetFieldNumber("Notes"), image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()), row.note,
                                false),
                      0);
            c.AppendRecord(image.data(), false);
        }
        log << "C\n";
        c.CloseCursor(true);
    }

    // Every table the writer made opens and is sound; the one whose creation
    // was cut off is missing, sound, or refused with an engine error that
    // names it, and can then be made again over its remains.
    std::vector<std::string> CheckCreated(const TLogModel& model) {
        std::vector<std::string> problems;
        for (size_t i = 0; i < model.created.size(); ++i) {
            const std::string& name = model.created[i];
            const bool cut = model.creation_cut && i + 1 == model.created.size();
            if (cut && !directory_->TableExists(name, false)) continue;
            TDataCursor c(*directory_);
            c.SetTableName(name);
            try {
                c.OpenCursor();
                for (const std::string& p : CheckTableFiles(*c.Table())) problems.push_back(name + ": " + p);
                if (c.GetRecordCount() != 0) problems.push_back(name + " holds records");
                continue;
            } catch (const EKELPAREngineError& e) {
                // The table's name, or the path of its data file.
                const std::string file = "/" + name + ".DAT";
                const bool names_it = e.ErrorTable == name || (e.ErrorTable.size() > file.size() &&
                                                               e.ErrorTable.ends_with(file));
                if (!cut || !names_it) {
                    problems.push_back(name + " does not open: " + std::to_string(e.ErrorCode) + " for '" +
                                       e.ErrorTable + "'");
                    continue;
                }
                ++creations_refused_;
            }
            TTableDefinition d = StockDefinition(true);
            d.Overwrite = true;
            TDataCursor again(*directory_);
            again.SetTableName(name);
            again.SetExclusive(true);
            again.CreateTable(d);
            if (!TableFilesSound(dir_.path(), name)) problems.push_back(name + " made again is not sound");
        }
        return problems;
    }


    void KillRuns(TWriteWay way, unsigned seed_base, const TKills& how = {}) {
        const bool kill_exactly = how.exactly || how.torn;
        const bool survivor = how.survivor;
        const bool in_turn = how.in_turn;
        const int runs = KillRunCount();
        int failed = 0, checked = 0, commits = 0, cuts = 0;
        for (int run = 0; run < runs; ++run) {
            const unsigned seed = seed_base + KillSeedOffset() + static_cast<unsigned>(run);
            const std::string table = "k" + std::to_string(run);
            const TTableDefinition definition = how.note_first ? StockDefinitionNoteFirst() : StockDefinition(true);
            MakeStock(table, true, &definition);
            const std::string log_path = dir_ / (table + ".log");
            const std::string seen_path = dir_ / (table + ".seen");
            const std::string folder = dir_.path();
            const std::string work = work_.path();
            std::mt19937 rng(seed * 7919u);
            std::optional<os::fault::TFaultPlan> kill;
            if (kill_exactly) {
                // Writes mostly; every few runs the cut of the write mark (a
                // truncate), after every header went.
                os::fault::TFaultPlan plan;
                plan.Kill = true;
                const bool truncate = way != TWriteWay::Creations && run % 3 == 2 && !in_turn;
                plan.Kind = truncate ? os::fault::Call::Truncate : os::fault::Call::Write;
                const unsigned span = way == TWriteWay::Creations ? 40u : truncate ? 12u : 150u;
                plan.Nth = in_turn ? 1 + run : 1 + static_cast<int64_t>(rng() % span);
                // Torn every third run, at the first or the second boundary by turns.
                if (how.torn && !truncate && run % 3 == 1) plan.Tear = 1 + (run / 3) % 2;
                kill = plan;
            }
            std::optional<ChildProcess> keeper;
            if (survivor) {
                Prefill(table, log_path, 6);
                const bool strict = run % 2 == 1;
                const bool in_transaction = run % 4 >= 2;
                keeper.emplace([&](Channel& channel) {
                    try {
                        return Survivor(folder, table, strict, in_transaction, seen_path, channel);
                    } catch (const EKELPAREngineError& e) {
                        std::fprintf(stderr, "survivor: engine error %u: %s\n", e.ErrorCode, e.what());
                        return 98;
                    }
                });
                ASSERT_EQ(keeper->Receive(), 'R');
            }
            {
                ChildProcess child([&](Channel& channel) {
                    try {
                        return Writer(way, folder, work, table, log_path, seed, kill, channel);
                    } catch (const EKELPAREngineError& e) {
                        std::fprintf(stderr, "writer: engine error %u: %s\n", e.ErrorCode, e.what());
                        return 98;
                    }
                });
                ASSERT_EQ(child.Receive(), 'R');
                if (!kill) {
                    // A restructure takes longer than a change: its kills spread wider.
                    const unsigned spread = way == TWriteWay::Restructures ? 200000u : 60000u;
                    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % spread));
                    child.Kill();
                }
                EXPECT_EQ(child.Wait(), -1) << "the writer ended before it was killed";
            }
            if (keeper) {
                keeper->Send('K');
                if (keeper->Receive() == 'c') ++cuts;
                EXPECT_EQ(keeper->Wait(), 0) << WayName(way) << ", seed " << seed << ": the survivor's reads";
            }
            const TLogModel model = ReadLog(log_path);
            commits += model.commits;
            if (model.empty_cut) ++cuts;
            std::set<std::string> codes;
            std::vector<std::string> problems = Check(table, model, way != TWriteWay::Commits, &codes);
            for (const std::string& p : CheckCreated(model)) problems.push_back(p);
            if (survivor) {
                std::set<std::string> seen;
                std::ifstream in(seen_path);
                for (std::string code; std::getline(in, code);) seen.insert(code);
                if (seen != codes) problems.push_back("the survivor read other records than a fresh opener");
            }
            ++checked;
            if (!problems.empty()) ++failed;
            EXPECT_TRUE(TableFilesSound(problems)) << WayName(way) << ", seed " << seed;
        }
        // A cut: a write the survivor found cut off, or an emptying cut off.
        std::cout << "[kill] " << WayName(way) << (survivor ? ", a survivor reading on" : "")
                  << (how.torn ? ", writes torn at page boundaries" : "") << (how.note_first ? ", note first" : "")
                  << ": " << runs
                  << " kills (" << cuts << " cut a write or an emptying off), " << checked << " tables checked, " << commits
                  << " commits logged, " << values_lost_ << " values reported lost, " << creations_refused_
                  << " cut creations refused, " << failed << " failed\n";
    }

    TempDir work_;
    int values_lost_ = 0;
    int creations_refused_ = 0;
};

TEST_F(KillRecoveryTest, SharedWritesFlushedAfterEachChange) { KillRuns(TWriteWay::SharedFlush, 1000); }
TEST_F(KillRecoveryTest, ExclusiveWritesWithForcedFlush) { KillRuns(TWriteWay::ExclusiveForce, 2000); }
TEST_F(KillRecoveryTest, TransactionCommits) { KillRuns(TWriteWay::Commits, 3000); }
TEST_F(KillRecoveryTest, Restructures) { KillRuns(TWriteWay::Restructures, 4000); }
TEST_F(KillRecoveryTest, IndexesAddedAndDeleted) { KillRuns(TWriteWay::IndexBuilds, 5000); }
TEST_F(KillRecoveryTest, EmptyingLeavesEveryRecordOrNone) { KillRuns(TWriteWay::Empties, 6000, {.exactly = true}); }
TEST_F(KillRecoveryTest, CreationLeavesNoTableOrASoundOne) { KillRuns(TWriteWay::Creations, 7000, {.exactly = true}); }
// The processes that keep the table open repair what the killed writer left.
TEST_F(KillRecoveryTest, SurvivorsReadOnAfterASharedWriterDies) {
    KillRuns(TWriteWay::SharedFlush, 8000, {.exactly = true, .survivor = true});
}
TEST_F(KillRecoveryTest, SurvivorsReadOnAfterACommitDies) {
    KillRuns(TWriteWay::Commits, 9000, {.exactly = true, .survivor = true});
}
TEST_F(KillRecoveryTest, NotesRewrittenWhole) { KillRuns(TWriteWay::NoteRewrites, 10000); }
// A writer that dies at the first writes of a flush, before anything but its
// mark went, is still seen by those who keep the table open.
TEST_F(KillRecoveryTest, SurvivorsSeeAWriterDieAtItsFirstWrites) {
    KillRuns(TWriteWay::SharedFlush, 11000, {.exactly = true, .survivor = true, .in_turn = true});
}
// Writes stopped part way at a page boundary, in the table as it is and in
// one whose note field comes first.
TEST_F(KillRecoveryTest, TornSharedWrites) { KillRuns(TWriteWay::SharedFlush, 12000, {.torn = true}); }
TEST_F(KillRecoveryTest, TornExclusiveFlushes) {
    KillRuns(TWriteWay::ExclusiveForce, 13000, {.torn = true, .note_first = true});
}
TEST_F(KillRecoveryTest, TornCommits) { KillRuns(TWriteWay::Commits, 14000, {.torn = true}); }
TEST_F(KillRecoveryTest, TornCommitsNoteFirst) {
    KillRuns(TWriteWay::Commits, 15000, {.torn = true, .note_first = true});
}
TEST_F(KillRecoveryTest, TornCommitsBesideASurvivor) {
    KillRuns(TWriteWay::Commits, 16000, {.survivor = true, .torn = true});
}

}  // namespace
}  // namespace kelpar::testing
