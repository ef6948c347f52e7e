// Binds a SELECT's queries over a fake catalogue as the runner will: last
// query first, the select list, HAVING, then for the master and sub-selects
// ORDER BY, GROUP BY or DISTINCT and the result descriptors.
#pragma once

#include <memory>

#include "engine/sql/binding/fake_catalogue.h"

namespace kelpar::sqltest {

struct BoundStatement {
    FakeDatabase database;
    FakeCatalogue catalogue;
    std::unique_ptr<TQueryStatement> statement;
    std::vector<TFieldDesc> resultFields;  // of the master

    TDataQuery& Master() { return *statement->MasterQuery; }

    void Prepare(const std::string& text) {
        statement = std::make_unique<TQueryStatement>(database);
        statement->Prepare(text);
        for (auto& q : statement->Queries) {
            uint16_t position = 0;
            for (auto& t : q->SourceTables) t->Position = ++position;
        }
    }

    void BindAll() {
        auto& queries = statement->Queries;
        for (size_t i = queries.size(); i-- > 0;) {
            TDataQuery& q = *queries[i];
            TQueryBinder binder(q, catalogue);
            binder.BindSelectList();
            if (q.HavingGiven) {
                binder.CheckHaving();
                binder.ReplaceHavingAggregates();
            }
            const bool member = q.Statement->MasterQuery != &q && !q.IsSubSelect;
            if (member) continue;
            if (q.HasOrderBy) binder.ResolveOrderBy();
            if (q.HasGroupBy) binder.ResolveGroupBy();
            else if (q.Distinct) binder.CheckDistinct();
            if (&q == statement->MasterQuery) resultFields = binder.BuildResultFields();
        }
    }

    // Prepared and bound; "" or the message of the error raised.
    std::string Bind(const std::string& text) {
        const RaisedError e = Raised([&] {
            Prepare(text);
            BindAll();
        });
        if (e.code == 0) return "";
        EXPECT_EQ(e.code, KELPAR_SQLPARSE) << text;
        EXPECT_EQ(e.full, "KELPAR Engine Error # 11949 SQL error - " + e.message) << text;
        return e.message;
    }
};

}  // namespace kelpar::sqltest
