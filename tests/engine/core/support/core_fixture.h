// A started engine over a fresh folder, with helpers to make tables, open
// and close them through a directory, and catch engine errors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/directory/data_directory.h"
#include "engine/core/session/engine_state.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errors.h"
#include "engine/library/files/file_list.h"
#include "engine/library/values/fieldtypes.h"
#include "support/temp_dir.h"
#include "support/field_builders.h"

namespace kelpar::testing {

template <typename Action>
uint16_t CodeOf(Action&& action) {
    try {
        action();
    } catch (const EKELPAREngineError& e) {
        return e.ErrorCode;
    }
    return 0;
}

// Title (string of 10 at 9), Pages (small integer at 21) and, with a BLOB,
// Notes (memo at 24). Records of 24 or 33 bytes; no indexes.
inline TTableDefinition BookDefinition(bool with_blob) {
    TTableDefinition d;
    d.Description = "Books";
    d.Fields.push_back(Field(1, "Title", kFieldTypeString, 10, 11, 9));
    d.Fields.push_back(Field(2, "Pages", kFieldTypeSmallInt, 0, 2, 21));
    if (with_blob) d.Fields.push_back(Field(3, "Notes", kFieldTypeBlob, 0, 8, 24, kSubTypeMemo));
    return d;
}

// In a forked child: the inherited descriptors of regular files (the
// parent's table files; 0 to 2 stay) are put on open files of the child's
// own, read-only. The parent's locks belong to the open files it shares
// with the child: without this, tearing down the parent's engine copy
// would unlock them (a transaction lock, record locks), write the parent's
// cached changes, or remove its temporary files.
inline void DetachInheritedFiles() {
    std::vector<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (fd > 2 && fd != ::dirfd(dir)) fds.push_back(fd);
        }
        ::closedir(dir);
    }
    for (const int fd : fds) {
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // Through /proc the same file is opened anew, even when unlinked;
        // one that cannot be read is left nothing to act on.
        int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
        if (own < 0) own = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (own < 0) std::abort();
        if (::dup3(own, fd, O_CLOEXEC) < 0) std::abort();
        ::close(own);
    }
}

// In a forked child: an engine of its own. The parent's engine copy is torn
// down on files detached from the parent's (above), and the child opens the
// files anew, as another process would.
inline void FreshEngine() {
    DetachInheritedFiles();
    StopEngine();
    StartEngine();
}

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        StartEngine();
        session_ = GetCurrentSession();
    }
    void TearDown() override { StopEngine(); }

    std::string Folder() const { return dir_.path() + "/"; }
    TDataDirectory* OpenDirectory(TDataSession* session = nullptr) {
        return (session ? session : session_)->OpenDataDirectory("Books", dir_.path());
    }
    // Creates the table's files through a directory and closes them again.
    void MakeTable(const std::string& name, bool with_blob = false, bool in_memory = false) {
        TDataDirectory* directory = OpenDirectory();
        ASSERT_EQ(directory->CreateTable(name, in_memory, false, BookDefinition(with_blob)), 0);
        ASSERT_EQ(directory->CloseTable(directory->FindTable(name, in_memory), true), 0);
        session_->CloseDataDirectory(directory);
    }
    static TTableOpenFlags Shared(bool in_memory = false) {
        TTableOpenFlags f;
        f.InMemory = in_memory;
        return f;
    }
    static TTableOpenFlags Exclusive(bool in_memory = false) {
        TTableOpenFlags f;
        f.Exclusive = true;
        f.InMemory = in_memory;
        return f;
    }
    // Appends a record with a title and page count; its number.
    static int32_t AppendBook(TDataTable& table, const std::string& title, int16_t pages) {
        TRecord* r = nullptr;
        EXPECT_TRUE(table.AllocateRecord(nullptr, r));
        r->Clear(true);
        std::vector<uint8_t> image(table.GetRecordSize(), 0);
        std::memcpy(image.data() + 5, r->GetImage() + 5, 4);
        image[9] = 1;
        std::memcpy(image.data() + 10, title.data(), std::min<size_t>(title.size(), 10));
        image[21] = 1;
        std::memcpy(image.data() + 22, &pages, 2);
        r->SetData(image.data());
        const int32_t n = r->RecordNo();
        table.ReleaseRecord(r);
        return n;
    }
    static std::string TitleOf(TDataTable& table, int32_t n) {
        TRecord* r = nullptr;
        EXPECT_TRUE(table.GetRecord(nullptr, n, false, false, true, r));
        std::string title(reinterpret_cast<const char*>(r->GetImage() + 10), 10);
        table.ReleaseRecord(r);
        return title.substr(0, title.find('\0'));
    }

    TempDir dir_;
    TDataSession* session_ = nullptr;
};

}  // namespace kelpar::testing
