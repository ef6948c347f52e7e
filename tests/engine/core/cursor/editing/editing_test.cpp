// Appending, modifying and deleting through the cursor: random edits against
// a model with the whole three-file check after every batch, the reuse of
// deleted slots, key violations and failures that must leave no trace,
// auto-increment, the locking read, and reading records in steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include "editing_fixture.h"
#include "engine/files/data/record.h"

namespace kelpar::testing {
namespace {

class EditingTest : public EditingFixture {
protected:
    // Appends a row through the cursor; its record id.
    int32_t Append(TDataCursor& c, const StockRow& row, bool reposition = true) {
        std::vector<uint8_t> image = Image(c, row);
        c.AppendRecord(image.data(), reposition);
        return Id(c.GetRecordImage());
    }
    // The highest identifier any slot holds, live or deleted.
    static int32_t HighestSlotId(TDataTable& table) {
        int32_t highest = 0;
        for (int32_t n = 1; n <= table.GetPhysicalRecordCount(); ++n) {
            TRecord* record = nullptr;
            EXPECT_TRUE(table.GetRecord(nullptr, n, false, false, true, record));
            highest = std::max(highest, record->GetRecordId());
            table.ReleaseRecord(record);
        }
        return highest;
    }
    // Reads the current record, then reads it again locking it (a locking
    // read compares with what the caller read).
    static uint16_t ReadLocked(TDataCursor& c, std::vector<uint8_t>& image) {
        const uint16_t status = c.GetCurRecord(image.data(), false);
        return status != 0 ? status : c.GetCurRecord(image.data(), true);
    }
};

// Random appends, modifications (key and non-key) and deletions; after each
// batch the files are checked whole (every index holds exactly the active
// records' keys, "Sys Deleted" one key per slot with its status, the
// active count, the deleted chain) and the live records equal the model.
TEST_F(EditingTest, RandomEditsKeepEveryIndexInStepWithTheModel) {
    MakeStock();
    TDataCursor& c = Open();
    std::mt19937 rng(11);
    std::map<int32_t, StockRow> model;
    std::map<std::string, int32_t> by_code;
    auto random_name = [&] { return std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 4)); };
    int next_code = 0;
    for (int batch = 0; batch < 12; ++batch) {
        for (int step = 0; step < 40; ++step) {
            const int action = static_cast<int>(rng() % 10);
            if (action < 5 || model.empty()) {
                const StockRow row{"C" + std::to_string(next_code++), random_name(), static_cast<int32_t>(rng() % 7)};
                const int32_t id = Append(c, row, rng() % 2 == 0);
                ASSERT_TRUE(model.emplace(id, row).second);
                by_code[row.code] = id;
                continue;
            }
            auto it = model.begin();
            std::advance(it, static_cast<long>(rng() % model.size()));
            ASSERT_TRUE(GoTo(c, it->second.code));
            std::vector<uint8_t> image(c.RecordSize());
            ASSERT_EQ(ReadLocked(c, image), 0);
            if (action < 8) {
                StockRow changed = it->second;
                if (rng() % 2 == 0) changed.name = random_name();
                changed.qty = static_cast<int32_t>(rng() % 7);
                if (rng() % 3 == 0) {
                    by_code.erase(changed.code);
                    changed.code = "C" + std::to_string(next_code++);
                    by_code[changed.code] = it->first;
                }
                Put(c, image, changed);
                c.ModifyRecord(image.data(), true, rng() % 2 == 0);
                it->second = changed;
            } else {
                // The delete gives the record's lock back itself.
                c.DeleteRecord(image.data(), rng() % 2 == 0);
                ASSERT_FALSE(c.Table()->IsRecordMarked(static_cast<int32_t>(LoadLE<int32_t>(image.data() + 1))));
                by_code.erase(it->second.code);
                model.erase(it);
            }
        }
        ASSERT_TRUE(TableFilesSound(*c.Table())) << "batch " << batch;
        ASSERT_EQ(c.Table()->GetRecordCount(), static_cast<int32_t>(model.size()));
        ASSERT_EQ(ReadAll(), model) << "batch " << batch;
    }
    c.CloseCursor(true);
    EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
}

TEST_F(EditingTest, AppendReusesTheHeadOfTheDeletedChain) {
    MakeStock();
    TDataCursor& c = Open();
    for (int i = 0; i < 5; ++i) Append(c, {"K" + std::to_string(i), "n", i});
    std::vector<uint8_t> image(c.RecordSize());
    for (const char* code : {"K1", "K3"}) {
        ASSERT_TRUE(GoTo(c, code));
        ASSERT_EQ(c.GetCurRecord(image.data(), false), 0);
        c.DeleteRecord(image.data(), true);
    }
    // Record 4 (K3) was deleted last: the head of the chain.
    const int32_t id = Append(c, {"NEW", "n", 9});
    EXPECT_EQ(c.PhysicalRecordNo(), 4);
    EXPECT_EQ(id, 6);
    EXPECT_EQ(c.GetPhysicalRecordCount(), 5);
    // Its "Sys Deleted" key is active with the new id; the next append
    // takes record 2.
    EXPECT_TRUE(TableFilesSound(*c.Table()));
    Append(c, {"NEW2", "n", 9});
    EXPECT_EQ(c.PhysicalRecordNo(), 2);
    EXPECT_EQ(c.GetPhysicalRecordCount(), 5);
    EXPECT_TRUE(TableFilesSound(*c.Table()));
}

TEST_F(EditingTest, AKeyViolationLeavesNoTraceAndARetrySucceeds) {
    MakeStock();
    TDataCursor& c = Open();
    Append(c, {"A", "x", 1});
    Append(c, {"B", "y", 2});
    const int32_t last = c.GetLastAutoInc();
    std::vector<uint8_t> image = Image(c, {"A", "z", 3});
    EXPECT_EQ(CodeOf([&] { c.AppendRecord(image.data(), true); }), KELPAR_KEYVIOL);
    EXPECT_EQ(c.GetLastAutoInc(), last);
    EXPECT_EQ(c.Table()->GetRecordCount(), 2);
    EXPECT_EQ(c.GetPhysicalRecordCount(), 2);
    EXPECT_FALSE(c.Table()->WriteLocked());
    EXPECT_TRUE(TableFilesSound(*c.Table()));
    // A modify onto another record's key fails the same way.
    ASSERT_TRUE(GoTo(c, "B"));
    ASSERT_EQ(ReadLocked(c, image), 0);
    Put(c, image, {"A", "y", 2});
    EXPECT_EQ(CodeOf([&] { c.ModifyRecord(image.data(), true, false); }), KELPAR_KEYVIOL);
    c.WriteUnlockRecord(0);
    EXPECT_TRUE(TableFilesSound(*c.Table()));
    image = Image(c, {"C", "z", 3});
    c.AppendRecord(image.data(), true);
    EXPECT_EQ(ReadAll().size(), 3u);
    EXPECT_TRUE(TableFilesSound(*c.Table()));
}

// A table that is full refuses the append before any key goes in.
TEST_F(EditingTest, AFullTableRefusesTheAppendWithoutDanglingKeys) {
    MakeStock();
    TDataCursor& c = Open();
    Append(c, {"A", "x", 1});
    Append(c, {"B", "x", 1});
    c.Table()->DataFile().SetRecordLimit(2);
    std::vector<uint8_t> image = Image(c, {"C", "x", 1});
    EXPECT_EQ(CodeOf([&] { c.AppendRecord(image.data(), true); }), KELPAR_TABLEFULL);
    EXPECT_TRUE(TableFilesSound(*c.Table()));
    EXPECT_EQ(c.Table()->GetRecordCount(), 2);
    // A deleted slot may still be reused.
    ASSERT_TRUE(GoTo(c, "A"));
    std::vector<uint8_t> current(c.RecordSize());
    ASSERT_EQ(c.GetCurRecord(current.data(), false), 0);
    c.DeleteRecord(current.data(), true);
    image = Image(c, {"C", "x", 1});
    c.AppendRecord(image.data(), true);
    c.Table()->DataFile().SetRecordLimit(0);
    image = Image(c, {"D", "x", 1});
    c.AppendRecord(image.data(), true);
    EXPECT_TRUE(TableFilesSound(*c.Table()));
    EXPECT_EQ(ReadAll().size(), 3u);
}

TEST_F(EditingTest, AutoIncrementWithAndWithoutSuppression) {
    MakeStock();
    TDataCursor& c = Open();
    std::vector<uint8_t> image = Image(c, {"A", "x", 1});
    TDataCursor::SetRecordId(500, image.data());
    c.AppendRecord(image.data(), true);
    // The caller's id is replaced by last + 1.
    EXPECT_EQ(Id(c.GetRecordImage()), 1);
    c.SuppressAutoInc(true);
    image = Image(c, {"B", "x", 1});
    TDataCursor::SetRecordId(40, image.data());
    c.AppendRecord(image.data(), true);
    EXPECT_EQ(Id(c.GetRecordImage()), 40);
    EXPECT_EQ(c.GetLastAutoInc(), 40);
    image = Image(c, {"C", "x", 1});
    TDataCursor::SetRecordId(40, image.data());
    EXPECT_EQ(CodeOf([&] { c.AppendRecord(image.data(), true); }), KELPAR_KEYVIOL);
    TDataCursor::SetRecordId(7, image.data());
    c.AppendRecord(image.data(), true);
    EXPECT_EQ(c.GetLastAutoInc(), 40);
    c.SuppressAutoInc(false);
    EXPECT_EQ(Append(c, {"D", "x", 1}), 41);
    EXPECT_TRUE(TableFilesSound(*c.Table()));
}

// A header whose last value fell behind its records: the ids already
// carried by active records are stepped over.
TEST_F(EditingTest, TheNextRecordIdIsCheckedAgainstTheDeletedRecordsIndex) {
    MakeStock();
    TDataCursor& c = Open();
    for (const char* code : {"A", "B", "C"}) Append(c, {code, "x", 1});
    c.SetLastAutoInc(1);
    EXPECT_EQ(Append(c, {"D", "x", 1}), 4);
    EXPECT_TRUE(TableFilesSound(*c.Table()));
    EXPECT_EQ(ReadAll().size(), 4u);
}

// An identifier kept as an import keeps it goes to another slot than the
// one its deleted record left: B (id 2, slot 2) and D (id 4, slot 4) go, and
// the identifier 2 comes back in slot 4 (an append) or slot 3 (C changed in
// place). When that record goes again, by a delete or as a key violation of
// a new unique index (it repeats A's name), two deleted slots would share
// one key of the internal index, which keys every slot once: the later one
// gets an identifier of its own, and the identifier 2 can be given again.
TEST_F(EditingTest, ARecordGoingAgainWithAKeptIdentifierKeepsEveryDeletedKeyItsOwn) {
    enum class TComesBack { Append, Change };
    enum class TGoes { Delete, UniqueIndex };
    const struct {
        const char* name;
        TComesBack comes;
        TGoes goes;
    } cases[] = {
        {"appended, deleted", TComesBack::Append, TGoes::Delete},
        {"changed in place, deleted", TComesBack::Change, TGoes::Delete},
        {"appended, taken out by a unique index", TComesBack::Append, TGoes::UniqueIndex},
        {"changed in place, taken out by a unique index", TComesBack::Change, TGoes::UniqueIndex},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string table = "stock" + std::to_string(&k - cases);
        MakeStock(table);
        TDataCursor& c = Open(table, k.goes == TGoes::UniqueIndex);
        for (const char* code : {"A", "B", "C", "D", "E"}) Append(c, {code, code, 1});
        std::vector<uint8_t> image(c.RecordSize());
        for (const char* code : {"B", "D"}) {
            ASSERT_TRUE(GoTo(c, code));
            ASSERT_EQ(ReadLocked(c, image), 0);
            c.DeleteRecord(image.data(), false);
        }
        c.SuppressAutoInc(true);
        const std::string holder = k.comes == TComesBack::Append ? "X" : "C";
        if (k.comes == TComesBack::Append) {
            image = Image(c, {"X", "A", 1});
            TDataCursor::SetRecordId(2, image.data());
            c.AppendRecord(image.data(), true);
            ASSERT_EQ(c.PhysicalRecordNo(), 4);
        } else {
            ASSERT_TRUE(GoTo(c, "C"));
            ASSERT_EQ(ReadLocked(c, image), 0);
            Put(c, image, {"C", "A", 1});
            TDataCursor::SetRecordId(2, image.data());
            c.ModifyRecord(image.data(), true, true);
        }
        if (k.goes == TGoes::Delete) {
            ASSERT_TRUE(GoTo(c, holder));
            ASSERT_EQ(ReadLocked(c, image), 0);
            c.DeleteRecord(image.data(), true);
        } else {
            // A restructure that makes the name index unique: its key
            // violation takes the later record out.
            TTableDefinition d;
            d.Fields = c.Table()->DataFile().FieldDescs();
            for (int slot = 0; slot <= c.GetIndexCount(); ++slot) d.Indexes.push_back(c.GetIndexDesc(slot));
            d.BlobBlockSize = c.GetBlobBlockSize();
            // The table's own texts: only the index changes, rebuilt in place.
            d.Description = c.GetDescription();
            d.Indexes[1].Unique = 1;
            c.CloseCursor(false);
            TDataCursor r(*directory_);
            r.SetTableName(table);
            r.SetExclusive(true);
            r.SetDataLostHook([](TDataCursor&, uint8_t, const std::string&, bool&, bool&) {});
            r.RestructureTable(d, -1, true);
            c.OpenCursor();
            c.SuppressAutoInc(true);
        }
        EXPECT_TRUE(TableFilesSound(*c.Table()));
        // The slot that went holds an identifier above the others, and the
        // counter stays at or above it.
        EXPECT_EQ(HighestSlotId(*c.Table()), 6);
        EXPECT_GE(c.GetLastAutoInc(), 6);
        // The identifier is free for another record, and the next one given
        // is above every identifier a slot holds.
        image = Image(c, {"F", "f", 1});
        TDataCursor::SetRecordId(2, image.data());
        c.AppendRecord(image.data(), true);
        c.SuppressAutoInc(false);
        const int32_t highest = HighestSlotId(*c.Table());
        EXPECT_GT(Append(c, {"G", "g", 1}), highest);
        EXPECT_TRUE(TableFilesSound(*c.Table()));
        c.CloseCursor(false);
        cursors_.clear();
        const std::map<int32_t, StockRow> rows = ReadAll(table);
        std::set<std::string> codes;
        for (const auto& [id, row] : rows) codes.insert(row.code);
        const std::set<std::string> kept = k.comes == TComesBack::Append
                                               ? std::set<std::string>{"A", "C", "E", "F", "G"}
                                               : std::set<std::string>{"A", "E", "F", "G"};
        EXPECT_EQ(codes, kept);
        EXPECT_EQ(rows.count(2) != 0 ? rows.at(2).code : "", "F");
        EXPECT_TRUE(TableFilesSound(Folder(), table));
    }
}

// An append that fails after it took a new slot gives the slot back
// deleted. A table without a primary index takes a new slot for every
// append, so two such failures leave two deleted slots: each keeps a key of
// its own in the internal index.
TEST_F(EditingTest, AppendsThatFailInNewSlotsKeepEveryDeletedKeyItsOwn) {
    TTableDefinition d = StockDefinition(true);
    d.Indexes[0] = TIndexDesc{};
    d.AllowNoPrimaryIndex = true;
    MakeStock("nop", true, &d);
    TDataCursor& c = Open("nop");
    for (const char* code : {"A", "B", "C"}) Append(c, {code, code, 1});
    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> image = Image(c, {"F", "f", 1});
        // A note reference to a chain that does not exist: the append fails
        // while it reads it, after the slot and its key were taken.
        const int at = c.Table()->DataFile().FieldDescs()[kNotesField - 1].Offset;
        image[at] = 1;
        StoreLE<int32_t>(image.data() + at + 1, 999);
        StoreLE<int32_t>(image.data() + at + 5, 77);
        EXPECT_NE(CodeOf([&] { c.AppendRecord(image.data(), true); }), 0);
    }
    EXPECT_EQ(c.Table()->GetPhysicalRecordCount(), 5);
    EXPECT_TRUE(TableFilesSound(*c.Table()));
    EXPECT_GT(Append(c, {"G", "g", 1}), HighestSlotId(*c.Table()) - 1);
    c.CloseCursor(false);
    cursors_.clear();
    EXPECT_EQ(ReadAll("nop").size(), 4u);
    EXPECT_TRUE(TableFilesSound(Folder(), "nop"));
}

TEST_F(EditingTest, ModifyWritesOnlyTheRecordItReadAndNeedsItsLock) {
    MakeStock();
    TDataCursor& c = Open();
    Append(c, {"A", "x", 1});
    Append(c, {"B", "y", 2});
    std::vector<uint8_t> a(c.RecordSize());
    ASSERT_TRUE(GoTo(c, "A"));
    ASSERT_EQ(c.GetCurRecord(a.data(), false), 0);
    // Not locked.
    Put(c, a, {"A", "x", 5});
    EXPECT_EQ(CodeOf([&] { c.ModifyRecord(a.data(), false, false); }), KELPAR_RECLOCKFAILED);
    // The image of A while the cursor stands on B.
    ASSERT_TRUE(GoTo(c, "B"));
    std::vector<uint8_t> b(c.RecordSize());
    ASSERT_EQ(ReadLocked(c, b), 0);
    EXPECT_EQ(CodeOf([&] { c.ModifyRecord(a.data(), false, false); }), KELPAR_KEYORRECDELETED);
    c.WriteUnlockRecord(0);
    EXPECT_EQ((ReadAll()), (std::map<int32_t, StockRow>{{1, {"A", "x", 1}}, {2, {"B", "y", 2}}}));
    // A change of no key field replaces no key: the index pages stay clean.
    ASSERT_TRUE(GoTo(c, "A"));
    ASSERT_EQ(ReadLocked(c, a), 0);
    const int32_t index_changes = c.Table()->GetIndexChangeCount();
    std::array<uint8_t, 4> qty{};
    c.PutField(kQtyField, a.data(), qty.data());
    c.PutField(kQtyField, a.data(), nullptr);
    StoreLE<int32_t>(qty.data(), 1);
    c.PutField(kQtyField, a.data(), qty.data());
    c.ModifyRecord(a.data(), true, true);
    EXPECT_EQ(c.Table()->GetIndexChangeCount(), index_changes);
    EXPECT_FALSE(c.Table()->IsRecordMarked(1));
    EXPECT_TRUE(TableFilesSound(*c.Table()));
}

TEST_F(EditingTest, ALockingReadOfAChangedRecordFailsAndGivesTheLockBack) {
    MakeStock();
    TDataCursor& first = Open();
    TDataCursor& second = Open();
    Append(first, {"A", "x", 1});
    std::vector<uint8_t> stale(first.RecordSize());
    ASSERT_TRUE(GoTo(first, "A"));
    ASSERT_EQ(first.GetCurRecord(stale.data(), false), 0);
    // Another cursor changes the record meanwhile.
    ASSERT_TRUE(GoTo(second, "A"));
    std::vector<uint8_t> image(second.RecordSize());
    ASSERT_EQ(ReadLocked(second, image), 0);
    Put(second, image, {"A", "x", 2});
    second.ModifyRecord(image.data(), true, true);
    EXPECT_EQ(CodeOf([&] { first.GetCurRecord(stale.data(), true); }), KELPAR_KEYORRECDELETED);
    EXPECT_FALSE(first.Table()->IsRecordMarked(1));
    EXPECT_FALSE(first.Table()->IsRecordLocked(1));
    // Re-read, then the locking read succeeds.
    ASSERT_EQ(first.GetCurRecord(stale.data(), false), 0);
    ASSERT_EQ(ReadLocked(first, stale), 0);
    first.WriteUnlockRecord(0);
}

TEST_F(EditingTest, TwoCursorsOfOneTableCannotLockOneRecord) {
    MakeStock();
    TDataCursor& first = Open();
    TDataCursor& second = Open();
    // On no record there is nothing to lock: a failed record lock.
    EXPECT_EQ(CodeOf([&] { first.LockRecord(0); }), KELPAR_RECLOCKFAILED);
    Append(first, {"A", "x", 1});
    first.LockRecord(1);
    EXPECT_EQ(CodeOf([&] { second.LockRecord(1); }), KELPAR_RECLOCKFAILED);
    first.WriteUnlockRecord(1);
    second.LockRecord(1);
    second.WriteUnlockRecord(1);
    // The read lock for reads that must see no writer, and its release.
    first.LockTableForRead();
    EXPECT_TRUE(first.Table()->ReadLockA());
    first.UnlockTableForRead();
    EXPECT_FALSE(first.Table()->ReadLockA());
    // ReadUnlock without a lock does nothing.
    second.ReadUnlock();
}

TEST_F(EditingTest, ReadingInStepsAndTheEndsOfTheView) {
    MakeStock();
    TDataCursor& c = Open();
    std::vector<uint8_t> image(c.RecordSize(), 0xEE);
    c.SetToBegin();
    EXPECT_EQ(c.GetCurRecord(image.data(), false), KELPAR_NOCURRREC);
    EXPECT_EQ(image, std::vector<uint8_t>(c.RecordSize(), 0));
    for (const char* code : {"A", "B", "C"}) Append(c, {code, "x", 1}, false);
    c.SelectIndex(0);
    c.SetToBegin();
    std::string codes;
    while (c.GetNextRecord(image.data()) == 0) codes += Row(c, image.data()).code;
    EXPECT_EQ(codes, "ABC");
    EXPECT_EQ(image, std::vector<uint8_t>(c.RecordSize(), 0));
    EXPECT_EQ(c.GetCurRecord(image.data(), false), KELPAR_EOF);
    codes.clear();
    while (c.GetPriorRecord(image.data()) == 0) codes += Row(c, image.data()).code;
    EXPECT_EQ(codes, "CBA");
    EXPECT_EQ(c.GetCurRecord(image.data(), false), KELPAR_BOF);
    // A copy for a new record: the fields without the id.
    ASSERT_EQ(c.GetNextRecord(nullptr), 0);
    std::vector<uint8_t> copy(c.RecordSize());
    ASSERT_EQ(c.CloneCurRecord(copy.data()), 0);
    EXPECT_EQ(Row(c, copy.data()), (StockRow{"A", "x", 1}));
    EXPECT_EQ(Id(copy.data()), 0);
    // Deleting every record leaves BOF and EOF.
    for (const char* code : {"A", "B", "C"}) {
        ASSERT_TRUE(GoTo(c, code));
        ASSERT_EQ(c.GetCurRecord(image.data(), false), 0);
        c.DeleteRecord(image.data(), true);
    }
    EXPECT_TRUE(c.Bof());
    EXPECT_TRUE(c.Eof());
    EXPECT_TRUE(TableFilesSound(*c.Table()));
}

TEST_F(EditingTest, DeleteNeedsTheRecordAsItWasRead) {
    MakeStock();
    TDataCursor& c = Open();
    Append(c, {"A", "x", 1});
    std::vector<uint8_t> image(c.RecordSize());
    ASSERT_TRUE(GoTo(c, "A"));
    ASSERT_EQ(c.GetCurRecord(image.data(), false), 0);
    std::vector<uint8_t> other = image;
    Put(c, other, {"A", "changed", 1});
    EXPECT_EQ(CodeOf([&] { c.DeleteRecord(other.data(), true); }), KELPAR_KEYORRECDELETED);
    EXPECT_FALSE(c.Table()->WriteLocked());
    c.DeleteRecord(image.data(), true);
    EXPECT_FALSE(c.Table()->IsRecordMarked(1));
    EXPECT_TRUE(ReadAll().empty());
}

TEST_F(EditingTest, ReadOnlyCursorsRefuseEdits) {
    MakeStock();
    auto c = std::make_unique<TDataCursor>(*directory_);
    c->SetTableName("stock");
    c->SetReadOnly(true);
    c->OpenCursor();
    std::vector<uint8_t> image(c->RecordSize());
    EXPECT_EQ(CodeOf([&] { c->AppendRecord(image.data(), true); }), KELPAR_OSEACCES);
}

// An exclusive cursor's edits stay in its buffers until a forced flush.
TEST_F(EditingTest, ExclusiveEditsReachTheFilesOnlyWhenFlushed) {
    MakeStock();
    TDataCursor& c = Open("stock", true);
    std::unique_ptr<TDataCursor> clone = c.CloneCursor();
    const int32_t changes = c.Table()->GetDataChangeCount();
    Append(c, {"A", "x", 1});
    EXPECT_GT(c.Table()->GetDataChangeCount(), changes);
    // The clone sees the change through the counters.
    std::vector<uint8_t> image(c.RecordSize());
    clone->SetToBegin();
    ASSERT_EQ(clone->GetNextRecord(image.data()), 0);
    EXPECT_EQ(Row(*clone, image.data()), (StockRow{"A", "x", 1}));
    clone->CloseCursor(false);
    // The data file on disk still ends after its descriptors.
    const std::string dat = Folder() + "stock.DAT";
    const auto empty_size = std::filesystem::file_size(dat);
    EXPECT_EQ(empty_size, 127u + 768u * 4u);
    c.FlushBuffers(true, false, true, true, false);
    EXPECT_EQ(std::filesystem::file_size(dat), empty_size + c.GetTableRecordSize());
    c.CloseCursor(true);
    EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
}

// Problems of the indexes only (a test that damages another part on
// purpose checks the indexes this way).
std::vector<std::string> IndexProblems(TDataTable& table) {
    std::vector<std::string> found;
    for (const std::string& p : CheckTableFiles(table)) {
        if (p.rfind("index", 0) == 0) found.push_back(p);
    }
    return found;
}

// The append fails after its keys went in (the reused slot's deleted key is
// not in the internal index): every key it inserted is taken out again.
TEST_F(EditingTest, AFailureAfterTheKeysWentInTakesThemOut) {
    MakeStock();
    TDataCursor& c = Open();
    for (const char* code : {"A", "B", "C"}) Append(c, {code, "x", 1});
    std::vector<uint8_t> image(c.RecordSize());
    ASSERT_TRUE(GoTo(c, "B"));
    ASSERT_EQ(c.GetCurRecord(image.data(), false), 0);
    c.DeleteRecord(image.data(), true);
    const auto set_slot_id = [&](int32_t id) {
        TRecord* r = nullptr;
        ASSERT_TRUE(c.Table()->GetRecord(nullptr, 2, false, false, true, r));
        r->SetRecordId(id);
        c.Table()->ReleaseRecord(r);
    };
    set_slot_id(99);
    image = Image(c, {"D", "y", 2});
    EXPECT_NE(CodeOf([&] { c.AppendRecord(image.data(), true); }), 0);
    EXPECT_FALSE(c.Table()->WriteLocked());
    EXPECT_FALSE(c.Table()->IsRecordMarked(2));
    // With the slot's identifier put back the indexes hold what they held,
    // and the same append succeeds.
    set_slot_id(2);
    EXPECT_EQ(IndexProblems(*c.Table()), std::vector<std::string>{});
    image = Image(c, {"D", "y", 2});
    c.AppendRecord(image.data(), true);
    EXPECT_EQ(c.PhysicalRecordNo(), 2);
    EXPECT_TRUE(TableFilesSound(*c.Table()));
    EXPECT_EQ(ReadAll().size(), 3u);
}

// Another cursor deletes the record; the locking read lands on the next
// record, fails, and gives back the lock it took (not the new current one).
TEST_F(EditingTest, AMismatchUnlocksTheRecordThatWasLocked) {
    MakeStock();
    TDataCursor& first = Open();
    TDataCursor& second = Open();
    Append(first, {"A", "x", 1});
    Append(first, {"B", "x", 1});
    std::vector<uint8_t> stale(first.RecordSize());
    ASSERT_TRUE(GoTo(first, "A"));
    ASSERT_EQ(first.GetCurRecord(stale.data(), false), 0);
    ASSERT_TRUE(GoTo(second, "A"));
    std::vector<uint8_t> image(second.RecordSize());
    ASSERT_EQ(second.GetCurRecord(image.data(), false), 0);
    second.DeleteRecord(image.data(), true);
    EXPECT_EQ(CodeOf([&] { first.GetCurRecord(stale.data(), true); }), KELPAR_KEYORRECDELETED);
    for (int32_t n : {1, 2}) {
        EXPECT_FALSE(first.Table()->IsRecordMarked(n)) << n;
        EXPECT_FALSE(first.Table()->IsRecordLocked(n)) << n;
    }
}

// A slot freed behind the cursor's back: in index order the descent finds
// the index damaged; in physical order the cursor finds no record. Either
// way the read ends.
TEST_F(EditingTest, ReadingARecordFreedBehindTheCursorEnds) {
    MakeStock();
    TDataCursor& c = Open();
    Append(c, {"A", "x", 1});
    auto free_slot = [&] {
        TRecord* record = nullptr;
        ASSERT_TRUE(c.Table()->GetRecord(nullptr, 1, false, false, true, record));
        c.Table()->FreeRecord(record);
        c.Table()->ReleaseRecord(record);
    };
    std::vector<uint8_t> image(c.RecordSize(), 0xEE);
    ASSERT_TRUE(GoTo(c, "A"));
    free_slot();
    EXPECT_EQ(CodeOf([&] { c.GetCurRecord(image.data(), false); }), KELPAR_INDEXCORRUPT);
    c.Table()->DiscardBuffers(false, true);
    c.SelectIndex(kNoIndex);
    ASSERT_TRUE(c.GoToRecord(1));
    free_slot();
    EXPECT_EQ(c.GetCurRecord(image.data(), false), KELPAR_NOCURRREC);
    EXPECT_EQ(image, std::vector<uint8_t>(c.RecordSize(), 0));
}

// Edits under a filter: the view follows every edit of its own cursor,
// repositioned or not, without a rebuild.
TEST_F(EditingTest, AFilteredViewFollowsTheCursorsEdits) {
    MakeStock();
    TDataCursor& c = Open();
    for (int i = 0; i < 6; ++i) Append(c, {"K" + std::to_string(i), "n", i % 3});
    c.SelectIndex(0);
    TFilter* filter = c.AddFilter(nullptr, "Qty = 1", nullptr, false, nullptr, false, false);
    c.ActivateFilter(filter);
    EXPECT_EQ(c.GetRecordCount(), 2);
    Append(c, {"K6", "n", 1}, false);
    Append(c, {"K7", "n", 2}, true);
    EXPECT_EQ(c.GetRecordCount(), 3);
    // Out of the view by a modify, then a visible record deleted.
    c.SetToBegin();
    std::vector<uint8_t> image(c.RecordSize());
    ASSERT_EQ(c.GetNextRecord(image.data()), 0);
    ASSERT_EQ(ReadLocked(c, image), 0);
    Put(c, image, {Row(c, image.data()).code, "n", 0});
    c.ModifyRecord(image.data(), true, false);
    EXPECT_EQ(c.GetRecordCount(), 2);
    c.SetToBegin();
    ASSERT_EQ(c.GetNextRecord(image.data()), 0);
    c.DeleteRecord(image.data(), true);
    EXPECT_EQ(c.GetRecordCount(), 1);
    c.SetToBegin();
    std::string codes;
    while (c.GetNextRecord(image.data()) == 0) codes += Row(c, image.data()).code;
    EXPECT_EQ(codes, "K6");
    EXPECT_TRUE(TableFilesSound(*c.Table()));
}

// Inside a transaction the edits only mark the files changed and record
// unlocks wait for its end; a rollback drops them, a commit writes them.
TEST_F(EditingTest, EditsInsideATransaction) {
    MakeStock();
    TDataCursor& c = Open();
    Append(c, {"A", "x", 1});
    directory_->StartTransaction();
    Append(c, {"B", "x", 1});
    std::vector<uint8_t> image(c.RecordSize());
    ASSERT_TRUE(GoTo(c, "A"));
    ASSERT_EQ(ReadLocked(c, image), 0);
    Put(c, image, {"A", "changed", 2});
    c.ModifyRecord(image.data(), true, true);
    // The unlock is deferred to the transaction's end.
    EXPECT_TRUE(c.Table()->IsRecordLocked(1));
    directory_->Rollback();
    EXPECT_FALSE(c.Table()->IsRecordLocked(1));
    EXPECT_EQ(ReadAll(), (std::map<int32_t, StockRow>{{1, {"A", "x", 1}}}));
    EXPECT_TRUE(TableFilesSound(*c.Table()));
    directory_->StartTransaction();
    Append(c, {"C", "x", 1});
    directory_->Commit(true, false);
    EXPECT_EQ(ReadAll().size(), 2u);
    c.CloseCursor(true);
    EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
}

// Edits visit every index; the range the cursor's user set on its index
// stays, and follows the edits.
TEST_F(EditingTest, ARangeStaysThroughEdits) {
    MakeStock();
    TDataCursor& c = Open();
    for (const char* name : {"a", "b", "c", "d"}) Append(c, {std::string("K") + name, name, 1});
    c.SelectIndexByName("ByName");
    std::vector<uint8_t> low = Image(c, {"", "b", 0});
    std::vector<uint8_t> high = Image(c, {"", "c", 0});
    c.SetRange(false, low.data(), 1, high.data(), 1);
    ASSERT_TRUE(c.RangeActive());
    EXPECT_EQ(c.GetRecordCount(), 2);
    Append(c, {"K5", "bb", 1}, false);
    Append(c, {"K6", "z", 1}, true);
    EXPECT_TRUE(c.RangeActive());
    EXPECT_EQ(c.IndexNo(), 1);
    EXPECT_EQ(c.GetRecordCount(), 3);
    c.SetToBegin();
    std::vector<uint8_t> image(c.RecordSize());
    std::string names;
    while (c.GetNextRecord(image.data()) == 0) names += Row(c, image.data()).name + ",";
    EXPECT_EQ(names, "b,bb,c,");
    c.SetToBegin();
    ASSERT_EQ(c.GetNextRecord(image.data()), 0);
    c.DeleteRecord(image.data(), true);
    EXPECT_TRUE(c.RangeActive());
    EXPECT_EQ(c.GetRecordCount(), 2);
    EXPECT_TRUE(TableFilesSound(*c.Table()));
}

}  // namespace
}  // namespace kelpar::testing
