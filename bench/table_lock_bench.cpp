// The cost of the change-check lock on the read path: a read of a record the
// cache holds, bare, against the same read under lock B (take the shared
// lock bytes of the index and BLOB files, compare the headers' change
// counters, release). Every local read of a shared table pays the second.
//
// The locked read is seven system calls (two byte locks, three 4-byte
// counter reads, two unlocks); one 4-byte pread of the same file is the
// yardstick for what a single call costs on the machine.
//
// The table is made once per run in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/directory/data_directory.h"
#include "engine/core/session/engine_state.h"
#include "engine/core/table/data_table.h"
#include "engine/library/values/fieldtypes.h"
#include "tests/support/field_builders.h"

namespace {

using namespace kelpar;
using kelpar::testing::Field;

// A shared table of 100 records with a BLOB field (so a read lock takes a
// byte in both the index and the BLOB file), opened in the engine's session.
class SharedTable {
public:
    SharedTable() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelpar-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        folder_ = pattern;
        StartEngine();
        directory_ = GetCurrentSession()->OpenDataDirectory("Bench", folder_);
        TTableDefinition definition;
        definition.Fields = {Field(1, "Title", kFieldTypeString, 36, 37, 9),
                             Field(2, "Notes", kFieldTypeBlob, 0, 8, 47, kSubTypeMemo)};
        if (directory_->CreateTable("books", false, false, definition) != 0) std::abort();
        directory_->CloseTable(directory_->FindTable("books", false), true);
        if (directory_->OpenTable("books", table_, TTableOpenFlags{}) != 0) std::abort();
        table_->LockForWrite();
        for (int i = 0; i < 100; ++i) {
            TRecord* r = nullptr;
            if (!table_->AllocateRecord(nullptr, r)) std::abort();
            r->Clear(true);
            table_->ReleaseRecord(r);
        }
        table_->FlushBuffers(false, true, true, true, false);
        table_->UnlockForWrite();
        // The first check after opening reads whole headers; later ones only counters.
        table_->LockForChangeCheck();
        Read();
        table_->UnlockForChangeCheck();
    }
    ~SharedTable() {
        StopEngine();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    void Read() {
        TRecord* r = nullptr;
        if (!table_->GetRecord(nullptr, 42, false, false, true, r)) std::abort();
        benchmark::DoNotOptimize(r->GetImage()[9]);
        table_->ReleaseRecord(r);
    }
    TDataTable& Table() { return *table_; }
    std::string DataFileName() const { return folder_ + "/books.DAT"; }

private:
    std::string folder_;
    TDataDirectory* directory_ = nullptr;
    TDataTable* table_ = nullptr;
};

SharedTable& Shared() {
    static SharedTable table;
    return table;
}

void BM_CachedRead_Unlocked(benchmark::State& state) {
    SharedTable& t = Shared();
    for (auto _ : state) t.Read();
}
BENCHMARK(BM_CachedRead_Unlocked);

void BM_CachedRead_ChangeCheckLock(benchmark::State& state) {
    SharedTable& t = Shared();
    for (auto _ : state) {
        if (t.Table().LockForChangeCheck()) std::abort();  // nobody else writes
        t.Read();
        t.Table().UnlockForChangeCheck();
    }
}
BENCHMARK(BM_CachedRead_ChangeCheckLock);

void BM_OneCounterPread(benchmark::State& state) {
    const int fd = ::open(Shared().DataFileName().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    uint8_t counter[4];
    for (auto _ : state) benchmark::DoNotOptimize(::pread(fd, counter, sizeof counter, 0));
    ::close(fd);
}
BENCHMARK(BM_OneCounterPread);

}  // namespace
