// Two processes on one data file: a header written by one is seen by the
// other through its change count, with the records it counts; record and
// write lock bytes of the file exclude the other process.
#include <gtest/gtest.h>

#include "engine/files/data/data_file_support.h"
#include "platform/manual_services.h"
#include "support/child_process.h"

namespace kelpar {
namespace {

using testing::AppendRow;
using testing::ChildProcess;
using testing::Channel;
using testing::Fetch;

class DataFileProcesses : public testing::DataFileCases {};

TEST_P(DataFileProcesses, HeaderWrittenByAnotherProcessIsSeen) {
    Created()->Close();
    // Files are opened only after the fork, so that the child holds none of ours.
    ChildProcess child([&](Channel& channel) {
        if (channel.Receive() != 'w') return 1;
        auto f = NewFile();
        f->Open();
        if (!f->LockWrite() || !f->LockRecord(1)) return 2;
        AppendRow(*f, {1, 'c'});
        f->WriteDirtyRecords(false);
        f->WriteHeader(false, true);
        channel.Send('d');
        // Held until the parent has tried them.
        if (channel.Receive() != 'x') return 3;
        return 0;
    });
    auto f = NewFile();
    f->Open();
    EXPECT_FALSE(f->HeaderChanged());
    ASSERT_TRUE(child.Send('w'));
    ASSERT_EQ(child.Receive(), 'd');
    // The contended attempts retry on the manual clock, not through real sleeps.
    os::ManualServices services;
    os::ScopedServices scoped(services);
    EXPECT_FALSE(f->LockWrite()) << "the writer holds the write byte";
    EXPECT_FALSE(f->LockRecord(1));
    EXPECT_TRUE(f->LockRecord(2));
    EXPECT_TRUE(f->UnlockRecord(2));
    ASSERT_TRUE(child.Send('x'));
    EXPECT_EQ(child.Wait(), 0);

    EXPECT_TRUE(f->HeaderChanged());
    EXPECT_EQ(f->GetPhysicalRecordCount(), 1);
    TRecord* r = Fetch(*f, 1);
    EXPECT_EQ(r->GetImage()[10], 'c');
    EXPECT_EQ(r->GetRecordId(), 1);
    f->ReleaseRecord(r);
    EXPECT_TRUE(f->LockWrite()) << "released when the writer ended";
    EXPECT_TRUE(f->UnlockWrite());
}

INSTANTIATE_TEST_SUITE_P(Disk, DataFileProcesses, ::testing::Values(false));

}  // namespace
}  // namespace kelpar
