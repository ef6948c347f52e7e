// Builds parameter descriptors and a value buffer the way a caller does.
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include "engine/library/values/fieldtypes.h"
#include "engine/sql/statement/param_desc.h"

namespace kelpar::sqltest {

// Gathers descriptors through the Add calls, each paired with one pending value. Finish must run
// after the last Add and before pointers or buffer are used; pointers point into bytes, so bytes
// must not be resized afterwards.
struct ParamBlock {
    std::vector<TParamDesc> descs;
    std::vector<std::array<uint8_t, kParamDescSize>> bytes;
    std::vector<const uint8_t*> pointers;
    std::vector<uint8_t> buffer;

    void AddInteger(int32_t value, bool isNull = false) {
        Add(kFieldTypeInteger, 0, 4, 0);
        pending.push_back({isNull, std::vector<uint8_t>(4)});
        std::memcpy(pending.back().second.data(), &value, 4);
    }
    void AddString(const std::string& text) {
        // The stored size counts the terminating zero, so "text" takes 5 bytes.
        Add(kFieldTypeString, 0, static_cast<uint8_t>(text.size() + 1), 0);
        std::vector<uint8_t> v(text.begin(), text.end());
        v.push_back(0);
        pending.push_back({false, v});
    }
    // A BLOB slot: the byte count and the index of its span.
    void AddBlob(uint32_t count, uint32_t index, bool isNull = false) {
        // The count comes first and the span index second, 4 bytes each, matching what
        // ReadParamValue expects of a BLOB slot.
        Add(kFieldTypeBlob, kSubTypeMemo, kBlobParamSlotSize, 0);
        std::vector<uint8_t> v(8);
        std::memcpy(v.data(), &count, 4);
        std::memcpy(v.data() + 4, &index, 4);
        pending.push_back({isNull, v});
    }
    // Names run p1, p2 and so on from one. A bare Add queues no value, while Finish reads pending
    // at each descriptor's position, so every descriptor needs exactly one pending entry.
    void Add(uint8_t type, uint8_t subType, uint8_t size, uint8_t scale) {
        TParamDesc d;
        d.Name = "p" + std::to_string(descs.size() + 1);
        d.FieldType = type;
        d.SubType = subType;
        d.StoredSize = size;
        d.StoredScale = scale;
        descs.push_back(d);
    }
    // Lays out the slots, encodes the descriptors and fills the buffer.
    void Finish() {
        // Bytes that no slot writes keep 0xEE rather than zero.
        buffer.assign(LayOutParamSlots(descs), 0xEE);
        bytes.resize(descs.size());
        pointers.clear();
        for (size_t i = 0; i < descs.size(); ++i) {
            EncodeParamDesc(descs[i], bytes[i].data());
            pointers.push_back(bytes[i].data());
            uint8_t* slot = buffer.data() + descs[i].Offset;
            // Flag 0 marks NULL and 1 a value, and the value bytes follow the flag even for NULL.
            slot[0] = pending[i].first ? 0 : 1;
            std::memcpy(slot + 1, pending[i].second.data(), pending[i].second.size());
        }
    }
    uint16_t Count() const { return static_cast<uint16_t>(descs.size()); }

    std::vector<std::pair<bool, std::vector<uint8_t>>> pending;
};

}  // namespace kelpar::sqltest
