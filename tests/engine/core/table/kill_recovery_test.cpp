// A writer killed at a random moment never costs a table. A forked child
// edits a stock table (with a memo) in one way of writing and logs each
// operation before it starts it, and a commit mark once the write that makes
// it durable (a flush, FlushBuffers(force), a commit, a restructure, an index
// added or deleted) has returned. The parent kills it (SIGKILL) after a
// seeded random delay, then opens the table: it must open, pass the whole
// three-file check, and hold every committed record with its last committed
// values and note; a record touched by the operations cut off may hold any
// state those operations passed through, fields and note alike. A changed
// note is written to fresh blocks, inside a transaction too, so none is ever
// lost part way: the data-lost hook hears of nothing.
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
// The torn ways tear records: their tables span a dozen file pages (3 in
// CI; a pad field whose length changes from way to way and every six runs
// moves where the boundaries fall in the slots), the writer changes mostly
// records whose slots cross a boundary, and half of the runs tear the N-th
// write of the data file that crosses one. The seam reports each tear; the
// summary line counts the kills that tore a write and those that tore a
// record slot.
//
// The ways that keep identifiers write as an import does: deletes first,
// then appends under identifiers at or below the table's last one (those of
// deleted records) into the freed slots, and records given another
// identifier in place. The identifier is then part of a record's state.
//
// The check: a record that no cut-off operation touched must come back with
// its committed state whole (fields, identifier where the way chose it, note);
// missing, it is a committed record lost. One that the cut-off operations
// touched may hold any state they passed through, or none where one of them
// deleted it or had not yet appended it; where its slot crosses a page
// boundary, a change cut off there may leave the slot's bytes before the
// boundary of one of those states and the bytes after it of another (code,
// name, quantity and identifier compared byte by byte), and a note reference
// torn there may be dropped, reported to the data-lost hook. An append into
// a deleted slot comes back whole or not at all: the freed slot's old
// record's bytes are no state of the appended record.
//
// Runs per way of writing: KELPAR_KILL_RUNS, else 8 (a torn way 4 in CI);
// seeds moved on by KELPAR_KILL_SEED.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "engine/core/restructure/restructure_files.h"
#include "platform/fault_injection.h"
#include "platform/os_file.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/file_bytes.h"

namespace kelpar::testing {
namespace {

enum class TWriteWay {
    SharedFlush,
    ExclusiveForce,
    Commits,
    Restructures,
    IndexBuilds,
    Empties,
    Creations,
    NoteRewrites,
    KeptIdCommits,
    KeptIdFlushes
};

bool KeepsIds(TWriteWay way) { return way == TWriteWay::KeptIdCommits || way == TWriteWay::KeptIdFlushes; }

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
        case TWriteWay::KeptIdCommits: return "identifiers kept as an import does, transaction commits";
        case TWriteWay::KeptIdFlushes: return "identifiers kept as an import does, exclusive FlushBuffers(force)";
    }
    return "";
}

// A torn way runs 4 times in CI (two data-file tears, a tear of any write,
// a plain kill): its runs cost more (a larger table, a writer that lives to
// its N-th data-file write), and two of them tear record slots.
int KillRunCount(bool torn) {
    if (const char* runs = std::getenv("KELPAR_KILL_RUNS")) {
        const int n = std::atoi(runs);
        if (n > 0) return n;
    }
    return torn && InCI() ? 4 : 8;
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
    int32_t id = 0;  // the record identifier; 0 where the table chose it
    friend bool operator==(const TRow&, const TRow&) = default;
};

// The code of the i-th record committed before the writer starts.
std::string PrefillCode(int i) {
    char code[16];
    std::snprintf(code, sizeof code, "P%03d", i);
    return code;
}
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
        // A line cut short by the kill is an operation that did not start.
        if (in.eof()) break;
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
        if (!fields) break;
        if (!(fields >> row.id)) row.id = 0;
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
    // Exact kills, most of them of torn writes: at the first boundary of the
    // N-th write of the data file that crosses one, or at the first or the
    // second boundary of whatever write comes N-th. The table spans many
    // pages and the writer aims at records whose slots cross a boundary.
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
    // operation is logged before it starts; 'C' once it is durable. The
    // records prefilled (PrefillCode(0).. in slots 1..) are the writer's to
    // change as well as its own; it then aims at records whose slots cross a
    // file page boundary (three changes in four, where it knows of one).
    static int Writer(TWriteWay way, const std::string& folder, const std::string& work, const std::string& table,
                      const std::string& log_path, unsigned seed, const std::optional<os::fault::TFaultPlan>& kill,
                      int prefilled, Channel& channel) {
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
        const bool keep_ids = KeepsIds(way);
        const bool exclusive = way != TWriteWay::SharedFlush && way != TWriteWay::Commits &&
                               way != TWriteWay::NoteRewrites && way != TWriteWay::KeptIdCommits;
        auto cursor = std::make_unique<TDataCursor>(*directory);
        cursor->SetTableName(table);
        cursor->SetExclusive(exclusive);
        cursor->OpenCursor();
        if (keep_ids) cursor->SuppressAutoInc(true);
        std::mt19937 rng(seed);
        std::vector<std::string> live;
        // The slot (record number) of each record where the writer knows it.
        std::map<std::string, int32_t> slot_of;
        for (int i = 0; i < prefilled; ++i) {
            live.push_back(PrefillCode(i));
            slot_of[live.back()] = i + 1;
        }
        const int64_t data_start = cursor->Table()->DataFile().DataStart();
        const int64_t record_size = cursor->Table()->DataFile().GetRecordSize();
        auto crosses = [&](int32_t n) {
            const int64_t at = data_start + (n - 1) * record_size;
            return os::CrossesWritePage(at, record_size);
        };
        auto pick = [&]() -> size_t {
            if (prefilled > 0 && rng() % 4 != 0) {
                std::vector<size_t> crossing;
                for (size_t i = 0; i < live.size(); ++i) {
                    auto s = slot_of.find(live[i]);
                    if (s != slot_of.end() && crosses(s->second)) crossing.push_back(i);
                }
                if (!crossing.empty()) return crossing[rng() % crossing.size()];
            }
            return rng() % live.size();
        };
        // Identifiers of records deleted or given another one, which an
        // import may bring back; the highest identifier given.
        std::vector<int32_t> free_ids;
        int32_t last_id = cursor->Table()->GetLastAutoInc();
        auto take_free_id = [&] {
            const size_t at = rng() % free_ids.size();
            const int32_t id = free_ids[at];
            free_ids.erase(free_ids.begin() + static_cast<std::ptrdiff_t>(at));
            return id;
        };
        int next_code = 0;
        // Note rewrites take lengths about the block boundaries (494 data
        // bytes a block), growing and shrinking chains in turn.
        auto note_length = [&] {
            static constexpr int kLengths[] = {0, 1, 493, 494, 495, 988, 989, 2500, 6000};
            if (way != TWriteWay::NoteRewrites) return static_cast<int>(rng() % 1600);
            return kLengths[rng() % std::size(kLengths)];
        };
        auto log_row = [&](const std::string& code, const TRow& row) {
            std::string line =
                "A " + code + " " + row.name + " " + std::to_string(row.qty) + " " + std::to_string(row.note);
            if (row.id != 0) line += " " + std::to_string(row.id);
            write_line(line);
        };
        // An append; id: the identifier it keeps, 0 the table's next one.
        auto append = [&](TDataCursor& c, int32_t id) {
            char code[16];
            std::snprintf(code, sizeof code, "K%05d", next_code++);
            TRow row{"n" + std::to_string(rng() % 1000), static_cast<int32_t>(rng() % 500), note_length(), id};
            log_row(code, row);
            std::vector<uint8_t> image = Image(c, {code, row.name, row.qty});
            if (id != 0) TDataCursor::SetRecordId(id, image.data());
            if (row.note > 0) {
                const std::string note = NoteFor(code, row.qty, row.note);
                if (c.OpenBlob(c.GetFieldNumber("Notes"), image.data(), 2, false, true) != 0) std::abort();
                if (c.PutBlob(c.GetFieldNumber("Notes"), image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                              row.note, false) != 0) {
                    std::abort();
                }
            }
            c.AppendRecord(image.data(), false);
            // The cursor stands on the new record.
            if (c.PhysicalRecordNo() > 0) slot_of[code] = c.PhysicalRecordNo();
            live.push_back(code);
        };
        // Stands on the record and reads it as a locking read does.
        auto stand_on = [&](TDataCursor& c, const std::string& code) {
            c.SelectIndex(0);
            std::vector<uint8_t> image = Image(c, {code, "", 0});
            TKeyBuffer key{};
            c.BuildKey(image.data(), key.data(), image.data());
            if (!c.SearchKey(key.data(), false, false)) std::abort();
            // A shared locking read compares the buffer with the record.
            if (c.GetCurRecord(image.data(), false) != 0 || c.GetCurRecord(image.data(), true) != 0) std::abort();
            slot_of[code] = c.PhysicalRecordNo();
            return image;
        };
        // A change in place; id: the identifier it gives, 0 none.
        auto modify = [&](TDataCursor& c, size_t at, int32_t id) {
            const std::string code = live[at];
            std::vector<uint8_t> image = stand_on(c, code);
            TRow row{"m" + std::to_string(rng() % 1000), static_cast<int32_t>(rng() % 500), note_length(), id};
            log_row(code, row);
            Put(c, image, {code, row.name, row.qty});
            if (id != 0) {
                free_ids.push_back(Id(image.data()));
                TDataCursor::SetRecordId(id, image.data());
            }
            const std::string note = NoteFor(code, row.qty, row.note);
            if (c.OpenBlob(c.GetFieldNumber("Notes"), image.data(), 2, false, true) != 0) std::abort();
            if (c.TruncateBlob(c.GetFieldNumber("Notes"), image.data(), 0, false) != 0) std::abort();
            if (row.note > 0 && c.PutBlob(c.GetFieldNumber("Notes"), image.data(), 0,
                                          reinterpret_cast<const uint8_t*>(note.data()), row.note, false) != 0) {
                std::abort();
            }
            c.ModifyRecord(image.data(), true, false);
        };
        auto remove = [&](TDataCursor& c, size_t at) {
            const std::string code = live[at];
            std::vector<uint8_t> image = stand_on(c, code);
            write_line("D " + code);
            c.DeleteRecord(image.data(), false);
            if (keep_ids) free_ids.push_back(Id(image.data()));
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        };
        // One change: an append, or a modify or delete of a live record.
        auto change = [&](TDataCursor& c) {
            int kind = static_cast<int>(rng() % 10);
            if (way == TWriteWay::NoteRewrites) kind = live.size() < 6 ? 0 : 6;
            if (live.empty() || kind < 6) return append(c, 0);
            const size_t at = pick();
            if (kind < 8) return modify(c, at, 0);
            remove(c, at);
        };
        // As an import writes: deletes first, so that the appends after them
        // take the freed slots (those of the records aimed at) under freed
        // identifiers, at or below the table's last one; then records given
        // another identifier in place, a freed one or one above the last.
        auto import_batch = [&](TDataCursor& c) {
            const int deletes = 1 + static_cast<int>(rng() % 3);
            for (int i = 0; i < deletes && live.size() > 1; ++i) remove(c, pick());
            const int appends = 1 + static_cast<int>(rng() % 3);
            for (int i = 0; i < appends && !free_ids.empty(); ++i) append(c, take_free_id());
            const int modifies = static_cast<int>(rng() % 3);
            for (int i = 0; i < modifies && !live.empty(); ++i) {
                const size_t at = pick();
                modify(c, at, !free_ids.empty() && rng() % 3 != 0 ? take_free_id() : ++last_id);
            }
        };
        TIndexDesc extra;
        extra.IndexName = "Extra";
        extra.KeyFieldCount = 2;
        extra.KeyFields[0] = static_cast<int16_t>(cursor->GetFieldNumber("Qty"));
        extra.KeyFields[1] = static_cast<int16_t>(cursor->GetFieldNumber("Name"));
        channel.Send('R');
        // Armed for good: the process ends at that call. A writer that never
        // reaches it (a plan its way never meets) ends, and the run fails.
        if (kill) os::fault::Arm(*kill);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (int step = 0;; ++step) {
            if (kill && std::chrono::steady_clock::now() > give_up) return 97;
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
                case TWriteWay::KeptIdCommits:
                    directory->StartTransaction();
                    import_batch(*cursor);
                    directory->Commit(true, false);
                    break;
                case TWriteWay::KeptIdFlushes:
                    import_batch(*cursor);
                    cursor->FlushBuffers(true, false, true, true, true);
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
    // Every note whole, but for the one whose note reference a torn write
    // left half new where note_torn (the repair drops it unless both halves
    // show it is the record's own, and reports it).
    std::vector<std::string> Check(const std::string& table, const TLogModel& model,
                                   std::set<std::string>* codes_found = nullptr, bool note_torn = false) {
        std::vector<std::string> problems;
        std::unique_ptr<TDataCursor> c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName(table);
        int lost = 0;
        // A record kept under a new identifier is told too, and is no loss
        // (the check below allows it where identifiers were moving); so is
        // a commit found cut off, which loses no value that was committed.
        c->SetDataLostHook([&](TDataCursor&, uint8_t cause, const std::string&, bool&, bool&) {
            if (cause != TDataCursor::kDataLostNewIdentifier && cause != TDataCursor::kDataLostCutCommit) ++lost;
        });
        try {
            c->OpenCursor();
        } catch (const EKELPAREngineError& e) {
            problems.push_back("the table does not open: " + std::to_string(e.ErrorCode));
            return problems;
        }
        values_lost_ += lost;
        if (lost > (note_torn ? 1 : 0)) problems.push_back(std::to_string(lost) + " values reported lost");
        for (const std::string& p : CheckTableFiles(*c->Table())) problems.push_back(p);
        struct TFound {
            std::string name;
            int32_t qty = 0;
            std::string note;
            // Its slot crosses a file page boundary, where the kernel may
            // stop a write that a kill cuts off.
            bool torn = false;
            int32_t id = 0;
            std::vector<uint8_t> image;
            // Where in the slot that boundary falls.
            int64_t boundary = 0;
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
                const int64_t boundary = (at / os::kWritePageSize + 1) * os::kWritePageSize - at;
                TFound got{row.name, row.qty, {}, boundary < record_size, Id(image.data()), image, boundary};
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
        // Identifiers that a cut-off change was moving between records (an
        // import giving a freed one to another record): a record of the cut
        // change may hold one of them beside another record, and the repair
        // then gives the later slot an identifier of its own.
        std::map<int32_t, std::set<std::string>> holders;
        for (const auto& [code, row] : model.committed) holders[row.id].insert(code);
        for (const auto& [code, states] : model.pending) {
            for (const TState& s : states) {
                if (s) holders[s->id].insert(code);
            }
        }
        for (const std::string& code : codes) {
            auto f = found.find(code);
            auto p = model.pending.find(code);
            std::vector<TState> allowed;
            if (p != model.pending.end()) {
                allowed = p->second;
                for (TState& s : allowed) {
                    if (s && s->id != 0 && holders[s->id].size() > 1) s->id = 0;
                }
            } else {
                auto m = model.committed.find(code);
                allowed.push_back(m == model.committed.end() ? TState{} : TState{m->second});
            }
            // One of the allowed states whole: its fields with its note.
            bool ok = false;
            if (f == found.end()) {
                ok = std::find(allowed.begin(), allowed.end(), TState{}) != allowed.end();
            } else {
                bool note = false;
                for (const TState& s : allowed) {
                    if (!s) continue;
                    // A state whose identifier the table chose holds any.
                    const bool same_id = s->id == 0 || s->id == f->second.id;
                    const bool same_fields = s->name == f->second.name && s->qty == f->second.qty && same_id;
                    const bool same_note = NoteFor(code, s->qty, s->note) == f->second.note;
                    if (same_fields && same_note) ok = true;
                    note = note || same_note;
                }
                // A record that a change cut off was writing across a file
                // page boundary may be torn there: its bytes before the
                // boundary of one state and those after it of another (a
                // field across the boundary then holds some bytes of each).
                if (p != model.pending.end() && f->second.torn && note) {
                    ok = ok || SplitAtBoundary(*c, code, f->second.image, f->second.boundary, allowed);
                }
            }
            if (!ok) {
                // What the record may have been and whose note it holds: a
                // failure then tells a cut commit's own mix of states from a
                // note of another record.
                std::string detail = p != model.pending.end() ? " [pending" : " [committed";
                if (f != found.end() && f->second.torn) {
                    detail += ", torn at byte " + std::to_string(f->second.boundary) + " of its slot";
                }
                detail += "; allowed:";
                for (const TState& s : allowed) {
                    if (!s) {
                        detail += " none";
                        continue;
                    }
                    detail += " " + s->name + "/" + std::to_string(s->qty) + "/" + std::to_string(s->note);
                    if (s->id != 0) detail += "#" + std::to_string(s->id);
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
                                                                  std::to_string(f->second.qty) + "#" +
                                                                  std::to_string(f->second.id) + " with a note of " +
                                                                  std::to_string(f->second.note.size())) + detail);
            }
        }
        return problems;
    }

    // Whether a record image holds, in its code, name and quantity (and its
    // identifier where the states name one), the bytes of one allowed state
    // before the page boundary at offset boundary and of one after it.
    static bool SplitAtBoundary(TDataCursor& c, const std::string& code, const std::vector<uint8_t>& found,
                                int64_t boundary, const std::vector<TState>& allowed) {
        struct TRange {
            size_t from, to;
            bool id;
        };
        std::vector<TRange> ranges;
        for (const TFieldDesc& d : c.Table()->DataFile().FieldDescs()) {
            if (d.FieldName == "Code" || d.FieldName == "Name" || d.FieldName == "Qty") {
                ranges.push_back({d.Offset, d.Offset + 1u + d.StoredSize, false});
            }
        }
        ranges.push_back({record_image::kRecordId, record_image::kRecordId + 4, true});
        std::vector<std::pair<const TRow*, std::vector<uint8_t>>> images;
        for (const TState& s : allowed) {
            if (!s) continue;
            std::vector<uint8_t> image = Image(c, {code, s->name, s->qty});
            if (s->id != 0) TDataCursor::SetRecordId(s->id, image.data());
            images.emplace_back(&*s, std::move(image));
        }
        for (const auto& [before, before_image] : images) {
            for (const auto& [after, after_image] : images) {
                bool same = true;
                for (const TRange& r : ranges) {
                    for (size_t b = r.from; same && b < r.to; ++b) {
                        const bool first = static_cast<int64_t>(b) < boundary;
                        // An identifier the table chose may be any; so may one
                        // the boundary tears: its bytes of two identifiers may
                        // be another record's, and the repair then gives one
                        // of the two records an identifier of its own.
                        if (r.id && ((first ? before : after)->id == 0 ||
                                     (boundary > static_cast<int64_t>(r.from) && boundary < static_cast<int64_t>(r.to)))) {
                            continue;
                        }
                        same = found[b] == (first ? before_image : after_image)[b];
                    }
                }
                if (same) return true;
            }
        }
        return false;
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

    // Records committed before the writer starts (PrefillCode(0).., in
    // slots 1..), logged as one commit with their identifiers. many: a
    // table of many pages, written through an exclusive cursor, a note in
    // every third record.
    void Prefill(const std::string& table, const std::string& log_path, int rows, bool many = false) {
        TDataCursor c(*directory_);
        c.SetTableName(table);
        c.SetExclusive(many);
        c.OpenCursor();
        std::ofstream log(log_path);
        for (int i = 0; i < rows; ++i) {
            const std::string code = PrefillCode(i);
            TRow row{"p" + std::to_string(i), i, many ? (i % 3 == 0 ? 40 + 13 * (i % 50) : 0) : 40 + 90 * i};
            std::vector<uint8_t> image = Image(c, {code, row.name, row.qty});
            if (row.note > 0) {
                const std::string note = NoteFor(code, row.qty, row.note);
                ASSERT_EQ(c.OpenBlob(c.GetFieldNumber("Notes"), image.data(), 2, false, true), 0);
                ASSERT_EQ(c.PutBlob(c.GetFieldNumber("Notes"), image.data(), 0,
                                    reinterpret_cast<const uint8_t*>(note.data()), row.note, false),
                          0);
            }
            c.AppendRecord(image.data(), false);
            row.id = Id(image.data());
            log << "A " << code << " " << row.name << " " << row.qty << " " << row.note << " " << row.id << "\n";
        }
        log << "C\n";
        c.CloseCursor(true);
    }

    // A table of many file pages, copied for each run: its files, its log,
    // its records and where its slots and their note fields lie.
    struct TTemplate {
        TTableFiles files;
        std::string log;
        int rows = 0;
        int64_t data_start = 0;
        int64_t record_size = 0;
        // The note field's bytes in a slot (its null byte and reference).
        int64_t note_from = 0, note_to = 0;
    };

    // The stock table (the note last or first) with a pad field of pad
    // bytes after the others (none for 0): the record size moves where the
    // page boundaries fall in the slots. A dozen pages of records (CI: 3,
    // each kill's check cheap).
    const TTemplate& ManyPages(bool note_first, int pad) {
        const std::string name = "many" + std::to_string(note_first) + "p" + std::to_string(pad);
        auto found = templates_.find(name);
        if (found != templates_.end()) return found->second;
        TTableDefinition d = note_first ? StockDefinitionNoteFirst() : StockDefinition(true);
        if (pad > 0) {
            const auto no = static_cast<int16_t>(d.Fields.size() + 1);
            d.Fields.push_back(Field(no, "Pad", kFieldTypeString, static_cast<uint8_t>(pad),
                                     static_cast<uint8_t>(pad + 1), 45));
        }
        TTemplate t;
        MakeStock(name, true, &d);
        {
            TDataCursor c(*directory_);
            c.SetTableName(name);
            c.OpenCursor();
            t.data_start = c.Table()->DataFile().DataStart();
            t.record_size = c.Table()->DataFile().GetRecordSize();
            for (const TFieldDesc& f : c.Table()->DataFile().FieldDescs()) {
                if (f.FieldName == "Notes") {
                    t.note_from = f.Offset;
                    t.note_to = f.Offset + 1 + f.StoredSize;
                }
            }
            c.CloseCursor(true);
        }
        t.rows = static_cast<int>((InCI() ? 3 : 12) * os::kWritePageSize / t.record_size);
        const std::string log_path = dir_ / (name + ".log");
        Prefill(name, log_path, t.rows, true);
        t.files = SaveTableFiles(dir_ / name);
        t.log = ReadFile(log_path);
        return templates_.emplace(name, std::move(t)).first->second;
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


    // A run's kill: at a seeded write or truncate; for the torn ways mostly
    // at the N-th data file write that crosses a page boundary, torn there.
    static os::fault::TFaultPlan KillPlan(TWriteWay way, const TKills& how, unsigned seed_base, int run,
                                          std::mt19937& rng) {
        os::fault::TFaultPlan plan;
        plan.Kill = true;
        if (how.torn) {
            // By turns in six runs: a data-file tear, a tear of whatever
            // write comes N-th (an index page or a note block mostly) at its
            // first or second boundary, a data-file tear, a plain kill, the
            // cut of the write mark, a data-file tear.
            switch (run % 6) {
                case 1:
                    plan.Nth = 1 + static_cast<int64_t>(rng() % 150);
                    plan.Tear = 1 + (seed_base / 1000 + run / 6) % 2;
                    break;
                case 3:
                    plan.Nth = 1 + static_cast<int64_t>(rng() % 150);
                    break;
                case 4:
                    plan.Kind = os::fault::Call::Truncate;
                    plan.Nth = 1 + static_cast<int64_t>(rng() % 12);
                    break;
                default:
                    plan.File = ".DAT";
                    plan.Nth = 1 + static_cast<int64_t>(rng() % 16);
                    plan.Tear = 1;
                    break;
            }
            return plan;
        }
        // Writes mostly; every few runs the cut of the write mark (a
        // truncate), after every header went.
        const bool truncate = way != TWriteWay::Creations && run % 3 == 2 && !how.in_turn;
        plan.Kind = truncate ? os::fault::Call::Truncate : os::fault::Call::Write;
        const unsigned span = way == TWriteWay::Creations ? 40u : truncate ? 12u : 150u;
        plan.Nth = how.in_turn ? 1 + run : 1 + static_cast<int64_t>(rng() % span);
        return plan;
    }

    void KillRuns(TWriteWay way, unsigned seed_base, const TKills& how = {}) {
        const bool kill_exactly = how.exactly || how.torn;
        const bool survivor = how.survivor;
        // Tables of many pages, the writer aiming at slots that cross them.
        const bool many_pages = how.torn;
        const int runs = KillRunCount(how.torn);
        int failed = 0, checked = 0, commits = 0, cuts = 0, tore_writes = 0, tore_slots = 0;
        for (int run = 0; run < runs; ++run) {
            const unsigned seed = seed_base + KillSeedOffset() + static_cast<unsigned>(run);
            const std::string table = "k" + std::to_string(run);
            const std::string log_path = dir_ / (table + ".log");
            const std::string seen_path = dir_ / (table + ".seen");
            const std::string tears_path = dir_ / (table + ".tears");
            const std::string folder = dir_.path();
            const std::string work = work_.path();
            int prefilled = 0;
            int64_t data_start = 0, record_size = 0, note_from = 0, note_to = 0;
            if (many_pages) {
                // Record sizes 45, 59, 76 and 97: each way starts at another
                // one and takes the next every six runs (one of each kind of
                // kill).
                static constexpr int kPads[] = {0, 12, 29, 50};
                const TTemplate& t = ManyPages(how.note_first, kPads[(seed_base / 1000 + run / 6) % 4]);
                RestoreTableFiles(dir_ / table, t.files);
                WriteFile(log_path, t.log);
                prefilled = t.rows;
                data_start = t.data_start;
                record_size = t.record_size;
                note_from = t.note_from;
                note_to = t.note_to;
            } else {
                const TTableDefinition definition = how.note_first ? StockDefinitionNoteFirst() : StockDefinition(true);
                MakeStock(table, true, &definition);
            }
            std::mt19937 rng(seed * 7919u);
            std::optional<os::fault::TFaultPlan> kill;
            if (kill_exactly) {
                kill = KillPlan(way, how, seed_base, run, rng);
                kill->TearReport = tears_path;
            }
            std::optional<ChildProcess> keeper;
            if (survivor) {
                if (!many_pages) Prefill(table, log_path, 6);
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
                        return Writer(way, folder, work, table, log_path, seed, kill, prefilled, channel);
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
            // What the kill tore, as the seam reported it: the write's
            // offset, length and where it stopped, and the file.
            bool note_torn = false;
            {
                std::ifstream tears(tears_path);
                int64_t offset = 0, bytes = 0, torn_at = 0;
                std::string file;
                const bool tore = static_cast<bool>(tears >> offset >> bytes >> torn_at >> file);
                // A plan that names the file tears its N-th write there.
                if (kill && !kill->File.empty()) {
                    EXPECT_TRUE(tore && file.ends_with(kill->File)) << WayName(way) << ", seed " << seed;
                }
                if (tore) {
                    ++tore_writes;
                    const int64_t in_slot = record_size > 0 ? (torn_at - data_start) % record_size : 0;
                    if (file.ends_with(".DAT") && torn_at > data_start && in_slot != 0) {
                        ++tore_slots;
                        note_torn = in_slot > note_from && in_slot < note_to;
                    }
                }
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
            std::vector<std::string> problems = Check(table, model, &codes, note_torn);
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
                  << ": " << runs << " kills (" << cuts << " cut a write or an emptying off";
        if (kill_exactly) std::cout << ", " << tore_writes << " tore a write, " << tore_slots << " tore a record slot";
        std::cout << "), " << checked << " tables checked, " << commits << " commits logged, " << values_lost_
                  << " values reported lost, " << creations_refused_ << " cut creations refused, " << failed
                  << " failed\n";
        // The torn ways tear records: half their runs tear a data-file write,
        // nearly always inside a slot (a write of several records may cross
        // a boundary between two); a long run shows it.
        if (how.torn && runs >= 24) {
            EXPECT_GE(3 * tore_slots, runs) << "too few kills tore a record slot";
        }
    }

    // The way that sorts: a table with no index of its own (its records
    // with notes, every fifth deleted) sorted through an exclusive cursor
    // by a child killed at its N-th write, sync or size change, each write
    // also torn at each page boundary it crosses. A fresh opener then finds
    // every live record exactly once and whole (fields, identifier, note),
    // in the old order or the new, and sound files.
    void SortKillRuns(bool at_opening = false) {
        TTableDefinition d = StockDefinition(true);
        d.Indexes.clear();
        d.Indexes.push_back(TIndexDesc{});
        d.AllowNoPrimaryIndex = true;
        ASSERT_EQ(directory_->CreateTable("base", false, false, d), 0);
        ASSERT_EQ(directory_->CloseTable(directory_->FindTable("base", false), true), 0);
        {
            TDataCursor& c = Open("base", true);
            for (int i = 0; i < 240; ++i) {
                char code[16];
                std::snprintf(code, sizeof code, "S%03d", i);
                const int32_t qty = (i * 29) % 97;
                std::vector<uint8_t> image = Image(c, {code, "n" + std::to_string(i % 13), qty});
                const std::string note = NoteFor(code, qty, 20 + (i * 41) % 700);
                ASSERT_EQ(c.OpenBlob(c.GetFieldNumber("Notes"), image.data(), 2, false, true), 0);
                ASSERT_EQ(c.PutBlob(c.GetFieldNumber("Notes"), image.data(), 0,
                                    reinterpret_cast<const uint8_t*>(note.data()), static_cast<int32_t>(note.size()),
                                    false),
                          0);
                c.AppendRecord(image.data(), false);
            }
            c.SelectIndex(kNoIndex);
            c.SetToBegin();
            std::vector<uint8_t> image(c.RecordSize());
            for (int n = 0; c.GetNextRecord(image.data()) == 0; ++n) {
                if (n % 5 == 2) c.DeleteRecord(image.data(), false);
            }
            c.CloseCursor(false);
            cursors_.clear();
        }
        // Each live record as read: code, then its identifier, fields and note.
        auto read = [&](const std::string& table, std::vector<std::string>& rows, int& lost) {
            auto c = std::make_unique<TDataCursor>(*directory_);
            c->SetTableName(table);
            c->SetDataLostHook([&](TDataCursor&, uint8_t, const std::string&, bool&, bool&) { ++lost; });
            c->OpenCursor();
            c->SelectIndex(kNoIndex);
            c->SetToBegin();
            std::vector<uint8_t> image(c->RecordSize());
            const int notes = c->GetFieldNumber("Notes");
            while (c->GetNextRecord(image.data()) == 0) {
                const StockRow row = Row(*c, image.data());
                std::string note;
                int32_t size = 0;
                if (c->OpenBlob(notes, image.data(), 1, false, true) == 0 &&
                    c->GetBlobSize(notes, image.data(), false, size) == 0 && size > 0) {
                    note.resize(static_cast<size_t>(size));
                    int32_t got = 0;
                    c->GetBlob(notes, image.data(), 0, reinterpret_cast<uint8_t*>(note.data()), size, got, false);
                    note.resize(static_cast<size_t>(got));
                }
                c->FreeBlob(notes, image.data(), false, true);
                rows.push_back(row.code + " " + std::to_string(Id(image.data())) + " " + row.name + " " +
                               std::to_string(row.qty) + " " + std::to_string(note.size()) + " " +
                               (note == NoteFor(row.code, row.qty, static_cast<int>(note.size())) ? "whole" : "other"));
            }
            c->CloseCursor(false);
        };
        std::vector<std::string> before;
        int lost = 0;
        read("base", before, lost);
        ASSERT_EQ(lost, 0);
        // At an opening: DISTINCT on Name, which drops records with notes.
        auto sort_keys = [at_opening](TDataCursor& c) {
            TFieldDesc key;
            c.Table()->FindFieldDescByName(at_opening ? "Name" : "Qty", key);
            key.Descending = 1;
            return std::vector<TFieldDesc>{key};
        };
        TSortOptions sort_options;
        sort_options.Distinct = at_opening;
        auto copy_base = [&](const std::string& name) {
            for (const char* ext : {".DAT", ".IDX", ".BLB"}) {
                std::filesystem::copy_file(dir_ / ("base" + std::string(ext)), dir_ / (name + ext),
                                           std::filesystem::copy_options::overwrite_existing);
            }
        };
        // The order the sort gives, and how many calls of each kind it makes.
        std::vector<std::string> after;
        int64_t calls[3] = {0, 0, 0};
        {
            copy_base("sorted");
            TDataCursor& c = Open("sorted", true);
            os::fault::TScopedFault count({.Kind = os::fault::Call::Write, .Nth = int64_t{1} << 40});
            ASSERT_TRUE(c.SortRecords(sort_keys(c), sort_options));
            for (int k = 0; k < 3; ++k) calls[k] = os::fault::CallCount(static_cast<os::fault::Call>(k));
            os::fault::Disarm();
            c.CloseCursor(false);
            cursors_.clear();
            read("sorted", after, lost);
            ASSERT_EQ(lost, 0);
            ASSERT_NE(after, before);
            std::vector<std::string> a = after, b = before;
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            if (!at_opening) {
                ASSERT_EQ(a, b) << "the sort itself changed the records";
            }
        }
        const std::string folder = dir_.path();
        const std::string work = work_.path();
        // A sort killed right after its commit, left for the next opening.
        auto committed = [&](const std::string& name) {
            copy_base(name);
            ChildProcess child([&](Channel&) {
                FreshEngine();
                TDataSession* session = GetCurrentSession();
                session->SetPrivateDir(work);
                TDataDirectory* directory = session->OpenDataDirectory("Books", folder);
                TDataCursor c(*directory);
                c.SetTableName(name);
                c.SetExclusive(true);
                c.OpenCursor();
                SetRestructureStepHook([](const std::string& step) {
                    if (step == "sort journal") ::raise(SIGKILL);
                });
                c.SortRecords(sort_keys(c), sort_options);
                return 0;
            });
            EXPECT_EQ(child.Wait(), -1) << name;
            EXPECT_TRUE(std::filesystem::exists(dir_ / (name + ".RJN"))) << name;
        };
        if (at_opening) {
            // The calls of the opening that completes it and repairs.
            committed("counted");
            os::fault::TScopedFault count({.Kind = os::fault::Call::Write, .Nth = int64_t{1} << 40});
            auto c = std::make_unique<TDataCursor>(*directory_);
            c->SetTableName("counted");
            c->OpenCursor();
            for (int k = 0; k < 3; ++k) calls[k] = os::fault::CallCount(static_cast<os::fault::Call>(k));
            os::fault::Disarm();
            c->CloseCursor(false);
        }
        // Every write, sync and size change, and each write torn at each
        // boundary it crosses (at most four); in CI the first four writes and
        // every fifth call after, torn at their first two.
        std::vector<os::fault::TFaultPlan> plans;
        const int64_t step = InCI() ? 5 : 1;
        const int tears = InCI() ? 2 : 4;
        for (int k = 0; k < 3; ++k) {
            for (int64_t nth = 1; nth <= calls[k]; nth += (k == 0 && nth < 4) ? 1 : step) {
                os::fault::TFaultPlan plan{.Kind = static_cast<os::fault::Call>(k), .Nth = nth, .Kill = true};
                plans.push_back(plan);
                if (k != 0) continue;
                for (int tear = 1; tear <= tears; ++tear) {
                    plan.Tear = tear;
                    plans.push_back(plan);
                }
            }
        }
        int runs = 0, old_order = 0, new_order = 0, failed = 0, stale = 0;
        for (const os::fault::TFaultPlan& plan : plans) {
            const std::string name = "s" + std::to_string(runs++);
            if (at_opening) committed(name);
            else copy_base(name);
            {
                ChildProcess child([&](Channel&) {
                    FreshEngine();
                    TDataSession* session = GetCurrentSession();
                    session->SetPrivateDir(work);
                    TDataDirectory* directory = session->OpenDataDirectory("Books", folder);
                    TDataCursor c(*directory);
                    c.SetTableName(name);
                    c.SetExclusive(!at_opening);
                    if (at_opening) os::fault::Arm(plan);
                    c.OpenCursor();
                    if (at_opening) return 0;
                    const std::vector<TFieldDesc> keys = sort_keys(c);
                    os::fault::Arm(plan);
                    c.SortRecords(keys, sort_options);
                    return 0;
                });
                // A tear of a write that crosses fewer boundaries kills
                // nowhere: the sort then completes.
                const int code = child.Wait();
                EXPECT_TRUE(code == -1 || (plan.Tear > 0 && code == 0)) << name << " ended with " << code;
            }
            // What the killed sort staged, before the reader's opening.
            const bool staged_left = std::filesystem::exists(dir_ / (name + ".NDT"));
            std::vector<std::string> got;
            int run_lost = 0;
            try {
                read(name, got, run_lost);
            } catch (const EKELPAREngineError& e) {
                ADD_FAILURE() << name << ": the table does not open: " << e.ErrorCode << " " << e.ErrorText;
                ++failed;
                continue;
            }
            const bool sound = TableFilesSound(dir_.path(), name);
            if (got == before && !at_opening) {
                ++old_order;
                // A staged file a kill left before the commit goes at the
                // next opening (the reader's); the next sort then leaves
                // nothing behind either.
                if (staged_left) {
                    ++stale;
                    EXPECT_FALSE(std::filesystem::exists(dir_ / (name + ".NDT")))
                        << name << ": the opening left the killed sort's staged file";
                    TDataCursor& c = Open(name, true);
                    EXPECT_TRUE(c.SortRecords(sort_keys(c), sort_options)) << name;
                    c.CloseCursor(false);
                    cursors_.clear();
                    std::vector<std::string> again;
                    read(name, again, run_lost);
                    EXPECT_EQ(again, after) << name << ": sorted again over a stale staged file";
                    EXPECT_FALSE(std::filesystem::exists(dir_ / (name + ".NDT"))) << name;
                }
            } else if (got == after) {
                ++new_order;
            } else {
                ++failed;
                ADD_FAILURE() << name << " (kill at call " << plan.Nth << " of kind " << static_cast<int>(plan.Kind)
                              << ", tear " << plan.Tear << "): " << got.size() << " records, neither order";
            }
            EXPECT_EQ(run_lost, 0) << name;
            EXPECT_TRUE(sound) << name;
            // The opening completed a sort it found committed.
            EXPECT_FALSE(std::filesystem::exists(dir_ / (name + ".RJN"))) << name;
        }
        std::cout << "[kill] sorts through the cursor, killed at every write and torn at each boundary: " << runs
                  << " kills (" << calls[0] << " writes, " << calls[1] << " syncs, " << calls[2]
                  << " size changes), " << old_order << " old order, " << new_order << " new order, " << failed
                  << " failed\n";
        if (!at_opening) {
            EXPECT_GT(old_order, 0);
            EXPECT_GT(stale, 0);
        }
        EXPECT_GT(new_order, 0);
        if (!at_opening) return;
        // The same opening on a failing disk, at each write, sync and size
        // change in turn: refused, and the next opening completes it.
        int refused = 0;
        for (int k = 0; k < 3; ++k) {
            for (int64_t nth = 1; nth <= calls[k]; nth += step) {
                const std::string name = "w" + std::to_string(runs++);
                committed(name);
                bool failed_open = false;
                {
                    os::fault::TScopedFault fault({.Kind = static_cast<os::fault::Call>(k), .Nth = nth, .Error = EIO});
                    auto c = std::make_unique<TDataCursor>(*directory_);
                    c->SetTableName(name);
                    try {
                        c->OpenCursor();
                        c->CloseCursor(false);
                    } catch (const EKELPAREngineError&) {
                        failed_open = true;
                    }
                }
                refused += failed_open ? 1 : 0;
                std::vector<std::string> got;
                int run_lost = 0;
                try {
                    read(name, got, run_lost);
                } catch (const EKELPAREngineError& e) {
                    ADD_FAILURE() << name << ": the table does not open: " << e.ErrorCode << " " << e.ErrorText;
                    continue;
                }
                EXPECT_EQ(got, after) << name << " (failing call " << nth << " of kind " << k << ")";
                EXPECT_EQ(run_lost, 0) << name;
                EXPECT_TRUE(TableFilesSound(dir_.path(), name)) << name;
                EXPECT_FALSE(std::filesystem::exists(dir_ / (name + ".RJN"))) << name;
                EXPECT_FALSE(std::filesystem::exists(dir_ / (name + ".NDT"))) << name;
            }
        }
        EXPECT_GT(refused, 0);
    }

    TempDir work_;
    std::map<std::string, TTemplate> templates_;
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
// Identifiers kept as an import keeps them, into the slots deletes freed:
// the writer killed at a write or at the cut of the mark, or a write torn.
TEST_F(KillRecoveryTest, SortsKilledAtEveryWriteAndTorn) { SortKillRuns(); }
// A committed sort completed by the next opening, killed there in turn.
TEST_F(KillRecoveryTest, SortsCompletedAtOpeningKilledAtEveryWrite) { SortKillRuns(true); }

TEST_F(KillRecoveryTest, KeptIdentifiersCommitted) { KillRuns(TWriteWay::KeptIdCommits, 17000, {.torn = true}); }
TEST_F(KillRecoveryTest, KeptIdentifiersFlushed) {
    KillRuns(TWriteWay::KeptIdFlushes, 18000, {.torn = true, .note_first = true});
}

}  // namespace
}  // namespace kelpar::testing
