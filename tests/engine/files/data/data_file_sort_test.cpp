// The sort of a data file: a seeded model against std::stable_sort over the
// same keys (mixed types, descending fields, upper-cased strings, NULLs) in
// memory and through several merged runs; distinct rows; the order of the
// grouping callbacks; the temporary run files, gone after success and failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/files/data/data_file_support.h"
#include "engine/files/data/data_bytes.h"
#include "engine/library/collation/collation.h"
#include "engine/library/files/path_helpers.h"

namespace kelpar {
namespace {

using testing::AppendRow;
using testing::DataFileCases;
using testing::ErrorOf;
using testing::Fetch;
using testing::LoggedDataFile;

// Name string 8 at 9, Qty integer at 19, Price float at 24, then pad strings
// of 250 characters: R = 33 + 252 x pads.
constexpr uint16_t kName = 9, kQty = 19, kPrice = 24;
std::vector<TFieldDesc> SortSchema(int pads) {
    using testing::Field;
    std::vector<TFieldDesc> f;
    f.push_back(Field(1, "ID", kFieldTypeInteger, 0, 4, 5, kSubTypeAutoInc));
    f.push_back(Field(2, "Name", kFieldTypeString, 8, 9, kName));
    f.push_back(Field(3, "Qty", kFieldTypeInteger, 0, 4, kQty));
    f.push_back(Field(4, "Price", kFieldTypeFloat, 0, 8, kPrice));
    for (int i = 0; i < pads; ++i) {
        f.push_back(Field(static_cast<int16_t>(5 + i), "P" + std::to_string(i), kFieldTypeString, 250, 251,
                          static_cast<uint16_t>(33 + 252 * i)));
    }
    return f;
}

struct Row {
    int32_t id = 0;
    std::optional<std::string> name;
    std::optional<int32_t> qty;
    std::optional<double> price;
};

// The field bytes of a row from offset 9 on.
std::vector<uint8_t> FieldBytes(const Row& row, uint16_t record_size) {
    std::vector<uint8_t> image(record_size, 0);
    if (row.name) {
        image[kName] = 1;
        std::memcpy(&image[kName + 1], row.name->data(), row.name->size());
    }
    if (row.qty) {
        image[kQty] = 1;
        data_bytes::PutI32(&image[kQty + 1], *row.qty);
    }
    if (row.price) {
        image[kPrice] = 1;
        std::memcpy(&image[kPrice + 1], &*row.price, 8);
    }
    // The pad carries the identifier, so lost or mixed bytes show.
    if (record_size > 40) image[34] = static_cast<uint8_t>('a' + row.id % 26);
    return {image.begin() + 9, image.end()};
}

Row RowOf(const uint8_t* image) {
    Row row;
    row.id = data_bytes::GetI32(image + 5);
    if (image[kName]) row.name = std::string(reinterpret_cast<const char*>(image + kName + 1));
    if (image[kQty]) row.qty = data_bytes::GetI32(image + kQty + 1);
    if (image[kPrice]) {
        double v;
        std::memcpy(&v, image + kPrice + 1, 8);
        row.price = v;
    }
    return row;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The key fields of the model: Name (upper-cased when asked), Qty descending,
// Price. NULL sorts first; a descending field turns its NULLs round too.
std::vector<TFieldDesc> ModelKeys() {
    std::vector<TFieldDesc> schema = SortSchema(0);
    std::vector<TFieldDesc> keys = {schema[1], schema[2], schema[3]};
    keys[1].Descending = 1;
    return keys;
}

template <typename T>
int Compare(const std::optional<T>& a, const std::optional<T>& b) {
    if (!a || !b) return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
    return *a < *b ? -1 : (*b < *a ? 1 : 0);
}

int ModelCompare(const Row& a, const Row& b, bool upper) {
    auto name = [&](const Row& r) { return r.name && upper ? std::optional(Upper(*r.name)) : r.name; };
    if (int c = Compare(name(a), name(b))) return c;
    if (int c = Compare(a.qty, b.qty)) return -c;
    return Compare(a.price, b.price);
}

TSortOptions Options(bool upper, bool distinct) {
    TSortOptions o;
    o.UpperCase = upper;
    o.Distinct = distinct;
    return o;
}

class FakeHost : public TDataSortHost {
public:
    std::string PrivateDir() override { return private_dir; }
    std::string StartupDir() override { return startup_dir; }
    void SetIndexRecordCount(int32_t count) override { index_count = count; }

    std::string private_dir;
    std::string startup_dir;
    int32_t index_count = -1;
};

Row RandomRow(std::mt19937& random) {
    static const char* const kNames[] = {"ab", "AB", "Ab", "b", "B", "abc", "", "zz"};
    Row row;
    if (random() % 6 != 0) row.name = kNames[random() % 8];
    if (random() % 5 != 0) row.qty = static_cast<int32_t>(random() % 7) - 3;
    if (random() % 4 != 0) row.price = (static_cast<int>(random() % 5) - 2) * 1.5;
    return row;
}

class DataFileSort : public DataFileCases {
protected:
    void SetUp() override {
        DataFileCases::SetUp();
        host_.private_dir = dir_ / "private";
        host_.startup_dir = dir_ / "startup";
        std::filesystem::create_directory(host_.private_dir);
        std::filesystem::create_directory(host_.startup_dir);
        // The thread's part of the temporary names, from a name in an empty folder.
        const std::string empty = dir_ / "empty";
        const std::string probe = UniqueTempFileName(empty, ".TMP", false, kSortRunFilePrefix);
        prefix_ = probe.substr(empty.size() + 1, probe.size() - empty.size() - 1 - 5);
    }
    std::string prefix_;

    // A table of the rows (identifiers 1, 2, ... in order); cached keeps the
    // file object that appended them, otherwise it is written and reopened.
    std::unique_ptr<LoggedDataFile> Table(std::vector<Row>& rows, int pads, bool cached, bool encrypted = false) {
        auto f = Created(SortSchema(pads), encrypted);
        for (size_t i = 0; i < rows.size(); ++i) {
            rows[i].id = static_cast<int32_t>(i + 1);
            AppendRow(*f, FieldBytes(rows[i], f->GetRecordSize()));
        }
        if (cached) return f;
        f->WriteDirtyRecords(false);
        f->WriteHeader(false, false);
        f.reset();
        f = NewFile();
        f->Open();
        return f;
    }

    // Every record of the file, read through a fresh cache, checked for its
    // own number.
    std::vector<Row> Contents(TDataFile& f) {
        std::vector<Row> rows;
        for (int32_t n = 1; n <= f.GetPhysicalRecordCount(); ++n) {
            TRecord* r = Fetch(f, n);
            EXPECT_EQ(data_bytes::GetI32(r->GetImage() + 1), n);
            rows.push_back(RowOf(r->GetImage()));
            if (f.GetRecordSize() > 40) {
                EXPECT_EQ(r->GetImage()[34], 'a' + rows.back().id % 26);
            }
            f.ReleaseRecord(r);
        }
        return rows;
    }

    // The .TMP files left in either folder (on disk or in the registry).
    int LeftTempFiles() { return TempFilesIn(host_.private_dir) + TempFilesIn(host_.startup_dir); }
    // Run files are named with counters from 0: the first free name tells
    // how many are there.
    int TempFilesIn(const std::string& folder) {
        if (folder.empty()) return 0;
        const std::string probe = UniqueTempFileName(folder, ".TMP", InMemory(), kSortRunFilePrefix);
        const size_t start = folder.size() + 1 + prefix_.size();
        return std::stoi(probe.substr(start, probe.size() - 4 - start));
    }

    FakeHost host_;
};

std::vector<int32_t> Ids(const std::vector<Row>& rows) {
    std::vector<int32_t> ids;
    for (const Row& r : rows) ids.push_back(r.id);
    return ids;
}

struct ModelCase {
    const char* name;
    int pads;
    int count;
    bool cached;
    bool upper;
    bool distinct;
    bool encrypted;
};

class DataFileSortModel : public DataFileSort {};

TEST_P(DataFileSort, MatchesStableSortOverTheSameKeys) {
    const ModelCase cases[] = {
        {"cached", 0, 300, true, true, false, false},
        {"cached distinct", 0, 300, true, true, true, false},
        {"cached case-sensitive encrypted", 0, 200, true, false, false, true},
        // R = 4065: runs of 257 records, so 1100 records make 5 runs.
        {"merged", 16, 1100, false, true, false, false},
        {"merged distinct", 16, 1100, false, true, true, false},
        {"merged case-sensitive distinct encrypted", 16, 600, false, false, true, true},
        {"merged small", 0, 400, false, true, true, false},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(7 + c.count + c.pads);
        std::vector<Row> rows;
        for (int i = 0; i < c.count; ++i) rows.push_back(RandomRow(random));
        auto f = Table(rows, c.pads, c.cached, c.encrypted);
        EXPECT_EQ(f->RecordCache().Count(0), c.cached ? c.count : 0);
        host_.index_count = -1;
        f->ClearLog();
        f->SortRecords(host_, ModelKeys(), Options(c.upper, c.distinct));

        std::vector<Row> expected = rows;
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const Row& a, const Row& b) { return ModelCompare(a, b, c.upper) < 0; });
        if (c.distinct) {
            expected.erase(std::unique(expected.begin(), expected.end(),
                                       [&](const Row& a, const Row& b) { return ModelCompare(a, b, c.upper) == 0; }),
                           expected.end());
        }
        EXPECT_EQ(f->RecordCache().Count(0), 0);
        EXPECT_EQ(f->GetPhysicalRecordCount(), static_cast<int32_t>(expected.size()));
        // The file ends behind its last record and the index counts them,
        // with or without DISTINCT (a sort leaves no deleted slot).
        EXPECT_EQ(host_.index_count, static_cast<int32_t>(expected.size()));
        if (c.cached) {
            // In memory: one write of everything, nothing read.
            EXPECT_TRUE(f->reads.empty());
            ASSERT_FALSE(f->writes.empty());
            EXPECT_EQ(f->writes[0].position, f->DataStart());
        }
        EXPECT_EQ(Ids(Contents(*f)), Ids(expected));
        EXPECT_EQ(f->GetSize(),
                  f->DataStart() + static_cast<int64_t>(expected.size()) * f->GetRecordSize());
        EXPECT_EQ(LeftTempFiles(), 0);
    }
}

TEST_P(DataFileSort, DescendingStringsAndEqualKeysKeepIdentifierOrder) {
    std::vector<Row> rows(6);
    const char* names[] = {"ab", "abc", "a", "ab", "", "abc"};
    for (int i = 0; i < 6; ++i) rows[static_cast<size_t>(i)].name = names[i];
    rows[4].name.reset();
    auto f = Table(rows, 0, true);
    std::vector<TFieldDesc> keys = {SortSchema(0)[1]};
    keys[0].Descending = 1;
    f->SortRecords(host_, keys, {});
    EXPECT_EQ(Ids(Contents(*f)), (std::vector<int32_t>{2, 6, 1, 4, 3, 5}));
}

// A collated table compares strings through its collation, descending by
// negation, with NULL after every value when descending.
TEST_P(DataFileSort, CollatedStringsFollowTheLanguage) {
    const char* names[] = {"b", "B", "a", "A", "c", "ab", nullptr, "Ab", "b"};
    std::vector<Row> rows(std::size(names));
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].id = static_cast<int32_t>(i + 1);
        if (names[i] != nullptr) rows[i].name = names[i];
    }
    auto f = NewFile();
    f->CreateDataFile(static_cast<int16_t>(kLocaleUsEnglish), SORT_DEFAULT, 1, 0, false, "", "", 1024, SortSchema(0));
    for (const Row& r : rows) AppendRow(*f, FieldBytes(r, f->GetRecordSize()));
    std::vector<TFieldDesc> keys = {SortSchema(0)[1]};
    keys[0].Descending = 1;
    f->SortRecords(host_, keys, {});

    std::vector<Row> expected = rows;
    std::stable_sort(expected.begin(), expected.end(), [](const Row& a, const Row& b) {
        if (!a.name || !b.name) return a.name.has_value() && !b.name.has_value();
        return CompareStrings(kLocaleUsEnglish, SORT_DEFAULT, a.name->c_str(), b.name->c_str(), 9, false) > 0;
    });
    EXPECT_EQ(Ids(Contents(*f)), Ids(expected));
    // The collation, not the bytes, decided: lower case does not trail upper case.
    std::vector<Row> result = Contents(*f);
    EXPECT_NE(Ids(result), (std::vector<int32_t>{5, 1, 9, 6, 3, 2, 8, 4, 7}));
}

// The read sizes show the runs: R = 200 gives runs of 1,048,576 div 200 = 5242 records.
TEST_P(DataFileSort, RunsHoldAtMostOneMebibyte) {
    std::vector<TFieldDesc> schema = SortSchema(0);
    schema.push_back(testing::Field(5, "Pad", kFieldTypeString, 165, 166, 33));
    auto f = Created(schema);
    ASSERT_EQ(f->GetRecordSize(), 200);
    for (int32_t i = 0; i < 30000; ++i) {
        Row row;
        row.id = i + 1;
        row.qty = static_cast<int32_t>((i * 7919) % 30000);
        AppendRow(*f, FieldBytes(row, 200));
    }
    f->WriteDirtyRecords(false);
    f->WriteHeader(false, false);
    f.reset();
    f = NewFile();
    f->Open();
    f->ClearLog();
    std::vector<TFieldDesc> keys = {schema[2]};
    f->SortRecords(host_, keys, {});
    std::vector<int64_t> chunk_reads;
    for (const auto& io : f->reads) chunk_reads.push_back(io.count);
    std::vector<int64_t> expected(5, 5242 * 200);
    expected.push_back(3790 * 200);
    EXPECT_EQ(chunk_reads, expected);
    // Output in buffers of one run's size, then the cut behind the last record.
    ASSERT_EQ(f->writes.size(), 7u);
    EXPECT_EQ(f->writes[6].count, 0);
    EXPECT_EQ(f->writes[0].count, 5242 * 200);
    EXPECT_EQ(f->writes[5].count, (30000 - 5 * 5242) * 200);
    int32_t previous = -1;
    for (const Row& r : Contents(*f)) {
        ASSERT_LT(previous, *r.qty);
        previous = *r.qty;
    }
    EXPECT_EQ(previous, 29999);
    EXPECT_EQ(LeftTempFiles(), 0);
}

TEST_P(DataFileSort, DistinctCutsTheFileBehindTheLastRow) {
    std::vector<Row> rows(3);
    rows[0].name = "a";
    rows[1].name = "a";
    rows[2].name = "b";
    for (bool cached : {true, false}) {
        SCOPED_TRACE(cached);
        auto f = Table(rows, 0, cached);
        f->SortRecords(host_, {SortSchema(0)[1]}, Options(false, true));
        EXPECT_EQ(f->Header().NextRecordNo, 3);
        EXPECT_TRUE(f->GetModified());
        EXPECT_EQ(host_.index_count, 2);
        EXPECT_EQ(Ids(Contents(*f)), (std::vector<int32_t>{1, 3}));
        EXPECT_EQ(f->GetSize(), f->DataStart() + 2 * f->GetRecordSize());
    }
}

// Records every callback as "<kind> <source id>><target id>" and sums Qty
// into the group row; Finish doubles the sum; the filter drops a group
// whose name is in drop.
struct RecordingQuery {
    std::vector<std::string> calls;
    std::vector<std::string> drop;
    bool throw_on_accumulate = false;
    int accumulations = 0;

    static std::string Ids(const uint8_t* source, const uint8_t* target) {
        return std::to_string(data_bytes::GetI32(source + 5)) + ">" + std::to_string(data_bytes::GetI32(target + 5));
    }
};

TSortOptions Grouping(RecordingQuery& query, bool finishing, bool filtering) {
    TSortOptions o;
    o.Query = &query;
    o.Grouping = true;
    o.OnAccumulate = [](void* q, bool first, uint8_t* source, uint8_t* target) {
        auto& query = *static_cast<RecordingQuery*>(q);
        query.calls.push_back(std::string(first ? "first " : "add ") + RecordingQuery::Ids(source, target));
        if (query.throw_on_accumulate && ++query.accumulations == 500) throw std::runtime_error("aggregate");
        if (!first) {
            data_bytes::PutI32(target + kQty + 1,
                               data_bytes::GetI32(target + kQty + 1) + data_bytes::GetI32(source + kQty + 1));
        }
    };
    o.Finishing = finishing;
    o.OnFinish = [](void* q, bool first, uint8_t* source, uint8_t* target) {
        auto& query = *static_cast<RecordingQuery*>(q);
        EXPECT_FALSE(first);
        EXPECT_EQ(source, target);
        query.calls.push_back("finish " + RecordingQuery::Ids(source, target));
        data_bytes::PutI32(target + kQty + 1, 2 * data_bytes::GetI32(target + kQty + 1));
    };
    o.Filtering = filtering;
    o.OnFilter = [](void* q, bool first, uint8_t* source, uint8_t* target) {
        auto& query = *static_cast<RecordingQuery*>(q);
        EXPECT_FALSE(first);
        EXPECT_EQ(source, target);
        query.calls.push_back("filter " + RecordingQuery::Ids(source, target));
        const std::string name(reinterpret_cast<const char*>(target + kName + 1));
        return std::find(query.drop.begin(), query.drop.end(), name) == query.drop.end();
    };
    return o;
}

TEST_P(DataFileSort, GroupingCallsTheCallbacksInOrder) {
    // Keys b, a, b, c, a (identifiers 1..5) sort as a1 a5 | b1 b3 | c4.
    const char* names[] = {"b", "a", "b", "c", "a"};
    std::vector<Row> rows(5);
    for (int i = 0; i < 5; ++i) {
        rows[static_cast<size_t>(i)].name = names[i];
        rows[static_cast<size_t>(i)].qty = 10 * (i + 1);
    }
    for (bool cached : {true, false}) {
        SCOPED_TRACE(cached);
        auto f = Table(rows, 0, cached, true);
        RecordingQuery query;
        query.drop = {"b"};
        f->SortRecords(host_, {SortSchema(0)[1]}, Grouping(query, true, true));
        EXPECT_EQ(query.calls, (std::vector<std::string>{
                                   "first 2>2", "add 5>2",                                  // group a
                                   "first 2>1", "finish 2>2", "filter 2>2", "add 3>1",      // group b
                                   "first 1>4", "finish 1>1", "filter 1>1",                 // b dropped
                                   "finish 4>4", "filter 4>4"}));                           // group c
        std::vector<Row> result = Contents(*f);
        ASSERT_EQ(result.size(), 2u);
        EXPECT_EQ(result[0].id, 2);
        EXPECT_EQ(*result[0].qty, 2 * (20 + 50));
        EXPECT_EQ(result[1].id, 4);
        EXPECT_EQ(*result[1].qty, 2 * 40);
        EXPECT_EQ(f->Header().NextRecordNo, 3);
        EXPECT_EQ(host_.index_count, 2);
    }
}

// Groups that span the merge's output buffers, against a model of the sums.
TEST_P(DataFileSort, GroupingOverMergedRunsMatchesTheModel) {
    std::mt19937 random(11);
    std::vector<Row> rows(900);
    for (Row& r : rows) {
        r.name = std::string(1, static_cast<char>('a' + random() % 20));
        r.qty = static_cast<int32_t>(random() % 100);
    }
    auto f = Table(rows, 16, false);
    RecordingQuery query;
    query.drop = {"c", "q"};
    f->SortRecords(host_, {SortSchema(0)[1]}, Grouping(query, true, true));
    std::vector<Row> result = Contents(*f);
    ASSERT_EQ(result.size(), 18u);
    for (size_t i = 0; i < result.size(); ++i) {
        const std::string name = *result[i].name;
        int32_t sum = 0, first = 0;
        for (const Row& r : rows) {
            if (*r.name != name) continue;
            if (first == 0) first = r.id;
            sum += *r.qty;
        }
        EXPECT_EQ(result[i].id, first);
        EXPECT_EQ(*result[i].qty, 2 * sum) << name;
        if (i > 0) {
            EXPECT_LT(*result[i - 1].name, name);
        }
    }
    EXPECT_EQ(LeftTempFiles(), 0);
}

TEST_P(DataFileSort, AFilterThatRejectsEveryGroupLeavesNoRecord) {
    std::vector<Row> rows(4);
    for (Row& r : rows) r.name = "x";
    rows[3].name = "y";
    auto f = Table(rows, 0, true);
    RecordingQuery query;
    query.drop = {"x", "y"};
    f->SortRecords(host_, {SortSchema(0)[1]}, Grouping(query, false, true));
    EXPECT_EQ(f->Header().NextRecordNo, 1);
    EXPECT_EQ(host_.index_count, 0);
    EXPECT_EQ(f->GetSize(), f->DataStart());
}

TEST_P(DataFileSort, RunFilesGoWhenACallbackThrows) {
    std::vector<Row> rows(900);
    for (size_t i = 0; i < rows.size(); ++i) rows[i].name = std::string(1, static_cast<char>('a' + i % 3));
    auto f = Table(rows, 16, false);
    RecordingQuery query;
    query.throw_on_accumulate = true;
    EXPECT_THROW(f->SortRecords(host_, {SortSchema(0)[1]}, Grouping(query, false, false)), std::runtime_error);
    EXPECT_EQ(query.accumulations, 500);
    EXPECT_EQ(LeftTempFiles(), 0);
    EXPECT_EQ(f->RecordCache().Count(0), 0);
}

TEST_P(DataFileSort, RunFilesGoWhenTheFileIsShort) {
    std::vector<Row> rows(900);
    auto f = Table(rows, 16, false);
    // Cut inside the third run's records: two runs exist when the read fails.
    f->Seek(kSeekFromStart, f->DataStart() + 600 * f->GetRecordSize());
    f->Write(nullptr, 0);
    EXPECT_EQ(ErrorOf([&] { f->SortRecords(host_, {SortSchema(0)[1]}, {}); }).code, KELPAR_READERR);
    EXPECT_EQ(LeftTempFiles(), 0);
}

TEST_P(DataFileSort, RunsGoToTheStartupFolderWithoutAPrivateOne) {
    host_.private_dir.clear();
    std::vector<Row> rows(600);
    auto f = Table(rows, 16, false);
    RecordingQuery query;
    int seen = -1;
    TSortOptions o = Grouping(query, false, false);
    o.OnAccumulate = [&](void*, bool, uint8_t*, uint8_t*) {
        if (seen < 0) seen = TempFilesIn(host_.startup_dir);
    };
    f->SortRecords(host_, {SortSchema(0)[1]}, o);
    // 600 records in runs of 257: three run files while merging.
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(LeftTempFiles(), 0);
}

TEST_P(DataFileSort, BadRequestsAreRefusedBeforeAnythingChanges) {
    std::vector<Row> rows(3);
    auto f = Table(rows, 0, false);
    const std::string before = Bytes();
    TFieldDesc outside = SortSchema(0)[3];
    outside.Offset = 30;  // value bytes 31..38 beyond R = 33
    EXPECT_EQ(ErrorOf([&] { f->SortRecords(host_, {outside}, {}); }).code, KELPAR_INVALIDKEY);
    TFieldDesc in_header = SortSchema(0)[1];
    in_header.Offset = 2;
    EXPECT_EQ(ErrorOf([&] { f->SortRecords(host_, {in_header}, {}); }).code, KELPAR_INVALIDKEY);
    std::vector<TFieldDesc> too_many(kMaxSortKeyFields + 1, SortSchema(0)[2]);
    EXPECT_EQ(ErrorOf([&] { f->SortRecords(host_, too_many, {}); }).code, KELPAR_INVALIDKEY);
    TSortOptions no_callback;
    no_callback.Grouping = true;
    EXPECT_EQ(ErrorOf([&] { f->SortRecords(host_, {SortSchema(0)[1]}, no_callback); }).code, KELPAR_INVALIDKEY);
    EXPECT_EQ(Bytes(), before);
}

// A fixed-size type's key is read and written at the type's size: a
// descriptor whose StoredSize says less would read past the 33-byte record
// (BCD: 34 bytes from offset 10) or write past its key slot (a float's
// 8-byte image into a 1-byte slot).
TEST_P(DataFileSort, AStoredSizeThatDisagreesWithTheTypeIsRefused) {
    std::vector<Row> rows(3);
    auto f = Table(rows, 0, false);
    const std::string before = Bytes();
    struct Case {
        uint8_t type;
        uint8_t stored_size;
        uint16_t offset;
    };
    for (const Case& c : {Case{kFieldTypeBCD, 1, kName}, Case{kFieldTypeFloat, 1, kName},
                          Case{kFieldTypeExtended, 8, kName}, Case{kFieldTypeLargeInt, 4, kPrice},
                          Case{kFieldTypeInteger, 2, 30}}) {
        TFieldDesc key = testing::Field(9, "K", c.type, 0, c.stored_size, c.offset);
        EXPECT_EQ(ErrorOf([&] { f->SortRecords(host_, {key}, {}); }).code, KELPAR_INVALIDKEY)
            << "type " << int(c.type) << " stored size " << int(c.stored_size);
    }
    EXPECT_EQ(Bytes(), before);
    EXPECT_EQ(LeftTempFiles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Namespaces, DataFileSort, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Memory" : "Disk"; });

}  // namespace
}  // namespace kelpar
