// Planning of a bound query: the live-or-canned decision, the index that
// serves ORDER BY, the implicit group and the COUNT(*) fast path, the join
// links taken out of WHERE and ON conditions, the order of the source
// tables, and where each remaining WHERE term is evaluated.
//
// Join terms become links between source tables (TTableJoin); a term over
// several tables that is no plain column comparison goes to the residual
// condition, evaluated on each joined row; single-table terms become cursor
// filters or, when no index helps, part of the per-row condition.
//
// The cursor-backed runner must supply: the catalogue (field lists, index
// descriptors), a TFilterPlacement per execution, marking the main cursor
// as a query result and installing BuildLiveFieldMap's descriptors on it,
// SwitchIndex to OrderIndex for a live result, the two placement passes
// around ReorderJoins, and the nested loops over the links.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/library/values/fielddesc.h"
#include "engine/sql/binding/query_binder.h"
#include "engine/sql/planning/filter_placement.h"

namespace kelpar {

inline constexpr size_t kMaxOrderKeyFields = 16;

class TQueryPlanner {
public:
    TQueryPlanner(TDataQuery& query, TQueryBinder& binder, TSourceCatalogue& catalogue)
        : query_(query), binder_(binder), catalogue_(catalogue) {}

    // The binding-time plan of a SELECT after its select list: implicit
    // group and fast path, the ORDER BY index, the live decision, join
    // extraction, source order and link pruning.
    void PlanSelect(bool onlyQueryOfStatement);
    // The same for UPDATE and DELETE: the target stays the first source.
    void PlanDataChange();

    bool AllColumnsAggregate() const;
    bool IsCountStarOnly() const;
    void ChooseOrderIndex();
    bool IndexMatchesOrder(TSourceTable& table, const TIndexDesc& order, const TIndexDesc& index);
    bool IsLive(bool onlyQueryOfStatement) const;
    // One descriptor per result column for the live cursor's field list; a
    // calculated column is computed (its Expression n names the tree
    // LiveExpressions()[n - 1]), a plain one is linked to its table field.
    std::vector<TFieldDesc> BuildLiveFieldMap();
    // The trees of the calculated columns by result number (nil for a plain
    // column); they stay the query's.
    std::vector<const TExpToken*> LiveExpressions() const;
    // Whether the tree reads a BLOB column.
    static bool ReadsBlobColumn(const TExpToken* node);

    // The kind of each ON clause (1 inner, 2 left, 3 right) on its marked
    // nodes, so single-table ON terms know their join.
    void MarkOnClauseKinds();
    void ExtractJoins();
    bool ExtractJoinTerms(TExpToken*& node, TExpToken* parent);
    // Single-table ON terms of an outer join that test the owner belong to
    // the link: they decide whether a target row matches, never whether the
    // owner row is kept.
    void AttachOuterOwnerTerms();
    void LinkSequentialTables();
    void SortByPosition();
    void PruneLinks();
    // Links that lead back to a table already reached become residual
    // conditions; tables no link reaches are crossed in from the first.
    void BreakJoinCycles();
    void AddResidual(TExpToken* term);
    void AddRowCondition(TExpToken* term);

    // Whether the tree refers to several tables; `name` gets the one
    // correlation name (empty for none). Column nodes are resolved on the way.
    bool GetSingleTableName(std::string& name, TExpToken* node);
    bool HasJoinComparison(TExpToken* node);
    bool HasOuterJoinComparison(TExpToken* node);

    void PlaceWhere(TFilterPlacement& placement, bool firstPass);
    void PlaceWhereTerm(TFilterPlacement& placement, bool firstPass, TExpToken* node);
    void PlaceTerm(TFilterPlacement& placement, bool firstPass, TExpToken* term, TSourceTable& table);
    // Drops the row condition: placement remakes it at each execution.
    void ResetPlacement();

    bool ShouldReorderJoins(TFilterPlacement& placement);
    void ReorderJoins(TFilterPlacement& placement);
    void RerootJoin(TSourceTable* table);
    void MoveSourceTable(TSourceTable* from, TSourceTable* to, bool exchange);

    bool IsJoinTarget(const TTableJoin* except, const TSourceTable* table) const;
    bool IsInnerJoinTarget(const TSourceTable* table) const;
    bool IsOuterJoinTarget(const TSourceTable* table) const;
    TSourceTable* FindInnerJoinOwner(const TSourceTable* table) const;
    // The table hangs under the main table by inner links alone.
    bool InnerChainFromMain(const TSourceTable* table) const;

    bool ImplicitGroup = false;
    bool CountStarFastPath = false;
    bool OrderIndexFound = false;
    bool OrderCalculated = false;
    bool HasResidual = false;
    bool HasRowCondition = false;

private:
    TSourceTable* TableNamed(const std::string& name, const char* clause) const;
    bool IsMultiTable() const { return query_.SourceTables.size() > 1; }
    bool IsDataChange() const;
    void Orient(TExpToken* node, TSourceTable*& q, TSourceTable*& r, uint8_t kind);
    void CheckTargetFirst() const;

    TDataQuery& query_;
    TQueryBinder& binder_;
    TSourceCatalogue& catalogue_;
    int depth_ = 0;  // of the recursive condition walks
    // From marking to the attachment of ON terms: for each node of an ON
    // clause, the tables that clause's join comparisons join.
    std::map<const TExpToken*, std::vector<TSourceTable*>> onClauseTables_;
    // The optimiser's level of each WHERE term on its table, as the first
    // placement pass of the current execution found it.
    std::map<std::pair<const TExpToken*, const TSourceTable*>, uint8_t> firstPassLevels_;
};

// A term of a LEFT or RIGHT OUTER JOIN's ON clause (its marks' kind).
bool IsOuterOnTerm(const TExpToken* term);
// Adds the term to the link (q to r) of that kind, or a new link.
void AddJoin(TSourceTable& owner, uint8_t kind, TExpToken* condition, TSourceTable* target);
// Exchanges the operands of each comparison and mirrors its operator.
void MirrorCondition(TExpToken* node);
// The filter part of a term: IS NULL and IS NOT NULL tests removed; nil
// when nothing remains. Takes the tree.
TExpToken* RemoveNullComparisons(TExpToken* term);

}  // namespace kelpar
