// Binding over a fake catalogue: column names, result types, the error
// texts and the checks that guard the result table.
#include "engine/sql/binding/bind_test_support.h"
#include "engine/sql/binding/column_naming.h"

namespace kelpar::sqltest {
namespace {

// Each test gets a new BoundStatement over the standard tables.
struct Binding : ::testing::Test {
    BoundStatement s;
    void SetUp() override { AddStandardTables(s.catalogue); }

    // The result aliases of the master query, joined. A binding error comes back prefixed with
    // "error: ", so one expected string covers both outcomes.
    std::string Names(const std::string& text) {
        const std::string error = s.Bind(text);
        if (!error.empty()) return "error: " + error;
        std::vector<std::string> names;
        for (const auto& f : s.Master().ResultFields) names.push_back(f->Alias);
        return Join(names);
    }
};

TEST_F(Binding, ColumnNames) {
    const std::string a40(40, 'q');
    const std::string a30 = std::string(28, 'p') + "zz";
    // Duplicate names take numbered suffixes, and one of them keeps the bare name. In "x, x, x"
    // the last one keeps it. In "*, Amount" over t, the star's Amount becomes Amount_1.
    const SqlCase cases[] = {
        {"SELECT *, Amount FROM t", "doc,id,Amount_1,s,Amount"},
        {"SELECT x, x, x FROM a", "x_1,x_2,x"},
        {"SELECT a.*, b.y FROM a, b", "x,lo,hi,name,amount,flag,y"},
        {"SELECT * FROM a, d", "x,lo,hi,name,amount,flag,x_1,k"},
        {"SELECT SUM(x), RUNSUM(x), MIN(x), MAX(x), AVG(x), COUNT(x) FROM a",
         "Sum Of x,Running Sum Of x,Min Of x,Max Of x,Average Of x,Count Of x"},
        {"SELECT SUM(x+1), RUNSUM(x+1), MIN(x+1), MAX(x+1), AVG(x+1), COUNT(x+1) FROM a",
         "Sum Of Expr,Running Sum Of Expr,Min Of Expr,Max Of Expr,Average Of Expr,Count Of Expr"},
        {"SELECT COUNT(*) FROM a", "Count Of *"},
        {"SELECT COUNT(*) AS n FROM a", "n"},
        {"SELECT x + 1, lo + 1, (hi) FROM a", "Expression,Expression_1,hi"},
        {"SELECT SUM(x) AS total, lo AS total FROM a GROUP BY lo", "total_1,total"},
    };
    for (const SqlCase& c : cases) EXPECT_EQ(Names(c.text), c.expected) << c.text;
    // A 40-character alias is cut to 30 characters; a40.substr(10) has exactly 30.
    EXPECT_EQ(Names("SELECT x AS " + a40 + " FROM a"), a40.substr(10));
    // a30 is already 30 characters. Adding "_1" drops its two leading characters: 26 p, "zz",
    // "_1".
    EXPECT_EQ(Names("SELECT x AS " + a30 + ", lo AS " + a30 + " FROM a"),
              a30.substr(2) + "_1," + a30);
}

TEST(ColumnNaming, SuffixKeepsThirtyCharacters) {
    // The suffix keeps a name at 30 characters by dropping from the front. In the third case, 27 y
    // plus "end" with "_100" keeps 23 y, "end" and "_100".
    EXPECT_EQ(AppendNameSuffix("abc", 12), "abc_12");
    EXPECT_EQ(AppendNameSuffix(std::string(30, 'x'), 1), std::string(28, 'x') + "_1");
    EXPECT_EQ(AppendNameSuffix(std::string(27, 'y') + "end", 100), std::string(23, 'y') + "end_100");
}

std::string DescribeFields(const std::vector<TFieldDesc>& fields) {
    std::vector<std::string> out;
    for (const TFieldDesc& f : fields) {
        // Format is number:name:type, then /subtype, (size), " hidden", " <" source and "
        // required!" where set, e.g. "3:name:1(20) <a.name".
        std::string s = std::to_string(f.FieldNo) + ":" + f.FieldName + ":" + std::to_string(f.FieldType);
        if (f.SubType) s += "/" + std::to_string(f.SubType);
        if (f.Size) s += "(" + std::to_string(f.Size) + ")";
        if (f.Hidden) s += " hidden";
        if (!f.SourceName.empty()) s += " <" + f.SourceName;
        // No expected string contains " required!". Result fields must drop the catalogue's
        // Required flag and "x" default.
        if (f.Required || !f.DefaultValue.empty()) s += " required!";
        out.push_back(s);
    }
    return Join(out);
}

TEST_F(Binding, ResultColumnTypes) {
    // Each AVG adds a hidden Sys__Avg__Count column after the visible ones, named by its own field
    // number. With four visible columns, AVG(lo) and AVG(hi) get 5 and 6. Expressions such as x +
    // 1 carry no source name. s || 'ab' has size 12: the 10 of s plus the 2 literal characters.
    const SqlCase cases[] = {
        {"SELECT SUM(amount), SUM(x), AVG(x) FROM a",
         "1:Sum Of amount:6 <a.amount,2:Sum Of x:18 <a.x,3:Average Of x:7 <a.x,4:Sys__Avg__Count4:6 hidden"},
        {"SELECT x, AVG(lo), name, AVG(hi) FROM a GROUP BY x, name",
         "1:x:6 <a.x,2:Average Of lo:7 <a.lo,3:name:1(20) <a.name,4:Average Of hi:7 <a.hi,"
         "5:Sys__Avg__Count5:6 hidden,6:Sys__Avg__Count6:6 hidden"},
        {"SELECT COUNT(*), COUNT(name), MIN(lo), MAX(x + 1) FROM a",
         "1:Count Of *:6,2:Count Of name:6 <a.name,3:Min Of lo:6 <a.lo,4:Max Of Expr:6"},
        {"SELECT id, Amount AS n, s || 'ab' FROM t", "1:id:6 <t.id,2:n:6 <t.Amount,3:Expression:1(12)"},
        {"SELECT RUNSUM(amount + 1), SUM(amount) AS s FROM a", "1:Running Sum Of Expr:18,2:s:6 <a.amount"},
    };
    for (const SqlCase& c : cases) {
        // Bind builds a new statement each time, and resultFields is overwritten only when the
        // master binds.
        EXPECT_EQ(s.Bind(c.text), "") << c.text;
        EXPECT_EQ(DescribeFields(s.resultFields), c.expected) << c.text;
    }
    ASSERT_EQ(s.Bind("SELECT AVG(x), SUM(x), AVG(lo) FROM a"), "");
    // The hidden counts follow the three visible columns, so the first AVG points at field 4 and
    // AVG(lo) at field 5. The SUM between them takes none.
    EXPECT_EQ(s.Master().ResultFields[0]->CountFieldNumber, 4);
    EXPECT_EQ(s.Master().ResultFields[2]->CountFieldNumber, 5);
}

// COUNT(*) over a table whose first field is a BLOB reads no field: the
// result holds no BLOB column and the count needs no record image.
TEST_F(Binding, CountStarCopiesNoField) {
    ASSERT_EQ(s.Bind("SELECT COUNT(*) FROM t"), "");
    const TResultField& f = *s.Master().ResultFields[0];
    EXPECT_TRUE(f.CountAllRows);
    // Field number 0, rather than 1 (the BLOB doc), marks that no source field is read; only the
    // table name is kept.
    EXPECT_EQ(f.FieldNumber, 0);
    EXPECT_EQ(f.DataType, kFieldTypeInteger);
    EXPECT_EQ(f.TableName, "t");
    EXPECT_EQ(DescribeFields(s.resultFields), "1:Count Of *:6");
}

// The first item, then count - 1 copies of ", x". ("AVG(x)", 3) gives "AVG(x), x, x".
std::string ColumnList(const char* first, size_t count) {
    std::string list = first;
    for (size_t i = 1; i < count; ++i) list += ", x";
    return list;
}

TEST_F(Binding, ErrorTable) {
    // Messages are compared in full, double spaces in the UNION text included. Bind also checks
    // the error code and the "SQL error - " prefix.
    const SqlCase cases[] = {
        {"SELECT q FROM a", "Invalid column name 'q' or table correlation name '' specified in source columns"},
        {"SELECT z.x FROM a", "Invalid column name 'x' or table correlation name 'z' specified in source columns"},
        {"SELECT z.* FROM a", "Invalid column name '*' or table correlation name 'z' specified in source columns"},
        {"SELECT COUNT(z.*) FROM a",
         "Invalid column name '*' or table correlation name 'z' specified in source columns"},
        {"SELECT x, SUM(lo) FROM a", "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing"},
        {"SELECT x FROM a HAVING x > 1", "A GROUP BY clause must exist in order to use the HAVING clause"},
        {"SELECT x FROM a UNION SELECT x, lo FROM a",
         "The number of columns  in the UNION query must match the  number of columns in the master query"},
        {"SELECT x FROM a UNION ALL SELECT name FROM a",
         "Type mismatch between column expression 'name' in the UNION ALL query and column expression 'x' in "
         "the master query"},
        {"SELECT x FROM a ORDER BY 2", "Invalid column number '2' specified in ORDER BY clause"},
        {"SELECT x, note FROM b ORDER BY 2", "Invalid column number '2' specified in ORDER BY clause"},
        {"SELECT x FROM a ORDER BY q", "Invalid column name 'q' or table correlation name '' specified in ORDER BY clause"},
        {"SELECT x FROM a GROUP BY 3", "Invalid column number '3' specified in GROUP BY clause"},
        {"SELECT note FROM b GROUP BY note", "Invalid BLOB column 'note' specified in GROUP BY clause"},
        {"SELECT DISTINCT x, note FROM b", "Invalid BLOB column 'note' specified in DISTINCT clause"},
        {"SELECT x FROM a GROUP BY x HAVING x + 1", "HAVING clause must be a boolean expression"},
        {"SELECT x FROM a GROUP BY x HAVING SUM(x) > 1", "Expression in HAVING clause not found in source columns"},
    };
    for (const SqlCase& c : cases) {
        EXPECT_EQ(s.Bind(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(s.Bind("SELECT * AS q FROM a"), "Invalid use of column correlation name 'q' for '*' specified in source columns");
    // A sub-select may mix plain columns and aggregates.
    EXPECT_EQ(s.Bind("SELECT x FROM a WHERE x IN (SELECT x, SUM(y) FROM b)"), "");
    // The same mix in a UNION member is rejected, though the member reaches only the select list
    // and HAVING in BindAll.
    EXPECT_EQ(s.Bind("SELECT x FROM a UNION SELECT x, SUM(y) FROM b"),
              "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
    // A HAVING that combines an aggregate with a grouped column binds.
    EXPECT_EQ(s.Bind("SELECT x, MAX(lo) FROM a GROUP BY x HAVING MAX(lo) > 1 AND x > 0"), "");
}

TEST_F(Binding, SizeLimits) {
    std::string names = "name";
    // Twelve references to the 20-character name give 240 characters.
    for (int i = 1; i < 12; ++i) names += "||name";  // 240 characters
    // 240 + 10 literal characters bind; 240 + 11 fail, and the message quotes the expression as
    // written.
    EXPECT_EQ(s.Bind("SELECT " + names + "||'" + std::string(10, 'v') + "' FROM a"), "");
    const std::string text = names + "||'" + std::string(11, 'v') + "'";
    EXPECT_EQ(s.Bind("SELECT " + text + " FROM a"),
              "Column expression '" + text + "' exceeds the maximum allowable field size");
}

TEST_F(Binding, ColumnLimitCountsHiddenAverageColumns) {
    // 1024 columns fit and 1025 fail.
    EXPECT_EQ(s.Bind("SELECT " + ColumnList("x", 1024) + " FROM a"), "");
    EXPECT_EQ(s.Bind("SELECT " + ColumnList("x", 1025) + " FROM a"),
              "Maximum number of columns (1024) in result set exceeded");
    // 1023 plain columns and one AVG need 1025 fields with its hidden count.
    EXPECT_EQ(s.Bind("SELECT " + ColumnList("AVG(x)", 1023) + " FROM a GROUP BY 2"), "");
    // GROUP BY 2 groups on x so the aggregate may stand beside plain columns. AVG(x) and 1023 x
    // make 1024 visible columns plus the hidden count, 1025 in all, which fails. With 1022 x the
    // total is 1024 and binds.
    EXPECT_EQ(s.Bind("SELECT " + ColumnList("AVG(x)", 1024) + " FROM a GROUP BY 2"),
              "Maximum number of columns (1024) in result set exceeded");
}

TEST_F(Binding, IntoTargetMustNotBeASource) {
    // The target A matches the source a despite the case difference.
    EXPECT_EQ(s.Bind("SELECT x INTO A FROM a"),
              "Result table 'A' of the INTO clause cannot be one of the source tables");
    EXPECT_EQ(s.Bind("SELECT x INTO MEMORY a FROM a"), "");  // another database
    EXPECT_EQ(s.Bind("SELECT x INTO r FROM a"), "");
}

TEST_F(Binding, HavingAggregatesBecomeResultColumns) {
    ASSERT_EQ(s.Bind("SELECT x, SUM(lo) AS s FROM a GROUP BY x HAVING SUM(lo) > 3"), "");
    // The HAVING SUM(lo) is rewritten into a reference to the result column with the same
    // aggregate. It takes that column's alias s and field number 2, and drops its argument
    // subtree.
    const TExpToken* column = s.Master().HavingCondition->Left;
    EXPECT_EQ(column->TokenClass, TExpTokenClass::Column);
    EXPECT_EQ(column->ColumnName, "s");
    EXPECT_EQ(column->FieldNo, 2);
    EXPECT_EQ(column->Left, nullptr);
}

TEST_F(Binding, OrderAndGroupItemsTakeColumnNumbers) {
    // GROUP BY k resolves through the alias of x to column 2, while lo is column 1 in both GROUP
    // BY and ORDER BY.
    ASSERT_EQ(s.Bind("SELECT lo, x AS k FROM a GROUP BY k, lo ORDER BY lo, 2"), "");
    EXPECT_EQ(s.Master().GroupByFields[0]->ColumnNumber, 2);
    EXPECT_EQ(s.Master().GroupByFields[1]->ColumnNumber, 1);
    EXPECT_EQ(s.Master().OrderByFields[0]->ColumnNumber, 1);
}

}  // namespace
}  // namespace kelpar::sqltest
