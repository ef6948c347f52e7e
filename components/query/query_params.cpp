#include "components/query/query_params.h"

#include <cstring>

#include "components/framework/db_errors.h"
#include "components/framework/params.h"
#include "components/table/table_descriptors.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/statement/query_statement.h"

namespace kelpar {

namespace {

// A string this long no longer fits a string slot's size byte with its
// terminator, so it goes as BLOB bytes; so does one holding a NUL byte,
// which a string slot would end there. Where such a value meets a column
// that ends text at a NUL, the statement refuses it.
bool TravelsAsBlob(const TParam& param) {
    if (IsBlobType(param.DataType)) return true;
    if (param.DataType != ftString && param.DataType != ftFixedChar && param.DataType != ftWideString) return false;
    const std::string text = param.AsString();
    if (text.find('\0') != std::string::npos) return true;
    return param.DataType == ftString && text.size() > kMaxStringParamLength;
}

void PutU32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The bytes a BLOB parameter hands over: the text of a string, the bytes
// of a BLOB value.
std::vector<uint8_t> BlobBytesOf(const TParam& param) {
    if (param.IsNull()) return {};
    if (!IsBlobType(param.DataType)) {
        const std::string text = param.AsString();
        return {text.begin(), text.end()};
    }
    return VarToBytes(param.Value());
}

}  // namespace

uint8_t GetParamEngineType(const TParam& param) {
    if (TravelsAsBlob(param)) return kFieldTypeBlob;
    return EngineFieldType(param.DataType).Type;
}

int GetParamEngineSize(const TParam& param) {
    if (TravelsAsBlob(param)) return kBlobParamSlotSize;
    return param.GetDataSize();
}

void GetParamEngineData(const TParam& param, uint8_t* slot, uint32_t blobIndex,
                        std::vector<std::vector<uint8_t>>& blobs) {
    if (TravelsAsBlob(param)) {
        std::vector<uint8_t> bytes = BlobBytesOf(param);
        PutU32(slot, static_cast<uint32_t>(bytes.size()));
        PutU32(slot + 4, blobIndex);
        blobs.push_back(std::move(bytes));
        return;
    }
    param.GetData(slot);
}

std::vector<const uint8_t*> TQueryParamBlock::DescriptorPointers() const {
    std::vector<const uint8_t*> pointers;
    pointers.reserve(Descriptors.size());
    for (const auto& d : Descriptors) pointers.push_back(d.data());
    return pointers;
}

std::vector<std::span<const uint8_t>> TQueryParamBlock::BlobSpans() const {
    std::vector<std::span<const uint8_t>> spans;
    spans.reserve(BlobBytes.size());
    for (const auto& b : BlobBytes) spans.emplace_back(b.data(), b.size());
    return spans;
}

TQueryParamBlock BuildQueryParams(const TParams& params) {
    const int count = params.Count();
    if (count > kMaxParamCount) DatabaseErrorFmt(STooManyParameters, {std::to_string(count)});
    // Sizes first: the engine reads 16-bit offsets and one size byte per
    // slot, so nothing is built for a list that would wrap either.
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        const TParam& p = params[i];
        const int size = GetParamEngineSize(p);
        if (size > 255) DatabaseErrorFmt(SParameterValueTooLarge, {p.Name});
        total += static_cast<size_t>(size) + 1;
    }
    if (total > UINT16_MAX) DatabaseErrorFmt(SParameterBufferTooLarge, {std::to_string(total)});

    TQueryParamBlock block;
    block.Buffer.assign(total, 0);
    block.Descriptors.resize(static_cast<size_t>(count));
    size_t offset = 0;
    for (int i = 0; i < count; ++i) {
        const TParam& p = params[i];
        TParamDesc desc;
        desc.ParamNo = static_cast<uint16_t>(i + 1);
        desc.Name = p.Name.substr(0, kFieldNameLength);
        desc.FieldType = GetParamEngineType(p);
        if (desc.FieldType == 0) DatabaseErrorFmt(SNoParameterValue, {p.Name});
        desc.StoredSize = static_cast<uint8_t>(GetParamEngineSize(p));
        if (desc.FieldType == kFieldTypeBCD) desc.StoredScale = 4;
        if (desc.FieldType == kFieldTypeBlob) desc.SubType = EngineFieldType(p.DataType).SubType;
        desc.Offset = static_cast<uint16_t>(offset);
        uint8_t* slot = block.Buffer.data() + offset;
        if (!p.IsNull()) {
            GetParamEngineData(p, slot + 1, static_cast<uint32_t>(block.BlobBytes.size()), block.BlobBytes);
            slot[0] = 1;
        }
        EncodeParamDesc(desc, block.Descriptors[static_cast<size_t>(i)].data());
        offset += static_cast<size_t>(desc.StoredSize) + 1;
    }
    return block;
}

void SetQueryParams(TQueryStatement& statement, const TParams& params) {
    const TQueryParamBlock block = BuildQueryParams(params);
    const std::vector<const uint8_t*> descriptors = block.DescriptorPointers();
    const std::vector<std::span<const uint8_t>> blobs = block.BlobSpans();
    CheckEngineResult(statement.SetParams(static_cast<uint16_t>(descriptors.size()), descriptors.data(),
                                          block.Buffer, blobs));
}

bool IsScriptText(const std::string& sql) {
    size_t i = 0;
    const size_t n = sql.size();
    // The first ";" outside quoted text ends the first statement; a quote
    // doubled inside quoted text stays inside it.
    while (i < n && sql[i] != ';') {
        const char c = sql[i++];
        if (c != '\'' && c != '"') continue;
        while (i < n) {
            if (sql[i++] != c) continue;
            if (i < n && sql[i] == c) {
                ++i;
                continue;
            }
            break;
        }
    }
    if (i >= n) return false;
    for (++i; i < n; ++i) {
        if (sql[i] != '\r' && sql[i] != '\n' && sql[i] != ' ') return true;
    }
    return false;
}

}  // namespace kelpar
