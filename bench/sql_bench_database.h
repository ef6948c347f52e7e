// The SQL benchmarks' database: a plain local folder, every right granted.
#pragma once

#include <string>
#include <utility>

#include "engine/sql/statement/query_statement.h"

namespace kelpar::bench {

// A database for the benchmarks whose answers are fixed: named "bench", never in server mode, and
// rooted at the folder given when it is built.
class BenchDatabase : public TSqlDatabase {
public:
    explicit BenchDatabase(std::string folder) : folder_(std::move(folder)) {}
    // Statements are not tracked, so registering and unregistering keep no state and need no
    // matching order.
    void RegisterStatement(TQueryStatement*) override {}
    void UnregisterStatement(TQueryStatement*) noexcept override {}
    bool IsServerMode() const override { return false; }
    std::string DatabaseName() const override { return "bench"; }
    std::string Folder() const override { return folder_; }
    // The empty body means no right is ever refused here.
    void CheckRights(TSqlRight) override {}
    int ProgressSteps() const override { return 0; }

private:
    std::string folder_;
};

}  // namespace kelpar::bench
