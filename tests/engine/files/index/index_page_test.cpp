// Index pages: the four entry forms packed and unpacked byte for byte, their
// limits, and images that must be refused as corrupt.
#include "engine/files/index/index_page.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/library/values/keybytes.h"
#include "engine/library/base/scrambler.h"
#include "engine/files/index/index_test_support.h"

namespace kelpar {
namespace {

using testing::CodeOf;
using testing::FillPage;
using testing::Key;
using testing::KeyAt;

using Bytes = std::vector<uint8_t>;

Key Text(const std::string& s) { return Key(s.begin(), s.end()); }
Key Repeat(size_t n, uint8_t b) { return Key(n, b); }
Key Join(Key a, const Key& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Unique is stored as 1 or 0, and scrambled defaults to false, so most tests write and read plain
// images.
TPageFormat Format(uint16_t k, bool unique, uint8_t compression, bool scrambled = false) {
    TPageFormat f;
    f.KeyLength = k;
    f.Unique = unique ? 1 : 0;
    f.Compression = compression;
    f.Scrambled = scrambled;
    return f;
}

// References count up from 1000, so the entry at position i (counting from 1) must read back as
// 1000 + i - 1.
std::vector<int32_t> Refs(size_t n) {
    std::vector<int32_t> refs;
    for (size_t i = 0; i < n; ++i) refs.push_back(static_cast<int32_t>(1000 + i));
    return refs;
}

// The 4096-byte image of a page of that format, type and keys.
Bytes ImageOf(const TPageFormat& format, uint8_t type, const std::vector<Key>& keys,
              std::vector<int32_t> subtree = {}) {
    // FillPage takes its references from Refs and, where given, a subtree count for each entry.
    // The image is what WriteToBuffer leaves in a fresh, zeroed buffer.
    TPage page;
    page.SetFormat(format);
    page.SetPageType(type);
    FillPage(page, keys, Refs(keys.size()), subtree);
    Bytes image(kIndexPageSize);
    page.WriteToBuffer(image.data());
    return image;
}

// Each case is one leaf. dups and trails hold the expected prefix and trailing-zero counts for
// each entry, in key order.
struct PackCase {
    std::string what;
    uint16_t k;
    bool unique;
    uint8_t compression;
    std::vector<Key> keys;
    std::vector<int> dups;
    std::vector<int> trails;
    int packed;  // the header's packed size; 0 for uncompressed pages
};

// Each packed size adds up three things per entry: the count bytes the mode keeps (one for
// duplicates or trailing, two for both), the key bytes not covered by prefix or trailing zeros,
// and a four-byte reference. For example, the unique duplicates case gives 1+8+4, 1+4+4 and 1+1+4
// for prefixes 0, 4 and 7.
std::vector<PackCase> PackCases() {
    const Key a300 = Repeat(300, 'A');
    const Key a299b = Join(Repeat(299, 'A'), Text("B"));
    const Key long_nonunique = Join(Join(Repeat(10, 'X'), Repeat(512, 0)), {0, 0, 0, 1});
    std::vector<Key> longest_unique, longest_dups, longest_both;
    // There are seven 526-byte keys per form. The unique ones differ only in their last byte, so
    // uncompressed they take 7 × 530 = 3710 bytes.
    for (uint8_t i = 0; i < 7; ++i) {
        longest_unique.push_back(Join(Repeat(525, 'L'), {static_cast<uint8_t>('a' + i)}));
        // Each of these keys shares at least 500 bytes with the one before it, so its prefix count
        // is capped at 254. That gives 1 + (526 - 254) + 4 = 277 bytes for each later entry.
        longest_dups.push_back(Join(Join(Repeat(500, 'D'), Repeat(22, i)), {0, 0, 0, i}));
        Key k = long_nonunique;
        // Only the last byte, which lies inside the final four, differs. Later prefixes are
        // therefore capped at 254, and the 512 zeros give a trail capped at 254: 2 + (526 - 254 -
        // 254) + 4 = 24 bytes. The first entry takes 2 + (526 - 254) + 4 = 278.
        k[525] = static_cast<uint8_t>(i + 1);
        longest_both.push_back(k);
    }
    // The non-unique cases show that trailing zeros stop before a key's last four bytes. Nine zero
    // bytes give a trail of 5, and key length 5 leaves only one byte to trail. Prefixes have no
    // such stop and may reach into those bytes, as the prefix of 8 on a nine-byte key shows.
    return {
        {"uncompressed leaf", 6, true, kCompressNone,
         {Text("aaaaaa"), Text("aaaaab"), Join(Text("b"), Repeat(5, 0))}, {0, 0, 0}, {0, 0, 0}, 0},
        {"duplicates, unique", 8, true, kCompressDuplicates,
         {Text("ABCDEFGH"), Text("ABCDXYZW"), Text("ABCDXYZZ")}, {0, 4, 7}, {0, 0, 0}, 13 + 9 + 6},
        {"trailing zeros, unique", 8, true, kCompressTrailing,
         {Join(Text("AB"), Repeat(6, 0)), Join(Text("ABC"), {0, 0, 0, 0, 1}), Repeat(8, 0)},
         {0, 0, 0}, {6, 0, 8}, 7 + 13 + 5},
        {"trailing zeros, non-unique", 9, false, kCompressTrailing,
         {Repeat(9, 0), Join(Repeat(8, 0), {7}), Join({1}, Repeat(8, 0))}, {0, 0, 0}, {5, 5, 4}, 9 + 9 + 10},
        {"both, unique", 10, true, kCompressBoth,
         {Join(Text("ABCDE"), Repeat(5, 0)), Join(Text("ABCDF"), Repeat(5, 0)),
          Join(Text("ABCDF"), {0, 0, 0, 0, 1})},
         {0, 4, 9}, {5, 5, 0}, 11 + 7 + 7},
        {"both, non-unique, prefix into the identifier", 9, false, kCompressBoth,
         {{5, 6, 0, 0, 0, 0, 0, 0, 1}, {5, 6, 0, 0, 0, 0, 0, 0, 2}, {5, 7, 0, 0, 0, 0, 0, 0, 2}},
         {0, 8, 1}, {3, 0, 3}, 12 + 7 + 11},
        {"prefix limit 254", 300, true, kCompressDuplicates, {a300, a299b}, {0, 254}, {0, 0}, 305 + 51},
        {"trailing-zero limit 254, unique", 300, true, kCompressTrailing,
         {Join(Text("A"), Repeat(299, 0)), Repeat(300, 0)}, {0, 0}, {254, 254}, 51 + 51},
        {"trailing-zero limit 254, non-unique", 300, false, kCompressTrailing,
         {Join(Repeat(296, 0), {0, 0, 0, 9})}, {0}, {254}, 51},
        {"both limits together", 300, true, kCompressBoth,
         {Join(Repeat(10, 'A'), Repeat(290, 0)), Join(Join(Repeat(10, 'A'), Repeat(289, 0)), {1})},
         {0, 254}, {254, 0}, 52 + 52},
        {"one-byte keys, duplicates", 1, true, kCompressDuplicates, {{1}, {2}}, {0, 0}, {0, 0}, 6 + 6},
        {"one-byte keys, trailing zeros", 1, true, kCompressTrailing, {{0}, {3}}, {0, 0}, {1, 0}, 5 + 6},
        {"one-byte keys, both", 1, true, kCompressBoth, {{0}, {1}}, {0, 0}, {1, 0}, 6 + 7},
        {"shortest non-unique key, both", 5, false, kCompressBoth, {{0, 0, 0, 0, 1}, {0, 0, 0, 0, 2}},
         {0, 4}, {1, 0}, 10 + 7},
        {"longest key, uncompressed", 526, true, kCompressNone, longest_unique, std::vector<int>(7, 0),
         std::vector<int>(7, 0), 0},
        {"longest key, duplicates, non-unique", 526, false, kCompressDuplicates, longest_dups,
         {0, 254, 254, 254, 254, 254, 254}, std::vector<int>(7, 0), 531 + 6 * 277},
        {"longest key, both, non-unique", 526, false, kCompressBoth, longest_both,
         {0, 254, 254, 254, 254, 254, 254}, {254, 254, 254, 254, 254, 254, 254}, 278 + 6 * 24},
    };
}

TEST(IndexPagePacking, EveryFormPacksToItsSizeAndUnpacksToTheSameEntries) {
    for (const PackCase& c : PackCases()) {
        // Every case runs both plain and scrambled, and the expected sizes and counts are the same
        // either way.
        for (bool scrambled : {false, true}) {
            SCOPED_TRACE(c.what + (scrambled ? " (scrambled)" : ""));
            const TPageFormat format = Format(c.k, c.unique, c.compression, scrambled);
            TPage page;
            page.SetFormat(format);
            page.SetPageType(kPageLeaf);
            FillPage(page, c.keys, Refs(c.keys.size()));
            EXPECT_EQ(page.PackedSize(), c.packed);
            for (size_t i = 0; i < c.keys.size(); ++i) {
                EXPECT_EQ(page.GetDup(static_cast<int>(i) + 1), c.dups[i]) << "entry " << i + 1;
                EXPECT_EQ(page.GetTrail(static_cast<int>(i) + 1), c.trails[i]) << "entry " << i + 1;
            }
            Bytes image(kIndexPageSize);
            page.WriteToBuffer(image.data());
            Bytes plain = image;
            // Only the stored image is scrambled. After unscrambling with the table key pair it
            // must differ from what was written, and the header and the zero tail are checked on
            // this plain copy.
            if (scrambled) {
                UnscrambleBuffer(plain.data(), static_cast<int32_t>(plain.size()), GetTableKeyPair());
                EXPECT_NE(plain, image);
            }
            // The packed size sits at offset 11, and entries start at offset 13, right after the
            // header.
            EXPECT_EQ(LoadLE<uint16_t>(plain.data() + 11), c.packed);
            // An uncompressed page stores 0 as its packed size, so its entries take key length
            // plus four bytes each. For the longest unique keys that is 7 × 530 = 3710.
            const size_t used = c.packed != 0 ? size_t(c.packed) : c.keys.size() * (c.k + 4u);
            // Nothing behind the entries.
            EXPECT_TRUE(std::all_of(plain.begin() + 13 + static_cast<ptrdiff_t>(used), plain.end(),
                                    [](uint8_t b) { return b == 0; }));

            // The read takes the stored image, scrambled or not, with the same format. It must
            // therefore undo the scrambling by itself for the keys to come back equal. A page that
            // has just been read is not modified.
            TPage back;
            back.SetFormat(format);
            back.ReadFromBuffer(image.data(), false);
            EXPECT_FALSE(back.IsModified());
            ASSERT_EQ(back.KeyCount(), c.keys.size());
            for (size_t i = 0; i < c.keys.size(); ++i) {
                const int pos = static_cast<int>(i) + 1;
                EXPECT_EQ(KeyAt(back, pos), c.keys[i]) << "entry " << pos;
                EXPECT_EQ(back.GetRef(pos), 1000 + static_cast<int32_t>(i));
                // A leaf reports a subtree count of 1 for each entry.
                EXPECT_EQ(back.GetSubtreeKeys(pos), 1);
            }
        }
    }
}

// The stored forms written out from the form table, entry by entry.
TEST(IndexPagePacking, CompressedLeavesMatchTheirStoredFormsByteForByte) {
    struct Golden {
        std::string what;
        uint16_t k;
        bool unique;
        uint8_t compression;
        std::vector<Key> keys;
        Bytes entries;
    };
    // The expected entry bytes follow the same per-entry layout as the sizes in PackCases: the
    // count bytes, then the remaining key bytes, then the reference.
    const Golden cases[] = {
        {"duplicates", 8, true, kCompressDuplicates, {Text("ABCDEFGH"), Text("ABCDXYZW")},
         {0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0xE8, 3, 0, 0,  //
          4, 'X', 'Y', 'Z', 'W', 0xE9, 3, 0, 0}},
        {"trailing zeros, non-unique", 9, false, kCompressTrailing,
         {Repeat(9, 0), Join(Repeat(8, 0), {7}), Join({1}, Repeat(8, 0))},
         {5, 0, 0, 0, 0, 0xE8, 3, 0, 0,  //
          5, 0, 0, 0, 7, 0xE9, 3, 0, 0,  //
          4, 1, 0, 0, 0, 0, 0xEA, 3, 0, 0}},
        {"both, unique", 10, true, kCompressBoth,
         {Join(Text("ABCDE"), Repeat(5, 0)), Join(Text("ABCDF"), Repeat(5, 0)), Join(Text("ABCDF"), {0, 0, 0, 0, 1})},
         {0, 5, 'A', 'B', 'C', 'D', 'E', 0xE8, 3, 0, 0,  //
          4, 5, 'F', 0xE9, 3, 0, 0,                      //
          9, 0, 1, 0xEA, 3, 0, 0}},
        {"both, non-unique", 9, false, kCompressBoth,
         {{5, 6, 0, 0, 0, 0, 0, 0, 1}, {5, 6, 0, 0, 0, 0, 0, 0, 2}, {5, 7, 0, 0, 0, 0, 0, 0, 2}},
         {0, 3, 5, 6, 0, 0, 0, 1, 0xE8, 3, 0, 0,  //
          8, 0, 2, 0xE9, 3, 0, 0,                 //
          1, 3, 7, 0, 0, 0, 2, 0xEA, 3, 0, 0}},
    };
    for (const Golden& g : cases) {
        SCOPED_TRACE(g.what);
        TPage page;
        page.SetFormat(Format(g.k, g.unique, g.compression));
        page.SetPageType(kPageRootLeaf);
        // Prior and next each use four distinct bytes, so the expected image shows both stored low
        // byte first at offsets 3 to 10.
        page.SetPrior(0x01020304);
        page.SetNext(0x0A0B0C0D);
        FillPage(page, g.keys, Refs(g.keys.size()));
        Bytes image(kIndexPageSize);
        page.WriteToBuffer(image.data());
        Bytes expected(kIndexPageSize, 0);
        expected[0] = 3;
        // Byte 1 is the low byte of the key count. Every case has fewer than 256 entries, so the
        // high byte stays 0, and the same holds for the packed size at offset 11.
        expected[1] = static_cast<uint8_t>(g.keys.size());
        const uint8_t links[] = {0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A};  // prior, next
        std::copy(std::begin(links), std::end(links), expected.begin() + 3);
        expected[11] = static_cast<uint8_t>(g.entries.size());
        // All other bytes, including everything behind the entries, must be zero.
        std::copy(g.entries.begin(), g.entries.end(), expected.begin() + 13);
        EXPECT_EQ(image, expected);
    }
}

TEST(IndexPagePacking, NonLeafEntriesKeepChildAndSubtreeCount) {
    // A non-leaf page keeps no packed size, even under kCompressBoth. Each entry is the full key,
    // the child reference and the subtree count, four bytes each here and 12 in all.
    const TPageFormat format = Format(4, true, kCompressBoth);  // compression is for leaves only
    const std::vector<Key> keys = {Text("aaaa"), Text("aaab"), Join(Text("b"), Repeat(3, 0))};
    const Bytes image = ImageOf(format, kPageRootNonLeaf, keys, {10, 20, 30});
    EXPECT_EQ(LoadLE<uint16_t>(image.data() + 11), 0);
    const Bytes first(image.begin() + 13, image.begin() + 13 + 12);
    EXPECT_EQ(first, (Bytes{'a', 'a', 'a', 'a', 0xE8, 3, 0, 0, 10, 0, 0, 0}));
    Bytes copy = image;
    TPage back;
    back.SetFormat(format);
    back.ReadFromBuffer(copy.data(), false);
    ASSERT_EQ(back.KeyCount(), 3);
    EXPECT_EQ(KeyAt(back, 3), keys[2]);
    EXPECT_EQ(back.GetRef(2), 1001);
    EXPECT_EQ(back.GetSubtreeKeys(2), 20);
    // The total is the sum of the subtree counts: 10 + 20 + 30 = 60.
    EXPECT_EQ(back.GetTotalKeys(), 60);
    EXPECT_FALSE(back.IsLeaf());
    EXPECT_TRUE(back.IsRoot());
}

// Mode 3 ignores the first entry's dup byte; its key takes nothing from before.
TEST(IndexPagePacking, FirstEntryDupByteIsIgnoredInModeThree) {
    const TPageFormat format = Format(4, true, kCompressBoth);
    Bytes image = ImageOf(format, kPageLeaf, {Text("wxyz"), Text("wxzz")});
    // Offset 13 is the first entry's prefix count. Here a nonzero value is passed over, whereas
    // duplicates-only mode refuses it.
    image[13] = 3;  // the first entry's dup byte
    TPage back;
    back.SetFormat(format);
    back.ReadFromBuffer(image.data(), false);
    EXPECT_EQ(KeyAt(back, 1), Text("wxyz"));
    EXPECT_EQ(KeyAt(back, 2), Text("wxzz"));
}

TEST(IndexPagePacking, FreedPageIsStoredEmptyWithItsFreeListLink) {
    TPage page;
    page.SetFormat(Format(4, true, kCompressDuplicates));
    page.SetPageType(kPageLeaf);
    FillPage(page, {Text("abcd")}, {5});
    page.SetNext(77);
    // A freed page keeps its type and its next link, which carries the free list. It drops its
    // entries and its prior link.
    page.SetFreed(true);
    Bytes image(kIndexPageSize);
    page.WriteToBuffer(image.data());
    Bytes expected(kIndexPageSize, 0);
    expected[0] = kPageLeaf;
    // The next link lies at offsets 7 to 10, and 77 fits in its low byte.
    expected[7] = 77;
    EXPECT_EQ(image, expected);
}

TEST(IndexPagePacking, ReadingForAllocationDropsTheEntries) {
    const TPageFormat format = Format(4, true, kCompressNone);
    Bytes image = ImageOf(format, kPageLeaf, {Text("abcd"), Text("abce")});
    // 99 is not a page type, yet reading for allocation accepts it.
    image[0] = 99;  // whatever a free page held is not looked at
    TPage page;
    page.SetFormat(format);
    // Passing true reads for allocation: the key count becomes 0, while the raw header keeps the
    // stored count of 2.
    page.ReadFromBuffer(image.data(), true);
    EXPECT_EQ(page.KeyCount(), 0);
    EXPECT_EQ(page.GetRef(1), 0);
    EXPECT_EQ(page.RawHeader()[1], 2);  // as stored
}

TEST(IndexPagePacking, OverfullPagesAreNotWritten) {
    struct Case {
        std::string what;
        uint8_t type;
        uint16_t k;
        size_t count;
    };
    // Eight 526-byte entries need 8 × 530 = 4240 bytes on a leaf and 8 × 534 on a non-leaf. Both
    // exceed the 4083 bytes behind the header.
    const Case cases[] = {
        {"uncompressed leaf of 8 longest keys", kPageLeaf, 526, 8},
        {"non-leaf of 8 longest keys", kPageNonLeaf, 526, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TPage page;
        page.SetFormat(Format(c.k, true, kCompressNone));
        page.SetPageType(c.type);
        std::vector<Key> keys;
        for (size_t i = 0; i < c.count; ++i) keys.push_back(Join({static_cast<uint8_t>(i)}, Repeat(c.k - 1, 'k')));
        FillPage(page, keys, Refs(keys.size()), std::vector<int32_t>(keys.size(), 1));
        Bytes image(kIndexPageSize);
        EXPECT_EQ(CodeOf([&] { page.WriteToBuffer(image.data()); }), KELPAR_INDEXCORRUPT);
        // A refused write leaves the page modified, so its changes are not taken as written.
        EXPECT_TRUE(page.IsModified());
    }
}

// 163 entries of 25 bytes and one of 25 - trail bytes: 4083 fits, 4084 does not.
TEST(IndexPagePacking, CompressedLeafFitsUpTo4083Bytes) {
    for (int trail : {17, 16}) {
        SCOPED_TRACE(trail);
        TPage page;
        page.SetFormat(Format(20, true, kCompressTrailing));
        page.SetPageType(kPageLeaf);
        std::vector<Key> keys;
        // The first 163 keys share 18 'k' bytes and end in the bytes 1 and i + 1. Since their last
        // byte is never zero and this mode keeps no prefix, each takes 1 + 20 + 4 = 25 bytes.
        for (int i = 0; i < 163; ++i) keys.push_back(Join(Repeat(18, 'k'), {static_cast<uint8_t>(i / 200 + 1), static_cast<uint8_t>(i + 1)}));
        // The last key ends in trail zero bytes. The total is 163 × 25 + (25 - trail) = 4100 -
        // trail, so a trail of 17 gives 4083 and a trail of 16 gives 4084.
        keys.push_back(Join(Repeat(20 - static_cast<size_t>(trail), 'z'), Repeat(static_cast<size_t>(trail), 0)));
        FillPage(page, keys, Refs(keys.size()));
        EXPECT_EQ(page.PackedSize(), 4100 - trail);
        Bytes image(kIndexPageSize);
        // 4083 bytes is the room behind the 13-byte header of a 4096-byte page, so only the trail
        // of 17 is written and read back.
        if (trail == 17) {
            page.WriteToBuffer(image.data());
            TPage back;
            back.SetFormat(page.Format());
            back.ReadFromBuffer(image.data(), false);
            EXPECT_EQ(back.KeyCount(), 164);
            EXPECT_EQ(KeyAt(back, 164), keys.back());
        } else {
            EXPECT_EQ(CodeOf([&] { page.WriteToBuffer(image.data()); }), KELPAR_INDEXCORRUPT);
        }
    }
}

TEST(IndexPageEntries, KeyCountGrowsAndClearsBehindTheLastEntry) {
    TPage page;
    page.SetFormat(Format(6, true, kCompressNone));
    page.SetPageType(kPageLeaf);
    FillPage(page, {Text("aaaaaa"), Text("bbbbbb"), Text("cccccc")}, {1, 2, 3});
    // Clearing the modified flag first shows that shrinking the count sets it again.
    page.SetModified(false);
    page.SetKeyCount(1);
    EXPECT_TRUE(page.IsModified());
    page.SetKeyCount(3);
    // Growing the count again does not restore the dropped entries: entries 2 and 3 come back as
    // zero keys with reference 0.
    EXPECT_EQ(KeyAt(page, 2), Repeat(6, 0));
    EXPECT_EQ(page.GetRef(3), 0);
    // On a leaf the total counts one per entry, including the zeroed ones.
    EXPECT_EQ(page.GetTotalKeys(), 3);
    // Positions run from 1 to the key count. Both 0 and count + 1 raise index-corrupt.
    EXPECT_EQ(CodeOf([&] { page.GetKey(4); }), KELPAR_INDEXCORRUPT);
    EXPECT_EQ(CodeOf([&] { page.GetKey(0); }), KELPAR_INDEXCORRUPT);
}

TEST(IndexPageEntries, AssignCopiesEverythingButTheNumber) {
    TPage a;
    a.SetFormat(Format(3, false, kCompressTrailing));
    a.SetPageType(kPageLeaf);
    a.SetPrior(4);
    a.SetNext(5);
    FillPage(a, {Join(Text("ab"), {0}), Join(Text("ac"), {0})}, {8, 9});
    TPage b;
    // Assign copies the format, entries, links and packed size. Its result and b's modified flag
    // follow a's modified flag.
    EXPECT_TRUE(b.Assign(a));
    EXPECT_EQ(b.Format(), a.Format());
    EXPECT_EQ(b.KeyCount(), 2);
    EXPECT_EQ(KeyAt(b, 2), Join(Text("ac"), {0}));
    EXPECT_EQ(b.GetRef(1), 8);
    EXPECT_EQ(b.Prior(), 4);
    EXPECT_EQ(b.Next(), 5);
    EXPECT_EQ(b.PackedSize(), a.PackedSize());
    a.SetModified(false);
    EXPECT_FALSE(b.Assign(a));
    EXPECT_FALSE(b.IsModified());
    // Clear empties the page and resets its type to kPageRootNonLeaf, with next link 0.
    b.Clear();
    EXPECT_EQ(b.KeyCount(), 0);
    EXPECT_EQ(b.Next(), 0);
    EXPECT_EQ(b.PageType(), kPageRootNonLeaf);
}

// Every count, size and prefix length read from a page is checked: a bad
// one is an index-corrupt error, never a read outside the page.
TEST(IndexPageCorruption, BadImagesAreRefused) {
    struct Case {
        std::string what;
        TPageFormat format;
        std::function<void(Bytes&)> damage;
    };
    const TPageFormat dups = Format(8, true, kCompressDuplicates);
    const TPageFormat trail = Format(8, true, kCompressTrailing);
    const TPageFormat both = Format(9, false, kCompressBoth);
    const TPageFormat plain = Format(8, true, kCompressNone);
    const auto set16 = [](size_t at, uint16_t v) { return [=](Bytes& b) { StoreLE<uint16_t>(b.data() + at, v); }; };
    // Each damage hits one field of a sound two-key leaf: offset 1 is the key count, 11 the packed
    // size and 13 the first entry. With eight-byte keys the sound duplicates leaf packs to 13 + 6
    // = 19 bytes, so 15 is too short and 40 too long. An uncompressed eight-byte entry takes 12
    // bytes, so 4083 / 12 + 1 = 341 entries cannot fit.
    const Case cases[] = {
        {"page type 4", plain, [](Bytes& b) { b[0] = 4; }},
        {"key count beyond the fixed entries", plain, set16(1, 4083 / 12 + 1)},
        {"key count 65535 on a non-leaf", plain, [](Bytes& b) { b[0] = kPageNonLeaf; StoreLE<uint16_t>(b.data() + 1, 0xFFFF); }},
        {"packed size beyond the page", dups, set16(11, 4084)},
        {"more entries than the packed size holds", dups, set16(1, 200)},
        {"packed size shorter than the entries", dups, set16(11, 15)},
        {"packed size longer than the entries", dups, set16(11, 40)},
        {"first entry with a dup in mode 1", dups, [](Bytes& b) { b[13] = 1; }},
        {"dup longer than the key", dups, [](Bytes& b) { b[13 + 13] = 9; }},
        {"trail longer than the key", trail, [](Bytes& b) { b[13] = 9; }},
        {"trail into the record identifier", both, [](Bytes& b) { b[13 + 1] = 6; }},
        {"trail beside a dup that leaves no room", both, [](Bytes& b) { b[13 + 15 + 1] = 1; }},
        {"entries on a compressed leaf with packed size 0", dups, set16(11, 0)},
        {"packed size on an empty compressed leaf", dups, [](Bytes& b) { StoreLE<uint16_t>(b.data() + 1, 0); }},
        {"key length 0", Format(0, true, kCompressNone), [](Bytes&) {}},
        {"key length 527", Format(527, true, kCompressNone), [](Bytes&) {}},
        {"compression 4", Format(8, true, 4), [](Bytes&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A sound image of the same format, then the damage.
        TPageFormat sound = c.format;
        // The sound image is built with a usable key length and compression, but the read below
        // uses the case's own format. The last three cases are therefore refused for the format
        // alone.
        if (sound.KeyLength == 0 || sound.KeyLength > kMaxKeyLength) sound.KeyLength = 8;
        if (sound.Compression > kCompressBoth) sound.Compression = kCompressDuplicates;
        std::vector<Key> keys;
        // The two keys differ only in their last byte and are in ascending order.
        for (uint8_t i = 0; i < 2; ++i) keys.push_back(Join(Repeat(sound.KeyLength - 1u, 'q'), {i}));
        Bytes image = ImageOf(sound, kPageLeaf, keys);
        c.damage(image);
        TPage page;
        page.SetFormat(c.format);
        EXPECT_EQ(CodeOf([&] { page.ReadFromBuffer(image.data(), false); }), KELPAR_INDEXCORRUPT);
    }
}

// Random damage to sound images: each read either succeeds or is refused;
// the sanitizer build shows that nothing is read outside the image.
TEST(IndexPageCorruption, RandomDamageNeverReadsOutsideThePage) {
    // A fixed seed makes the damage the same on every run.
    std::mt19937 rng(12345);
    const TPageFormat formats[] = {Format(8, true, kCompressDuplicates), Format(9, false, kCompressTrailing),
                                   Format(12, false, kCompressBoth), Format(300, true, kCompressBoth),
                                   Format(6, true, kCompressNone)};
    int refused = 0;
    for (const TPageFormat& format : formats) {
        std::vector<Key> keys;
        for (uint8_t i = 0; i < 12; ++i) {
            Key k(format.KeyLength, 0);
            k[0] = 'k';
            k[std::min<size_t>(3, k.size() - 1)] = i;
            keys.push_back(k);
        }
        const Bytes sound = ImageOf(format, kPageLeaf, keys);
        for (int round = 0; round < 400; ++round) {
            Bytes image = sound;
            const int hits = 1 + static_cast<int>(rng() % 4);
            for (int h = 0; h < hits; ++h) {
                // Damage stays within the first 80 bytes, which hold the header and the first
                // entries, where the counts and sizes are read.
                const size_t at = rng() % 80;
                image[at] = static_cast<uint8_t>(rng());
            }
            TPage page;
            page.SetFormat(format);
            // A successful read is allowed, but any refusal must be index-corrupt.
            const uint16_t code = CodeOf([&] { page.ReadFromBuffer(image.data(), false); });
            if (code != 0) {
                EXPECT_EQ(code, KELPAR_INDEXCORRUPT);
                ++refused;
            }
        }
    }
    // At least one damaged image must have been refused, which shows the damage reached the
    // checks.
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kelpar
