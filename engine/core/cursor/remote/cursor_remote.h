// The server's side of a remote TDataCursor: the cursor's requests and the
// hooks the server's callbacks reach while a request is under way. The
// hooks are the cursor's own dispatchers, so a remote cursor reports
// progress and asks for passwords exactly as a local one does.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/core/remote/cursor/remote_cursor_hooks.h"
#include "engine/core/remote/cursor/remote_cursor_requests.h"

namespace kelpar {

class TDataCursor;
class TRemoteLink;

class TRemoteCursor final : public TRemoteCursorHooks {
public:
    // The cursor and the link outlive this object.
    // The requests check fetch replies in the order of the cursor's current
    // index.
    TRemoteCursor(TDataCursor& cursor, TRemoteLink& link);

    TRemoteCursorRequests& Requests() { return requests_; }
    const TRemoteCursorRequests& Requests() const { return requests_; }

    bool DoPasswordHook() override;
    // The first callback filter of the cursor's list answers for the server.
    bool HasCallbackFilter() const override;
    bool CallCallbackFilter(std::span<const uint8_t> record, int32_t record_no) override;
    void DoRepairProgress(const std::string& step, int16_t percent) override;
    void DoRepairLog(const std::string& line) override;
    void DoIndexProgress(int16_t percent) override;
    void DoCopyProgress(int16_t percent) override;
    void DoOptimizeProgress(int16_t percent) override;
    void DoRestructureProgress(int16_t percent) override;
    void DoUpgradeProgress(const std::string& step, int16_t percent) override;
    void DoUpgradeLog(const std::string& line) override;
    void DoImportProgress(int16_t percent) override;
    void DoExportProgress(int16_t percent) override;
    void DoDataLost(uint8_t cause, const std::string& context, bool& stop_asking, bool& cont) override;

    // The server's cursor was made by a statement, which frees it on the
    // server: the client only closes it.
    bool StatementCursor = false;

private:
    TDataCursor& cursor_;
    TRemoteCursorRequests requests_;
};

}  // namespace kelpar
