// Keys built from records and compared in index order: the layout of a key,
// a table of comparisons (signs, NULLs, directions, collation, case, partial
// lengths), record-identifier tie-breaks, the descriptor checks, and
// bookmarks in both orders.
#include "engine/core/cursor/cursor_keys.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cursor_test_support.h"
#include "engine/files/index/index_header.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/collation/collation.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {
namespace {

using testing::ErrorOf;
using testing::MakeFields;
using testing::MakeRecord;

// A nonzero language passed to LoadIndex; under it the comparison table expects string fields to
// compare collated, while language 0 compares their bytes.
constexpr uint16_t kGerman = 0x0407;

constexpr int16_t kName = 1;   // string of 10: 12 key bytes with its not-null byte
constexpr int16_t kNum = 2;    // 32-bit integer: 5
constexpr int16_t kSmall = 3;  // 16-bit integer: 3
// A BLOB field, which the descriptor checks expect LoadIndex to refuse as a key field.
constexpr int16_t kMemo = 4;   // BLOB

// A field left as nullopt is never written, so it stays NULL: its marker stays 0 in the zeroed
// record image. id is the record identifier that MakeRecord stores.
struct Values {
    std::optional<std::string> name = std::nullopt;
    std::optional<int32_t> num = std::nullopt;
    int32_t id = 1;
};

// The tests fill this positionally as {fields, field_descending, descending, case_insensitive,
// unique}. unique defaults to true, which leaves the record identifier out of the key.
struct IndexSpec {
    std::vector<int16_t> fields;
    std::vector<uint8_t> field_descending = {};
    bool descending = false;
    bool case_insensitive = false;
    bool unique = true;
};

// Key width of each field, counting its not-null byte. LoadIndex refuses a descriptor whose
// KeyLength does not match the widths it works out itself. The 9 only sizes the BLOB descriptor,
// which is expected to be refused.
uint16_t KeyFieldBytes(int16_t field) {
    switch (field) {
        case kName: return 12;
        case kNum: return 5;
        case kSmall: return 3;
        default: return 9;
    }
}

// The key length is the sum of the field widths, plus kRecordIdLength when the index is not
// unique. For example, {kName, kNum} non-unique gives 12 + 5 + the record identifier, which the
// layout test checks as 21.
TIndexDesc MakeIndex(const IndexSpec& spec) {
    TIndexDesc d;
    d.IndexName = "Test";
    d.Unique = spec.unique ? 1 : 0;
    d.Descending = spec.descending ? 1 : 0;
    d.CaseInsensitive = spec.case_insensitive ? 1 : 0;
    d.KeyFieldCount = static_cast<uint8_t>(spec.fields.size());
    uint16_t length = spec.unique ? 0 : kRecordIdLength;
    for (size_t i = 0; i < spec.fields.size(); ++i) {
        d.KeyFields[i] = spec.fields[i];
        // Fields with no entry in field_descending are ascending.
        d.FieldDescending[i] = i < spec.field_descending.size() ? spec.field_descending[i] : 0;
        length = static_cast<uint16_t>(length + KeyFieldBytes(spec.fields[i]));
    }
    d.KeyLength = length;
    return d;
}

class CursorKeysTest : public ::testing::Test {
protected:
    // MakeFields numbers the fields from 1 in this order, so the numbers match kName..kMemo and
    // fields_[0] is NAME. The table name set here is the one the corrupt-descriptor errors carry.
    void SetUp() override {
        fields_ = MakeFields({{"NAME", kFieldTypeString, 10},
                              {"NUM", kFieldTypeInteger},
                              {"SMALL", kFieldTypeSmallInt},
                              {"MEMO", kFieldTypeBlob, 0, kSubTypeMemo}},
                             record_size_);
        keys_.SetErrorNames("people", "/data");
    }

    // Always slot 1; the descriptor test relies on that slot surviving a refused load.
    void Load(const IndexSpec& spec, uint16_t language) {
        keys_.LoadIndex(1, MakeIndex(spec), fields_, record_size_, language, 0);
    }

    // The record identifier goes in through MakeRecord; a value is set only when present.
    std::vector<uint8_t> Record(const Values& v) {
        std::vector<uint8_t> record = MakeRecord(record_size_, v.id);
        if (v.name) testing::SetString(record, fields_[0], *v.name);
        if (v.num) testing::SetInteger(record, fields_[1], *v.num);
        return record;
    }

    // Exactly the key's bytes on the heap: a comparison past them is caught
    // by the address sanitizer.
    std::unique_ptr<uint8_t[]> Key(const Values& v) {
        auto key = std::make_unique<uint8_t[]>(keys_.GetKeyLength());
        const std::vector<uint8_t> record = Record(v);
        keys_.BuildKey(record.data(), key.get(), record.data());
        return key;
    }

    std::vector<TFieldDesc> fields_;
    uint16_t record_size_ = 0;
    TCursorKeys keys_;
};

TEST_F(CursorKeysTest, AKeyHoldsNotNullBytesImagesAndTheRecordId) {
    // Language 0, ascending, case-blind, non-unique: NAME and NUM plus the record identifier.
    Load({{kName, kNum}, {}, false, true, false}, 0);
    ASSERT_EQ(keys_.GetKeyLength(), 21);
    auto key = Key({"ab\xE9", -1, 7});
    // The case-blind index stores letters uppercased, 0xE9 included as 0xC9, zero-padded to 11
    // bytes after the not-null byte. Integers are big-endian with the sign bit flipped, so -1
    // (0xFFFFFFFF) becomes 7F FF FF FF. Record id 7 becomes 80 00 00 07, so byte order equals
    // numeric order.
    const std::vector<uint8_t> expected = {1,    'A',  'B',  0xC9, 0, 0, 0, 0, 0, 0, 0,    0,
                                           1,    0x7F, 0xFF, 0xFF, 0xFF,  // -1, sign flipped
                                           0x80, 0,    0,    7};          // record id 7
    EXPECT_EQ(std::vector<uint8_t>(key.get(), key.get() + 21), expected);
    // A NULL field is the image of a zero value, whatever its record kept
    // behind the marker.
    std::vector<uint8_t> record = Record({"zz", std::nullopt, 7});
    // Clears NAME's marker but leaves "zz" behind it, which the key must ignore.
    record[fields_[0].Offset] = 0;
    std::vector<uint8_t> null_key(21);
    keys_.BuildKey(record.data(), null_key.data(), record.data());
    // Only the 12 + 5 key-field bytes are checked. Both NULL markers are 0, the string image is
    // all zeros, and integer 0 flips to 80 00 00 00 at bytes 13 to 16.
    std::vector<uint8_t> null_fields(17, 0);
    null_fields[13] = 0x80;  // the image of the integer 0
    EXPECT_EQ(std::vector<uint8_t>(null_key.begin(), null_key.begin() + 17), null_fields);
}

TEST_F(CursorKeysTest, TheDeletedRecordsKeyIsStatusAndRecordId) {
    // The first byte is the status and the identifier 0x01020304 flips to 81 02 03 04.
    std::vector<uint8_t> record = MakeRecord(record_size_, 0x01020304);
    record[0] = 1;
    uint8_t key[kKeyBufferSize];
    // The 0xEE fill shows the key writes exactly five bytes and leaves the sixth alone.
    std::memset(key, 0xEE, sizeof key);
    TCursorKeys::BuildRecordIdKey(record.data(), key, record.data());
    EXPECT_EQ(std::vector<uint8_t>(key, key + 6), (std::vector<uint8_t>{1, 0x81, 2, 3, 4, 0xEE}));
    TIndexDesc deleted;
    deleted.IndexName = kDeletedIndexName;
    deleted.KeyLength = kDeletedIndexKeyLength;
    keys_.LoadIndex(kDeletedIndexSlot, deleted, fields_, record_size_, kGerman, 0);
    EXPECT_EQ(keys_.GetKeyLength(), kDeletedIndexKeyLength);
    // Status 0 against status 1: the first byte already makes this key lower.
    const uint8_t active[5] = {0, 0x80, 0, 0, 9};
    EXPECT_LT(keys_.CompareKeys(active, key, 5), 0);
}

// expected must be exactly -1, 0 or 1; the loop also checks that swapping the keys negates it and
// that a key equals itself.
struct CompareCase {
    const char* what;
    IndexSpec index;
    uint16_t language;
    Values a;
    Values b;
    int length;  // 0: the whole key
    int expected;
};

TEST_F(CursorKeysTest, ComparisonTable) {
    const IndexSpec by_num{{kNum}};
    const IndexSpec by_num_desc_field{{kNum}, {1}};
    const IndexSpec by_num_desc{{kNum}, {}, true};
    const IndexSpec by_name{{kName}};
    const IndexSpec by_name_desc{{kName}, {}, true};
    const IndexSpec by_name_desc_field{{kName}, {1}};
    const IndexSpec by_name_blind{{kName}, {}, false, true};
    const IndexSpec by_name_num{{kName, kNum}};
    const std::nullopt_t null = std::nullopt;
    // The partial-length cases trace as follows. Length 4 covers the not-null byte plus "Sch", so
    // the two names are equal. Length 5 adds 'm' against 'u', giving -1. On name_num, length 14 is
    // the 12 name bytes, NUM's marker and its first byte, which is 0x80 for both 300 and 2. Length
    // 17 reaches all four bytes, so 300 > 2.
    const CompareCase cases[] = {
        {"negative below positive", by_num, 0, {null, -5}, {null, 3}, 0, -1},
        {"positive above negative", by_num, 0, {null, 3}, {null, -5}, 0, 1},
        {"extremes", by_num, 0, {null, INT_MIN}, {null, INT_MAX}, 0, -1},
        {"equal negatives", by_num, 0, {null, -1}, {null, -1}, 0, 0},
        {"signs under a locale", by_num, kGerman, {null, -5}, {null, 3}, 0, -1},
        {"NULL first", by_num, 0, {null, null}, {null, INT_MIN}, 0, -1},
        {"NULL first under a locale", by_num, kGerman, {null, null}, {null, INT_MIN}, 0, -1},
        {"NULL last in a descending field", by_num_desc_field, 0, {null, null}, {null, INT_MIN}, 0, 1},
        {"NULL last in a descending field, locale", by_num_desc_field, kGerman, {null, null}, {null, -3}, 0, 1},
        {"NULL last in a descending index", by_num_desc, 0, {null, null}, {null, 5}, 0, 1},
        {"NULL last in a descending index, locale", by_num_desc, kGerman, {null, null}, {null, 5}, 0, 1},
        {"descending field", by_num_desc_field, 0, {null, -5}, {null, 3}, 0, 1},
        {"language 0 descending index", by_name_desc, 0, {"abc"}, {"abd"}, 0, 1},
        {"language 0 descending, shorter first", by_name_desc, 0, {"ab"}, {"abc"}, 0, 1},
        {"language 0 descending field", by_name_desc_field, 0, {"ab"}, {"abc"}, 0, 1},
        {"language 0 is byte order", by_name, 0, {"apfel"}, {"Birne"}, 0, 1},
        {"collated, not byte order", by_name, kGerman, {"apfel"}, {"Birne"}, 0, -1},
        {"collated umlaut", by_name, kGerman, {"\xE4pfel"}, {"Birne"}, 0, -1},
        {"collated descending index", by_name_desc, kGerman, {"apfel"}, {"Birne"}, 0, 1},
        {"collated descending field", by_name_desc_field, kGerman, {"apfel"}, {"Birne"}, 0, 1},
        {"collated case counts", by_name, kGerman, {"m\xFCller"}, {"M\xDCLLER"}, 0, -1},
        {"case-blind index", by_name_blind, kGerman, {"m\xFCller"}, {"M\xDCLLER"}, 0, 0},
        {"case-blind index, language 0", by_name_blind, 0, {"m\xFCller"}, {"M\xDCLLER"}, 0, 0},
        {"prefix inside a string", by_name, kGerman, {"Schmidt"}, {"Schulz"}, 4, 0},
        {"prefix one further", by_name, kGerman, {"Schmidt"}, {"Schulz"}, 5, -1},
        {"prefix inside a string, language 0", by_name, 0, {"Schmidt"}, {"Schulz"}, 4, 0},
        {"prefix of the not-null byte alone", by_name, kGerman, {"Zander"}, {"Abel"}, 1, 0},
        {"prefix of the not-null byte, NULL below", by_name, kGerman, {null}, {"Abel"}, 1, -1},
        {"prefix ending in the next field", by_name_num, kGerman, {"Abel", 300}, {"Abel", 2}, 14, 0},
        {"prefix covering the next field", by_name_num, kGerman, {"Abel", 300}, {"Abel", 2}, 17, 1},
        {"second field decides", by_name_num, kGerman, {"Abel", -300}, {"Abel", 2}, 0, -1},
        {"first field decides", by_name_num, kGerman, {"abel", 300}, {"Abel", 2}, 0, -1},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case reloads its own index and language before building keys.
        Load(c.index, c.language);
        auto a = Key(c.a);
        auto b = Key(c.b);
        // A length of 0 in the table means the whole key.
        const uint16_t length = c.length == 0 ? keys_.GetKeyLength() : static_cast<uint16_t>(c.length);
        EXPECT_EQ(keys_.CompareKeys(a.get(), b.get(), length), c.expected);
        EXPECT_EQ(keys_.CompareKeys(b.get(), a.get(), length), -c.expected);
        EXPECT_EQ(keys_.CompareKeys(a.get(), a.get(), length), 0);
    }
}

TEST_F(CursorKeysTest, AnEmptyStringPartComparesEqualNotAsWholeStrings) {
    // A search key that stops right after a string's not-null byte must
    // match every non-null value: nothing of the strings is compared.
    Load({{kName}}, kGerman);
    auto a = Key({"Zander"});
    auto b = Key({"Abel"});
    // Length 1 covers only the not-null bytes, both 1.
    EXPECT_EQ(keys_.CompareKeys(a.get(), b.get(), 1), 0);
    // Even length 0 compares equal here.
    EXPECT_EQ(keys_.CompareKeys(a.get(), b.get(), 0), 0);
}

TEST_F(CursorKeysTest, EqualValuesInANonUniqueIndexOrderByRecordId) {
    for (const bool descending : {false, true}) {
        for (const uint16_t language : {uint16_t{0}, kGerman}) {
            SCOPED_TRACE(std::to_string(language) + (descending ? " descending" : ""));
            // Non-unique index, so the record identifier ends the key and breaks ties.
            Load({{kName, kNum}, {}, descending, false, false}, language);
            auto first = Key({"Meier", 4, 5});
            auto second = Key({"Meier", 4, 9});
            // A descending index also reverses the identifier tie-break, so id 5 sorts after id 9.
            const int expected = descending ? 1 : -1;
            EXPECT_EQ(keys_.CompareKeys(first.get(), second.get(), keys_.GetKeyLength()), expected);
            // The key fields alone are equal.
            EXPECT_EQ(keys_.CompareKeys(first.get(), second.get(), 17), 0);
        }
    }
}

TEST_F(CursorKeysTest, ByteOrderKeysCompareAsOneRun) {
    // Integers alone are byte order whatever the language.
    Load({{kNum, kSmall}, {}, false, false, false}, kGerman);
    EXPECT_EQ(keys_.Comparer().SegmentCount(), 1u);
    Load({{kName, kNum}, {}, false, false, false}, 0);
    EXPECT_EQ(keys_.Comparer().SegmentCount(), 1u);
    // Not-null byte, collated characters, then the integer and the record id.
    Load({{kName, kNum}, {}, false, false, false}, kGerman);
    EXPECT_EQ(keys_.Comparer().SegmentCount(), 3u);
}

TEST_F(CursorKeysTest, ADescriptorThatDoesNotFitTheTableIsRefused) {
    // No key without an index.
    std::vector<uint8_t> record = Record({"Abel", 1});
    uint8_t key[kKeyBufferSize];
    // No index has been loaded yet, so there is no key to build.
    EXPECT_EQ(ErrorOf([&] { keys_.BuildKey(record.data(), key, record.data()); }).ErrorCode, KELPAR_INVALIDKEY);
    Load({{kNum}}, 0);
    TIndexDesc wrong_length = MakeIndex({{kName, kNum}});
    // The real length is 12 + 5 = 17.
    wrong_length.KeyLength = 16;
    TIndexDesc unknown_field = MakeIndex({{kNum}});
    // Only fields 1 to 4 exist.
    unknown_field.KeyFields[0] = 9;
    const TIndexDesc blob = MakeIndex({{kMemo}});
    TIndexDesc no_fields = MakeIndex({{kNum}});
    // Field numbers start at 1, so 0 names no field.
    no_fields.KeyFields[0] = 0;
    for (const TIndexDesc& d : {wrong_length, unknown_field, blob, no_fields}) {
        // Each refusal targets slot 2 and must leave slot 1's order untouched.
        const EKELPAREngineError e = ErrorOf([&] { keys_.LoadIndex(2, d, fields_, record_size_, 0, 0); });
        EXPECT_EQ(e.ErrorCode, KELPAR_INDEXCORRUPT);
        EXPECT_EQ(e.ErrorTable, "people");
    }
    // A field whose bytes end past the record.
    EXPECT_EQ(ErrorOf([&] { keys_.LoadIndex(2, MakeIndex({{kNum}}), fields_, 20, 0, 0); }).ErrorCode,
              KELPAR_INDEXCORRUPT);
    // The order loaded before stays.
    EXPECT_EQ(keys_.IndexNo(), 1);
    // 5 is the kNum unique index loaded before the refusals.
    EXPECT_EQ(keys_.GetKeyLength(), 5);
}

TEST_F(CursorKeysTest, BookmarksRoundTripInIndexOrder) {
    // Descending, non-unique and collated: the key holds the identifier, and comparisons run in
    // reverse.
    Load({{kName, kNum}, {}, true, false, false}, kGerman);
    const uint16_t k = keys_.GetKeyLength();
    auto current = Key({"Meier", 4, 5});
    TKeyBuffer bookmark{};
    // In index order the bookmark is a byte copy of the current key.
    keys_.GetBookmark(current.get(), 0, bookmark);
    EXPECT_EQ(std::memcmp(bookmark.data(), current.get(), k), 0);
    EXPECT_EQ(keys_.CompareBookmarks(std::span(bookmark.data(), k), std::span(current.get(), k)), 0);
    auto later = Key({"Meier", 4, 2});  // descending: a lower id comes later
    EXPECT_EQ(keys_.CompareBookmarks(std::span(bookmark.data(), k), std::span(later.get(), k)), -1);
    // Without a current key the bookmark is zeros.
    keys_.GetBookmark(nullptr, 0, bookmark);
    EXPECT_EQ(std::vector<uint8_t>(bookmark.begin(), bookmark.begin() + k), std::vector<uint8_t>(k, 0));
    // A buffer too small for the key is refused.
    uint8_t small[4];
    EXPECT_EQ(ErrorOf([&] { keys_.GetBookmark(current.get(), 0, small); }).ErrorCode, KELPAR_INVALIDKEY);
}

TEST_F(CursorKeysTest, BookmarksInPhysicalOrderAreRecordNumbers) {
    Load({{kName}}, 0);
    keys_.SetPhysicalOrder(true);
    // In physical order the key length is four bytes whatever index was loaded.
    EXPECT_EQ(keys_.GetKeyLength(), 4);
    uint8_t b3[4];
    uint8_t b10[4];
    keys_.GetBookmark(nullptr, 3, b3);
    keys_.GetBookmark(nullptr, 10, b10);
    // The record number comes back out of the bookmark's bytes.
    EXPECT_EQ(TCursorKeys::BookmarkRecordNo(b3), 3);
    // Physical bookmarks order by record number, so 3 comes before 10.
    EXPECT_EQ(keys_.CompareBookmarks(b3, b10), -1);
    EXPECT_EQ(keys_.CompareBookmarks(b10, b3), 1);
    EXPECT_EQ(keys_.CompareBookmarks(b3, b3), 0);
}

TEST_F(CursorKeysTest, ABookmarkShorterThanTheKeyIsNotFound) {
    // Taken in physical order, handed back after a switch to an index.
    keys_.SetPhysicalOrder(true);
    auto physical = std::make_unique<uint8_t[]>(4);
    keys_.GetBookmark(nullptr, 3, std::span(physical.get(), 4));
    // The index key is now 17 bytes plus the identifier, longer than the four-byte bookmark.
    Load({{kName, kNum}}, kGerman);
    const std::span<const uint8_t> short_bookmark(physical.get(), 4);
    EXPECT_FALSE(keys_.IsBookmarkUsable(short_bookmark));
    auto key = Key({"Meier", 1});
    const std::span<const uint8_t> full(key.get(), keys_.GetKeyLength());
    EXPECT_TRUE(keys_.IsBookmarkUsable(full));
    // Compared without reading past its four bytes: after every usable one.
    EXPECT_EQ(keys_.CompareBookmarks(short_bookmark, full), 1);
    EXPECT_EQ(keys_.CompareBookmarks(full, short_bookmark), -1);
    EXPECT_EQ(keys_.CompareBookmarks(short_bookmark, short_bookmark), 0);
    // A full key buffer is usable: only its first GetKeyLength bytes count.
    TKeyBuffer buffer{};
    std::memcpy(buffer.data(), key.get(), keys_.GetKeyLength());
    EXPECT_EQ(keys_.CompareBookmarks(buffer, full), 0);
}

}  // namespace
}  // namespace kelpar
