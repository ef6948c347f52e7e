// Stored sizes, key lengths and key images of field values (see fieldtypes.h).
#include "engine/library/values/fieldtypes.h"

#include <cstring>

#include "engine/library/values/bcd.h"
#include "engine/library/collation/collation.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {

namespace {

void Invert(uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
}

// The characters and terminator of a string value, never reading past its
// stored size (a value without a terminator ends at its last byte).
void BuildStringImage(const TFieldDesc& desc, const uint8_t* value, uint8_t* image, bool upperCase,
                      uint16_t languageId, uint16_t sortId) {
    if (desc.StoredSize == 0) return;
    const size_t length = strnlen(reinterpret_cast<const char*>(value), desc.StoredSize - 1u);
    if (upperCase) {
        // Case mapping is one byte to one byte, so the length stays.
        char work[256];
        std::memcpy(work, value, length);
        work[length] = 0;
        UpperCaseLocale(languageId, sortId, work, work);
        std::memcpy(image, work, length);
    } else {
        std::memcpy(image, value, length);
    }
    image[length] = 0;
}

}  // namespace

uint16_t FixedStoredSize(uint8_t fieldType) {
    switch (fieldType) {
        case kFieldTypeDate: return 4;
        case kFieldTypeBlob: return 8;
        case kFieldTypeBoolean: return 2;
        case kFieldTypeSmallInt: return 2;
        case kFieldTypeInteger: return 4;
        case kFieldTypeFloat: return 8;
        case kFieldTypeBCD: return kBcdSize;
        case kFieldTypeTime: return 4;
        case kFieldTypeTimeStamp: return 8;
        case kFieldTypeWord: return 2;
        case kFieldTypeLongWord: return 4;
        case kFieldTypeExtended: return 10;
        case kFieldTypeLargeInt: return 8;
        default: return 0;
    }
}

uint16_t StoredSizeOf(uint8_t fieldType, uint8_t size) {
    if (fieldType == kFieldTypeString) return static_cast<uint16_t>(size + 1);
    const uint16_t fixed = FixedStoredSize(fieldType);
    return fixed != 0 ? fixed : size;
}

void FieldDescSetStoredSize(TFieldDesc& desc) {
    desc.StoredSize = static_cast<uint8_t>(StoredSizeOf(desc.FieldType, desc.Size));
}

void FieldDescSetStoredScale(TFieldDesc& desc) { desc.StoredScale = desc.Scale; }

uint16_t FieldKeyLength(const TFieldDesc& desc) {
    return desc.FieldType == kFieldTypeBCD ? kBCDKeyLength : desc.StoredSize;
}

void BuildFieldKey(const TFieldDesc& desc, const uint8_t* value, uint8_t* key, bool upperCase,
                   bool descending, uint16_t languageId, uint16_t sortId) {
    uint8_t* image = key + 1;
    switch (desc.FieldType) {
        case kFieldTypeString:
            BuildStringImage(desc, value, image, upperCase, languageId, sortId);
            break;
        case kFieldTypeDate:
        case kFieldTypeInteger:
        case kFieldTypeTime:
            EncodeIntegerKey(LoadLE<int32_t>(value), image);
            break;
        case kFieldTypeSmallInt:
            EncodeSmallIntKey(LoadLE<int16_t>(value), image);
            break;
        case kFieldTypeBoolean:
        case kFieldTypeWord:
            EncodeWordKey(LoadLE<uint16_t>(value), image);
            break;
        case kFieldTypeLongWord:
            EncodeLongWordKey(LoadLE<uint32_t>(value), image);
            break;
        case kFieldTypeFloat:
        case kFieldTypeTimeStamp:
            EncodeFloatKey(image, LoadDouble(value));
            break;
        case kFieldTypeExtended:
            EncodeExtendedKey(image, value);
            break;
        case kFieldTypeBCD:
            // Beyond the currency range the image sticks at the range's ends,
            // so the order of the keys never contradicts the order of values.
            EncodeCurrencyKey(image, BCDToCurrencySaturated(LoadBcd(value)));
            break;
        case kFieldTypeLargeInt:
            EncodeInt64Key(image, LoadLE<int64_t>(value));
            break;
        default:
            std::memcpy(image, value, desc.StoredSize);
            break;
    }
    if (descending && languageId == kLanguageAnsiStandard) {
        // A string keeps its last byte, which always holds a terminator.
        const size_t count = FieldKeyLength(desc);
        Invert(key, desc.FieldType == kFieldTypeString ? count : count + 1);
    }
}

}  // namespace kelpar
