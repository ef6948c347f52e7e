// Filter evaluation over rows held in memory (KELPAR_EVALUATOR_ROWS, default
// 200,000 so that a run stays short; the reported figures use 1,000,000): the prepared trees
// of Qty > 5 AND Name LIKE 'A%' and of the arithmetic Qty * 3 + Price / 2
// (parsed, checked and prepared as a cursor's filter is),
// through EvaluateExpression and a value fetcher, beside the same work
// written by hand in C++ over the same rows. Each benchmark reports the
// nanoseconds per row of both, their ratio, and the heap allocations per row
// made while the evaluator ran (there should be none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/library/base/errorcodes.h"
#include "engine/library/expressions/expevaluator.h"
#include "engine/library/expressions/expression_check.h"
#include "engine/library/expressions/expression_parser.h"
#include "engine/library/expressions/exptoken.h"
#include "engine/library/expressions/exptokenref.h"
#include "engine/library/expressions/owned_tree.h"
#include "engine/library/expressions/exptree.h"
#include "engine/library/expressions/expprepare.h"
#include "engine/library/expressions/expvalue.h"
#include "engine/library/values/fieldtypes.h"

// Every heap allocation of the process is counted.
#include "bench/allocation_counter.h"

namespace {

using namespace kelpar;

size_t RowCount() {
    const char* text = std::getenv("KELPAR_EVALUATOR_ROWS");
    const long value = text != nullptr ? std::atol(text) : 0;
    return value > 0 ? static_cast<size_t>(value) : 200'000;
}

const size_t kRows = RowCount();
constexpr int16_t kQtyField = 1;
constexpr int16_t kPriceField = 2;
constexpr int16_t kNameField = 3;
constexpr int32_t kNameSize = 21;  // 20 characters and the terminator

struct Row {
    int32_t Qty;
    double Price;
    char Name[kNameSize];
};

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = [] {
        std::mt19937 random(7);
        std::vector<Row> out(kRows);
        for (Row& r : out) {
            r.Qty = static_cast<int32_t>(random() % 20);
            r.Price = static_cast<double>(random() % 100000) / 100.0;
            std::memset(r.Name, 0, sizeof r.Name);
            const size_t length = 3 + random() % 15;
            for (size_t i = 0; i < length; ++i) r.Name[i] = static_cast<char>('A' + random() % 26);
        }
        return out;
    }();
    return rows;
}

// The value fetcher of these rows: one field by number, copied into the node.
void FetchRowValue(void*, const void* record, TExpToken* node) {
    const Row& row = *static_cast<const Row*>(record);
    node->IsNull = false;
    switch (node->FieldNo) {
        case kQtyField: StoreInt32Value(*node, row.Qty); break;
        case kPriceField: StoreDoubleValue(*node, row.Price); break;
        case kNameField:
            std::memcpy(ValueRoom(*node, kNameSize), row.Name, kNameSize);
            node->IsNull = row.Name[0] == 0;
            break;
        default: node->IsNull = true; break;
    }
}

// ---- trees from text, as a cursor's filter makes them ----

bool ResolveRowColumn(void*, TExpToken* node) {
    struct Known {
        const char* name;
        int16_t fieldNo;
        uint8_t type;
        int32_t size;
    };
    static const Known kColumns[] = {{"Qty", kQtyField, kFieldTypeInteger, 4},
                                     {"Price", kPriceField, kFieldTypeFloat, 8},
                                     {"Name", kNameField, kFieldTypeString, kNameSize}};
    for (const Known& c : kColumns) {
        if (node->ColumnName != c.name) continue;
        node->FieldNo = c.fieldNo;
        node->DataType = c.type;
        node->SetDataSize(c.size);
        return true;
    }
    return false;
}

// Parsed, checked and prepared once; evaluated per row.
OwnedTree PreparedFromText(const char* text, bool condition) {
    TExpressionParser parser;
    parser.ErrorCode = KELPAR_INVALIDFILTER;
    parser.ContextText = kFilterContextText;
    parser.SetText(text);
    parser.NextToken();
    OwnedTree checked(parser.ParseWholeExpression(kFilterParseFlags));
    CheckExpression(KELPAR_INVALIDFILTER, "", "rows", kFilterContextText, checked.get(), nullptr, nullptr,
                    &ResolveRowColumn, condition);
    return OwnedTree(PrepareExpressionTree(checked.get(), nullptr, &FetchRowValue, false, false, 0, 0));
}

// ---- the same work by hand ----

size_t HandPredicate(const std::vector<Row>& rows) {
    size_t matches = 0;
    for (const Row& r : rows) matches += (r.Name[0] == 'A' && r.Qty > 5) ? 1 : 0;
    return matches;
}

double HandArithmetic(const std::vector<Row>& rows) {
    double sum = 0;
    for (const Row& r : rows) sum += r.Qty * 3 + r.Price / 2;
    return sum;
}

double NanosecondsPerRow(std::chrono::steady_clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / kRows;
}

// Reports the evaluator's time per row (measured over the benchmark's
// iterations), the hand-written loop's (timed here once), their ratio and the
// allocations per evaluated row.
template <typename Hand>
void ReportAgainstHand(benchmark::State& state, std::chrono::steady_clock::duration evaluating, long allocations,
                       Hand hand) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(hand());
    const double handNs = NanosecondsPerRow(std::chrono::steady_clock::now() - start);
    const double iterations = static_cast<double>(state.iterations());
    const double evaluatorNs = NanosecondsPerRow(evaluating) / iterations;
    state.counters["ns_per_row"] = evaluatorNs;
    state.counters["hand_ns_per_row"] = handNs;
    state.counters["ratio"] = handNs > 0 ? evaluatorNs / handNs : 0;
    state.counters["allocs_per_row"] = static_cast<double>(allocations) / (iterations * kRows);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

void BM_EvaluatorPredicate(benchmark::State& state) {
    const std::vector<Row>& rows = Rows();
    OwnedTree tree = PreparedFromText("Qty > 5 AND Name LIKE 'A%'", true);
    size_t matches = 0;
    long allocations = 0;
    std::chrono::steady_clock::duration evaluating{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const long before = g_allocations.load();
        for (const Row& r : rows) {
            TExpToken* result = EvaluateExpression(tree.get(), &r, nullptr, &FetchRowValue, 0, 0);
            matches += TruthValue(*result) ? 1 : 0;
            ReleaseToken(result);
        }
        allocations += g_allocations.load() - before;
        evaluating += std::chrono::steady_clock::now() - start;
    }
    if (matches / static_cast<size_t>(state.iterations()) != HandPredicate(rows))
        state.SkipWithError("the evaluator and the hand-written predicate disagree");
    ReportAgainstHand(state, evaluating, allocations, [&] { return HandPredicate(rows); });
}
BENCHMARK(BM_EvaluatorPredicate)->Unit(benchmark::kMillisecond);

void BM_HandPredicate(benchmark::State& state) {
    const std::vector<Row>& rows = Rows();
    for (auto _ : state) benchmark::DoNotOptimize(HandPredicate(rows));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_HandPredicate)->Unit(benchmark::kMillisecond);

void BM_EvaluatorArithmetic(benchmark::State& state) {
    const std::vector<Row>& rows = Rows();
    OwnedTree tree = PreparedFromText("Qty * 3 + Price / 2", false);
    double sum = 0;
    long allocations = 0;
    std::chrono::steady_clock::duration evaluating{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const long before = g_allocations.load();
        sum = 0;
        for (const Row& r : rows) {
            TExpToken* result = EvaluateExpression(tree.get(), &r, nullptr, &FetchRowValue, 0, 0);
            sum += DoubleValue(*result);
            ReleaseToken(result);
        }
        allocations += g_allocations.load() - before;
        evaluating += std::chrono::steady_clock::now() - start;
    }
    if (sum != HandArithmetic(rows))
        state.SkipWithError("the evaluator and the hand-written arithmetic disagree");
    ReportAgainstHand(state, evaluating, allocations, [&] { return HandArithmetic(rows); });
}
BENCHMARK(BM_EvaluatorArithmetic)->Unit(benchmark::kMillisecond);

void BM_HandArithmetic(benchmark::State& state) {
    const std::vector<Row>& rows = Rows();
    for (auto _ : state) benchmark::DoNotOptimize(HandArithmetic(rows));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_HandArithmetic)->Unit(benchmark::kMillisecond);

}  // namespace
