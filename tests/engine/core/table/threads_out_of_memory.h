// Threads of their own sessions appending while the process runs out of
// memory: the one run that the out-of-memory tests of several threads share.
#pragma once

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../cursor/editing/editing_fixture.h"
#include "support/memory_squeeze.h"
#include "support/table_check.h"

namespace kelpar::testing {

// "A000" ... "A999": the code of the row numbered i.
inline std::string CodeOfRow(int i) {
    char code[8];
    std::snprintf(code, sizeof code, "A%03d", i % 1000);
    return code;
}

// Run in a child process: each of threads threads, with a session and an
// exclusive table ("<prefix><t>" in folder) of its own, appends up to most
// rows (a note with every other) while memory is bounded to headroom over
// what is in use. Each append must end in success or 11016, never another
// exception. Then, memory back, each table must hold exactly its
// acknowledged rows through every index and (on disk) pass the whole
// three-file check, nothing on no chain or free list. An append whose text
// names what stands may have left its row; with every_undo_has_room each
// failed append must say nothing of it stands. image makes a row's record.
// 0 when all that holds; the code and a line on stderr otherwise.
inline int AppendOnThreadsOutOfMemory(const std::string& folder, bool in_memory, long headroom, int threads, int most,
                                      const std::string& prefix, bool every_undo_has_room,
                                      std::vector<uint8_t> (*image)(TDataCursor&, const StockRow&)) {
    struct Worker {
        TDataSession* session = nullptr;
        TDataDirectory* directory = nullptr;
        std::unique_ptr<TDataCursor> cursor;
        std::vector<std::vector<uint8_t>> images;
        int acked = 0;
        uint16_t failure = 0;
        std::exception_ptr error;  // its text read once memory is back
        bool foreign = false;
        bool in_append = false;  // the failure was the append's (not its note's)
    };
    std::vector<Worker> workers(static_cast<size_t>(threads));
    const std::string note(700, 'q');
    for (int t = 0; t < threads; ++t) {
        Worker& w = workers[static_cast<size_t>(t)];
        CreateSession(w.session);
        w.directory = w.session->OpenDataDirectory(prefix + "Books" + std::to_string(t), folder);
        const std::string name = prefix + std::to_string(t);
        if (w.directory->CreateTable(name, in_memory, false, StockDefinition(true)) != 0 ||
            w.directory->CloseTable(w.directory->FindTable(name, in_memory), true) != 0) {
            return 40;
        }
        w.cursor = std::make_unique<TDataCursor>(*w.directory);
        w.cursor->SetTableName(name);
        w.cursor->SetInMemory(in_memory);
        w.cursor->SetExclusive(true);
        w.cursor->OpenCursor();
        w.images.reserve(static_cast<size_t>(most));
        for (int i = 0; i < most; ++i) {
            w.images.push_back(image(*w.cursor, {CodeOfRow(i) + std::to_string(i / 1000), "t", i}));
        }
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> running;
    running.reserve(workers.size());
    for (Worker& w : workers) {
        running.emplace_back([&w, &go, &note, most] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < most && w.failure == 0; ++i) {
                try {
                    if (i % 2 == 0) {
                        CheckEngineResult(w.cursor->OpenBlob(kNotesField, w.images[i].data(), 2, false, true));
                        CheckEngineResult(w.cursor->PutBlob(kNotesField, w.images[i].data(), 0,
                                                            reinterpret_cast<const uint8_t*>(note.data()),
                                                            static_cast<int32_t>(note.size()), false));
                    }
                    w.in_append = true;
                    w.cursor->AppendRecord(w.images[i].data(), false);
                    w.in_append = false;
                    ++w.acked;
                } catch (const EKELPAREngineError& e) {
                    w.failure = e.ErrorCode;
                    w.error = std::current_exception();
                } catch (...) {
                    w.foreign = true;
                    w.failure = 1;
                }
            }
        });
    }
    {
        MemorySqueeze squeeze(headroom);
        if (!squeeze.Active()) return 41;
        go = true;
        for (std::thread& t : running) t.join();
    }
    int bad = 0;
    int failed = 0;
    int partial_texts = 0;
    for (const Worker& w : workers) failed += w.failure != 0 ? 1 : 0;
    // Memory ran out under the threads.
    if (failed == 0) return 48;
    for (int t = 0; t < threads; ++t) try {
            Worker& w = workers[static_cast<size_t>(t)];
            if (w.foreign) return 42;
            if (w.failure != 0 && w.failure != KELPAR_OSENOMEM) {
                std::fprintf(stderr, "%s%d: an append ended with %u\n", prefix.c_str(), t, w.failure);
                return 43;
            }
            std::string text;
            if (w.error) try {
                    std::rethrow_exception(w.error);
                } catch (const EKELPAREngineError& e) {
                    text = e.ErrorText;
                }
            const bool partial = w.in_append && text != kOutOfMemoryNothingStands;
            if (w.error && text != kOutOfMemoryNothingStands) {
                ++partial_texts;
                std::fprintf(stderr, "%s%d: 11016 with: %s\n", prefix.c_str(), t, text.c_str());
                if (every_undo_has_room && w.in_append) return 47;
            }
            std::vector<uint8_t> image(w.cursor->RecordSize());
            std::vector<int> counts;
            for (int index = 0; index < w.cursor->GetIndexCount(); ++index) {
                w.cursor->SelectIndex(index);
                w.cursor->SetToBegin();
                int rows = 0;
                while (w.cursor->GetNextRecord(image.data()) == 0) ++rows;
                counts.push_back(rows);
            }
            w.cursor->SelectIndex(0);
            w.cursor->CloseCursor(false);
            w.cursor.reset();
            std::vector<std::string> problems;
            if (!in_memory) problems = CheckTableFiles(folder, prefix + std::to_string(t), false);
            bool counted = true;
            for (const int rows : counts) {
                if (rows != w.acked && !(partial && rows == w.acked + 1)) counted = false;
            }
            if (!counted || !problems.empty()) {
                ++bad;
                std::fprintf(stderr, "%s%d: %d acknowledged, then %u \"%s\"; rows by index:", prefix.c_str(), t,
                             w.acked, w.failure, text.c_str());
                for (const int rows : counts) std::fprintf(stderr, " %d", rows);
                std::fprintf(stderr, "\n");
                for (const std::string& p : problems) std::fprintf(stderr, "  %s\n", p.c_str());
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "reading %s%d after memory came back: %s\n", prefix.c_str(), t, e.what());
            ++bad;
        }
    std::fprintf(stderr, "%d of %d threads ran out of memory, %d with a text naming what stands\n", failed, threads,
                 partial_texts);
    return bad == 0 ? 0 : 44;
}

}  // namespace kelpar::testing
