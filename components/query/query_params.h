// The query component's side of the SQL statement's parameters: which
// engine type, slot size and slot bytes a parameter of the dataset
// framework travels as, the descriptors and value buffer built from a whole
// parameter list, and the test that tells a script (several statements)
// from one statement.
//
// A string of more than 250 characters, a string holding a NUL byte and
// the BLOB types travel as BLOB parameters: their 8-byte slot holds the byte count and the index of the
// parameter's bytes in the block's table of BLOB spans, never an address
// (param_desc.h owns the slot layout).
//
// The engine counts descriptors up to 1024 and the buffer's size in 16
// bits, so a list beyond either bound is refused before anything is built;
// so is a value whose size does not fit the descriptor's one size byte.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/sql/statement/param_desc.h"

namespace kelpar {

class TParam;
class TParams;
class TQueryStatement;

inline constexpr const char* SNoParameterValue = "No value for parameter '%s'";
inline constexpr const char* STooManyParameters = "Too many parameters: %s (at most 1024)";
inline constexpr const char* SParameterBufferTooLarge =
    "The parameter values need %s bytes, more than the 65535 the parameter buffer holds";
inline constexpr const char* SParameterValueTooLarge = "The value of parameter '%s' is too large";

// The engine type (0 for a type the engine cannot take).
uint8_t GetParamEngineType(const TParam& param);
// The slot's value size: 8 for a BLOB parameter.
int GetParamEngineSize(const TParam& param);
// Writes the value into `slot` (GetParamEngineSize bytes). A BLOB
// parameter's slot gets its byte count and `blobIndex`; its bytes are
// appended to `blobs`.
void GetParamEngineData(const TParam& param, uint8_t* slot, uint32_t blobIndex,
                        std::vector<std::vector<uint8_t>>& blobs);

// Descriptors and value buffer of a parameter list, as SetParams takes them.
struct TQueryParamBlock {
    std::vector<std::array<uint8_t, kParamDescSize>> Descriptors;
    std::vector<uint8_t> Buffer;
    std::vector<std::vector<uint8_t>> BlobBytes;  // indexed by the BLOB slots

    std::vector<const uint8_t*> DescriptorPointers() const;
    std::vector<std::span<const uint8_t>> BlobSpans() const;
};

// Builds the block. Raises "No value for parameter '%s'" for a parameter of
// unknown type, and the size refusals above.
TQueryParamBlock BuildQueryParams(const TParams& params);
// Builds the block and hands it to the statement; a non-zero answer is
// raised as the engine's error.
void SetQueryParams(TQueryStatement& statement, const TParams& params);

// True when the text holds a ";" outside quoted text followed by anything
// other than spaces and line breaks.
bool IsScriptText(const std::string& sql);

}  // namespace kelpar
