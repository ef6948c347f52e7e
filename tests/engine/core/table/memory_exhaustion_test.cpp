// In-memory tables when the process runs out of memory: every failure is an
// engine error (out of memory), and a write that failed leaves nothing of
// itself in the table, as a failed write on disk does, or says what stands.
// The address space is bounded in a child process, which reports what the
// table then holds; the sanitizers reserve more than any bound.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../cursor/editing/editing_fixture.h"
#include "support/child_process.h"

namespace kelpar::testing {
namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// The process's address space bounded to what it uses now and extra_kib more
// (the soft limit, so that the bound can be lifted again).
bool BoundAddressSpace(long extra_kib) {
    std::ifstream status("/proc/self/status");
    long vm_kib = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stol(line.substr(7));
    }
    if (vm_kib <= 0) return false;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
    limit.rlim_cur = static_cast<rlim_t>(vm_kib + extra_kib) * 1024;
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

void LiftAddressSpaceBound() {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_AS, &limit);
}

class MemoryExhaustionTest : public EditingFixture {
protected:
    void SetUp() override {
        EditingFixture::SetUp();
        const TTableDefinition d = StockDefinition(false);
        ASSERT_EQ(directory_->CreateTable("stock", true, false, d), 0);
        ASSERT_EQ(directory_->CloseTable(directory_->FindTable("stock", true), true), 0);
    }
    TDataCursor& OpenMemory() {
        auto c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName("stock");
        c->SetInMemory(true);
        c->OpenCursor();
        cursors_.push_back(std::move(c));
        return *cursors_.back();
    }
    std::map<std::string, int32_t> Rows() {
        TDataCursor& c = OpenMemory();
        std::map<std::string, int32_t> rows;
        std::vector<uint8_t> image(c.RecordSize());
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            const StockRow row = Row(c, image.data());
            rows[row.code] = row.qty;
        }
        c.CloseCursor(false);
        cursors_.pop_back();
        return rows;
    }
    static std::string Code(int i) {
        char code[16];
        std::snprintf(code, sizeof code, "C%06d", i);
        return code;
    }
};

// Appends until memory runs out, in a transaction or not, then commits; the
// table holds exactly the appends acknowledged (and committed).
TEST_F(MemoryExhaustionTest, AppendsAndCommitsThatRunOutLeaveNothingOfThemselves) {
    for (const bool in_transaction : {false, true}) {
        SCOPED_TRACE(in_transaction ? "in a transaction" : "outside a transaction");
        const int result = RunInChild([&] {
            TDataCursor& c = OpenMemory();
            if (in_transaction) directory_->StartTransaction();
            if (!BoundAddressSpace(16 * 1024)) return 1;
            std::map<std::string, int32_t> acknowledged;
            uint16_t failure = 0;
            int i = 0;
            for (; i < 10'000'000 && failure == 0; ++i) {
                const std::string code = Code(i);
                try {
                    std::vector<uint8_t> image = Image(c, {code, "name", i});
                    failure = CodeOf([&] { c.AppendRecord(image.data(), false); });
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "append %d: not an engine error: %s\n", i, e.what());
                    return 2;
                }
                if (failure == 0) acknowledged[code] = i;
            }
            std::fprintf(stderr, "append %d failed with %u\n", i, failure);
            if (failure != KELPAR_OSENOMEM) return 3;
            bool committed = !in_transaction;
            if (in_transaction) {
                try {
                    const uint16_t code = CodeOf([&] { directory_->Commit(true, false); });
                    std::fprintf(stderr, "commit: %u\n", code);
                    committed = code == 0;
                    if (code != 0 && code != KELPAR_OSENOMEM) return 4;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "commit: not an engine error: %s\n", e.what());
                    return 5;
                }
                if (!committed && directory_->InTransaction()) {
                    CodeOf([&] { directory_->Rollback(); });
                }
                if (directory_->InTransaction()) return 6;
            }
            // Room again: what the table holds.
            LiftAddressSpaceBound();
            c.CloseCursor(false);
            cursors_.clear();
            std::map<std::string, int32_t> expected = committed ? acknowledged : std::map<std::string, int32_t>{};
            if (Rows() != expected) return 7;
            // A further append writes only itself: nothing failed comes back.
            TDataCursor& again = OpenMemory();
            again.AppendRecord(Image(again, {"Z", "name", -1}).data(), false);
            again.CloseCursor(false);
            cursors_.clear();
            expected["Z"] = -1;
            return Rows() == expected ? 0 : 8;
        });
        EXPECT_EQ(result, 0);
    }
}

#endif

}  // namespace
}  // namespace kelpar::testing
