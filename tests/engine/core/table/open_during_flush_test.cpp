// A table opened while another process's flush is under way. The opening
// reads the headers with no lock held; the flush's first write advanced the
// data header's change counter over the contents from before the flush, and
// the header that ends the flush carries that same counter. The opener must
// take the header the flush ends with at its first locked look, or it works
// on (and repairs by) contents that no longer hold.
//
// The flush is stepped through its states by hand: its real end state comes
// from an append of another table object, the header it began with is put
// back with the advanced counter, and a lock probe holds the table's write
// byte and index range as the flushing writer does. The opener's first
// refused lock puts the final header back and lets go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "engine/core/cursor/editing/editing_fixture.h"
#include "engine/core/support/lock_probe.h"
#include "engine/files/cache/lock_bytes.h"
#include "engine/files/data/data_header.h"
#include "engine/files/index/index_header.h"
#include "platform/manual_services.h"

namespace kelpar::testing {
namespace {

using THeaderBytes = std::array<uint8_t, kDataHeaderSize>;

class OpenDuringFlushTest : public EditingFixture {
protected:
    std::string File(const char* extension) const { return Folder() + "stock" + extension; }

    THeaderBytes ReadHeaderBytes() const {
        THeaderBytes bytes{};
        const std::vector<uint8_t> read = ReadStart(".DAT", bytes.size());
        std::memcpy(bytes.data(), read.data(), bytes.size());
        return bytes;
    }
    void WriteHeaderBytes(const THeaderBytes& bytes) const { WriteStart(".DAT", {bytes.begin(), bytes.end()}); }
    std::vector<uint8_t> ReadStart(const char* extension, size_t size) const {
        std::vector<uint8_t> bytes(size);
        const int fd = ::open(File(extension).c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        return bytes;
    }
    void WriteStart(const char* extension, const std::vector<uint8_t>& bytes) const {
        const int fd = ::open(File(extension).c_str(), O_WRONLY);
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    // Every header keeps its change counter in its first four bytes.
    static int32_t Counter(const uint8_t* bytes) { return LoadLE<int32_t>(bytes); }

    void Append(TDataCursor& c, const std::string& code, int32_t qty) {
        std::vector<uint8_t> image = Image(c, {code, "n" + code, qty});
        c.AppendRecord(image.data(), false);
    }
};

struct FlushCase {
    const char* name;
    // The writer's append takes a deleted slot (the file does not grow, so
    // the opener sees no tail) rather than a new one at the end (a tail the
    // opener repairs under the write lock).
    bool into_deleted_slot;
    // The header the opener read at its old contents with the new counter:
    // the data file's (the mark's header) or the index file's (a read that
    // met the writer's write of it half way).
    const char* file;
    size_t header_size;
};

class OpenDuringFlushCases : public OpenDuringFlushTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(OpenDuringFlushCases, TheOpenerTakesTheHeaderTheFlushEndsWith) {
    MakeStock("stock");
    {
        TDataCursor& c = Open();
        Append(c, "A1", 1);
        Append(c, "A2", 2);
        Append(c, "A3", 3);
        if (GetParam().into_deleted_slot) {
            ASSERT_TRUE(GoTo(c, "A2"));
            std::vector<uint8_t> image(c.RecordSize());
            ASSERT_EQ(c.GetCurRecord(image.data(), false), 0);
            c.DeleteRecord(image.data(), false);
        }
        c.CloseCursor(false);
        cursors_.pop_back();
    }
    const char* file = GetParam().file;
    const std::vector<uint8_t> before = ReadStart(file, GetParam().header_size);
    // The writer's append, flushed whole.
    {
        TDataCursor& w = Open();
        Append(w, "W1", 10);
        w.CloseCursor(false);
        cursors_.pop_back();
    }
    const std::vector<uint8_t> after = ReadStart(file, GetParam().header_size);
    // The flush's mark advanced the data header's counter over the old
    // contents; its last header came to the same counter.
    ASSERT_EQ(Counter(after.data()), Counter(before.data()) + 1);
    std::vector<uint8_t> marked = before;
    StoreLE<int32_t>(marked.data(), Counter(after.data()));
    ASSERT_NE(marked, after);

    // The writer in the middle of its flush: the header as the opener read
    // it on the file, its locks held.
    WriteStart(file, marked);
    LockProbe data(File(".DAT")), index(File(".IDX"));
    ASSERT_TRUE(data.Lock(kWriteLockOffset, 1));
    ASSERT_TRUE(index.Lock(kExclusiveLockOffset, kExclusiveLockLength));
    os::ManualServices services;
    os::ScopedServices scoped(services);
    bool finished = false;
    services.OnSleep = [&] {
        if (finished) return;
        // The opener has read the headers and waits for a lock: the flush ends.
        WriteStart(file, after);
        data.Lock(kWriteLockOffset, 1, false);
        index.Lock(kExclusiveLockOffset, kExclusiveLockLength, false);
        finished = true;
    };
    TDataCursor& p = Open();
    EXPECT_TRUE(finished) << "the opener never waited for the writer";
    // The opener's own append goes to a slot of its own.
    EXPECT_NO_THROW(Append(p, "P1", 20));
    p.CloseCursor(false);
    cursors_.pop_back();

    std::map<std::string, int32_t> rows;
    for (const auto& [id, row] : ReadAll()) rows[row.code] = row.qty;
    const std::map<std::string, int32_t> expected =
        GetParam().into_deleted_slot ? std::map<std::string, int32_t>{{"A1", 1}, {"A3", 3}, {"W1", 10}, {"P1", 20}}
                                     : std::map<std::string, int32_t>{{"A1", 1}, {"A2", 2}, {"A3", 3}, {"W1", 10}, {"P1", 20}};
    EXPECT_EQ(rows, expected);
    EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
}

INSTANTIATE_TEST_SUITE_P(, OpenDuringFlushCases,
                         ::testing::Values(FlushCase{"AppendAtTheEnd", false, ".DAT", kDataHeaderSize},
                                           FlushCase{"AppendIntoADeletedSlot", true, ".DAT", kDataHeaderSize},
                                           FlushCase{"IndexHeaderHalfRead", false, ".IDX", kIndexHeaderSize}),
                         [](const ::testing::TestParamInfo<FlushCase>& info) { return info.param.name; });

// The writer dies (its locks go) while the opener waits for its lock, after
// its mark: the counter advanced and a byte past the end. The opener finds
// the tail only under the lock; it opens, and its first lock repairs.
TEST_F(OpenDuringFlushTest, AWriterThatDiesWhileTheOpenerWaitsLeavesATailToRepair) {
    MakeStock("stock");
    {
        TDataCursor& c = Open();
        Append(c, "A1", 1);
        Append(c, "A2", 2);
        c.CloseCursor(false);
        cursors_.pop_back();
    }
    THeaderBytes marked = ReadHeaderBytes();
    StoreLE<int32_t>(marked.data() + data_header::kChangeCount, Counter(marked.data()) + 1);
    LockProbe data(File(".DAT")), index(File(".IDX"));
    ASSERT_TRUE(data.Lock(kWriteLockOffset, 1));
    ASSERT_TRUE(index.Lock(kExclusiveLockOffset, kExclusiveLockLength));
    os::ManualServices services;
    os::ScopedServices scoped(services);
    bool died = false;
    services.OnSleep = [&] {
        if (died) return;
        WriteHeaderBytes(marked);
        const int fd = ::open(File(".DAT").c_str(), O_WRONLY | O_APPEND);
        const uint8_t mark = 0;
        EXPECT_EQ(::write(fd, &mark, 1), 1);
        ::close(fd);
        data.Lock(kWriteLockOffset, 1, false);
        index.Lock(kExclusiveLockOffset, kExclusiveLockLength, false);
        died = true;
    };
    TDataCursor* p = nullptr;
    ASSERT_NO_THROW(p = &Open());
    EXPECT_TRUE(died) << "the opener never waited for the writer";
    Append(*p, "P1", 3);
    EXPECT_FALSE(p->Table()->NeedsRepair());
    p->CloseCursor(false);
    cursors_.pop_back();
    std::map<std::string, int32_t> rows;
    for (const auto& [id, row] : ReadAll()) rows[row.code] = row.qty;
    EXPECT_EQ(rows, (std::map<std::string, int32_t>{{"A1", 1}, {"A2", 2}, {"P1", 3}}));
    EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
}

}  // namespace
}  // namespace kelpar::testing
