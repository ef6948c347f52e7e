// The server side of an opened database of a remote session, as its SQL
// statements see it: the session's link, the database's server handle and
// the cursors over the results the server's statements make.
//
// A result cursor lives in the session's directory named "Remote_Query",
// opened and released without a request to the server (the server's
// result tables are no tables of the database). The cursor is made here
// and freed here; the statement only hands it back.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/sql/statement/sql_database.h"

namespace kelpar {

class TDataDirectory;

// The directory the results of remote statements are opened in.
inline constexpr const char* kRemoteQueryDirectory = "Remote_Query";

class TRemoteSqlDirectory final : public TRemoteSqlDatabase {
public:
    // The directory (of a remote session) outlives this object.
    explicit TRemoteSqlDirectory(TDataDirectory& directory) : directory_(directory) {}
    // Closes the results still open.
    ~TRemoteSqlDirectory() override;
    TRemoteSqlDirectory(const TRemoteSqlDirectory&) = delete;
    TRemoteSqlDirectory& operator=(const TRemoteSqlDirectory&) = delete;

    // KELPAR_REMOTEINVREQUEST when the session has no link.
    TRemoteLink& Link() override;
    int32_t DirectoryHandle() const override;
    TDataCursor* OpenRemoteResult(TReplyMessage& reply, bool live) override;
    // Closes the cursor (its server cursor once) and releases the
    // "Remote_Query" directory; a cursor not made here is left alone.
    void CloseRemoteResult(TDataCursor* cursor) noexcept override;

private:
    struct TResult {
        TDataDirectory* Directory = nullptr;
        std::unique_ptr<TDataCursor> Cursor;
    };
    void Release(TResult& result) noexcept;

    TDataDirectory& directory_;
    std::vector<TResult> results_;
};

}  // namespace kelpar
