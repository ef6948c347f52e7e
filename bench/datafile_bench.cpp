// Records per second through the data file's record cache against plain
// pread loops over the same file (the physical limit): a sequential scan of
// 64-byte records, and fetches of records in random order.
//
// The record count is KELPAR_DATAFILE_RECORDS (default 200,000, so that a run
// stays short); the reported figures use 1,000,000.
//
// The table is made once per run in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/files/data/data_file.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/files/file_list.h"
#include "tests/support/field_builders.h"

namespace {

using namespace kelpar;
using kelpar::testing::Field;

int32_t RecordCount() {
    const char* text = std::getenv("KELPAR_DATAFILE_RECORDS");
    const long value = text != nullptr ? std::atol(text) : 0;
    return value > 0 && value <= 50'000'000 ? static_cast<int32_t>(value) : 200'000;
}

const int32_t kRecords = RecordCount();
constexpr uint16_t kRecordSize = 64;
constexpr int64_t kDataStart = 127 + 768 * 4;
constexpr size_t kReadSize = 8192;  // the cache's read-ahead of 64-byte records

// A table of kRecords records of 64 bytes: a 36-character title, an
// integer, a float and a 16-bit integer.
class Table {
public:
    Table() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelpar-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        folder_ = pattern;
        name_ = folder_ + "/scan.DAT";
        InitializeFileList();
        const std::vector<TFieldDesc> fields = {
            Field(1, "Title", kFieldTypeString, 36, 37, 9), Field(2, "Count", kFieldTypeInteger, 0, 4, 47),
            Field(3, "Price", kFieldTypeFloat, 0, 8, 52), Field(4, "Pages", kFieldTypeSmallInt, 0, 2, 61)};
        TDataFile file;
        file.FileName = name_;
        file.CreateDataFile(0, 0, 0, 0, false, "", "", 512, fields);
        if (file.GetRecordSize() != kRecordSize) std::abort();
        std::vector<uint8_t> image(kRecordSize, 0);
        for (int32_t n = 1; n <= kRecords; ++n) {
            TRecord* r = nullptr;
            if (!file.AllocateRecord(nullptr, r)) std::abort();
            r->Clear(true);
            image[9] = 1;
            std::snprintf(reinterpret_cast<char*>(&image[10]), 36, "Title %d", n);
            r->SetData(image.data());
            file.ReleaseRecord(r);
        }
        file.WriteDirtyRecords(false);
        file.WriteFieldDescs();
        file.WriteHeader(false, false);
        file.Close();
    }
    ~Table() {
        FinalizeFileList();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    const std::string& name() const { return name_; }

    // The record numbers of the random fetches, the same for both loops.
    const std::vector<int32_t>& RandomOrder() {
        if (order_.empty()) {
            std::mt19937 generator(7);
            std::uniform_int_distribution<int32_t> pick(1, kRecords);
            order_.resize(1 << 16);
            for (int32_t& n : order_) n = pick(generator);
        }
        return order_;
    }

private:
    std::string folder_;
    std::string name_;
    std::vector<int32_t> order_;
};

Table& TheTable() {
    static Table table;
    return table;
}

int32_t RecordIdOf(const uint8_t* image) {
    int32_t id;
    std::memcpy(&id, image + 5, 4);
    return id;
}

// Plain reads of 8 KiB, each record's identifier taken from the buffer.
void BM_ScanPlainPread(benchmark::State& state) {
    const int fd = ::open(TheTable().name().c_str(), O_RDONLY);
    std::vector<uint8_t> buffer(kReadSize);
    for (auto _ : state) {
        int64_t sum = 0;
        for (int64_t at = kDataStart; at < kDataStart + int64_t{kRecords} * kRecordSize; at += kReadSize) {
            const ssize_t got = ::pread(fd, buffer.data(), kReadSize, at);
            for (ssize_t k = 0; k + kRecordSize <= got; k += kRecordSize) sum += RecordIdOf(&buffer[k]);
        }
        benchmark::DoNotOptimize(sum);
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetBytesProcessed(state.iterations() * int64_t{kRecords} * kRecordSize);
}
BENCHMARK(BM_ScanPlainPread)->Unit(benchmark::kMillisecond);

// Every record fetched in order through the cache, which reads ahead.
void ScanAll(TDataFile& file, benchmark::State& state) {
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t n = 1; n <= kRecords; ++n) {
            TRecord* r = nullptr;
            if (!file.GetRecord(nullptr, n, true, false, true, r)) std::abort();
            sum += r->GetRecordId();
            file.ReleaseRecord(r);
        }
        benchmark::DoNotOptimize(sum);
    }
}

void BM_ScanRecordCache(benchmark::State& state) {
    TDataFile file;
    file.FileName = TheTable().name();
    file.Open();
    ScanAll(file, state);
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetBytesProcessed(state.iterations() * int64_t{kRecords} * kRecordSize);
}
BENCHMARK(BM_ScanRecordCache)->Unit(benchmark::kMillisecond);

// One pread of one record per fetch, in random order.
void BM_RandomPlainPread(benchmark::State& state) {
    const auto& order = TheTable().RandomOrder();
    const int fd = ::open(TheTable().name().c_str(), O_RDONLY);
    uint8_t image[kRecordSize];
    size_t i = 0;
    for (auto _ : state) {
        const int32_t n = order[i++ & (order.size() - 1)];
        if (::pread(fd, image, kRecordSize, kDataStart + int64_t{n - 1} * kRecordSize) != kRecordSize) std::abort();
        benchmark::DoNotOptimize(RecordIdOf(image));
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RandomPlainPread);

// Fetches in random order through the cache without read-ahead (a
// navigation by index): mostly misses, each reading one record.
void BM_RandomRecordCache(benchmark::State& state) {
    const auto& order = TheTable().RandomOrder();
    TDataFile file;
    file.FileName = TheTable().name();
    file.Open();
    size_t i = 0;
    for (auto _ : state) {
        TRecord* r = nullptr;
        if (!file.GetRecord(nullptr, order[i++ & (order.size() - 1)], false, false, true, r)) std::abort();
        benchmark::DoNotOptimize(r->GetRecordId());
        file.ReleaseRecord(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RandomRecordCache);

}  // namespace

namespace {
// The same scan over a copy of the table in the memory namespace: the
// cache's own cost, without the system's reads.
void BM_ScanRecordCacheMemory(benchmark::State& state) {
    {
        const int fd = ::open(TheTable().name().c_str(), O_RDONLY);
        std::vector<uint8_t> bytes(static_cast<size_t>(::lseek(fd, 0, SEEK_END)));
        if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
        ::close(fd);
        TFileHandler copy;
        copy.FileName = "scan.DAT";
        copy.InMemory = true;
        copy.CreateFile();
        copy.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    TDataFile file;
    file.FileName = "scan.DAT";
    file.InMemory = true;
    file.Open();
    ScanAll(file, state);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ScanRecordCacheMemory)->Unit(benchmark::kMillisecond);
}  // namespace
