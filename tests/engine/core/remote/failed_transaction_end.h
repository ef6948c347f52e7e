// A remote transaction ended by a commit or rollback that the server fails
// (the connection dropped, the request refused, or a reply the link cannot
// take), and what must hold after it: the transaction has ended on the
// client, the request went once, and a rollback right after either says it
// can take nothing back for sure and sends nothing (the failed end may have
// run) or is sent and done (it was refused). The next transaction is then
// started, for the caller to go on in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "engine/core/directory/data_directory.h"
#include "engine/core/remote/request_codes.h"
#include "engine/core/remote/scripted_peer.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"

namespace kelpar::testing {

// `code` is REQUEST_COMMITTXN or REQUEST_ROLLBACKTXN, the request `server`
// fails once.
inline void ExpectAFailedEndEndsTheTransaction(TDataDirectory& d, const ScriptedPeer& server, uint16_t code,
                                               bool may_have_run) {
    auto error_of = [](auto&& action) -> uint16_t {
        try {
            action();
        } catch (const EKELPAREngineError& e) {
            return e.ErrorCode;
        }
        return 0;
    };
    d.StartTransaction();
    const uint16_t told = error_of([&] {
        if (code == REQUEST_COMMITTXN) {
            d.Commit(true, false);
        } else {
            d.Rollback();
        }
    });
    EXPECT_EQ(told, may_have_run ? KELPAR_REMOTECONNECT : KELPAR_REMOTENOTAUTH);
    EXPECT_FALSE(d.InTransaction());
    EXPECT_EQ(server.CountOf(code), 1);
    const int rollbacks = server.CountOf(REQUEST_ROLLBACKTXN);
    EXPECT_EQ(error_of([&] { d.Rollback(); }), may_have_run ? KELPAR_REMOTEUNKNOWN : 0);
    EXPECT_EQ(server.CountOf(REQUEST_ROLLBACKTXN), rollbacks + (may_have_run ? 0 : 1));

    d.StartTransaction();
    EXPECT_TRUE(d.InTransaction());
}

}  // namespace kelpar::testing
