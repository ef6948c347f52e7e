// Live SELECT results with calculated columns: the source table's own cursor
// seen through the live field map, which computes the calculated columns
// from each record it reads or edits. The rows must be those of the canned
// form (the same SELECT scanned into a result table), the cursor must stay
// live (an edit through it reaches the table and follows into the
// calculated columns), and a calculated column that needs a BLOB's value
// keeps the query canned.
#include <algorithm>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/support/core_fixture.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/execution/cursor_backend.h"
#include "engine/sql/execution/cursor_sql_fixture.h"

namespace kelpar::sqltest {
namespace {

using Rows = std::vector<std::string>;

class LiveResult : public CursorSqlFixture {
protected:
    void SetUp() override {
        CursorSqlFixture::SetUp();
        // Six fields: a result may name more columns than the table has.
        Exec("CREATE TABLE items (id AUTOINC, qty SMALLINT, price FLOAT, name CHAR(12), cost DECIMAL(10, 2), "
             "notes BLOB(1, 1), PRIMARY KEY (id))");
        Exec("INSERT INTO items (qty, price, name, cost, notes) VALUES (3, 2.5, 'apple', 1.25, 'red')");
        Exec("INSERT INTO items (qty, price, name, cost, notes) VALUES (NULL, 4, 'Bean', 0.5, NULL)");
        Exec("INSERT INTO items (qty, price, name, cost, notes) VALUES (7, NULL, NULL, NULL, 'green')");
    }
    void Exec(const std::string& sql) { Open(sql, false); }
    // The result cursor of a statement (owned by statement_).
    TDataCursor* Open(const std::string& sql, bool live) {
        statement_ = std::make_unique<TQueryStatement>(*database_, runner_.get());
        statement_->RequestLive = live;
        statement_->Prepare(sql);
        TDataCursor* cursor = nullptr;
        statement_->Execute(cursor, false);
        return cursor;
    }
    static std::string Line(TDataCursor& cursor, const uint8_t* record) {
        std::string line;
        for (const TFieldDesc& f : cursor.FieldDescs()) {
            if (f.Hidden) continue;
            line += line.empty() ? "" : "|";
            if (f.FieldType == kFieldTypeInteger && f.SubType == kSubTypeAutoInc) {
                // The record identifier lives in the record header.
                int32_t id = 0;
                bool blank = true;
                cursor.GetField(f.FieldNo, record, reinterpret_cast<uint8_t*>(&id), blank);
                line += std::to_string(id);
            } else {
                line += ValueText(f, record);
            }
        }
        return line;
    }
    static Rows Read(TDataCursor& cursor) {
        Rows rows;
        cursor.SetToBegin();
        std::vector<uint8_t> record(cursor.RecordSize());
        while (cursor.GetNextRecord(record.data()) == 0) rows.push_back(Line(cursor, record.data()));
        return rows;
    }
    // The rows of a SELECT and whether it came out live.
    std::pair<Rows, bool> Select(const std::string& sql, bool live) {
        TDataCursor* cursor = Open(sql, live);
        EXPECT_NE(cursor, nullptr) << sql;
        if (cursor == nullptr) return {};
        return {Read(*cursor), statement_->Live};
    }

};

// Each case run canned and live: the same rows, and live when asked.
TEST_F(LiveResult, CalculatedColumnsGiveTheRowsOfTheCannedForm) {
    struct Case {
        const char* sql;
        Rows rows;
    };
    const Case cases[] = {
        // Arithmetic over several types; NULL operands and division by zero
        // give NULL.
        {"SELECT id, qty * 2, qty + id, cost * 2, price / 2, qty / 0 FROM items",
         {"1|6|4|2.5|1.25|NULL", "2|NULL|NULL|1|2|NULL", "3|14|10|NULL|NULL|NULL"}},
        // String functions; NULL text stays NULL through them.
        {"SELECT UPPER(name), LOWER(name), SUBSTRING(name FROM 2 FOR 2), LENGTH(name), TRIM(BOTH 'a' FROM name) "
         "FROM items",
         {"APPLE|apple|pp|5|pple", "BEAN|bean|ea|4|Bean", "NULL|NULL|NULL|NULL|NULL"}},
        {"SELECT name || '!' AS shout, IF(qty > 4 THEN 'many' ELSE 'few') AS amount, CAST(qty AS CHAR(4)) FROM items",
         {"apple!|few|3", "Bean!|few|NULL", "!|many|7"}},
        // Trailing blanks are not stored; blanks alone are NULL.
        {"SELECT '[' || name || '  ]', name || '  ' FROM items", {"[apple  ]|apple", "[Bean  ]|Bean", "[  ]|NULL"}},
        // Negative values of every width.
        {"SELECT qty - 10, id - 5, cost - 5, 0 - price, -qty FROM items",
         {"-7|-4|-3.75|-2.5|-3", "NULL|-3|-4.5|-4|NULL", "-3|-2|NULL|NULL|-7"}},
        // A WHERE filter on the same cursor; an alias of 40 characters.
        {"SELECT qty + 1 AS the_quantity_plus_one_under_a_long_alias FROM items WHERE qty > 2",
         {"4", "8"}},
        // More columns than the table has, one field named twice: the plain
        // columns read the table's record wherever they stand.
        {"SELECT *, id AS again, qty * 10 AS tenfold FROM items",
         {"1|3|2.5|apple|1.25|?|1|30", "2|NULL|4|Bean|0.5|NULL|2|NULL", "3|7|NULL|NULL|NULL|?|3|70"}},
        // A calculated column typed as the table's record identifier is an
        // ordinary integer of the result.
        {"SELECT name, CAST(qty AS AUTOINC) AS n, id + 0 FROM items", {"apple|3|1", "Bean|NULL|2", "NULL|7|3"}},
    };
    for (const Case& c : cases) {
        const auto [canned, cannedLive] = Select(c.sql, false);
        EXPECT_FALSE(cannedLive) << c.sql;
        EXPECT_EQ(canned, c.rows) << c.sql;
        const auto [live, isLive] = Select(c.sql, true);
        EXPECT_TRUE(isLive) << c.sql;
        EXPECT_EQ(live, c.rows) << c.sql;
    }
}

// The live field map: a plain column is the table field's descriptor with
// its origin and link, a calculated column is computed, typed by its
// expression and linked to nothing.
TEST_F(LiveResult, FieldDescriptorsOfTheLiveMap) {
    TDataCursor* cursor = Open("SELECT name AS label, UPPER(name) || 'xy', cost * 2, "
                               "qty + 1 AS the_quantity_plus_one_under_a_long_alias, id + 0 FROM items",
                               true);
    ASSERT_NE(cursor, nullptr);
    ASSERT_TRUE(statement_->Live);
    EXPECT_TRUE(cursor->HasComputed());
    const std::vector<TFieldDesc>& f = cursor->FieldDescs();
    ASSERT_EQ(f.size(), 5u);
    for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i].FieldNo, static_cast<int16_t>(i + 1));

    EXPECT_EQ(f[0].FieldName, "label");
    EXPECT_EQ(f[0].FieldType, kFieldTypeString);
    EXPECT_EQ(f[0].Size, 12);
    EXPECT_EQ(f[0].Computed, 0);
    EXPECT_EQ(f[0].BaseField, 4);
    EXPECT_EQ(f[0].SourceName, "items.name");
    EXPECT_EQ(f[0].Offset, cursor->Table()->DataFile().FieldDescs()[3].Offset);

    // An alias of 40 characters keeps its last 30.
    struct Calculated {
        size_t at;
        const char* name;
        uint8_t type;
        uint8_t size;
        uint8_t scale;
    };
    for (const Calculated& c : {Calculated{1, "Expression", kFieldTypeString, 14, 0},
                                Calculated{2, "Expression_1", kFieldTypeBCD, 0, 2},
                                Calculated{3, "ty_plus_one_under_a_long_alias", kFieldTypeInteger, 0, 0},
                                Calculated{4, "Expression_2", kFieldTypeInteger, 0, 0}}) {
        const TFieldDesc& d = f[c.at];
        EXPECT_EQ(d.FieldName, c.name);
        EXPECT_EQ(d.FieldType, c.type) << c.name;
        EXPECT_EQ(d.Size, c.size) << c.name;
        EXPECT_EQ(d.Scale, c.scale) << c.name;
        EXPECT_EQ(d.Computed, 1) << c.name;
        EXPECT_EQ(d.BaseField, 0) << c.name;
        EXPECT_EQ(d.SubType, 0) << c.name;
        EXPECT_TRUE(d.SourceName.empty()) << c.name;
        // The slot holds an index into the cursor's expressions, never an address.
        EXPECT_EQ(d.Expression, static_cast<int32_t>(c.at + 1)) << c.name;
        // Stored behind the table's record.
        EXPECT_GE(d.Offset, cursor->Table()->GetRecordSize()) << c.name;
    }
    EXPECT_LE(f[4].Offset + f[4].StoredSize + 1, cursor->RecordSize());
}

// The live cursor is the table's: an edit through it reaches the table and
// another cursor; the calculated columns follow the stored ones in the
// edited buffer, after the post, and in a clone of the cursor.
TEST_F(LiveResult, EditsThroughTheLiveCursorReachTheTable) {
    TDataCursor* cursor =
        Open("SELECT id, qty, qty * 2 AS twice, UPPER(name) AS shout, IF(qty IS NULL THEN 'none' ELSE 'some') AS got "
             "FROM items",
             true);
    ASSERT_NE(cursor, nullptr);
    ASSERT_TRUE(statement_->Live);
    std::vector<uint8_t> record(cursor->RecordSize());
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
    ASSERT_EQ(Line(*cursor, record.data()), "1|3|6|APPLE|some");

    const int16_t qty = 20;
    cursor->PutField(2, record.data(), reinterpret_cast<const uint8_t*>(&qty));
    EXPECT_EQ(Line(*cursor, record.data()), "1|20|40|APPLE|some");
    // A calculated column is not written: it keeps what the record gives.
    const int16_t forced = 99;
    cursor->PutField(3, record.data(), reinterpret_cast<const uint8_t*>(&forced));
    EXPECT_EQ(Line(*cursor, record.data()), "1|20|40|APPLE|some");
    cursor->ModifyRecord(record.data(), true, true);
    EXPECT_EQ(Read(*cursor), (Rows{"1|20|40|APPLE|some", "2|NULL|NULL|BEAN|none", "3|7|14|NULL|some"}));

    // NULL written: the calculated column turns NULL with it.
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    cursor->PutField(2, record.data(), nullptr);
    EXPECT_EQ(Line(*cursor, record.data()), "1|NULL|NULL|APPLE|none");

    // An appended record: the table keeps its own image, the cursor's
    // buffer the computed values.
    std::vector<uint8_t> fresh(cursor->RecordSize());
    cursor->ApplyDefaults(fresh.data());
    EXPECT_EQ(Line(*cursor, fresh.data()), "0|NULL|NULL|NULL|none");
    const int16_t five = 5;
    cursor->PutField(2, fresh.data(), reinterpret_cast<const uint8_t*>(&five));
    EXPECT_EQ(Line(*cursor, fresh.data()), "0|5|10|NULL|some");
    cursor->AppendRecord(fresh.data(), true);
    const Rows four = {"1|20|40|APPLE|some", "2|NULL|NULL|BEAN|none", "3|7|14|NULL|some", "4|5|10|NULL|some"};
    EXPECT_EQ(Read(*cursor), four);

    std::unique_ptr<TDataCursor> clone = cursor->CloneCursor();
    EXPECT_EQ(Read(*clone), four);
    clone.reset();

    // Another statement, on its own cursor, reads the table's new value.
    EXPECT_EQ(Select("SELECT qty FROM items WHERE id = 1 OR id = 4", false).first, (Rows{"20", "5"}));
}

// A calculated column that needs a BLOB's value (a BLOB result, or text made
// from a memo) is computed by the scan: the query is canned.
TEST_F(LiveResult, CalculatedBlobColumnsKeepTheQueryCanned) {
    struct Case {
        const char* sql;
        Rows rows;
    };
    const Case cases[] = {
        // A NULL text joined to another is that text.
        {"SELECT id, notes + '!' FROM items", {"1|?", "2|?", "3|?"}},
        {"SELECT id, UPPER(notes) FROM items", {"1|?", "2|NULL", "3|?"}},
        {"SELECT id, CAST(notes AS CHAR(8)) FROM items", {"1|red", "2|NULL", "3|green"}},
    };
    for (const Case& c : cases) {
        const auto [rows, live] = Select(c.sql, true);
        EXPECT_FALSE(live) << c.sql;
        EXPECT_EQ(rows, c.rows) << c.sql;
    }
    // A plain BLOB column stays live.
    EXPECT_TRUE(Select("SELECT id, notes, qty + 1 FROM items", true).second);
}

}  // namespace
}  // namespace kelpar::sqltest
