// A fixture with a fresh file registry and an empty folder, and helpers to
// make handlers and catch engine errors.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/library/base/errors.h"
#include "engine/library/files/file_handler.h"
#include "engine/library/files/file_list.h"
#include "support/temp_dir.h"

namespace kelpar::testing {

// Holds what ErrorOf caught: the engine error's code and the table it names.
struct CaughtError {
    uint16_t code = 0;  // 0 when nothing was raised
    std::string table;
};

// Runs the action and catches only engine errors, returning their code and table. Any other
// exception passes on to the test, and a normal return gives the default, code 0.
template <typename Action>
CaughtError ErrorOf(Action&& action) {
    try {
        action();
    } catch (const EKELPAREngineError& e) {
        return {e.ErrorCode, e.ErrorTable};
    }
    return {};
}

inline std::unique_ptr<TFileHandler> MakeHandler(const std::string& name, bool in_memory,
                                                 bool exclusive = false, bool temporary = false) {
    // Only sets the handler's fields. Nothing is created or opened here, so the caller follows
    // with CreateFile or Open.
    auto handler = std::make_unique<TFileHandler>();
    handler->FileName = name;
    handler->InMemory = in_memory;
    handler->Exclusive = exclusive;
    handler->Temporary = temporary;
    return handler;
}

inline void WriteAll(TFileHandler& handler, const std::string& text) {
    handler.Seek(0, 0);
    handler.Write(text.data(), static_cast<int32_t>(text.size()));
}

inline std::string ReadAll(TFileHandler& handler) {
    // The buffer is sized from GetSize before seeking, so the read covers the whole file from
    // offset 0 whatever position the handler was left at.
    std::string text(static_cast<size_t>(handler.GetSize()), '\0');
    handler.Seek(0, 0);
    handler.Read(text.data(), static_cast<int32_t>(text.size()));
    return text;
}

class RegistryFixture : public ::testing::Test {
protected:
    // The registry is initialized before each test and finalized after it, so each test starts
    // with a fresh one.
    void SetUp() override { InitializeFileList(); }
    void TearDown() override { FinalizeFileList(); }

    TFileList& list() { return *FileList(); }

    // A file that holds text, in either namespace.
    void MakeFile(const std::string& name, bool in_memory, const std::string& text) {
        auto handler = MakeHandler(name, in_memory);
        // The file is created, written and closed here, so ContentsOf reads it back through a
        // second, separate handler.
        handler->CreateFile();
        WriteAll(*handler, text);
        handler->Close();
    }

    std::string ContentsOf(const std::string& name, bool in_memory) {
        auto handler = MakeHandler(name, in_memory);
        handler->Open();
        return ReadAll(*handler);
    }

    TempDir dir_;
};

}  // namespace kelpar::testing
