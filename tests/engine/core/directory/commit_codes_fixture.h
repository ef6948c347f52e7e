// A fixture for transactions over shared tables of stock rows: rows added
// by their code, the codes a fresh process reads, and an append by a second
// process that gives up at once where a lock holds it off.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "../cursor/editing/editing_fixture.h"
#include "platform/manual_services.h"
#include "support/child_process.h"

namespace kelpar::testing {

class CommitCodesFixture : public EditingFixture {
protected:
    static void Add(TDataCursor& c, const std::string& code) {
        std::vector<uint8_t> image = Image(c, {code, "n", 0});
        c.AppendRecord(image.data(), false);
    }
    static std::set<std::string> Codes(TDataCursor& c) {
        std::set<std::string> out;
        std::vector<uint8_t> image(c.RecordSize());
        c.SelectIndex(0);
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) out.insert(Row(c, image.data()).code);
        return out;
    }
    // In a fresh process: the codes of each table.
    std::string FreshRead(const std::vector<std::string>& tables) {
        const std::string out = Folder() + "fresh.txt";
        EXPECT_EQ(RunInChild([&] {
                      FreshEngine();
                      session_ = GetCurrentSession();
                      directory_ = OpenDirectory();
                      std::string all;
                      for (const std::string& t : tables) {
                          all += t + ":";
                          for (const std::string& code : Codes(Open(t))) all += code + ",";
                          all += " ";
                      }
                      cursors_.clear();
                      std::FILE* f = std::fopen(out.c_str(), "w");
                      std::fputs(all.c_str(), f);
                      std::fclose(f);
                      return 0;
                  }),
                  0);
        std::string said(4096, '\0');
        std::FILE* f = std::fopen(out.c_str(), "r");
        if (f == nullptr) return "no reader";
        said.resize(std::fread(said.data(), 1, said.size(), f));
        std::fclose(f);
        std::remove(out.c_str());
        return said;
    }
    // In a fresh process whose lock retries run out at once: an append of
    // code to the table; "ok" or the error's code.
    std::string AppendBeside(const std::string& table, const std::string& code) {
        return std::to_string(RunInChild([&] {
            FreshEngine();
            session_ = GetCurrentSession();
            directory_ = OpenDirectory();
            os::ManualServices instant_retries;
            os::ScopedServices scope{instant_retries};
            try {
                TDataCursor& c = Open(table);
                std::vector<uint8_t> image = Image(c, {code, "beside", 1});
                c.AppendRecord(image.data(), false);
                cursors_.clear();
            } catch (const EKELPAREngineError& e) {
                std::printf("beside: %u %s\n", e.ErrorCode, e.ErrorText.c_str());
                std::fflush(stdout);
                return 1;
            }
            return 0;
        }));
    }
};

}  // namespace kelpar::testing
