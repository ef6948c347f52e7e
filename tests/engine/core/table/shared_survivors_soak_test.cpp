// Processes sharing a table beside a writer that dies. Two forked survivors
// work on one stock table (with a memo) through their own cursors: appends,
// modifies under a record lock, deletes (their slots reused by the appends
// of either), reads of their own and others' records, and transactions of 1
// to 6 of these that commit or roll back. A third process appends, flushing
// each, until the parent kills it (SIGKILL) after a seeded random delay or at
// a seeded write of its files. The survivors work on after the kill.
//
// Each process logs every group before it starts and its outcome after it:
//   P code...            the codes the next group touches
//   A code name qty note an append returned (the same for M, a modify)
//   D code               a delete returned
//   C / R                the group confirmed / rolled back
//   U code               an operation failed with an engine error: the
//                        code's state is unknown from there on
//   L code               a confirmed record of this process was not found
//
// Then the parent runs the whole three-file check on the folder and checks
// the table against the logs: every confirmed record with its last confirmed
// values and note, no record of a rolled-back group, none deleted. A run is
// lost when a confirmed change is missing (or a rolled-back one shows), and
// damaged when the check finds a problem or an operation failed with 8962.
//
// Runs: KELPAR_SOAK_RUNS, else 3 under CI and 6 outside it; seeds from
// KELPAR_SOAK_SEED (default 47000) on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "engine/core/cursor/editing/editing_fixture.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/ci_mode.h"

namespace kelpar::testing {
namespace {

int SoakRunCount() {
    if (const char* runs = std::getenv("KELPAR_SOAK_RUNS")) {
        const int n = std::atoi(runs);
        if (n > 0) return n;
    }
    return InCI() ? 3 : 6;
}

unsigned SoakSeedBase() {
    if (const char* seed = std::getenv("KELPAR_SOAK_SEED")) return static_cast<unsigned>(std::strtoul(seed, nullptr, 10));
    return 47000;
}

// The note a record holds: its bytes follow from the code, the quantity and the length.
std::string NoteFor(const std::string& code, int32_t qty, int length) {
    std::string note(static_cast<size_t>(length), ' ');
    for (int i = 0; i < length; ++i) {
        note[static_cast<size_t>(i)] = static_cast<char>('a' + (qty + i + code[1] + code.back()) % 26);
    }
    return note;
}

struct TRow {
    std::string name;
    int32_t qty = 0;
    int note = 0;
    friend bool operator==(const TRow&, const TRow&) = default;
};

// One process's log line writer (each line one write, so a kill never leaves
// half a line but the last).
class TLog {
public:
    explicit TLog(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {}
    ~TLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Ok() const { return fd_ >= 0; }
    void Line(const std::string& text) {
        const std::string line = text + "\n";
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    }

private:
    int fd_;
};

std::string RowText(const std::string& code, const TRow& row) {
    return code + " " + row.name + " " + std::to_string(row.qty) + " " + std::to_string(row.note);
}

// A record as found: fields and note.
struct TFound {
    TRow row;
    std::string note;
};

bool Matches(const std::string& code, const TRow& want, const TFound& found) {
    return found.row.name == want.name && found.row.qty == want.qty && found.note == NoteFor(code, want.qty, want.note);
}

// What a survivor counts of its own run, written to its summary file.
struct TTally {
    int groups = 0, commits = 0, rollbacks = 0, failures = 0, corrupt = 0, lost = 0;
    std::map<int, int> errors;  // engine error code -> failed groups
};

class SharedSurvivorsSoakTest : public EditingFixture {
protected:
    // Writes a row's fields and note into image.
    static void FillImage(TDataCursor& c, std::vector<uint8_t>& image, const std::string& code, const TRow& row, bool modify) {
        EditingFixture::Put(c, image, {code, row.name, row.qty});
        if (c.OpenBlob(kNotesField, image.data(), 2, false, true) != 0) throw std::runtime_error("OpenBlob");
        if (modify && c.TruncateBlob(kNotesField, image.data(), 0, false) != 0) throw std::runtime_error("TruncateBlob");
        const std::string note = NoteFor(code, row.qty, row.note);
        if (row.note > 0 &&
            c.PutBlob(kNotesField, image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()), row.note, false) != 0) {
            throw std::runtime_error("PutBlob");
        }
    }

    static std::optional<TFound> ReadCurrent(TDataCursor& c, std::vector<uint8_t>& image) {
        if (c.GetCurRecord(image.data(), false) != 0) return std::nullopt;
        const StockRow r = EditingFixture::Row(c, image.data());
        TFound found{{r.name, r.qty, 0}, {}};
        int32_t size = 0;
        if (c.OpenBlob(kNotesField, image.data(), 1, false, true) != 0 ||
            c.GetBlobSize(kNotesField, image.data(), false, size) != 0) {
            return found;
        }
        found.note.assign(static_cast<size_t>(size), '\0');
        int32_t read = 0;
        if (size > 0) {
            c.GetBlob(kNotesField, image.data(), 0, reinterpret_cast<uint8_t*>(found.note.data()), size, read, false);
        }
        c.FreeBlob(kNotesField, image.data(), false, true);
        found.row.note = size;
        return found;
    }

    // The writer: appends flushed one by one until it is killed.
    static int Writer(const std::string& folder, const std::string& table, const std::string& log_path,
                      const std::optional<os::fault::TFaultPlan>& kill, unsigned seed, Channel& channel) {
        FreshEngine();
        TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Soak", folder);
        TLog log(log_path);
        if (!log.Ok()) return 2;
        TDataCursor c(*directory);
        c.SetTableName(table);
        std::mt19937 rng(seed);
        channel.Send('R');
        if (channel.Receive() != 'G') return 3;
        if (kill) os::fault::Arm(*kill);
        // Opened while the others work: its headers are read with no lock held.
        c.OpenCursor();
        for (int i = 0;; ++i) {
            const std::string code = "P0-" + std::to_string(i);
            const TRow row{std::string(1 + rng() % 4, static_cast<char>('a' + rng() % 6)),
                           static_cast<int32_t>(rng() % 101) - 50, static_cast<int>(rng() % 1500)};
            log.Line("P " + code);
            try {
                std::vector<uint8_t> image = Image(c, {code, "", 0});
                FillImage(c, image, code, row, false);
                c.AppendRecord(image.data(), false);
                log.Line("A " + RowText(code, row));
                log.Line("C");
            } catch (const EKELPAREngineError& e) {
                log.Line("U " + code + " " + std::to_string(e.ErrorCode));
                // A writer that cannot append any more waits for its end.
                if (e.ErrorCode == KELPAR_FILECORRUPT) {
                    while (true) ::pause();
                }
            }
        }
    }

    // A survivor: groups of operations on its own records, some reads of
    // others', until it has run its groups.
    static int Survivor(int process, const std::string& folder, const std::string& table, const std::string& log_path,
                        const std::string& tally_path, unsigned seed, int groups, Channel& channel) {
        FreshEngine();
        TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Soak", folder);
        TLog log(log_path);
        if (!log.Ok()) return 2;
        TDataCursor c(*directory);
        c.SetTableName(table);
        std::mt19937 rng(seed);
        std::map<std::string, TRow> mine;  // confirmed, as this process knows them
        std::set<std::string> unknown;       // touched by a failed operation
        int next_code = 0;
        TTally tally;
        std::vector<uint8_t> image;
        const std::string prefix = "P" + std::to_string(process) + "-";
        auto new_row = [&] {
            return TRow{std::string(1 + rng() % 4, static_cast<char>('a' + rng() % 6)),
                        static_cast<int32_t>(rng() % 101) - 50, static_cast<int>(rng() % 1500)};
        };
        auto pick_mine = [&](const std::map<std::string, TRow>& live) -> std::string {
            std::vector<std::string> codes;
            for (const auto& [code, row] : live) {
                if (unknown.count(code) == 0) codes.push_back(code);
            }
            return codes.empty() ? std::string() : codes[rng() % codes.size()];
        };
        channel.Send('R');
        if (channel.Receive() != 'G') return 3;
        for (int g = 0; g < groups; ++g) {
            // Opened, and now and then closed and opened again, while the
            // others write: an opening reads the headers with no lock held.
            if (g > 0 && rng() % 12 == 0) c.CloseCursor(false);
            if (!c.IsOpen()) {
                c.OpenCursor();
                image.assign(c.RecordSize(), 0);
            }
            const bool in_transaction = rng() % 3 == 0;
            const int count = in_transaction ? 1 + static_cast<int>(rng() % 6) : 1;
            const bool roll_back = in_transaction && rng() % 3 == 0;
            // The plan: each operation and its code, chosen against the
            // state the group builds.
            std::map<std::string, TRow> live = mine;
            struct TOp {
                char kind;  // A M D r (read own) o (read others')
                std::string code;
                TRow row;
            };
            std::vector<TOp> ops;
            for (int i = 0; i < count; ++i) {
                const unsigned pick = rng() % 20;
                std::string code = pick_mine(live);
                if (code.empty() || pick < 8) {
                    code = prefix + std::to_string(next_code++);
                    ops.push_back({'A', code, new_row()});
                    live[code] = ops.back().row;
                } else if (pick < 13) {
                    ops.push_back({'M', code, new_row()});
                    live[code] = ops.back().row;
                } else if (pick < 16) {
                    ops.push_back({'D', code, {}});
                    live.erase(code);
                } else if (pick < 18) {
                    ops.push_back({'r', code, live[code]});
                } else {
                    ops.push_back({'o', code, {}});
                }
            }
            std::string pending = "P";
            for (const TOp& op : ops) pending += " " + op.code;
            log.Line(pending);
            ++tally.groups;
            size_t done = 0;
            try {
                if (in_transaction) directory->StartTransaction();
                for (; done < ops.size(); ++done) {
                    const TOp& op = ops[done];
                    if (op.kind == 'A') {
                        image = Image(c, {op.code, "", 0});
                        FillImage(c, image, op.code, op.row, false);
                        c.AppendRecord(image.data(), false);
                        log.Line("A " + RowText(op.code, op.row));
                        continue;
                    }
                    if (op.kind == 'o') {
                        // A few records of anybody's in name order.
                        c.SelectIndex(1);
                        c.SetToBegin();
                        for (int k = 0; k < 4 && c.GetNextRecord(image.data()) == 0; ++k) {
                        }
                        continue;
                    }
                    if (!GoTo(c, op.code)) {
                        // A record this process confirmed (or made in this
                        // group) that its own cursor cannot find.
                        log.Line("L " + op.code);
                        ++tally.lost;
                        throw std::runtime_error("lost");
                    }
                    if (op.kind == 'r') {
                        const std::optional<TFound> found = ReadCurrent(c, image);
                        if (!found || !Matches(op.code, op.row, *found)) {
                            log.Line("L " + op.code);
                            ++tally.lost;
                        }
                        continue;
                    }
                    if (c.GetCurRecord(image.data(), false) != 0) throw std::runtime_error("read");
                    if (op.kind == 'M') {
                        // Under a record lock: the locking read compares the
                        // buffer with the record as stored.
                        if (c.GetCurRecord(image.data(), true) != 0) throw std::runtime_error("lock");
                        FillImage(c, image, op.code, op.row, true);
                        c.ModifyRecord(image.data(), true, false);
                        log.Line("M " + RowText(op.code, op.row));
                    } else {
                        c.DeleteRecord(image.data(), false);
                        log.Line("D " + op.code);
                    }
                }
                if (in_transaction) {
                    if (roll_back) {
                        directory->Rollback();
                        log.Line("R");
                        ++tally.rollbacks;
                        continue;
                    }
                    directory->Commit(true, false);
                }
                log.Line("C");
                ++tally.commits;
                mine = live;
            } catch (const EKELPAREngineError& e) {
                ++tally.failures;
                ++tally.errors[e.ErrorCode];
                if (e.ErrorCode == KELPAR_FILECORRUPT) ++tally.corrupt;
                bool rolled_back = false;
                if (in_transaction && directory->InTransaction()) {
                    try {
                        directory->Rollback();
                        rolled_back = true;
                    } catch (...) {
                    }
                }
                if (rolled_back) {
                    log.Line("R " + std::to_string(e.ErrorCode));
                } else {
                    // What the failed operation left is unknown (a single
                    // one, or a commit).
                    const size_t from = in_transaction ? 0 : done;
                    for (size_t k = from; k < ops.size(); ++k) {
                        if (ops[k].kind == 'A' || ops[k].kind == 'M' || ops[k].kind == 'D') {
                            unknown.insert(ops[k].code);
                            log.Line("U " + ops[k].code + " " + std::to_string(e.ErrorCode));
                        }
                    }
                    // The operations before the failed one returned.
                    if (!in_transaction) mine = live;
                }
            } catch (const std::runtime_error&) {
                if (in_transaction && directory->InTransaction()) directory->Rollback();
                log.Line("R");
            }
        }
        std::ofstream out(tally_path);
        out << tally.groups << " " << tally.commits << " " << tally.rollbacks << " " << tally.failures << " "
            << tally.corrupt << " " << tally.lost;
        for (const auto& [code, count] : tally.errors) out << " " << code << " " << count;
        out << "\n";
        c.CloseCursor(false);
        return 0;
    }

    // The confirmed state of each code of a log, and the codes whose state
    // is unknown (a group cut off or failed).
    struct TModel {
        std::map<std::string, TRow> confirmed;
        std::set<std::string> unknown;
        int lost_seen = 0;
    };

    static TModel ReadLog(const std::string& path) {
        TModel model;
        std::vector<std::pair<std::string, std::optional<TRow>>> group;
        std::vector<std::string> pending;
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            char op = 0;
            fields >> op;
            std::string code;
            if (op == 'P') {
                group.clear();
                pending.clear();
                while (fields >> code) pending.push_back(code);
            } else if (op == 'A' || op == 'M') {
                TRow row;
                fields >> code >> row.name >> row.qty >> row.note;
                if (!fields) break;
                group.emplace_back(code, row);
            } else if (op == 'D') {
                fields >> code;
                group.emplace_back(code, std::nullopt);
            } else if (op == 'C') {
                for (const auto& [c, row] : group) {
                    if (row) {
                        model.confirmed[c] = *row;
                    } else {
                        model.confirmed.erase(c);
                    }
                }
                group.clear();
                pending.clear();
            } else if (op == 'R') {
                group.clear();
                pending.clear();
            } else if (op == 'U') {
                fields >> code;
                model.unknown.insert(code);
                // The single operation's earlier ones returned (none in a transaction).
            } else if (op == 'L') {
                ++model.lost_seen;
            }
        }
        // A group cut off by the kill or the end: its codes may be in any state.
        for (const std::string& code : pending) model.unknown.insert(code);
        for (const auto& [code, row] : group) model.unknown.insert(code);
        return model;
    }

    // The table as a fresh opener finds it (which repairs what a writer
    // killed after the survivors' last look left): the whole three-file
    // check into damage, the check against the logs into lost.
    void CheckTable(const std::string& table, const std::vector<TModel>& models, std::vector<std::string>& damage,
                    std::vector<std::string>& lost) {
        TDataCursor c(*directory_);
        c.SetTableName(table);
        c.SetDataLostHook([](TDataCursor&, uint8_t, const std::string&, bool&, bool&) {});
        try {
            c.OpenCursor();
        } catch (const EKELPAREngineError& e) {
            damage.push_back("the table does not open: " + std::to_string(e.ErrorCode));
            return;
        }
        damage = CheckTableFiles(*c.Table());
        std::vector<std::string>& problems = lost;
        std::map<std::string, TFound> found;
        try {
            std::vector<uint8_t> image(c.RecordSize());
            c.SelectIndex(0);
            c.SetToBegin();
            while (c.GetNextRecord(image.data()) == 0) {
                const std::string code = Row(c, image.data()).code;
                std::optional<TFound> f = ReadCurrent(c, image);
                if (!f) {
                    problems.push_back(code + " does not read");
                    continue;
                }
                if (!found.emplace(code, *f).second) problems.push_back(code + " met twice");
            }
        } catch (const EKELPAREngineError& e) {
            problems.push_back("the primary index walk fails: " + std::to_string(e.ErrorCode));
        }
        std::set<std::string> known;
        for (const TModel& m : models) {
            for (const auto& [code, row] : m.confirmed) {
                known.insert(code);
                if (m.unknown.count(code) != 0) continue;
                auto f = found.find(code);
                if (f == found.end()) {
                    problems.push_back("confirmed " + code + " is missing");
                } else if (!Matches(code, row, f->second)) {
                    problems.push_back("confirmed " + code + " holds " + f->second.row.name + "/" +
                                       std::to_string(f->second.row.qty) + " with a note of " +
                                       std::to_string(f->second.note.size()));
                }
            }
            for (const std::string& code : m.unknown) known.insert(code);
            if (m.lost_seen != 0) problems.push_back(std::to_string(m.lost_seen) + " confirmed records not found by their own process");
        }
        for (const auto& [code, f] : found) {
            if (known.count(code) == 0) problems.push_back(code + " is there though never confirmed (rolled back or deleted)");
        }
        c.CloseCursor(false);
    }
};

TEST_F(SharedSurvivorsSoakTest, SurvivorsBesideAKilledWriterLoseAndDamageNothing) {
    const int runs = SoakRunCount();
    const unsigned seed_base = SoakSeedBase();
    const int groups = 60;
    int lost_runs = 0, damaged_runs = 0, cut_kills = 0;
    TTally total;
    for (int run = 0; run < runs; ++run) {
        const unsigned seed = seed_base + static_cast<unsigned>(run);
        const std::string table = "s" + std::to_string(run);
        MakeStock(table, true);
        const std::string folder = dir_.path();
        std::mt19937 rng(seed * 7919u);
        std::optional<os::fault::TFaultPlan> kill;
        if (run % 2 == 1) {
            os::fault::TFaultPlan plan;
            plan.Kill = true;
            plan.Kind = os::fault::Call::Write;
            plan.Nth = 1 + static_cast<int64_t>(rng() % 120);
            kill = plan;
            ++cut_kills;
        }
        std::vector<std::string> logs, tallies;
        for (int p = 0; p < 3; ++p) {
            logs.push_back(dir_ / (table + ".log" + std::to_string(p)));
            tallies.push_back(dir_ / (table + ".tally" + std::to_string(p)));
        }
        {
            ChildProcess writer([&](Channel& channel) {
                try {
                    return Writer(folder, table, logs[0], kill, seed, channel);
                } catch (const EKELPAREngineError& e) {
                    std::fprintf(stderr, "writer: engine error %u: %s\n", e.ErrorCode, e.what());
                    return 98;
                }
            });
            std::vector<std::unique_ptr<ChildProcess>> survivors;
            for (int p = 1; p <= 2; ++p) {
                survivors.push_back(std::make_unique<ChildProcess>([&, p](Channel& channel) {
                    try {
                        return Survivor(p, folder, table, logs[static_cast<size_t>(p)],
                                        tallies[static_cast<size_t>(p)], seed * 31u + static_cast<unsigned>(p), groups,
                                        channel);
                    } catch (const EKELPAREngineError& e) {
                        std::fprintf(stderr, "survivor %d: engine error %u: %s\n", p, e.ErrorCode, e.what());
                        return 98;
                    }
                }));
            }
            ASSERT_EQ(writer.Receive(), 'R');
            for (auto& s : survivors) ASSERT_EQ(s->Receive(), 'R');
            writer.Send('G');
            for (auto& s : survivors) s->Send('G');
            if (!kill) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
            if (!kill) writer.Kill();
            for (auto& s : survivors) EXPECT_EQ(s->Wait(), 0) << "seed " << seed << ": a survivor did not finish";
            writer.Kill();
        }
        std::vector<TModel> models;
        for (const std::string& path : logs) models.push_back(ReadLog(path));
        bool corrupt = false;
        for (int p = 1; p <= 2; ++p) {
            std::ifstream in(tallies[static_cast<size_t>(p)]);
            TTally t;
            in >> t.groups >> t.commits >> t.rollbacks >> t.failures >> t.corrupt >> t.lost;
            for (int code = 0, count = 0; in >> code >> count;) total.errors[code] += count;
            total.groups += t.groups;
            total.commits += t.commits;
            total.rollbacks += t.rollbacks;
            total.failures += t.failures;
            total.corrupt += t.corrupt;
            total.lost += t.lost;
            corrupt = corrupt || t.corrupt != 0;
        }
        std::vector<std::string> damage, lost;
        CheckTable(table, models, damage, lost);
        if (!damage.empty() || corrupt) ++damaged_runs;
        if (!lost.empty()) ++lost_runs;
        EXPECT_TRUE(TableFilesSound(damage)) << "seed " << seed;
        EXPECT_FALSE(corrupt) << "seed " << seed << ": an operation failed with " << KELPAR_FILECORRUPT;
        EXPECT_TRUE(TableFilesSound(lost)) << "seed " << seed;
    }
    std::cout << "[soak] " << runs << " runs (" << cut_kills << " writers killed at a write), " << total.groups
              << " groups, " << total.commits << " confirmed, " << total.rollbacks << " rolled back, "
              << total.failures << " failed (" << total.corrupt << " with " << KELPAR_FILECORRUPT << "), "
              << lost_runs << " runs lost a change, " << damaged_runs << " runs damaged";
    if (!total.errors.empty()) {
        std::cout << "; errors:";
        for (const auto& [code, count] : total.errors) std::cout << " " << code << " x" << count;
    }
    std::cout << "\n";
}

}  // namespace
}  // namespace kelpar::testing
