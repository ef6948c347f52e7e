/*
 * Picks a base name from the alias, else from an aggregate prefix and the source name, else from
 * the aggregate kind alone. It then tries the base and its "_1", "_2", ... forms until the folded
 * candidate differs from the folded alias of every other column. Those aliases go into a set built
 * once per call, so each retry costs one fold and one lookup.
 */
#include "engine/sql/binding/column_naming.h"

#include <unordered_set>

#include "engine/library/base/utils.h"

namespace kelpar {

namespace {

std::string LastCharacters(const std::string& text, size_t count) {
    return text.size() <= count ? text : text.substr(text.size() - count);
}

const char* AggregatePrefix(TAggregateKind kind) {
    switch (kind) {
        case TAggregateKind::Sum: return "Sum Of ";
        case TAggregateKind::RunSum: return "Running Sum Of ";
        case TAggregateKind::Min: return "Min Of ";
        case TAggregateKind::Max: return "Max Of ";
        case TAggregateKind::Avg: return "Average Of ";
        case TAggregateKind::Count: return "Count Of ";
        case TAggregateKind::None: break;
    }
    return "";
}

std::string FoldedName(const std::string& name) {
    std::string folded = name;
    for (char& c : folded) c = static_cast<char>(FoldNameChar(static_cast<uint8_t>(c)));
    return folded;
}

}  // namespace

// Example: a 29-character base with number 12 gives the suffix "_12"; 32 > 30, so only the last 27
// characters of the base are kept before "_12".
std::string AppendNameSuffix(const std::string& base, int number) {
    const std::string suffix = "_" + std::to_string(number);
    if (base.size() + suffix.size() <= kResultNameLength) return base + suffix;
    return LastCharacters(base, kResultNameLength - suffix.size()) + suffix;
}

std::string MakeColumnName(const std::string& sourceName, const std::string& alias,
                           const TResultField* column, TAggregateKind kind,
                           const std::vector<std::unique_ptr<TResultField>>& columns) {
    std::string base = LastCharacters(alias, kResultNameLength);
    if (base.empty()) {
        if (!sourceName.empty()) {
            base = AggregatePrefix(kind) + sourceName;
        } else {
            base = kind == TAggregateKind::None ? std::string("Expression")
                                                : AggregatePrefix(kind) + std::string("Expr");
        }
    }
    // The other names folded once: "SELECT x, x, ..." numbers a thousand
    // columns, and each numbered name may clash in turn.
    std::unordered_set<std::string> taken;
    for (const auto& other : columns) {
        // The column being named is skipped by pointer, so its own current alias never counts as a
        // clash.
        if (other.get() != column) taken.insert(FoldedName(other->Alias));
    }
    std::string name = base;
    int number = 0;
    while (taken.count(FoldedName(name)) != 0) name = AppendNameSuffix(base, ++number);
    return name;
}

}  // namespace kelpar
