// What a remote cursor's callback loop asks of the cursor it serves: the
// server runs password prompts, callback filters and progress reports on
// the client while a request is under way (callback kinds 0 to 10, 15, 16).
// Every hook has a do-nothing default, so a cursor overrides what it has.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kelpar {

class TRemoteCursorHooks {
public:
    virtual ~TRemoteCursorHooks() = default;

    // Kind 0: true when a password was added and the server may try again.
    virtual bool DoPasswordHook() { return false; }
    // Kind 1: whether the cursor has a callback filter, and its verdict on
    // a record (its image and physical number).
    virtual bool HasCallbackFilter() const { return false; }
    virtual bool CallCallbackFilter(std::span<const uint8_t> /*record*/, int32_t /*record_no*/) { return false; }
    // Kinds 2 to 7, 9, 10, 15, 16.
    virtual void DoRepairProgress(const std::string& /*step*/, int16_t /*percent*/) {}
    virtual void DoRepairLog(const std::string& /*line*/) {}
    virtual void DoIndexProgress(int16_t /*percent*/) {}
    virtual void DoCopyProgress(int16_t /*percent*/) {}
    virtual void DoOptimizeProgress(int16_t /*percent*/) {}
    virtual void DoRestructureProgress(int16_t /*percent*/) {}
    virtual void DoUpgradeProgress(const std::string& /*step*/, int16_t /*percent*/) {}
    virtual void DoUpgradeLog(const std::string& /*line*/) {}
    virtual void DoImportProgress(int16_t /*percent*/) {}
    virtual void DoExportProgress(int16_t /*percent*/) {}
    // Kind 8: data would be lost; the hook may change both flags, which go
    // back to the server.
    virtual void DoDataLost(uint8_t /*cause*/, const std::string& /*context*/, bool& /*stop_asking*/,
                            bool& /*cont*/) {}
};

}  // namespace kelpar
