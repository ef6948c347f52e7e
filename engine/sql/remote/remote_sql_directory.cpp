/*
 * Holds the server results opened for one remote session's database. Each result gets its own
 * reference to the session's "Remote_Query" directory and a cursor over it; the pair stays in
 * results_ until CloseRemoteResult or the destructor releases it. Release resets the cursor before
 * it closes the directory reference the cursor was opened in.
 */
#include "engine/sql/remote/remote_sql_directory.h"

#include <utility>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"

namespace kelpar {

TRemoteSqlDirectory::~TRemoteSqlDirectory() {
    // Pops from the back, so each entry leaves the vector before Release runs, and later results
    // are released before earlier ones.
    while (!results_.empty()) {
        TResult result = std::move(results_.back());
        results_.pop_back();
        Release(result);
    }
}

TRemoteLink& TRemoteSqlDirectory::Link() {
    TRemoteLink* link = directory_.Session().RemoteLink();
    if (link == nullptr) {
        RaiseEngineError(KELPAR_REMOTEINVREQUEST, {}, {}, directory_.DatabaseName(), {}, {}, {},
                         "The session has no connection");
    }
    return *link;
}

int32_t TRemoteSqlDirectory::DirectoryHandle() const { return directory_.RemoteHandle; }

TDataCursor* TRemoteSqlDirectory::OpenRemoteResult(TReplyMessage& reply, bool live) {
    TDataSession& session = directory_.Session();
    // Each result takes its own directory reference. If making or opening the cursor throws, that
    // reference is closed again before the error leaves, and nothing is pushed.
    TDataDirectory* results = session.OpenDataDirectory(kRemoteQueryDirectory, {}, true);
    try {
        auto cursor = std::make_unique<TDataCursor>(*results);
        cursor->OpenRemoteResult(reply, live);
        results_.push_back({results, std::move(cursor)});
    } catch (...) {
        session.CloseDataDirectory(results, true);
        throw;
    }
    return results_.back().Cursor.get();
}

void TRemoteSqlDirectory::CloseRemoteResult(TDataCursor* cursor) noexcept {
    for (auto it = results_.begin(); it != results_.end(); ++it) {
        if (it->Cursor.get() != cursor) continue;
        TResult result = std::move(*it);
        results_.erase(it);
        Release(result);
        return;
    }
}

void TRemoteSqlDirectory::Release(TResult& result) noexcept {
    // The cursor's destructor closes it and swallows what the server says.
    result.Cursor.reset();
    try {
        directory_.Session().CloseDataDirectory(result.Directory, true);
    } catch (...) {
        // The directory goes with the session in any case.
    }
}

}  // namespace kelpar
