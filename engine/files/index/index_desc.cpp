/*
 * Converts an index descriptor to and from its fixed stored form of kIndexDescSize bytes, each
 * field at its index_desc_layout offset, multi-byte values little-endian. The encoder and decoder
 * read and write the same offsets, so a change to one must be matched in the other. The name
 * helpers ignore leading and trailing bytes at or below the space character.
 */
#include "engine/files/index/index_desc.h"

#include "engine/library/base/utils.h"

#include <cstring>

#include "engine/library/base/errors.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {

namespace L = index_desc_layout;

// Zeroes the whole block first, so bytes past the name's length and any gaps between fields are
// stored as zero. A name longer than kIndexNameLength raises KELPAR_INVALIDIDXDESC before out is
// touched.
void EncodeIndexDesc(const TIndexDesc& desc, uint8_t* out) {
    if (desc.IndexName.size() > kIndexNameLength) RaiseEngineError(KELPAR_INVALIDIDXDESC);
    std::memset(out, 0, kIndexDescSize);
    out[L::kIndexName] = static_cast<uint8_t>(desc.IndexName.size());
    std::memcpy(out + L::kIndexName + 1, desc.IndexName.data(), desc.IndexName.size());
    StoreLE<uint16_t>(out + L::kKeyLength, desc.KeyLength);
    out[L::kDescending] = desc.Descending;
    out[L::kCaseInsensitive] = desc.CaseInsensitive;
    out[L::kUnique] = desc.Unique;
    out[L::kCompression] = desc.Compression;
    out[L::kKeyFieldCount] = desc.KeyFieldCount;
    std::memcpy(out + L::kFieldDescending, desc.FieldDescending.data(), kMaxKeyFields);
    for (size_t i = 0; i < kMaxKeyFields; ++i) {
        StoreLE<int16_t>(out + L::kKeyFields + 2 * i, desc.KeyFields[i]);
    }
    StoreLE<int32_t>(out + L::kRootPage, desc.RootPage);
    StoreLE<int32_t>(out + L::kFreePageHead, desc.FreePageHead);
    out[L::kChanged] = desc.Changed;
    std::memcpy(out + L::kReserved, desc.Reserved.data(), kIndexDescReservedSize);
}

// Fills a local copy and assigns it to desc only at the end, so desc is left unchanged when this
// returns false.
bool DecodeIndexDesc(const uint8_t* in, TIndexDesc& desc) {
    const uint8_t name_length = in[L::kIndexName];
    // The name's length byte is the only check made; every other field is taken as stored.
    if (name_length > kIndexNameLength) return false;
    TIndexDesc d;
    d.IndexName.assign(reinterpret_cast<const char*>(in + L::kIndexName + 1), name_length);
    d.KeyLength = LoadLE<uint16_t>(in + L::kKeyLength);
    d.Descending = in[L::kDescending];
    d.CaseInsensitive = in[L::kCaseInsensitive];
    d.Unique = in[L::kUnique];
    d.Compression = in[L::kCompression];
    d.KeyFieldCount = in[L::kKeyFieldCount];
    std::memcpy(d.FieldDescending.data(), in + L::kFieldDescending, kMaxKeyFields);
    for (size_t i = 0; i < kMaxKeyFields; ++i) {
        d.KeyFields[i] = LoadLE<int16_t>(in + L::kKeyFields + 2 * i);
    }
    d.RootPage = LoadLE<int32_t>(in + L::kRootPage);
    d.FreePageHead = LoadLE<int32_t>(in + L::kFreePageHead);
    d.Changed = in[L::kChanged];
    std::memcpy(d.Reserved.data(), in + L::kReserved, kIndexDescReservedSize);
    desc = std::move(d);
    return true;
}

// Counts the leading nonzero entries of KeyFields, since a zero ends the list. For example, {3, 1,
// 0, 5} gives 2, and a list with no zero gives kMaxKeyFields.
size_t KeyFieldListLength(const TIndexDesc& desc) {
    size_t n = 0;
    while (n < kMaxKeyFields && desc.KeyFields[n] != 0) ++n;
    return n;
}

// Bytes are compared as unsigned, so bytes 128-255 are kept. For example, " ab\t" gives "ab", and
// an all-blank name gives an empty string.
std::string TrimIndexName(const std::string& name) {
    size_t first = 0;
    size_t last = name.size();
    while (first < last && static_cast<uint8_t>(name[first]) <= ' ') ++first;
    while (last > first && static_cast<uint8_t>(name[last - 1]) <= ' ') --last;
    return name.substr(first, last - first);
}

// Both names are trimmed before SameNameText compares them, so surrounding blanks never make two
// names differ.
bool SameIndexName(const std::string& a, const std::string& b) {
    const std::string ta = TrimIndexName(a);
    const std::string tb = TrimIndexName(b);
    return SameNameText(ta, tb);
}

}  // namespace kelpar
