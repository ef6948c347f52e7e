// The same file cases over a memory file and a disk file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/library/base/errorcodes.h"
#include "support/registry_fixture.h"

namespace kelpar {
namespace {

using testing::ErrorOf;
using testing::MakeHandler;
using testing::ReadAll;
using testing::WriteAll;

// Every case runs twice through the bool parameter: true is the memory namespace and false is the
// disk namespace, matching the Memory and Disk names given at instantiation. File names are built
// under the fixture's dir_, so both runs use the same path strings.
class FileCases : public testing::RegistryFixture, public ::testing::WithParamInterface<bool> {
protected:
    bool InMemory() const { return GetParam(); }
    // The joined path is both the handler's name and what a raised error is expected to carry as
    // its table.
    std::string Name(const std::string& file) const { return dir_ / file; }
    // Returns a handler on which CreateFile has already run, so each case starts with an open,
    // empty file.
    std::unique_ptr<TFileHandler> Created(const std::string& file) {
        auto handler = MakeHandler(Name(file), InMemory());
        handler->CreateFile();
        return handler;
    }
};

// Seek with origin 0 moves to an absolute offset and returns it. Ten bytes written at 5000 make
// the size 5000 + 10 = 5010, and the 5000 bytes never written must read back as zeros.
TEST_P(FileCases, WriteBeyondTheEndLeavesAGapOfZeros) {
    auto file = Created("gap.dat");
    ASSERT_EQ(file->Seek(0, 5000), 5000);
    file->Write("0123456789", 10);
    EXPECT_EQ(file->GetSize(), 5010);
    const std::string all = ReadAll(*file);
    EXPECT_EQ(all.substr(0, 5000), std::string(5000, '\0'));
    EXPECT_EQ(all.substr(5000), "0123456789");
}

// A zero-length write sets the size to the current position. On an empty file at 100 it grows the
// size to 100. After seeking back to 40, the same call shrinks the size to 40.
TEST_P(FileCases, ZeroLengthWriteCutsOrExtendsAtThePosition) {
    auto file = Created("cut.dat");
    file->Seek(0, 100);
    EXPECT_EQ(file->Write(nullptr, 0), 0);
    EXPECT_EQ(file->GetSize(), 100);
    WriteAll(*file, std::string(100, 'x'));
    file->Seek(0, 40);
    file->Write(nullptr, 0);
    EXPECT_EQ(file->GetSize(), 40);
}

// Traced through: 3000 'o' bytes are cut to 10, extended to 1000 by a zero-length write, then 'n'
// is written at 2000, giving 2001 bytes. Bytes 10 to 1999 (1990 of them) once held 'o' and must
// now read as zeros.
TEST_P(FileCases, CutThenExtendedReadsZerosNeverOldBytes) {
    auto file = Created("cut.dat");
    WriteAll(*file, std::string(3000, 'o'));
    file->Seek(0, 10);
    file->Write(nullptr, 0);
    // Extended once by a zero-length write and once by a write past the end.
    file->Seek(0, 1000);
    file->Write(nullptr, 0);
    file->Seek(0, 2000);
    file->Write("n", 1);
    const std::string all = ReadAll(*file);
    ASSERT_EQ(all.size(), 2001u);
    EXPECT_EQ(all.substr(0, 10), std::string(10, 'o'));
    EXPECT_EQ(all.substr(10, 1990), std::string(1990, '\0'));
    EXPECT_EQ(all.back(), 'n');
}

// With the third argument true, a short read is allowed. From 90 in a 120-byte file, asking for
// 100 bytes returns 30 and leaves the position at 120; Seek(1, 0) reports the current position.
// Without that argument, the same short read raises KELPAR_READERR.
TEST_P(FileCases, ShortReadRaisesUnlessAllowed) {
    auto file = Created("short.dat");
    WriteAll(*file, std::string(120, 'r'));
    char buffer[100];
    file->Seek(0, 90);
    EXPECT_EQ(file->Read(buffer, 100, true), 30);
    EXPECT_EQ(file->Seek(1, 0), 120);
    file->Seek(0, 100);
    const auto error = ErrorOf([&] { file->Read(buffer, 100); });
    EXPECT_EQ(error.code, KELPAR_READERR);
    EXPECT_EQ(error.table, Name("short.dat"));
}

// GetSize must not move the position. After seeking to 2, the next byte read is 'c', index 2 of
// "abcdef".
TEST_P(FileCases, GetSizeKeepsThePosition) {
    auto file = Created("size.dat");
    WriteAll(*file, "abcdef");
    file->Seek(0, 2);
    EXPECT_EQ(file->GetSize(), 6);
    char c;
    file->Read(&c, 1);
    EXPECT_EQ(c, 'c');
}

// a is closed and reopened so that b can open the same name as a second handle. a's seek to 4
// leaves b at 0, so b reads 'a' and a reads 'e'.
TEST_P(FileCases, EachHandleHasItsOwnPosition) {
    auto a = Created("pos.dat");
    WriteAll(*a, "abcdef");
    a->Close();
    a->Open();
    auto b = MakeHandler(Name("pos.dat"), InMemory());
    b->Open();
    a->Seek(0, 4);
    char c;
    b->Read(&c, 1);
    EXPECT_EQ(c, 'a');
    a->Read(&c, 1);
    EXPECT_EQ(c, 'e');
}

// Origin 1 is relative to the current position, so 2 - 5 = -3 is refused with -1 and the position
// stays 2. Origin 2 is relative to the end, which gives 3.
TEST_P(FileCases, NegativeSeekIsRefusedAndKeepsThePosition) {
    auto file = Created("seek.dat");
    WriteAll(*file, "abc");
    file->Seek(0, 2);
    EXPECT_EQ(file->Seek(1, -5), -1);
    EXPECT_EQ(file->Seek(1, 0), 2);
    EXPECT_EQ(file->Seek(2, 0), 3);
}

TEST_P(FileCases, TwoHandlersOfOneProcessExcludeEachOthersLocks) {
    auto a = Created("lock.dat");
    a->Close();
    a->Open();
    auto b = MakeHandler(Name("lock.dat"), InMemory());
    b->Open();
    ASSERT_TRUE(a->LockRange(true, 10, 10));
    EXPECT_FALSE(b->LockRange(true, 15, 10));
    EXPECT_FALSE(a->LockRange(true, 19, 1));  // the holder's own handler too
    EXPECT_TRUE(b->LockRange(true, 20, 10));
    EXPECT_FALSE(a->LockRange(false, 10, 5));  // unlocking needs the same start and length
    EXPECT_TRUE(a->LockRange(false, 10, 10));
    EXPECT_TRUE(b->LockRange(true, 15, 5));
    // The engine's lock regions: index exclusive range and a shared byte inside it.
    EXPECT_TRUE(a->LockRange(true, INT64_C(0xFFFEFFFF), 0x10000));
    EXPECT_FALSE(b->LockRange(true, INT64_C(0xFFFFFFFF) - 1, 1));
    EXPECT_FALSE(b->LockRange(true, INT64_C(0xFFFFFFFF) - 65535, 1));
    EXPECT_TRUE(b->LockRange(true, INT64_C(0xFFFFFFFF), 1));
}

TEST_P(FileCases, CopyToMakesAnIndependentCopy) {
    // The sizes are empty, 65536, one byte over it, and a larger file. Byte i holds i * 7
    // truncated to a char, so misplaced bytes show up. Seeking to 17 first checks that the copy
    // still starts from the beginning of the file.
    for (const int64_t size : {int64_t{0}, int64_t{65536}, int64_t{65537}, int64_t{200000}}) {
        SCOPED_TRACE(size);
        auto file = Created("source.dat");
        std::string text(static_cast<size_t>(size), '\0');
        for (int64_t i = 0; i < size; ++i) text[static_cast<size_t>(i)] = static_cast<char>(i * 7);
        WriteAll(*file, text);
        file->Seek(0, 17);
        file->CopyTo(Name("copy.dat"));
        EXPECT_EQ(ContentsOf(Name("copy.dat"), InMemory()), text);
        // A memory copy is a second registered object. On disk, only the source stays registered.
        EXPECT_EQ(list().Count(), InMemory() ? 2u : 1u);  // a disk copy is not left registered
        file->Close();
        // Deleting the copy and then the source lets the next size start from no file at all.
        MakeHandler(Name("copy.dat"), InMemory())->DeleteFile();
        file->DeleteFile();
    }
}

// A target that another handler holds open is refused with KELPAR_OSEACCES. The error carries the
// source name, and the target keeps its bytes.
TEST_P(FileCases, CopyToAnOpenFileIsRefused) {
    auto file = Created("source.dat");
    WriteAll(*file, "data");
    auto other = Created("busy.dat");
    WriteAll(*other, "busy");
    const auto error = ErrorOf([&] { file->CopyTo(Name("busy.dat")); });
    EXPECT_EQ(error.code, KELPAR_OSEACCES);
    EXPECT_EQ(error.table, Name("source.dat"));
    EXPECT_EQ(ReadAll(*other), "busy");
}

// CopyFrom overwrites only as many bytes as the backup holds and keeps the length: "old contents"
// with "NEW" over its start becomes "NEW contents".
TEST_P(FileCases, CopyFromOverwritesTheStartAndKeepsTheRest) {
    MakeFile(Name("backup.dat"), InMemory(), "NEW");
    auto file = Created("table.dat");
    WriteAll(*file, "old contents");
    file->CopyFrom(Name("backup.dat"));
    EXPECT_EQ(ReadAll(*file), "NEW contents");
}

// a is made with the flags false, true, under which this case expects temporary behaviour. When
// created, b never opens, so a's close removes the file at once. When opened, b's open keeps the
// file until b's close. Closing a never-opened b is allowed.
TEST_P(FileCases, TemporaryFileIsGoneAtItsLastClose) {
    for (const bool created : {true, false}) {
        SCOPED_TRACE(created ? "created" : "opened");
        if (!created) MakeFile(Name("run.tmp"), InMemory(), "sort run");
        auto a = MakeHandler(Name("run.tmp"), InMemory(), false, true);
        if (created)
            a->CreateFile();
        else
            a->Open();
        WriteAll(*a, "sort run");
        auto b = MakeHandler(Name("run.tmp"), InMemory());
        if (!created) b->Open();
        a->Close();
        EXPECT_EQ(list().FileExists(Name("run.tmp"), InMemory()), !created);
        b->Close();
        EXPECT_FALSE(list().FileExists(Name("run.tmp"), InMemory()));
        EXPECT_FALSE(testing::PathExists(Name("run.tmp")));
    }
}

TEST_P(FileCases, OrdinaryFileSurvivesItsLastClose) {
    MakeFile(Name("keep.dat"), InMemory(), "kept");
    EXPECT_TRUE(list().FileExists(Name("keep.dat"), InMemory()));
    EXPECT_EQ(ContentsOf(Name("keep.dat"), InMemory()), "kept");
}

// A second CreateFile must close the first opening instead of adding one: HandleId stays 1,
// OpenCount stays 1, and the size is cut to 0. The later reopen also counts 1.
TEST_P(FileCases, CreateOnAnOpenHandlerClosesTheOldHandleFirst) {
    auto file = Created("twice.dat");
    WriteAll(*file, "first");
    file->CreateFile();
    EXPECT_TRUE(file->Opened);
    EXPECT_EQ(file->HandleId, 1);
    EXPECT_EQ(file->FileObject->OpenCount, 1);
    EXPECT_EQ(file->GetSize(), 0);
    file->Close();
    file->Open();  // shared opens see no stale exclusive opener
    EXPECT_EQ(file->FileObject->OpenCount, 1);
}

// A second Open does not raise OpenCount. A second Close leaves Opened false and FileObject null.
TEST_P(FileCases, OpenTwiceDoesNothingAndCloseOfAClosedHandlerOnlyClearsOpened) {
    MakeFile(Name("t.dat"), InMemory(), "x");
    auto file = MakeHandler(Name("t.dat"), InMemory());
    file->Open();
    file->Open();
    EXPECT_EQ(file->FileObject->OpenCount, 1);
    file->Close();
    file->Close();
    EXPECT_FALSE(file->Opened);
    EXPECT_EQ(file->FileObject, nullptr);
}

// A failed open leaves the handler closed with no file object and nothing registered. The error
// table holds the full path.
TEST_P(FileCases, OpenOfAMissingFileRaisesWithTheFullName) {
    auto file = MakeHandler(Name("missing.dat"), InMemory());
    const auto error = ErrorOf([&] { file->Open(); });
    EXPECT_EQ(error.code, KELPAR_OSENOENT);
    EXPECT_EQ(error.table, Name("missing.dat"));
    EXPECT_FALSE(file->Opened);
    EXPECT_EQ(file->FileObject, nullptr);
    EXPECT_EQ(list().Count(), 0u);
}

// "OTHER.DAT" differs from the existing "other.dat" only in case and is refused. The handler keeps
// its name and the other file its bytes. Once the file is deleted, both delete and rename raise
// KELPAR_OSENOENT.
TEST_P(FileCases, RenameAndDeleteOfAClosedFile) {
    MakeFile(Name("old.dat"), InMemory(), "data");
    auto file = MakeHandler(Name("old.dat"), InMemory());
    file->RenameFile(Name("new.dat"));
    EXPECT_EQ(file->FileName, Name("new.dat"));
    EXPECT_FALSE(list().FileExists(Name("old.dat"), InMemory()));
    EXPECT_EQ(ContentsOf(Name("new.dat"), InMemory()), "data");

    MakeFile(Name("other.dat"), InMemory(), "other");
    const auto error = ErrorOf([&] { file->RenameFile(Name("OTHER.DAT")); });  // never over another file
    EXPECT_NE(error.code, 0);
    EXPECT_EQ(error.table, Name("new.dat"));
    EXPECT_EQ(file->FileName, Name("new.dat"));
    EXPECT_EQ(ContentsOf(Name("other.dat"), InMemory()), "other");

    file->DeleteFile();
    EXPECT_FALSE(file->Exists());
    EXPECT_EQ(ErrorOf([&] { file->DeleteFile(); }).code, KELPAR_OSENOENT);
    EXPECT_EQ(ErrorOf([&] { file->RenameFile(Name("x.dat")); }).code, KELPAR_OSENOENT);
}

// longest is the folder plus enough 'n' characters to total exactly 255; too_long has 256. Only
// the memory run creates the 255-character file.
TEST_P(FileCases, NamesOverTheLimitAreRefusedNeverCut) {
    const std::string folder = dir_.path() + "/";
    const std::string longest = folder + std::string(255 - folder.size(), 'n');
    const std::string too_long = longest + "x";
    auto file = MakeHandler(longest, InMemory());
    if (InMemory()) {
        file->CreateFile();  // exactly 255 characters is fine
        file->Close();
    }
    // The unary plus turns each capture-less lambda into a plain function pointer, so the braced
    // list has a single element type to loop over.
    for (const auto& action : {+[](TFileHandler& h) { h.CreateFile(); }, +[](TFileHandler& h) { h.Open(); },
                               +[](TFileHandler& h) { h.DeleteFile(); }}) {
        auto handler = MakeHandler(too_long, InMemory());
        const auto error = ErrorOf([&] { action(*handler); });
        EXPECT_EQ(error.code, KELPAR_OSUNKNOWN);
        EXPECT_EQ(error.table, too_long.substr(0, 255));  // the error context holds 255 characters
    }
    EXPECT_EQ(ErrorOf([&] { file->RenameFile(too_long); }).code, KELPAR_OSUNKNOWN);
    // Neither name reaches the disk: the disk run never creates longest, and each too-long action
    // was refused.
    EXPECT_FALSE(testing::PathExists(longest));
    EXPECT_FALSE(testing::PathExists(too_long));
    EXPECT_FALSE(list().FileExists(too_long, InMemory()));
}

// 5000000000 does not fit in 32 bits, so Seek returning it unchanged shows 64-bit positions. On
// disk, one byte written there makes the size far + 1.
TEST_P(FileCases, PositionsAndSizesAreSixtyFourBit) {
    auto file = Created("far.dat");
    const int64_t far = INT64_C(5000000000);
    EXPECT_EQ(file->Seek(0, far), far);
    if (InMemory()) {
        // A memory file stops growing at 4 GiB: refused, never wrapped around.
        EXPECT_EQ(ErrorOf([&] { file->Write("z", 1); }).code, KELPAR_WRITEERR);
        EXPECT_EQ(file->GetSize(), 0);
        return;
    }
    file->Write("z", 1);
    EXPECT_EQ(file->GetSize(), far + 1);
    char c = 0;
    file->Seek(0, far);
    file->Read(&c, 1);
    EXPECT_EQ(c, 'z');
}

// A flush leaves the file as written: its size, its bytes as a second handle
// (and, on disk, the operating system) reads them, and the handle's position.
TEST_P(FileCases, FlushLeavesTheWrittenBytesForEveryReader) {
    // The file is created and closed, then opened by a fresh handler, so the writes go through an
    // ordinary open.
    Created("flush.dat")->Close();
    auto file = MakeHandler(Name("flush.dat"), InMemory());
    file->Open();
    const std::string text = "flushed " + std::string(5000, 'f') + " end";
    WriteAll(*file, text);
    // The position is set to 3 before Flush so the check below shows that Flush leaves it there.
    file->Seek(0, 3);
    file->Flush();
    EXPECT_EQ(file->Seek(1, 0), 3);
    EXPECT_EQ(file->GetSize(), static_cast<int64_t>(text.size()));
    auto reader = MakeHandler(Name("flush.dat"), InMemory());
    reader->Open();
    EXPECT_EQ(reader->GetSize(), static_cast<int64_t>(text.size()));
    EXPECT_EQ(ReadAll(*reader), text);
    // The disk run also reads the file through std::ifstream, outside the handlers.
    if (!InMemory()) {
        std::ifstream os_file(Name("flush.dat"), std::ios::binary);
        const std::string on_disk((std::istreambuf_iterator<char>(os_file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(on_disk, text);
    }
    reader->Close();
    file->Close();
    file->Flush();  // nothing open: nothing happens
    EXPECT_EQ(ContentsOf(Name("flush.dat"), InMemory()), text);
}

// The values true and false produce the Memory and Disk runs of every case.
INSTANTIATE_TEST_SUITE_P(Namespaces, FileCases, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Memory" : "Disk"; });

}  // namespace
}  // namespace kelpar
