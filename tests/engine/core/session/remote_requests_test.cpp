// What a remote session sends through its requests, with a recording fake in
// place of the remote link.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/library/base/errors.h"

namespace kelpar {
namespace {

// Logs each request, in call order, to a vector that the test owns and that must outlive this
// object. OpenDataDirectory raises KELPAR_OSENOENT for "Unknown" and otherwise returns handle 77.
// CloseDataDirectory logs first and then raises KELPAR_REMOTECOMMLOST. The session must swallow
// that error, since the test still expects Directories() to be empty afterwards. TableExists logs
// nothing and answers true only for "books".
class RecordedRequests : public TSessionRequests {
public:
    explicit RecordedRequests(std::vector<std::string>& log) : log_(log) {}
    void SendSessionParams(const TDataSession& s) override {
        log_.push_back("params " + std::to_string(s.LockWaitTime()));
    }
    void AddPassword(const std::string&) override { log_.push_back("add"); }
    void RemovePassword(const std::string&) override { log_.push_back("remove"); }
    void RemoveAllPasswords() override { log_.push_back("remove all"); }
    int32_t OpenDataDirectory(const std::string& name) override {
        log_.push_back("open " + name);
        if (name == "Unknown") RaiseEngineError(KELPAR_OSENOENT);
        return 77;
    }
    void CloseDataDirectory(int32_t handle) override {
        log_.push_back("close " + std::to_string(handle));
        RaiseEngineError(KELPAR_REMOTECOMMLOST);  // ignored by the session
    }
    bool TableExists(int32_t, const std::string& name, bool) override { return name == "books"; }
    void StartTransaction(int32_t handle) override { log_.push_back("start " + std::to_string(handle)); }
    void Commit(int32_t handle, bool final, bool) override {
        log_.push_back("commit " + std::to_string(handle) + (final ? " final" : ""));
    }
    void Rollback(int32_t handle) override { log_.push_back("rollback " + std::to_string(handle)); }

private:
    std::vector<std::string>& log_;
};

// Returns the ErrorCode of an EKELPAREngineError thrown by the action, or 0 when the action
// returns normally. Any other exception passes through to the test.
uint16_t CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EKELPAREngineError& e) {
        return e.ErrorCode;
    }
    return 0;
}

// No SetRequests call is made, so every request raises KELPAR_REMOTECOMMLOST. A failed setter
// leaves the default wait time of 100, and a failed open adds no directory.
TEST(RemoteSession, WithoutItsLinkEveryRequestFailsAsALostConnection) {
    TDataSession s;
    s.SetRemote(true);
    s.RemoteHost = "books.example";
    EXPECT_EQ(CodeOf([&] { s.SetLockWaitTime(5); }), KELPAR_REMOTECOMMLOST);
    EXPECT_EQ(s.LockWaitTime(), 100);  // the server was not told: the old value stays
    EXPECT_EQ(CodeOf([&] { s.OpenDataDirectory("Books", ""); }), KELPAR_REMOTECOMMLOST);
    EXPECT_TRUE(s.Directories().empty());
}

// Traces which session calls reach the server and which are settled locally.
TEST(RemoteSession, SendsSettingsPasswordsDirectoriesAndTransactions) {
    std::vector<std::string> log;
    TDataSession s;
    s.SetRemote(true);
    s.SetRequests(std::make_unique<RecordedRequests>(log));
    // 100 is already the default, so the log has no "params 100".
    s.SetLockWaitTime(100);  // unchanged: nothing sent
    s.SetLockWaitTime(250);
    s.AddPassword("pw");
    EXPECT_FALSE(s.HasPassword("pw"));  // the server keeps them
    s.RemovePassword("pw");
    s.RemoveAllPasswords();
    // The failing open is still logged ("open Unknown") but leaves no directory behind.
    EXPECT_EQ(CodeOf([&] { s.OpenDataDirectory("Unknown", ""); }), KELPAR_OSENOENT);
    EXPECT_TRUE(s.Directories().empty());
    TDataDirectory* d = s.OpenDataDirectory("Books", "");
    EXPECT_EQ(d->RemoteHandle, 77);
    // Matching by name ignores case, so "BOOKS" reuses d and raises its count to 2 without sending
    // a second "open".
    EXPECT_EQ(s.OpenDataDirectory("BOOKS", ""), d);  // found by name: no request
    EXPECT_TRUE(d->TableExists("books", false));
    EXPECT_EQ(d->GetTempTableName(false).find(".DAT") != std::string::npos, true);
    d->StartTransaction();
    d->Commit(true, false);
    d->Rollback();
    s.CloseDataDirectory(d);
    // The first close only drops the count from 2 to 1. The second close sends the request, which
    // is why one "close 77" is logged for two calls.
    s.CloseDataDirectory(d);
    EXPECT_TRUE(s.Directories().empty());
    const std::vector<std::string> expected = {"params 250", "add", "remove", "remove all", "open Unknown",
                                               "open Books", "start 77", "commit 77 final", "rollback 77",
                                               "close 77"};
    EXPECT_EQ(log, expected);
}

}  // namespace
}  // namespace kelpar
