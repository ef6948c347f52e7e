// Fakes and printers for the SQL statement and grammar tests: a database
// that records what it is asked, a runner that records binding, execution
// and freeing, and a one-line description of a parsed query that shows
// every field that differs from its default.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/library/expressions/expression_parse_support.h"
#include "engine/sql/statement/query_statement.h"

namespace kelpar::sqltest {

using exptest::Raised;
using exptest::RaisedError;
using exptest::SExpr;

// Stands in for the database a statement belongs to. It returns a fixed name and folder, takes
// server mode and progress steps from the public fields below, and records each registration and
// rights check so tests can read them back.
class FakeDatabase : public TSqlDatabase {
public:
    void RegisterStatement(TQueryStatement* s) override { statements.push_back(s); }
    // std::erase removes every entry equal to s. A statement registered twice therefore leaves no
    // trace, and a pointer that was never registered changes nothing.
    void UnregisterStatement(TQueryStatement* s) noexcept override {
        std::erase(statements, s);
    }
    bool IsServerMode() const override { return serverMode; }
    std::string DatabaseName() const override { return "books"; }
    std::string Folder() const override { return "/data/"; }
    // Each check is kept as the enum's integer, in call order and with duplicates, so a test can
    // see both which rights were checked and how often.
    void CheckRights(TSqlRight right) override { rights.push_back(static_cast<int>(right)); }
    int ProgressSteps() const override { return progressSteps; }

    bool serverMode = false;
    int progressSteps = 0;
    // Kept in registration order; a live statement appears here from its construction until its
    // destructor unregisters it.
    std::vector<TQueryStatement*> statements;
    std::vector<int> rights;
};

// Numbers queries by their place in the statement's list when first seen.
class RecordingRunner : public TQueryRunner {
public:
    // Every entry is a verb followed by the query's index from Name, such as "bind 3", so the
    // fixture can filter the log by its verb prefix.
    void Bind(TDataQuery& q) override { log.push_back("bind " + Name(q)); }
    // "union 0>2" means query 0 was handed the result of query 2.
    void HandUnionResult(TDataQuery& q, TDataQuery& m) override {
        log.push_back("union " + Name(q) + ">" + Name(m));
    }
    // Fakes a run. RowsAffected is the number of select-list columns plus the number of update
    // values, so "SELECT a, b" counts 2 and "VALUES (1, 2, 3)" counts 3. Only a SELECT writes the
    // cursor; for any other kind the caller's cursor is left as it was passed in.
    void Execute(TDataQuery& q, TDataCursor*& cursor, bool) override {
        log.push_back("exec " + Name(q));
        // A fixed time per execution, so two executed queries add up to exactly 1.0.
        q.ExecutionTime = 0.5;
        q.RowsAffected = static_cast<int32_t>(q.ResultFields.size() + q.UpdateValues.size());
        if (q.StatementKind == TStatementKind::Select) cursor = CursorOf(q);
        // Appends one entry per marker of the whole statement each time any query executes. A NULL
        // marker records "NULL"; otherwise the first four value bytes are read only when DataType
        // is 6, and any other type records "0".
        for (TExpToken* m : q.Statement->ParamMarkers) {
            int32_t v = 0;
            if (m->DataType == 6) std::memcpy(&v, m->Value.data(), 4);
            params.push_back(m->IsNull ? "NULL" : std::to_string(v));
        }
    }
    // Freeing sources logs the table name and freeing results logs the kind number, so a test can
    // check the order in which a statement releases its queries.
    void FreeSource(TSourceTable& t) noexcept override { log.push_back("free-source " + t.TableName); }
    void FreeResult(TDataQuery& q) noexcept override {
        log.push_back("free-result k" + std::to_string(static_cast<int>(q.StatementKind)));
    }
    // The column count follows ResultFields. The other sub-select hooks describe no column, filter
    // nothing and count zero records.
    int SubSelectColumnCount(TDataQuery& q) override { return static_cast<int>(q.ResultFields.size()); }
    bool DescribeSubSelectColumn(TDataQuery&, TExpToken*) override { return false; }
    void FilterSubSelectResult(TDataQuery&, TExpToken*) override {}
    int64_t SubSelectRecordCount(TDataQuery&) override { return 0; }

    // A stand-in address per query: never dereferenced.
    static TDataCursor* CursorOf(TDataQuery& q) { return reinterpret_cast<TDataCursor*>(&q); }

    // Searches the owning statement's Queries by address on every call, so the number is the
    // query's current position in that list; a query not in the list prints "?".
    std::string Name(TDataQuery& q) {
        const auto& list = q.Statement->Queries;
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].get() == &q) return std::to_string(i);
        return "?";
    }

    // Entries from bind, union, exec and both free hooks, in call order; tests clear it between
    // phases.
    std::vector<std::string> log;
    std::vector<std::string> params;  // marker values seen by each Execute
};

// Commas without spaces, and an empty list gives "". The separator depends on whether out is still
// empty, so empty leading items vanish: {"", "b"} gives "b".
inline std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
    return out;
}

inline std::string Describe(const TDataQuery& q);

// Gives space-separated tokens for DISTINCT, the select list, averages and calculated columns. It
// returns "" when none apply, so Describe then adds nothing.
inline std::string DescribeSelectPart(const TDataQuery& q) {
    std::vector<std::string> out;
    if (q.Distinct) out.push_back("DISTINCT");
    std::vector<std::string> cols;
    for (const auto& f : q.ResultFields) {
        std::string c;
        // The aggregate shows as its enum number, for example "agg2:" before the column.
        if (f->AggregateKind != TAggregateKind::None)
            c += "agg" + std::to_string(static_cast<int>(f->AggregateKind)) + ":";
        // An expression prints its source text in quotes, such as e'a+1'; a plain column prints as
        // table.column, or as the bare column when no table is given.
        if (f->IsExpression) {
            c += "e'" + f->SourceText + "'";
        } else {
            c += (f->TableName.empty() ? "" : f->TableName + ".") + f->ColumnName;
        }
        // An alias prints only when it is set and differs from ColumnName: column a aliased b
        // gives "a@b", and a SELECT a AS a shows no alias.
        if (!f->Alias.empty() && f->Alias != f->ColumnName) c += "@" + f->Alias;
        cols.push_back(c);
    }
    if (!cols.empty()) out.push_back("cols=" + Join(cols));
    if (q.HasAverage) out.push_back("avg");
    if (q.HasCalculatedColumns) out.push_back("calc");
    std::string line;
    for (const auto& part : out) line += (line.empty() ? "" : " ") + part;
    return line;
}

// Starts with the kind number and then adds tokens in a fixed order, only for fields that differ
// from their defaults. Tests compare the whole line, so reordering these steps changes every
// expected string.
inline std::string Describe(const TDataQuery& q) {
    std::vector<std::string> out;
    out.push_back("k" + std::to_string(static_cast<int>(q.StatementKind)));
    if (q.IsSubSelect) out.push_back("sub");
    // Every master but a SELECT requests a live result.
    if (q.RequestLive && q.StatementKind == TStatementKind::Select) out.push_back("live");
    const std::string select = DescribeSelectPart(q);
    if (!select.empty()) out.push_back(select);
    if (q.InMemory) out.push_back("MEMORY");
    if (!q.TableName.empty()) out.push_back("table=" + q.TableName);
    if (!q.IndexName.empty()) out.push_back("index=" + q.IndexName);
    std::vector<std::string> tables;
    for (const auto& t : q.SourceTables) {
        // "M:" marks an in-memory table, and the correlation name is shown only when it differs
        // from the table name. For example, table t with correlation x and DeclarationNumber 2
        // prints "t x#2".
        std::string s = (t->InMemory ? "M:" : "") + t->TableName;
        if (t->CorrelationName != t->TableName) s += " " + t->CorrelationName;
        s += "#" + std::to_string(t->DeclarationNumber);
        tables.push_back(s);
    }
    if (!tables.empty()) out.push_back("from=" + Join(tables));
    if (q.HasJoins) out.push_back("joins");
    if (q.HasConditions) out.push_back("conds");
    // The condition is printed in the expression tests' S-expression form.
    if (q.WhereCondition) out.push_back("where=" + SExpr(q.WhereCondition.get()));
    if (q.WithLocks) out.push_back("locks");
    if (q.NoJoinOptimize) out.push_back("nojoinopt");
    // The union member is described recursively inside braces, so a chain of unions nests one
    // level per member. A non-zero UnionKind needs a non-null UnionMember.
    if (q.UnionKind) out.push_back("union" + std::to_string(q.UnionKind) + "{" + Describe(*q.UnionMember) + "}");
    std::vector<std::string> group;
    // A field given by position prints as "#n"; ColumnNumber 0 means it was given by name and
    // prints as table.column or column.
    for (const auto& g : q.GroupByFields)
        group.push_back(g->ColumnNumber ? "#" + std::to_string(g->ColumnNumber)
                                        : (g->TableName.empty() ? "" : g->TableName + ".") + g->ColumnName);
    if (q.HasGroupBy) out.push_back("group=" + Join(group));
    if (q.HavingGiven) out.push_back("having=" + SExpr(q.HavingCondition.get()));
    std::vector<std::string> order;
    for (const auto& o : q.OrderByFields)
        order.push_back((o->ColumnNumber ? "#" + std::to_string(o->ColumnNumber)
                                         : (o->TableName.empty() ? "" : o->TableName + ".") + o->ColumnName) +
                        (o->Descending ? " desc" : ""));
    if (q.HasOrderBy) out.push_back("order=" + Join(order));
    if (q.OrderNoCase) out.push_back("nocase");
    // A negative TopCount means no TOP, so TOP 0 still prints "top=0".
    if (q.TopCount >= 0) out.push_back("top=" + std::to_string(q.TopCount));
    if (q.LanguageGiven) out.push_back("lang=" + std::to_string(q.LanguageId));
    if (q.SortGiven) out.push_back("sort=" + std::to_string(q.SortId));
    // An encrypted query prints the token even when the password is empty, as "pw=".
    if (q.Encrypted || !q.Password.empty()) out.push_back("pw=" + q.Password);
    // Data manipulation.
    std::vector<std::string> fields;
    for (const auto& f : q.UpdateFields)
        fields.push_back((f->TableName.empty() ? "" : f->TableName + ".") + f->ColumnName);
    if (!fields.empty()) out.push_back("set=" + Join(fields));
    std::vector<std::string> values;
    for (const auto& v : q.UpdateValues) values.push_back(v->SourceText);
    if (!values.empty()) out.push_back("vals=" + Join(values));
    if (q.InsertSelect) out.push_back("insert-select");
    if (q.NoAutoInc) out.push_back("noautoinc");
    if (q.CommitIntervalGiven) out.push_back("commit=" + std::to_string(q.CommitInterval));
    if (q.CommitFlush) out.push_back("flush");
    // Data definition.
    std::vector<std::string> defs;
    for (const auto& f : q.CreateFields) {
        const TExpToken* d = f->Definition.get();
        // The first true flag wins, checked in the order add, redefine, drop; a plain definition
        // gets no prefix.
        std::string s = f->IsAdd ? "+" : f->IsRedefine ? "~" : f->IsDrop ? "-" : "";
        // A definition's Left prints first, with its type when non-zero, followed by ">". For
        // example, Left a with type 0 and a definition b of type 3, size 10, scale 2 prints
        // "a>b:3/10.2".
        if (d && d->Left) s += d->Left->ColumnName + (d->Left->DataType ? ":" + std::to_string(d->Left->DataType) : "") + ">";
        if (d) s += d->ColumnName;
        if (d && d->DataType) s += ":" + std::to_string(d->DataType) + "/" + std::to_string(d->DataSize) +
                                  (d->Scale ? "." + std::to_string(d->Scale) : "");
        if (f->Position) s += " at" + std::to_string(f->Position);
        if (!f->Description.empty()) s += " d'" + f->Description + "'";
        if (f->Required) s += " notnull";
        if (!f->DefaultValue.empty()) s += " def'" + f->DefaultValue + "'";
        if (!f->Minimum.empty()) s += " min'" + f->Minimum + "'";
        if (!f->Maximum.empty()) s += " max'" + f->Maximum + "'";
        if (f->CharCase) s += " case" + std::to_string(f->CharCase);
        // One "given" token however many of these flags are set.
        if (f->DescriptionGiven || f->RequiredGiven || f->DefaultGiven || f->MinimumGiven ||
            f->MaximumGiven || f->CharCaseGiven)
            s += " given";
        defs.push_back(s);
    }
    if (!defs.empty()) out.push_back("defs=" + Join(defs));
    std::vector<std::string> indexes;
    for (const auto& i : q.CreateIndexes) {
        // BuildColumnList fills ColumnNames, which are printed next. This is why the const query's
        // index entries are cast and changed here, so Describe alters them as a side effect.
        TCreateIndex& index = const_cast<TCreateIndex&>(*i);
        index.BuildColumnList();
        std::string s = i->IsAdd ? "+" : i->IsRedefine ? "~" : i->IsDrop ? "-" : "";
        s += i->IndexName + "(" + Join(i->ColumnNames) + ")";
        if (i->Unique) s += " unique";
        if (i->Descending) s += " desc";
        if (i->NoCase) s += " nocase";
        // Compression prints as its enum number, such as "c1", and only when it is not None.
        if (i->Compression != TIndexCompression::None) s += " c" + std::to_string(static_cast<int>(i->Compression));
        indexes.push_back(s);
    }
    if (!indexes.empty()) out.push_back("idx=" + Join(indexes));
    if (!q.Description.empty()) out.push_back("desc'" + q.Description + "'");
    // Compared with the defaults 512, 1, 0 and -1, so only values that differ are printed.
    if (q.BlobBlockSize != 512) out.push_back("block=" + std::to_string(q.BlobBlockSize));
    if (q.UserMajorVersion != 1) out.push_back("major=" + std::to_string(q.UserMajorVersion));
    if (q.UserMinorVersion != 0) out.push_back("minor=" + std::to_string(q.UserMinorVersion));
    if (q.LastAutoInc != -1) out.push_back("lastautoinc=" + std::to_string(q.LastAutoInc));
    if (q.NoBackup) out.push_back("nobackup");
    if (q.IfExists) out.push_back("ifexists");
    if (q.IfNotExists) out.push_back("ifnotexists");
    // The *Given flags of the query are gathered into one "given=" token instead of one token
    // each.
    std::vector<std::string> given;
    if (q.EncryptionGiven) given.push_back("enc");
    if (q.BlobBlockSizeGiven) given.push_back("block");
    if (q.DescriptionGiven) given.push_back("desc");
    if (q.MajorVersionGiven) given.push_back("major");
    if (q.MinorVersionGiven) given.push_back("minor");
    if (!given.empty()) out.push_back("given=" + Join(given));
    std::string line;
    for (const auto& s : out) line += (line.empty() ? "" : " ") + s;
    return line;
}

// One SQL case: a text and either the description of its master query or
// the message of its error (without "SQL error - ").
struct SqlCase {
    const char* text;
    const char* expected;
};

// Prepares the text on a fresh statement; the master's description, or
// "error: <message>" with the code checked.
// Every node the parse took goes back to the pool with the statement,
// whether the text parsed or not.
inline std::string PrepareAndDescribe(const std::string& text) {
    // Counts are taken before the statement exists, so only nodes taken during this call are
    // compared at the end.
    const TokenPoolCounts before = TokenPool().Counts();
    std::string result;
    {
        // The inner scope ends before the second count, so the statement's destructor has already
        // returned its nodes when the counts are compared.
        FakeDatabase database;
        RecordingRunner runner;
        TQueryStatement statement(database, &runner);
        // A code of 0 means the lambda finished without raising.
        const RaisedError e = Raised([&] { statement.Prepare(text); });
        if (e.code != 0) {
            EXPECT_EQ(e.code, KELPAR_SQLPARSE) << text;
            // The full text must be the fixed prefix plus the message, which is why expected
            // errors in SqlCase leave the prefix out.
            EXPECT_EQ(e.full, "KELPAR Engine Error # 11949 SQL error - " + e.message) << text;
            result = "error: " + e.message;
        } else {
            result = Describe(*statement.MasterQuery);
        }
    }
    const TokenPoolCounts after = TokenPool().Counts();
    // Compares the growth of both counters: before 10/10 and after 25/25 passes, while after 25/24
    // fails because one node was never returned.
    EXPECT_EQ(after.Taken - before.Taken, after.Returned - before.Returned) << text;
    return result;
}

inline void RunCases(const std::vector<SqlCase>& cases) {
    // Each mismatch reports the SQL text, so one failing case does not hide the others.
    for (const SqlCase& c : cases) EXPECT_EQ(PrepareAndDescribe(c.text), c.expected) << c.text;
}

}  // namespace kelpar::sqltest
