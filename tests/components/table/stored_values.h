// Values given to the fields of a table component through their setters,
// each on a row of its own, and the bytes a fresh process then reads of
// every column: the value given, as it is stored, or nothing (a refusal).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "components/framework/field_values.h"
#include "components/table/kelpar_table.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/support/core_fixture.h"
#include "platform/convert_error.h"
#include "platform/database_error.h"
#include "support/child_process.h"
#include "support/file_bytes.h"

namespace kelpar::testing {

// A value as the engine stores it.
using Native = std::vector<uint8_t>;

template <class T>
Native As(T value) {
    Native bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}
inline Native Bcd(const char* text, uint8_t places) {
    Native bytes(field_values::kBcdSize);
    field_values::TextToBcd(text, places, bytes.data());
    return bytes;
}

// Gives a field its value through one of its setters.
using Setter = std::function<void(TField&)>;
inline Setter Text(const char* text) {
    return [text](TField& f) { f.SetAsString(text); };
}
inline Setter Int(int32_t v) {
    return [v](TField& f) { f.SetAsInteger(v); };
}
inline Setter Float(double v) {
    return [v](TField& f) { f.SetAsFloat(v); };
}
inline Setter When(double v) {
    return [v](TField& f) { f.SetAsDateTime(v); };
}

const std::optional<Native> kRefused;

struct ValueCase {
    const char* column;
    const char* what;
    Setter set;
    std::optional<Native> stored;  // nothing: refused, and the field stays null
};

// Sets each case on a row of its own of the open table, the case's number
// its Id: a value is refused (a conversion or database error) exactly when
// the case stores nothing, and a refused value leaves the field null.
inline void SetEachCase(TKELPARTable& table, const std::vector<ValueCase>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
        const ValueCase& c = cases[i];
        SCOPED_TRACE(std::string(c.column) + " set to " + c.what);
        table.Append();
        table.FieldByName("Id")->SetAsInteger(static_cast<int32_t>(i));
        TField& field = *table.FieldByName(c.column);
        bool refused = false;
        try {
            c.set(field);
        } catch (const EConvertError&) {
            refused = true;
        } catch (const EDatabaseError&) {
            refused = true;
        }
        EXPECT_EQ(refused, !c.stored.has_value()) << "holds " << (refused ? "" : field.AsString());
        if (refused) {
            EXPECT_TRUE(field.IsNull()) << "a refused value leaves nothing in the record";
        }
        table.Post();
    }
}

// Each row of the table "vals" of the folder as a fresh process reads it:
// "id column=hex" per stored value of the columns (its first `sizes` bytes),
// "id column=null" per blank one.
inline std::vector<std::string> ReadFresh(const std::string& folder, std::span<const char* const> columns,
                                          std::span<const size_t> sizes) {
    const std::string out = folder + "read";
    ChildProcess reader([&](Channel&) {
        FreshEngine();
        TDataCursor cursor(*GetCurrentSession()->OpenDataDirectory("Read", folder));
        cursor.SetTableName("vals");
        cursor.OpenCursor();
        std::vector<uint8_t> image(cursor.RecordSize());
        std::string text;
        cursor.SetToBegin();
        while (cursor.GetNextRecord(image.data()) == 0) {
            int32_t id = 0;
            bool blank = false;
            cursor.GetField(cursor.GetFieldNumber("Id"), image.data(), reinterpret_cast<uint8_t*>(&id), blank);
            for (size_t k = 0; k < columns.size(); ++k) {
                std::vector<uint8_t> value(256, 0);
                cursor.GetField(cursor.GetFieldNumber(columns[k]), image.data(), value.data(), blank);
                text += std::to_string(id) + " " + columns[k] + "=";
                value.resize(sizes[k]);
                text += blank ? std::string("null") : Hex(value);
                text += "\n";
            }
        }
        cursor.CloseCursor(true);
        WriteFile(out, text);
        return 0;
    });
    EXPECT_EQ(reader.Wait(), 0);
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(out));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every column of every row as a fresh process reads it (the table closed):
// the one value its case gave, all others null.
inline void ExpectStoredAsGiven(const std::string& folder, const std::vector<ValueCase>& cases,
                                std::span<const char* const> columns, std::span<const size_t> sizes) {
    std::vector<std::string> expected;
    for (size_t i = 0; i < cases.size(); ++i) {
        for (const char* column : columns) {
            std::string line = std::to_string(i) + " " + column + "=";
            const bool mine = std::strcmp(column, cases[i].column) == 0;
            line += mine && cases[i].stored ? Hex(*cases[i].stored) : "null";
            expected.push_back(line);
        }
    }
    const std::vector<std::string> read = ReadFresh(folder, columns, sizes);
    ASSERT_EQ(read.size(), expected.size());
    for (size_t i = 0; i < read.size(); ++i) {
        const ValueCase& c = cases[i / columns.size()];
        EXPECT_EQ(read[i], expected[i]) << c.column << " set to " << c.what;
    }
}

}  // namespace kelpar::testing
