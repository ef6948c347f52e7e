// The integrity check of a table's first opening: the header, every field
// descriptor and the file's size must agree with one another.
#include <cstdint>
#include <string>

#include "engine/files/data/data_file.h"
#include "engine/files/data/field_desc_format.h"
#include "engine/files/data/record_image.h"
#include "engine/library/collation/collation.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldconvert.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/base/ident_chars.h"

namespace kelpar {

namespace {

// Strips spaces at both ends only; an empty or all-space text gives the empty string, e.g. "  AB "
// gives first 2, last 3, so "AB".
std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Upper-cases a copy of the same length through the locale routine, with both locale identifiers
// passed as zero.
std::string UpperName(const std::string& name) {
    std::string upper(name);
    UpperCaseLocale(0, 0, name.c_str(), upper.data());
    return upper;
}

}  // namespace

// Raises on the first disagreement found; tail_allowed relaxes only the size check at the end, so
// the header and descriptor checks are the same either way.
void TDataFile::VerifyHeader(bool tail_allowed) {
    if (header_.Version != kDataFileVersion) Raise(KELPAR_OLDVERSION);
    if (header_.LanguageId != 0 &&
        !IsLocaleInstalled(MakeLcid(static_cast<uint16_t>(header_.LanguageId), header_.SortId))) {
        Raise(KELPAR_CANNOTLOADLDDRV);
    }

    std::vector<std::string> names;  // trimmed and upper-cased, in order
    names.reserve(descs_.size());
    // Where the next stored field must begin; each stored field takes its stored size plus one
    // byte, so a field of size 10 at kFields puts the next at kFields + 11.
    int64_t offset = record_image::kFields;
    for (size_t i = 0; i < descs_.size(); ++i) {
        TFieldDesc& d = descs_[i];
        FieldDescSetStoredSize(d);
        FieldDescSetStoredScale(d);

        // The untrimmed name is checked here, so a leading space fails the start-character test.
        const std::string upper = UpperName(d.FieldName);
        if (upper.empty() || !IsIdentStartChar(static_cast<uint8_t>(upper[0])) ||
            upper.size() > kFieldNameLength) {
            Raise(KELPAR_HEADERCORRUPT, d.FieldName);
        }
        // Duplicates are compared trimmed and upper-cased, so "Ab" and "AB " clash; an earlier
        // descriptor with the same FieldNo also raises.
        const std::string key = UpperName(Trimmed(d.FieldName));
        for (size_t j = 0; j < i; ++j) {
            if (names[j] == key || descs_[j].FieldNo == d.FieldNo) Raise(KELPAR_HEADERCORRUPT, d.FieldName);
        }
        names.push_back(key);

        if (d.FieldType == kFieldTypeNone) Raise(KELPAR_HEADERCORRUPT, d.FieldName);
        if (!FieldDescSizesSound(d)) Raise(KELPAR_HEADERCORRUPT, d.FieldName);
        if (!IsValidConstantText(d.DefaultValue, d.FieldType) || !IsValidConstantText(d.MinValue, d.FieldType) ||
            !IsValidConstantText(d.MaxValue, d.FieldType)) {
            Raise(KELPAR_HEADERCORRUPT, d.FieldName);
        }
        if (IsAutoIncField(d)) {
            // An auto-increment field sits at its fixed offset and does not move offset on.
            if (d.Offset != record_image::kAutoIncOffset) Raise(KELPAR_HEADERCORRUPT, d.FieldName);
        } else if (d.Computed == 0) {  // computed fields take no room in the image
            if (d.Offset != offset) Raise(KELPAR_HEADERCORRUPT, d.FieldName);
            offset += d.StoredSize + 1;
        }
        if (d.FieldNo != static_cast<int64_t>(i) + 1) Raise(KELPAR_HEADERCORRUPT, d.FieldName);
    }
    // The record size must end exactly where the last stored field does.
    if (header_.RecordSize != offset) Raise(KELPAR_HEADERCORRUPT);

    // Sizes in 64 bits: a table may hold more than 2 GiB.
    const int64_t size = GetSize();
    const int64_t start = DataStart();
    const int64_t record_size = header_.RecordSize;
    if (size < start) Raise(KELPAR_HEADERCORRUPT);
    if (tail_allowed) {
        // A tail is what a cut-off write leaves; a file shorter than its
        // header is not.
        if (header_.NextRecordNo < 1 || size < AccountedSize()) Raise(KELPAR_HEADERCORRUPT);
    } else {
        // E.g. start 100, record size 20, size 160: two whole records, so NextRecordNo must be 3.
        if ((size - start) % record_size != 0) Raise(KELPAR_HEADERCORRUPT);
        if ((size - start) / record_size + 1 != header_.NextRecordNo) Raise(KELPAR_HEADERCORRUPT);
    }
    const int64_t records = header_.NextRecordNo - 1;
    // The deleted chain's head must be 0, as the sort leaves it, or an existing record number.
    if (header_.DeletedHead < 0 || header_.DeletedHead > records) Raise(KELPAR_HEADERCORRUPT);
}

}  // namespace kelpar
