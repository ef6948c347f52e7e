/*
 * Tests starting and stopping the engine, the current session, and which sessions FreeSession
 * really frees. It also checks TDataSession defaults and setters (progress step, private
 * directory, passwords, remote type), the wiping done by TSecretText, and directories opened on a
 * remote session without a request. Each test that calls StartEngine also calls StopEngine before
 * it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/core/directory/data_directory.h"
#include "engine/core/session/engine_state.h"
#include "engine/library/base/errors.h"
#include "engine/library/files/file_list.h"
#include "support/temp_dir.h"

namespace kelpar {
namespace {

// Takes a plain function pointer, so only captureless lambdas can be passed. Returns the engine
// error's code, or 0 when nothing was thrown.
uint16_t CodeOf(void (*action)()) {
    try {
        action();
    } catch (const EKELPAREngineError& e) {
        return e.ErrorCode;
    }
    return 0;
}

// Both StartEngine and StopEngine can be called twice with no effect. The file list exists only
// while the engine runs.
TEST(EngineState, StartStopAndCurrentSession) {
    EXPECT_EQ(CodeOf([] { GetCurrentSession(); }), KELPAR_NOTINITIALIZED);
    StartEngine();
    TDataSession* first = GetCurrentSession();
    StartEngine();  // a second start changes nothing
    EXPECT_EQ(GetCurrentSession(), first);
    EXPECT_NE(FileList(), nullptr);
    StopEngine();
    StopEngine();
    EXPECT_EQ(CodeOf([] { GetCurrentSession(); }), KELPAR_NOTINITIALIZED);
    EXPECT_EQ(FileList(), nullptr);
}

// The engine frees only its own session, whichever is current: a caller's
// session made current is neither freed twice nor leaked (ASan checks both).
TEST(EngineState, StopEngineKeepsCallersSession) {
    StartEngine();
    TDataSession* mine = nullptr;
    CreateSession(mine);
    SetCurrentSession(mine);
    EXPECT_EQ(GetCurrentSession(), mine);
    StopEngine();
    mine->SetPrivateDir("/tmp");  // still alive
    FreeSession(mine);
    EXPECT_EQ(mine, nullptr);
}

// FreeSession ignores the engine's own session and ignores null. Freeing the caller's current
// session makes the engine's session current again.
TEST(EngineState, FreeSessionLeavesDefaultAndResetsCurrent) {
    StartEngine();
    TDataSession* engine_own = GetCurrentSession();
    TDataSession* alias = engine_own;
    FreeSession(alias);  // the engine's session is not the caller's to free
    EXPECT_EQ(GetCurrentSession(), engine_own);
    TDataSession* mine = nullptr;
    CreateSession(mine);
    SetCurrentSession(mine);
    FreeSession(mine);
    EXPECT_EQ(GetCurrentSession(), engine_own);
    TDataSession* none = nullptr;
    FreeSession(none);
    StopEngine();
}

// The private directory defaults to the startup directory, which ends in '/'.
TEST(DataSession, Defaults) {
    TDataSession s;
    EXPECT_FALSE(s.ServerMode());
    EXPECT_EQ(s.ProgressSteps(), 20);
    EXPECT_EQ(s.LockRetryCount(), 15);
    EXPECT_EQ(s.LockWaitTime(), 100);
    EXPECT_FALSE(s.ForceBufferFlush());
    EXPECT_FALSE(s.StrictChangeDetection());
    EXPECT_EQ(s.SessionType, stLocal);
    EXPECT_TRUE(s.LANConnection);
    EXPECT_EQ(s.RemoteAddress, "127.0.0.1");
    EXPECT_EQ(s.RemotePort, 12001);
    EXPECT_EQ(s.RemoteTimeout, 300u);
    EXPECT_EQ(s.RemoteLink(), nullptr);
    ASSERT_FALSE(s.StartupDirectory().empty());
    EXPECT_EQ(s.StartupDirectory().back(), '/');
    EXPECT_EQ(s.GetPrivateDir(), s.StartupDirectory());
}

// Each expected step is 100 / steps, truncated: 20 gives 5 and 3 gives 33. A result of 0 becomes
// 1, so 101 and 65535 give 1. Zero steps gives 100.
TEST(DataSession, ProgressPercentStepNeverZero) {
    struct Case {
        uint16_t steps, step;
    };
    for (const Case c : {Case{0, 100}, Case{20, 5}, Case{3, 33}, Case{100, 1}, Case{101, 1}, Case{65535, 1}}) {
        TDataSession s;
        s.SetProgressSteps(c.steps);
        EXPECT_EQ(s.GetProgressPercentStep(), c.step) << c.steps;
    }
}

// The path is trimmed and given one trailing '/'. An empty path leaves the previous value
// unchanged.
TEST(DataSession, PrivateDir) {
    TDataSession s;
    s.SetPrivateDir("  /data/private  ");
    EXPECT_EQ(s.GetPrivateDir(), "/data/private/");
    s.SetPrivateDir("");
    EXPECT_EQ(s.GetPrivateDir(), "/data/private/");
    s.SetPrivateDir("/other/");
    EXPECT_EQ(s.GetPrivateDir(), "/other/");
}

// A duplicate and an empty password are not added. Lookup and removal are case sensitive, so
// "SECRET" removes nothing and the count stays 2.
TEST(DataSession, PasswordsAreExactBytes) {
    TDataSession s;
    s.AddPassword("Secret");
    s.AddPassword("Secret");
    s.AddPassword("");
    EXPECT_EQ(s.PasswordCount(), 1u);
    EXPECT_FALSE(s.HasPassword("secret"));
    s.AddPassword("secret");
    EXPECT_EQ(s.PasswordCount(), 2u);
    s.RemovePassword("SECRET");
    EXPECT_EQ(s.PasswordCount(), 2u);
    s.RemovePassword("Secret");
    EXPECT_FALSE(s.HasPassword("Secret"));
    EXPECT_TRUE(s.HasPassword("secret"));
    s.RemoveAllPasswords();
    EXPECT_EQ(s.PasswordCount(), 0u);
}

// Clear zeroes all 40 bytes in place. After Assign, the old tail past byte 5 is checked only when
// the buffer was reused, because a replaced buffer may already be freed.
TEST(SecretText, WipedWhenClearedOrReplaced) {
    TSecretText secret(std::string(40, 'p'));
    const char* buffer = secret.Text().data();
    secret.Clear();
    // The buffer is still the text's own (clearing keeps the capacity).
    EXPECT_EQ(secret.Text().data(), buffer);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(buffer[i], 0) << i;

    TSecretText other(std::string(40, 'q'));
    const char* old = other.Text().data();
    other.Assign("short");
    EXPECT_EQ(other.Text(), "short");
    if (other.Text().data() == old) {
        for (int i = 5; i < 40; ++i) ASSERT_EQ(old[i], 0) << i;
    }
}

TEST(DataSession, RemoteTypeChangesOnlyWhileDisconnected) {
    TDataSession s;
    s.SetRemote(true);
    EXPECT_TRUE(s.IsRemote());
    s.Connected = true;
    s.SetRemote(false);
    s.SetLANConnection(false);
    EXPECT_TRUE(s.IsRemote());
    EXPECT_TRUE(s.LANConnection);
    s.Connected = false;
}

// Passing true opens the directory without sending a request and gives it an empty path. Reopening
// it under a name that differs only in case shares it and gives a count of 2, so two closes are
// needed to remove it.
TEST(DataSession, RemoteDirectoryWithoutRequestIsFoundByName) {
    TDataSession s;
    s.SetRemote(true);
    TDataDirectory* a = s.OpenDataDirectory("Remote_Query", "", true);
    TDataDirectory* b = s.OpenDataDirectory("REMOTE_QUERY", "", true);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->RefCount(), 2);
    EXPECT_TRUE(a->Path().empty());
    s.CloseDataDirectory(a);
    s.CloseDataDirectory(a);
    EXPECT_TRUE(s.Directories().empty());
}

// Directories of a session are freed with it, whatever their counts.
TEST(DataSession, FreesItsDirectories) {
    // "One" opened twice counts as a single directory, so the session holds 2. FreeSession must
    // free both even though "One" still has a count of 2.
    StartEngine();
    testing::TempDir dir;
    TDataSession* s = nullptr;
    CreateSession(s);
    s->OpenDataDirectory("One", dir.path());
    s->OpenDataDirectory("One", dir.path());
    s->OpenDataDirectory("Memory", "");
    EXPECT_EQ(s->Directories().size(), 2u);
    FreeSession(s);
    StopEngine();
}

}  // namespace
}  // namespace kelpar
