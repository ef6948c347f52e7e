// A table of more than 2 GiB (a sparse disk file): sizes and positions are
// taken in 64 bits, so it opens, verifies, reads and appends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/files/data/data_file_support.h"

namespace kelpar {
namespace {

class DataFileLarge : public testing::DataFileCases {};

TEST_P(DataFileLarge, TableOverTwoGibibytesOpens) {
    constexpr int64_t kStart = 127 + 768 * 7;
    constexpr int32_t kRecords = 43000000;  // 2,150,000,000 bytes of records
    {
        auto f = Created();
        f->Close();
    }
    // Records beyond the header, all zero, and a header that counts them.
    ASSERT_EQ(::truncate(Name().c_str(), kStart + int64_t{kRecords} * 50), 0);
    {
        auto f = NewFile();
        f->Open();
        f->Seek(kSeekFromStart, 13);
        const int32_t next = kRecords + 1;
        f->Write(&next, 4);  // NextRecordNo, little-endian on this platform
    }
    auto f = NewFile();
    f->Open();
    f->VerifyHeader();
    EXPECT_EQ(f->GetPhysicalRecordCount(), kRecords);
    EXPECT_GT(f->GetSize(), int64_t{1} << 31);

    TRecord* r = nullptr;
    ASSERT_TRUE(f->GetRecord(nullptr, kRecords, true, false, false, r));
    EXPECT_EQ(r->RecordNo(), kRecords);
    EXPECT_EQ(f->reads.back().position, kStart + int64_t{kRecords - 163} * 50);
    f->ReleaseRecord(r);

    const int32_t n = testing::AppendRow(*f, {1, 'L'});
    EXPECT_EQ(n, kRecords + 1);
    f->WriteDirtyRecords(false);
    f->WriteHeader(false, false);
    EXPECT_EQ(f->writes.front().position, kStart + int64_t{kRecords} * 50);
    f->Close();
    f->Open();
    f->VerifyHeader();
    r = testing::Fetch(*f, n);
    EXPECT_EQ(r->GetImage()[10], 'L');
    f->ReleaseRecord(r);
}

INSTANTIATE_TEST_SUITE_P(Disk, DataFileLarge, ::testing::Values(false));

}  // namespace
}  // namespace kelpar
