// The record cache of the data file: reads with their neighbours, fresh
// reads that keep modified and pinned images, write-back in runs, the
// deleted-record chain, appends and their limits, and the calls into the
// cursor and the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/files/data/data_file_support.h"

namespace kelpar {
namespace {

using testing::AppendRow;
using testing::DataFileCases;
using testing::ErrorOf;
using testing::Fetch;
using testing::FileIo;
using testing::LoggedDataFile;
using testing::ScriptedCursor;

constexpr int64_t kStart = 127 + 768 * 7;  // records of the mixed schema
constexpr int64_t kR = 50;
int64_t At(int32_t n) { return kStart + (n - 1) * kR; }

char TitleOf(TRecord* r) { return static_cast<char>(r->GetImage()[10]); }

class DataFileCache : public DataFileCases {
protected:
    // A table of count rows whose titles are 'a', 'b', ..., written and reopened.
    std::unique_ptr<LoggedDataFile> Table(int32_t count) {
        {
            auto f = Created();
            for (int32_t n = 1; n <= count; ++n) {
                AppendRow(*f, {1, static_cast<uint8_t>('a' + (n - 1) % 26)});
            }
            f->WriteDirtyRecords(false);
            f->WriteHeader(false, false);
        }
        auto f = NewFile();
        f->Open();
        f->ClearLog();
        return f;
    }

    // Changes the title byte of record n on the file itself.
    void Overwrite(TDataFile& f, int32_t n, char title) {
        f.Seek(kSeekFromStart, At(n) + 10);
        f.Write(&title, 1);
    }

    void Modify(TDataFile& f, int32_t n, char title) {
        TRecord* r = Fetch(f, n);
        r->GetImage()[10] = static_cast<uint8_t>(title);
        r->SetModified();
        f.ReleaseRecord(r);
    }
};

TEST_P(DataFileCache, MissReadsTheRecordWithItsNeighboursInOneRead) {
    auto f = Table(20);
    EXPECT_EQ(f->ReadAheadCount(), 8192 / 50);
    TRecord* r = nullptr;
    ASSERT_TRUE(f->GetRecord(nullptr, 5, true, false, true, r));
    EXPECT_EQ(r->RecordNo(), 5);
    EXPECT_EQ(TitleOf(r), 'e');
    f->ReleaseRecord(r);
    // Forward from 5 to the last record, in one read.
    EXPECT_EQ(f->reads, (std::vector<FileIo>{{At(5), 16 * kR}}));
    for (int32_t n = 5; n <= 20; ++n) {
        ASSERT_TRUE(f->GetRecord(nullptr, n, true, false, true, r));
        EXPECT_EQ(TitleOf(r), 'a' + n - 1);
        f->ReleaseRecord(r);
    }
    EXPECT_EQ(f->reads.size(), 1u) << "the neighbours came from the cache";
}

TEST_P(DataFileCache, CursorRunDecidesTheReadAndStaysInsideTheFile) {
    auto f = Table(20);
    ScriptedCursor cursor;
    TRecord* r = nullptr;

    cursor.run = 3;
    ASSERT_TRUE(f->GetRecord(&cursor, 10, true, true, true, r));
    f->ReleaseRecord(r);
    EXPECT_EQ(cursor.asked_maximum, 8192 / 50);
    EXPECT_TRUE(cursor.asked_forward);
    // Backward the read ends at the record asked for.
    ASSERT_TRUE(f->GetRecord(&cursor, 7, true, true, false, r));
    EXPECT_EQ(r->RecordNo(), 7);
    f->ReleaseRecord(r);
    EXPECT_FALSE(cursor.asked_forward);
    // A run longer than the file is cut at its ends.
    cursor.run = 100000;
    ASSERT_TRUE(f->GetRecord(&cursor, 18, true, true, true, r));
    f->ReleaseRecord(r);
    ASSERT_TRUE(f->GetRecord(&cursor, 2, true, true, false, r));
    f->ReleaseRecord(r);
    EXPECT_EQ(f->reads, (std::vector<FileIo>{{At(10), 3 * kR}, {At(5), 3 * kR}, {At(18), 3 * kR}, {At(1), 2 * kR}}));
}

// A shared table refuses short reads, so a read-ahead must stop before a
// record appended in the cache and not written yet: the header counts it,
// the file does not hold it.
TEST_P(DataFileCache, ReadAheadStopsBeforeRecordsOnlyInTheCache) {
    auto f = Table(20);
    EXPECT_EQ(AppendRow(*f, {1, 'z'}), 21);
    f->ClearLog();
    TRecord* r = nullptr;
    ASSERT_TRUE(f->GetRecord(nullptr, 10, true, false, true, r));
    EXPECT_EQ(TitleOf(r), 'j');
    f->ReleaseRecord(r);
    EXPECT_EQ(f->reads, (std::vector<FileIo>{{At(10), 11 * kR}}));
    r = Fetch(*f, 21);
    EXPECT_EQ(TitleOf(r), 'z');
    EXPECT_TRUE(r->IsModified());
    f->ReleaseRecord(r);
    // Once written, the next read-ahead takes it in again.
    f->WriteDirtyRecords(false);
    f->DropCache();
    f->ClearLog();
    ASSERT_TRUE(f->GetRecord(nullptr, 10, true, false, true, r));
    f->ReleaseRecord(r);
    EXPECT_EQ(f->reads, (std::vector<FileIo>{{At(10), 12 * kR}}));
}

TEST_P(DataFileCache, FreshReadKeepsModifiedAndPinnedImages) {
    auto f = Table(8);
    Modify(*f, 3, 'X');       // modified, not yet written
    TRecord* pinned = Fetch(*f, 5);
    pinned->GetImage()[10] = 'Y';  // held by a caller
    for (int32_t n : {3, 4, 5}) Overwrite(*f, n, 'Z');
    f->ClearLog();

    TRecord* r = nullptr;
    ASSERT_TRUE(f->GetRecord(nullptr, 1, true, false, true, r));
    f->ReleaseRecord(r);
    EXPECT_EQ(f->reads, (std::vector<FileIo>{{At(1), 8 * kR}}));
    EXPECT_EQ(TitleOf(f->RecordCache().Find(0, 3)), 'X');
    EXPECT_TRUE(f->RecordCache().Find(0, 3)->IsModified());
    EXPECT_EQ(TitleOf(pinned), 'Y');
    EXPECT_EQ(TitleOf(f->RecordCache().Find(0, 4)), 'Z') << "a clean record takes the file's bytes";
    f->ReleaseRecord(pinned);
}

// Modified records go in one write per span: runs of consecutive records,
// and the runs after them across gaps of at most 16 KiB of unchanged
// records, which are read first and written back as the file holds them.
// A pinned record is not written, and inside a span keeps the file's bytes.
TEST_P(DataFileCache, ModifiedRecordsAreWrittenInSpansAcrossSmallGaps) {
    constexpr int32_t kFar = 12 + 16384 / kR + 2;  // past a gap of more than 16 KiB after 12
    auto f = Table(kFar);
    for (int32_t n : {2, 3, 4, 7, 8, 10, 12, kFar}) Modify(*f, n, 'M');
    TRecord* pinned = Fetch(*f, 11);
    pinned->GetImage()[10] = 'P';
    pinned->SetModified();
    f->ClearLog();

    EXPECT_TRUE(f->WriteDirtyRecords(false));
    EXPECT_EQ(f->reads, (std::vector<FileIo>{{At(2), 11 * kR}}));
    EXPECT_EQ(f->writes, (std::vector<FileIo>{{At(2), 11 * kR}, {At(kFar), kR}}));
    EXPECT_EQ(f->flushes, 0);
    f->ClearLog();
    EXPECT_FALSE(f->WriteDirtyRecords(false)) << "nothing is left to write";
    EXPECT_TRUE(f->writes.empty());

    f->ReleaseRecord(pinned);
    EXPECT_TRUE(f->WriteDirtyRecords(true));
    EXPECT_EQ(f->writes, (std::vector<FileIo>{{At(11), kR}}));
    EXPECT_EQ(f->flushes, 1);
    EXPECT_TRUE(owner_.written_since_opened);

    // What was written is what a new reader sees.
    auto other = NewFile("table.DAT");
    other->Open();
    for (int32_t n = 1; n <= kFar; ++n) {
        TRecord* r = Fetch(*other, n);
        const bool modified = n == 2 || n == 3 || n == 4 || n == 7 || n == 8 || n == 10 || n == 12 || n == kFar;
        EXPECT_EQ(TitleOf(r), n == 11 ? 'P' : modified ? 'M' : 'a' + (n - 1) % 26) << n;
        other->ReleaseRecord(r);
    }
}

// A span that would reach past what the file holds (an appended record not
// written yet, held pinned) is not read: its runs go one write each.
TEST_P(DataFileCache, ASpanPastTheFilesEndIsWrittenRunByRun) {
    auto f = Table(5);
    Modify(*f, 4, 'M');
    TRecord* pinned = nullptr;
    ASSERT_TRUE(f->AllocateRecord(nullptr, pinned));
    ASSERT_EQ(pinned->RecordNo(), 6);
    ASSERT_EQ(AppendRow(*f, {1, 'G'}), 7);
    f->ClearLog();
    EXPECT_TRUE(f->WriteDirtyRecords(false));
    EXPECT_EQ(f->writes, (std::vector<FileIo>{{At(4), kR}, {At(7), kR}}));
    f->ReleaseRecord(pinned);
}

TEST_P(DataFileCache, ForcedFlushFollowsEveryWriteAndHeaderWrite) {
    constexpr int32_t kFar = 1 + 16384 / kR + 2;
    auto f = Table(kFar);
    owner_.force_buffer_flush = true;
    Modify(*f, 1, 'M');
    Modify(*f, kFar, 'M');
    f->ClearLog();
    f->WriteDirtyRecords(false);
    EXPECT_EQ(f->writes.size(), 2u);
    EXPECT_EQ(f->flushes, 2);
    f->MarkChanged();
    f->WriteHeader(false, false);
    EXPECT_EQ(f->flushes, 3);
}

TEST_P(DataFileCache, DeletedChainIsLastInFirstOut) {
    auto f = Table(6);
    EXPECT_EQ(f->GetFirstFree(), 7);
    for (int32_t n : {2, 5, 3}) {
        TRecord* r = Fetch(*f, n);
        f->FreeRecord(r);
        EXPECT_TRUE(r->GetDeleted());
        EXPECT_TRUE(r->IsModified());
        f->ReleaseRecord(r);
    }
    // 3 -> 5 -> 2 -> end.
    EXPECT_EQ(f->GetFirstFree(), 3);
    EXPECT_EQ(f->RecordCache().Find(0, 3)->GetNextDeleted(), 5);
    EXPECT_EQ(f->RecordCache().Find(0, 5)->GetNextDeleted(), 2);
    EXPECT_EQ(f->RecordCache().Find(0, 2)->GetNextDeleted(), 0);

    for (int32_t expected : {3, 5, 2, 7, 8}) {
        TRecord* r = nullptr;
        ASSERT_TRUE(f->AllocateRecord(nullptr, r));
        EXPECT_EQ(r->RecordNo(), expected);
        EXPECT_TRUE(r->IsPinned());
        r->Clear(true);
        f->ReleaseRecord(r);
    }
    EXPECT_EQ(f->GetFirstFree(), 9);
    EXPECT_EQ(f->GetPhysicalRecordCount(), 8);
}

TEST_P(DataFileCache, TableWithoutPrimaryIndexAlwaysAppends) {
    auto f = Table(4);
    TRecord* r = Fetch(*f, 2);
    f->FreeRecord(r);
    f->ReleaseRecord(r);
    owner_.no_primary_index = true;
    EXPECT_EQ(f->GetFirstFree(), 5);
    // Freed again while appending only: the link ends the chain.
    r = Fetch(*f, 3);
    f->FreeRecord(r);
    EXPECT_EQ(r->GetNextDeleted(), 0);
    f->ReleaseRecord(r);
    ASSERT_TRUE(f->AllocateRecord(nullptr, r));
    EXPECT_EQ(r->RecordNo(), 5);
    f->ReleaseRecord(r);
    EXPECT_EQ(f->Header().DeletedHead, 0);
}

TEST_P(DataFileCache, AppendedRecordIsZeroWithItsNumber) {
    auto f = Table(2);
    TRecord* r = nullptr;
    ASSERT_TRUE(f->AllocateRecord(nullptr, r));
    EXPECT_EQ(r->RecordNo(), 3);
    EXPECT_EQ(f->GetPhysicalRecordCount(), 3);
    EXPECT_TRUE(f->GetModified());
    const uint8_t* image = r->GetImage();
    EXPECT_EQ(image[0], 0);
    EXPECT_EQ(image[1], 3);
    for (int i = 5; i < kR; ++i) ASSERT_EQ(image[i], 0) << i;
    r->Clear(true);
    EXPECT_EQ(r->GetRecordId(), 3);
    f->ReleaseRecord(r);
}

// A header is never written over records the file does not hold: an
// appended record reaches the file by the time the header counts it, even
// when its holder never marked it or still holds it.
TEST_P(DataFileCache, FreshSlotReachesTheFileBeforeTheHeaderCountsIt) {
    auto f = Table(3);
    // Cleared (not marked modified) and released without data.
    TRecord* clean = nullptr;
    ASSERT_TRUE(f->AllocateRecord(nullptr, clean));
    clean->Clear(true);
    f->ReleaseRecord(clean);
    // Still held while the table writes.
    TRecord* held = nullptr;
    ASSERT_TRUE(f->AllocateRecord(nullptr, held));
    held->Clear(true);
    // Many reads that would evict any clean record.
    for (int round = 0; round < 3; ++round) {
        for (int32_t n = 1; n <= 3; ++n) f->ReleaseRecord(Fetch(*f, n));
    }
    f->TrimCache();
    f->WriteDirtyRecords(false);
    f->WriteHeader(false, false);
    {
        auto reader = NewFile();
        reader->Open();
        reader->VerifyHeader();
        EXPECT_EQ(reader->GetPhysicalRecordCount(), 5);
        TRecord* r = Fetch(*reader, 4);
        EXPECT_EQ(r->GetRecordId(), 4);
        reader->ReleaseRecord(r);
    }
    // The held record's own image follows once it is let go.
    std::vector<uint8_t> image(kR, 0);
    image[9] = 1;
    image[10] = 'H';
    held->SetData(image.data());
    f->ReleaseRecord(held);
    f->WriteDirtyRecords(false);
    f->WriteHeader(false, false);
    auto reader = NewFile();
    reader->Open();
    reader->VerifyHeader();
    TRecord* r = Fetch(*reader, 5);
    EXPECT_EQ(TitleOf(r), 'H');
    EXPECT_EQ(r->GetRecordId(), 5);
    reader->ReleaseRecord(r);
}

TEST_P(DataFileCache, AppendsStopAtTheRecordAndByteLimits) {
    // 200,000,000 records at most.
    {
        auto f = Created({});
        f->Close();
        std::string bytes = Bytes();
        for (int32_t next : {200000001, 200000000}) {
            for (int i = 0; i < 4; ++i) bytes[13 + i] = static_cast<char>(static_cast<uint32_t>(next) >> (8 * i));
            PutBytes(bytes);
            auto g = NewFile();
            g->Open();
            TRecord* r = nullptr;
            if (next > 200000000) {
                EXPECT_EQ(ErrorOf([&] { (void)g->AllocateRecord(nullptr, r); }).code, KELPAR_TABLEFULL);
                EXPECT_EQ(g->GetPhysicalRecordCount(), next - 1);
            } else {
                ASSERT_TRUE(g->AllocateRecord(nullptr, r));
                EXPECT_EQ(r->RecordNo(), next);
                g->ReleaseRecord(r);
                g->DropCache();
            }
        }
    }
    // No record may end beyond byte 4,000,000,000: 160 fields of 250 bytes
    // give R = 40,169 from byte 123,007, so record 99,576 is the last
    // (it ends at byte 3,999,991,351; the next would end at 4,000,031,520).
    std::vector<TFieldDesc> wide;
    for (int i = 0; i < 160; ++i) {
        wide.push_back(testing::Field(static_cast<int16_t>(i + 1), "F" + std::to_string(i), kFieldTypeBytes, 250,
                                      250, static_cast<uint16_t>(9 + 251 * i)));
    }
    auto f = Created(wide, false, "wide.DAT");
    ASSERT_EQ(f->GetRecordSize(), 40169);
    f->Close();
    std::string bytes = Bytes("wide.DAT");
    for (int32_t next : {99577, 99576}) {
        for (int i = 0; i < 4; ++i) bytes[13 + i] = static_cast<char>(static_cast<uint32_t>(next) >> (8 * i));
        PutBytes(bytes, "wide.DAT");
        auto g = NewFile("wide.DAT");
        g->Open();
        TRecord* r = nullptr;
        if (next == 99577) {
            EXPECT_EQ(ErrorOf([&] { (void)g->AllocateRecord(nullptr, r); }).code, KELPAR_TABLEFULL);
        } else {
            ASSERT_TRUE(g->AllocateRecord(nullptr, r));
            g->ReleaseRecord(r);
            g->DropCache();
        }
    }
}

TEST_P(DataFileCache, ChangeCheckRunsOnlyOnAMissAndOnlyWhenNotStrict) {
    auto f = Table(10);
    ScriptedCursor cursor;
    TRecord* r = Fetch(*f, 4, &cursor);
    f->ReleaseRecord(r);
    EXPECT_EQ(cursor.change_checks, 1);
    r = Fetch(*f, 4, &cursor);  // a hit
    f->ReleaseRecord(r);
    EXPECT_EQ(cursor.change_checks, 1);

    cursor.changed = true;
    ASSERT_FALSE(f->GetRecord(&cursor, 6, true, false, true, r));
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(cursor.change_checks, 2);
    EXPECT_EQ(f->RecordCache().Find(0, 6), nullptr) << "nothing read";

    owner_.strict_change_detection = true;
    ASSERT_TRUE(f->GetRecord(&cursor, 6, false, false, true, r));
    f->ReleaseRecord(r);
    EXPECT_EQ(cursor.change_checks, 2);
}

// Reusing the head of the deleted chain fetches it; when that fetch finds
// the table changed, the allocation gives up too and changes nothing.
TEST_P(DataFileCache, AllocationGivesUpWhenTheTableChanged) {
    {
        auto f = Table(4);
        TRecord* r = Fetch(*f, 3);
        f->FreeRecord(r);
        f->ReleaseRecord(r);
        f->WriteDirtyRecords(false);
        f->WriteHeader(false, false);
    }
    auto f = NewFile();
    f->Open();
    ScriptedCursor cursor;
    cursor.changed = true;
    TRecord* r = nullptr;
    EXPECT_FALSE(f->AllocateRecord(&cursor, r));
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(f->GetFirstFree(), 3);
    EXPECT_FALSE(f->GetModified());
    cursor.changed = false;
    ASSERT_TRUE(f->AllocateRecord(&cursor, r));
    EXPECT_EQ(r->RecordNo(), 3);
    f->ReleaseRecord(r);
    EXPECT_EQ(f->GetFirstFree(), 5);
}

TEST_P(DataFileCache, ChangeCheckMayBringRecordsAppendedElsewhere) {
    auto f = Table(3);
    // Another user appends a record and writes the header.
    {
        auto other = NewFile();
        other->Open();
        AppendRow(*other, {1, 'n'});
        other->WriteDirtyRecords(false);
        other->WriteHeader(false, false);
    }
    struct Resyncing : ScriptedCursor {
        TDataFile* file = nullptr;
        bool ReadLockAndResync() override {
            ++change_checks;
            file->HeaderChanged();  // the newer header adopted; the view stays
            return false;
        }
    } cursor;
    cursor.file = f.get();
    TRecord* r = Fetch(*f, 4, &cursor);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(TitleOf(r), 'n');
    f->ReleaseRecord(r);
}

TEST_P(DataFileCache, CacheGrowsBySixtyFourAfterDropAndTrim) {
    auto f = Table(200);
    for (int32_t n = 1; n <= 100; ++n) f->ReleaseRecord(Fetch(*f, n));
    EXPECT_EQ(f->RecordCache().Capacity(0), 16384 / 50);
    f->DropCache();
    f->TrimCache();
    EXPECT_EQ(f->RecordCache().Capacity(0), 0);
    for (int32_t n = 1; n <= 200; ++n) f->ReleaseRecord(Fetch(*f, n));
    EXPECT_EQ(f->RecordCache().Capacity(0), 64);
    EXPECT_EQ(f->RecordCache().Count(0), 64);
}

// A table no other process can change keeps records beyond the shared
// capacity, up to its budget, reading each only once; the budget holds
// across Close and Open.
TEST_P(DataFileCache, ABudgetKeepsMoreRecordsUntilItIsSpent) {
    auto f = Table(1000);
    // Each record is counted by what it takes cached, not by its image.
    const auto budget = static_cast<int64_t>(600 * TRecord::Footprint(kR));
    f->SetCacheBudget(budget);
    f->Close();
    f->Open();
    EXPECT_EQ(f->CacheBudget(), budget);
    for (int32_t n = 1; n <= 1000; ++n) f->ReleaseRecord(Fetch(*f, n));
    EXPECT_EQ(f->RecordCache().Count(0), 600);
    f->ClearLog();
    for (int32_t n = 401; n <= 1000; ++n) f->ReleaseRecord(Fetch(*f, n));
    EXPECT_TRUE(f->reads.empty());
    f->TrimCache();
    EXPECT_EQ(f->RecordCache().Count(0), 16384 / 50);
    f->SetCacheBudget(0);
    f->DropCache();
    for (int32_t n = 1; n <= 1000; ++n) f->ReleaseRecord(Fetch(*f, n));
    EXPECT_LE(f->RecordCache().Count(0), 16384 / 50);
}

TEST_P(DataFileCache, InsideATransactionAFullCacheGrowsInsteadOfWriting) {
    auto f = Table(400);
    owner_.transaction_locked = true;
    for (int32_t n = 1; n <= 400; ++n) Modify(*f, n, 'T');
    EXPECT_TRUE(f->writes.empty());
    EXPECT_EQ(f->RecordCache().Capacity(0), 16384 / 50 + 2 * 64);
    owner_.transaction_locked = false;
    f->ClearLog();
    f->ReleaseRecord(Fetch(*f, 1));
    f->TrimCache();
    EXPECT_EQ(f->writes, (std::vector<FileIo>{{At(1), 400 * kR}})) << "one run, written before trimming";
}

TEST_P(DataFileCache, CloseDropsTheCacheWithoutWriting) {
    auto f = Table(5);
    Modify(*f, 2, 'Q');
    f->ClearLog();
    f->Close();
    EXPECT_TRUE(f->writes.empty());
    f->Open();
    TRecord* r = Fetch(*f, 2);
    EXPECT_EQ(TitleOf(r), 'b');
    f->ReleaseRecord(r);
}

TEST_P(DataFileCache, RecordObjectsOutsideTheCache) {
    auto f = Table(3);
    auto own = f->NewRecordObject();
    EXPECT_EQ(own->RecordSize(), kR);
    TRecord* cached = Fetch(*f, 2);
    own->Assign(*cached);
    EXPECT_EQ(own->RecordNo(), 2);
    EXPECT_TRUE(own->SameImage(cached->GetImage()));
    own->SetRecordNo(9);
    EXPECT_EQ(own->RecordNo(), 9);
    EXPECT_EQ(own->GetImage()[1], 9);
    cached->SetRecordNo(7);  // a cached record keeps its number
    EXPECT_EQ(cached->RecordNo(), 2);
    f->ReleaseRecord(cached);
    f->FreeRecordObject(own);
    EXPECT_EQ(own, nullptr);
}

// A cached record keeps its image in the room behind it, sized for the
// record size: an image that outgrows the room (the record size grew) moves
// out whole, and the record stays cached with its contents.
TEST_P(DataFileCache, ARecordWhoseSizeGrowsKeepsItsImage) {
    auto f = Table(20);
    TRecord* r = Fetch(*f, 5);
    std::vector<uint8_t> image(r->GetImage(), r->GetImage() + kR);
    ASSERT_EQ(TitleOf(r), 'e');
    for (const uint16_t size : {uint16_t{kR + 10}, uint16_t{300}, uint16_t{5000}}) {
        const uint16_t before = r->RecordSize();
        r->SetRecordSize(size);
        EXPECT_EQ(r->RecordSize(), size);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), r->GetImage())) << size;
        // Every byte of the grown image is the record's to use.
        for (uint16_t i = before; i < size; ++i) r->GetImage()[i] = static_cast<uint8_t>(i * 7);
        image.assign(r->GetImage(), r->GetImage() + size);
    }
    f->ReleaseRecord(r);
    TRecord* again = Fetch(*f, 5);
    EXPECT_EQ(again, r);
    EXPECT_EQ(again->RecordSize(), 5000);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), again->GetImage()));
    f->ReleaseRecord(again);
    EXPECT_TRUE(f->reads.size() == 1u);
    // Reused for another record, it takes the file's size again.
    f->DropCache();
    TRecord* other = Fetch(*f, 6);
    EXPECT_EQ(other->RecordSize(), kR);
    EXPECT_EQ(TitleOf(other), 'f');
    f->ReleaseRecord(other);
}

// Records of many sizes, written whole and read back whole: each record's
// room fits its size exactly or with a few spare bytes (the sanitizer
// catches a byte beyond it), and what a cached record takes follows R.
TEST_P(DataFileCache, RecordsOfOddSizesKeepEveryByte) {
    for (const int size : {12, 13, 35, 63, 64, 65, 79, 80, 81, 255, 256, 257, 1021, 4099}) {
        // String fields of up to 200 characters (each takes two bytes more) fill R.
        std::vector<TFieldDesc> schema = {testing::Field(1, "ID", kFieldTypeInteger, 0, 4, 5, kSubTypeAutoInc)};
        for (int offset = 9; offset < size;) {
            int take = std::min(size - offset, 202);
            if (size - offset - take > 0 && size - offset - take < 3) take = 190;
            const auto no = static_cast<int16_t>(schema.size() + 1);
            schema.push_back(testing::Field(no, "Pad" + std::to_string(no), kFieldTypeString,
                                            static_cast<uint8_t>(take - 2), static_cast<uint8_t>(take - 1),
                                            static_cast<uint16_t>(offset)));
            offset += take;
        }
        const std::string name = "odd" + std::to_string(size) + ".DAT";
        auto pattern = [&](int32_t n, int i) { return static_cast<uint8_t>(n * 31 + i * 7 + 1); };
        {
            auto f = Created(schema, false, name);
            ASSERT_EQ(f->GetRecordSize(), size);
            for (int32_t n = 1; n <= 40; ++n) {
                std::vector<uint8_t> fields(static_cast<size_t>(size - 9));
                for (int i = 9; i < size; ++i) fields[static_cast<size_t>(i - 9)] = pattern(n, i);
                AppendRow(*f, fields);
            }
            f->WriteDirtyRecords(false);
            f->WriteHeader(false, false);
        }
        auto f = NewFile(name);
        f->Open();
        for (int32_t n = 1; n <= 40; ++n) {
            TRecord* r = nullptr;
            ASSERT_TRUE(f->GetRecord(nullptr, n, true, false, true, r));
            ASSERT_EQ(r->RecordSize(), size);
            for (int i = 9; i < size; ++i) ASSERT_EQ(r->GetImage()[i], pattern(n, i)) << size << " " << n << " " << i;
            f->ReleaseRecord(r);
        }
        const size_t footprint = TRecord::Footprint(static_cast<uint16_t>(size));
        EXPECT_GE(footprint, static_cast<size_t>(size));
        EXPECT_LE(footprint, static_cast<size_t>(size) + 160) << size;
    }
}

INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, DataFileCache, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Memory" : "Disk"; });

}  // namespace
}  // namespace kelpar
