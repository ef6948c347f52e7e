// What the repair of a cut-off write costs at the first opening, against a
// bulk build of the same indexes over the same records.
//
//   repair      the table's three files as a flush killed at its first write
//               leaves them (the write mark past the accounted end), opened
//               by a shared cursor: every record read, every note's chain
//               followed, the free list and the index file built again
//   bulk build  the same records with the index file gone: the opening
//               rebuilds the internal index, then the unique index on Id and
//               the three secondary indexes are added (the same five trees
//               the repair builds)
//   open        a plain opening of the sound table, for scale
//
// The table holds KELPAR_REPAIR_ROWS records (default 50,000), a note of
// 100-400 bytes in each, a unique index on Id and secondary indexes on Name,
// City and Qty. A list of counts (KELPAR_REPAIR_ROWS=250000,500000,1000000,
// 2000000) measures each in turn and then how the cost grows: per record
// against the first count, which stays near 1 while the cost is linear
// (the index pages the repair builds outgrow the page budget near 500,000
// records). Then one record with one note of 2 MiB, and one with 16 MiB,
// repaired: the chain check is linear in the value's length when the ratio
// stays near 8.
//
// Each measured step runs in a forked process of its own with a fresh
// engine: its wall and CPU time are taken around the opening (and the
// index builds), its peak memory is the child's ru_maxrss. Repetitions:
// KELPAR_REPAIR_REPS (default 1); the figures are min-max.
//
//   bench_cut_repair_bench --only=<repair|bulk|open> runs one step once on a
//   table of the first count made first (for strace -c -f).
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/engine_child.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/engine_state.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"
#include "tests/support/field_builders.h"

namespace {

using namespace kelpar;
using kelpar::testing::Field;
namespace fs = std::filesystem;

constexpr uint16_t kIdOffset = 9;
constexpr uint16_t kNameOffset = 14;
constexpr uint8_t kNameSize = 20;
constexpr uint16_t kCityOffset = kNameOffset + 1 + kNameSize + 1;
constexpr uint8_t kCitySize = 12;
constexpr uint16_t kQtyOffset = kCityOffset + 1 + kCitySize + 1;
constexpr uint16_t kNotesOffset = kQtyOffset + 5;
constexpr int kNotesField = 5;
const char* const kExtensions[] = {".DAT", ".IDX", ".BLB"};

// KELPAR_REPAIR_ROWS: one count or several, separated by commas.
std::vector<int32_t> RowCounts() {
    std::vector<int32_t> counts;
    const char* text = std::getenv("KELPAR_REPAIR_ROWS");
    std::stringstream list(text != nullptr ? text : "");
    for (std::string item; std::getline(list, item, ',');) {
        const long value = std::atol(item.c_str());
        if (value > 0 && value <= 100'000'000) counts.push_back(static_cast<int32_t>(value));
    }
    if (counts.empty()) counts.push_back(50'000);
    return counts;
}
const int kReps = static_cast<int>(bench::EnvCount("KELPAR_REPAIR_REPS", 1));

struct Sample {
    double wall = 0;
    double cpu = 0;
    long max_rss_kb = 0;
};

// Runs body in a child with a fresh engine on the folder; the child reports
// the time body took, the parent adds the child's peak memory.
Sample InChild(const std::string& folder, const std::function<void(TDataDirectory&)>& body) {
    const auto figures = bench::RunInEngineChild<2>(folder, [&](TDataDirectory& directory) {
        const double wall0 = bench::WallSeconds(), cpu0 = bench::CpuSeconds();
        body(directory);
        return std::array<double, 2>{bench::WallSeconds() - wall0, bench::CpuSeconds() - cpu0};
    });
    return {figures.Values[0], figures.Values[1], figures.MaxRssKb};
}

TIndexDesc Secondary(const char* name, int16_t field, const TFieldDesc& desc) {
    TIndexDesc index;
    index.IndexName = name;
    index.KeyLength = static_cast<uint16_t>(FieldKeyLength(desc) + 1 + kRecordIdLength);
    index.KeyFieldCount = 1;
    index.KeyFields[0] = field;
    return index;
}

TTableDefinition Definition() {
    TTableDefinition d;
    d.Fields = {Field(1, "Id", kFieldTypeInteger, 0, 4, kIdOffset),
                Field(2, "Name", kFieldTypeString, kNameSize, kNameSize + 1, kNameOffset),
                Field(3, "City", kFieldTypeString, kCitySize, kCitySize + 1, kCityOffset),
                Field(4, "Qty", kFieldTypeInteger, 0, 4, kQtyOffset),
                Field(5, "Notes", kFieldTypeBlob, 0, 8, kNotesOffset, kSubTypeMemo)};
    d.Indexes = {kelpar::testing::UniqueIntegerIndex(1), Secondary("ByName", 2, d.Fields[1]),
                 Secondary("ByCity", 3, d.Fields[2]), Secondary("ByQty", 4, d.Fields[3])};
    return d;
}

void PutInt(TDataCursor& c, std::vector<uint8_t>& image, int field, int32_t value) {
    uint8_t bytes[4];
    StoreLE<int32_t>(bytes, value);
    c.PutField(field, image.data(), bytes);
}

void PutText(TDataCursor& c, std::vector<uint8_t>& image, int field, const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.resize(64, 0);
    c.PutField(field, image.data(), bytes.data());
}

// Appends records first..last, record i with a note of note_length(i) bytes.
void Append(TDataCursor& c, int32_t first, int32_t last, const std::function<size_t(int32_t)>& note_length) {
    std::vector<uint8_t> image(c.RecordSize(), 0);
    std::string note;
    for (int32_t id = first; id <= last; ++id) {
        std::fill(image.begin(), image.end(), 0);
        c.ApplyDefaults(image.data());
        PutInt(c, image, 1, id);
        // Keys in an order unlike the records': every index is built from
        // scattered inserts.
        const uint32_t mixed = static_cast<uint32_t>(id) * 2654435761u;
        PutText(c, image, 2, "name" + std::to_string(mixed % 1'000'003u));
        PutText(c, image, 3, "city" + std::to_string(mixed % 997u));
        PutInt(c, image, 4, static_cast<int32_t>(mixed % 10'007u));
        note.assign(note_length(id), static_cast<char>('a' + id % 26));
        if (c.OpenBlob(kNotesField, image.data(), 2, false, true) != 0 ||
            c.PutBlob(kNotesField, image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                      static_cast<int32_t>(note.size()), false) != 0) {
            std::abort();
        }
        c.AppendRecord(image.data(), false);
    }
}

void MakeTable(const std::string& folder, const std::string& name, int32_t rows,
               const std::function<size_t(int32_t)>& note_length) {
    InChild(folder, [&](TDataDirectory& directory) {
        if (directory.CreateTable(name, false, false, Definition()) != 0) std::abort();
        directory.CloseTable(directory.FindTable(name, false), true);
        TDataCursor c(directory);
        c.SetTableName(name);
        c.SetExclusive(true);
        c.OpenCursor();
        Append(c, 1, rows, note_length);
        c.CloseCursor(false);
    });
}

std::string PathOf(const std::string& folder, const std::string& name, const char* extension) {
    return (fs::path(folder) / (name + extension)).string();
}

void Save(const std::string& folder, const std::string& name) {
    for (const char* e : kExtensions) {
        fs::copy_file(PathOf(folder, name, e), PathOf(folder, name, e) + ".saved", fs::copy_options::overwrite_existing);
    }
}

void Restore(const std::string& folder, const std::string& name) {
    for (const char* e : kExtensions) {
        fs::copy_file(PathOf(folder, name, e) + ".saved", PathOf(folder, name, e), fs::copy_options::overwrite_existing);
    }
}

// The byte a flush writes past the accounted end before anything else.
void SetWriteMark(const std::string& folder, const std::string& name) {
    std::ofstream out(PathOf(folder, name, ".DAT"), std::ios::binary | std::ios::app);
    out.put('\0');
}

void ExpectRecords(TDataCursor& c, int32_t rows) {
    if (c.GetRecordCount() != rows || c.Table()->NeedsRepair()) {
        std::fprintf(stderr, "%d records, %d expected\n", c.GetRecordCount(), rows);
        std::abort();
    }
}

Sample Repair(const std::string& folder, const std::string& name, int32_t rows) {
    Restore(folder, name);
    SetWriteMark(folder, name);
    return InChild(folder, [&](TDataDirectory& directory) {
        TDataCursor c(directory);
        c.SetTableName(name);
        c.OpenCursor();
        ExpectRecords(c, rows);
        c.CloseCursor(false);
    });
}

Sample PlainOpen(const std::string& folder, const std::string& name, int32_t rows) {
    Restore(folder, name);
    return InChild(folder, [&](TDataDirectory& directory) {
        TDataCursor c(directory);
        c.SetTableName(name);
        c.OpenCursor();
        ExpectRecords(c, rows);
        c.CloseCursor(false);
    });
}

Sample BulkBuild(const std::string& folder, const std::string& name, int32_t rows) {
    Restore(folder, name);
    fs::remove(PathOf(folder, name, ".IDX"));
    const TTableDefinition d = Definition();
    return InChild(folder, [&](TDataDirectory& directory) {
        TDataCursor c(directory);
        c.SetTableName(name);
        c.SetExclusive(true);
        c.OpenCursor();
        TIndexDesc by_id = d.Indexes[0];
        by_id.IndexName = "ById";
        c.AddSecondaryIndex(by_id);
        for (size_t i = 1; i < d.Indexes.size(); ++i) c.AddSecondaryIndex(d.Indexes[i]);
        ExpectRecords(c, rows);
        c.CloseCursor(false);
    });
}

struct Range {
    double lo = 1e300, hi = 0;
    void Add(double v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    std::string Text(const char* format = "%.3f") const {
        char a[32], b[32];
        std::snprintf(a, sizeof a, format, lo);
        std::snprintf(b, sizeof b, format, hi);
        return std::string(a) + "-" + b;
    }
};

struct Figures {
    Range wall, cpu, rss_mb;
    void Add(const Sample& s) {
        wall.Add(s.wall);
        cpu.Add(s.cpu);
        rss_mb.Add(static_cast<double>(s.max_rss_kb) / 1024.0);
    }
};

size_t NoteLength(int32_t id) { return 100 + static_cast<size_t>(id) * 7919u % 301u; }

}  // namespace

struct Measured {
    int32_t rows = 0;
    Figures repair, bulk, open;
    Range ratio_wall, ratio_cpu;
};

Measured MeasureRows(const std::string& folder, int32_t rows) {
    Measured m;
    m.rows = rows;
    const double made0 = bench::WallSeconds();
    MakeTable(folder, "rows", rows, NoteLength);
    Save(folder, "rows");
    std::printf("%d records with a note each, made in %.1f s\n", rows, bench::WallSeconds() - made0);
    std::fflush(stdout);
    for (int rep = 0; rep < kReps; ++rep) {
        const Sample r = Repair(folder, "rows", rows);
        const Sample b = BulkBuild(folder, "rows", rows);
        m.open.Add(PlainOpen(folder, "rows", rows));
        m.repair.Add(r);
        m.bulk.Add(b);
        m.ratio_wall.Add(r.wall / b.wall);
        m.ratio_cpu.Add(r.cpu / b.cpu);
    }
    std::printf("%-12s %-18s %-18s %-14s\n", "step", "wall (s)", "CPU (s)", "peak (MB)");
    const std::pair<const char*, Figures*> steps[] = {{"repair", &m.repair}, {"bulk build", &m.bulk}, {"open", &m.open}};
    for (const auto& [what, f] : steps) {
        std::printf("%-12s %-18s %-18s %-14s\n", what, f->wall.Text().c_str(), f->cpu.Text().c_str(),
                    f->rss_mb.Text("%.1f").c_str());
    }
    std::printf("repair / bulk build: wall %s, CPU %s\n\n", m.ratio_wall.Text("%.2f").c_str(),
                m.ratio_cpu.Text("%.2f").c_str());
    std::fflush(stdout);
    for (const char* e : kExtensions) {
        fs::remove(PathOf(folder, "rows", e));
        fs::remove(PathOf(folder, "rows", e) + ".saved");
    }
    return m;
}

// Per record against the first count: near 1 while the cost grows linearly.
// The lowest CPU time of each step counts.
void PrintGrowth(const std::vector<Measured>& all) {
    if (all.size() < 2) return;
    const Measured& base = all.front();
    const double base_repair = base.repair.cpu.lo / base.rows;
    const double base_bulk = base.bulk.cpu.lo / base.rows;
    std::printf("%-10s %-11s %-14s %-11s %-14s %-13s %-12s\n", "records", "repair CPU", "per record", "bulk CPU",
                "per record", "repair/bulk", "repair (MB)");
    for (const Measured& m : all) {
        char repair_per[32], bulk_per[32];
        std::snprintf(repair_per, sizeof repair_per, "%.2f x first", m.repair.cpu.lo / m.rows / base_repair);
        std::snprintf(bulk_per, sizeof bulk_per, "%.2f x first", m.bulk.cpu.lo / m.rows / base_bulk);
        std::printf("%-10d %-11.3f %-14s %-11.3f %-14s %-13.2f %-12.1f\n", m.rows, m.repair.cpu.lo, repair_per,
                    m.bulk.cpu.lo, bulk_per, m.repair.cpu.lo / m.bulk.cpu.lo, m.repair.rss_mb.hi);
    }
    std::printf("\n");
    std::fflush(stdout);
}

int main(int argc, char** argv) {
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--only=", 0) == 0) only = arg.substr(7);
    }
    const std::vector<int32_t> counts = RowCounts();
    const std::string& folder = bench::ScratchFolder("kelpar-repair");
    if (!only.empty()) {
        const int32_t rows = counts.front();
        const double made0 = bench::WallSeconds();
        MakeTable(folder, "rows", rows, NoteLength);
        Save(folder, "rows");
        std::printf("%d records with a note each, made in %.1f s\n", rows, bench::WallSeconds() - made0);
        std::fflush(stdout);
        Sample s;
        if (only == "repair") {
            s = Repair(folder, "rows", rows);
        } else if (only == "bulk") {
            s = BulkBuild(folder, "rows", rows);
        } else if (only == "open") {
            s = PlainOpen(folder, "rows", rows);
        } else {
            std::fprintf(stderr, "unknown step %s\n", only.c_str());
            return 1;
        }
        std::printf("%s: %.3f s wall, %.3f s CPU, %.1f MB peak\n", only.c_str(), s.wall, s.cpu,
                    static_cast<double>(s.max_rss_kb) / 1024.0);
        return 0;
    }

    std::vector<Measured> all;
    for (const int32_t rows : counts) all.push_back(MeasureRows(folder, rows));
    PrintGrowth(all);

    // One value's chain: 2 MiB against 16 MiB.
    Figures small, large;
    MakeTable(folder, "small", 1, [](int32_t) { return size_t{2} << 20; });
    MakeTable(folder, "large", 1, [](int32_t) { return size_t{16} << 20; });
    Save(folder, "small");
    Save(folder, "large");
    Range ratio;
    for (int rep = 0; rep < kReps; ++rep) {
        const Sample s = Repair(folder, "small", 1);
        const Sample l = Repair(folder, "large", 1);
        small.Add(s);
        large.Add(l);
        ratio.Add(l.wall / s.wall);
    }
    std::printf("one note of  2 MiB repaired: %s s wall, %s s CPU\n", small.wall.Text().c_str(),
                small.cpu.Text().c_str());
    std::printf("one note of 16 MiB repaired: %s s wall, %s s CPU\n", large.wall.Text().c_str(),
                large.cpu.Text().c_str());
    std::printf("16 MiB / 2 MiB: wall %s\n", ratio.Text("%.2f").c_str());
    return 0;
}
