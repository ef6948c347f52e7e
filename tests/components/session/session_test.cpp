/*
 * Tests the session component and the session list: the defaults, when settings reach the engine
 * session, the name rules and auto-session naming, and the start and stop order between the
 * default session and the others. They also cover remote start and login, passwords, and the
 * session lock across threads and across a fork. Every test runs on the SessionTest fixture, which
 * frees extra sessions, stops the default one and restores the real engine and dialog hooks. Some
 * tests install RecordingEngine to compare exact call sequences. The fresh snapshot is taken
 * during static initialisation, before any test can start or add a session.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "session_fixture.h"
#include "components/session/session_messages.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelpar::testing {
namespace {

// The session list as the process found it, taken before any test runs.
struct FreshState {
    // The defaults are the opposite of what a fresh process should show, so the first test fails
    // unless the snapshot really filled them in.
    int count = 0;
    std::string name;
    bool active = true;
    bool is_default = false;
};
// Runs during static initialisation of the test binary, before any test or TearDown has touched
// the session list.
const FreshState fresh = [] {
    FreshState state;
    state.count = Sessions().Count();
    state.name = DefaultSession()->SessionName();
    state.active = DefaultSession()->Active();
    state.is_default = DefaultSession()->IsDefault();
    return state;
}();

using Session = SessionTest;

TEST_F(Session, FreshProcessHasOnlyTheInactiveDefaultSession) {
    EXPECT_EQ(fresh.count, 1);
    EXPECT_EQ(fresh.name, "Default");
    EXPECT_FALSE(fresh.active);
    EXPECT_TRUE(fresh.is_default);
    // Lookup ignores case and treats the empty name as the default session; FindSession returns
    // null for an unknown name, while GetSession raises.
    EXPECT_EQ(Sessions().FindSession(""), DefaultSession());
    EXPECT_EQ(Sessions().FindSession("default"), DefaultSession());
    EXPECT_EQ(Sessions().FindSession("nobody"), nullptr);
    EXPECT_EQ(ErrorOf([] { Sessions().GetSession("nobody"); }), "Session name nobody is not valid.");
}

TEST_F(Session, ValuesAfterConstruction) {
    TKELPARSession* session = NewSession("S");
    EXPECT_FALSE(session->IsDefault());
    EXPECT_EQ(session->EngineVersion(), "3.03");
    EXPECT_TRUE(session->KeepConnections());
    EXPECT_EQ(session->LockRetryCount(), 15);
    EXPECT_EQ(session->LockWaitTime(), 100);
    EXPECT_EQ(session->ProgressSteps(), 20);
    EXPECT_EQ(session->SessionType(), stLocal);
    EXPECT_EQ(session->RemoteType(), rtLAN);
    EXPECT_EQ(session->RemoteAddress(), "127.0.0.1");
    EXPECT_EQ(session->RemotePort(), 12001);
    EXPECT_EQ(session->SessionNumber(), -1);
}

TEST_F(Session, ProgressStepsAbove100AreIgnored) {
    TKELPARSession* session = NewSession("S");
    // 150 is over the limit, so the stored value stays 20, while 0 is taken. Once the session is
    // active the rejected value is not pushed either, and the engine keeps 0.
    session->SetProgressSteps(150);
    EXPECT_EQ(session->ProgressSteps(), 20);
    session->SetProgressSteps(0);
    EXPECT_EQ(session->ProgressSteps(), 0);
    session->SetActive(true);
    session->SetProgressSteps(150);
    EXPECT_EQ(session->Handle()->ProgressSteps(), 0);
}

TEST_F(Session, StartPushesEverySettingThenOnlyChangedOnes) {
    SetSessionEngine(&engine_);
    TKELPARSession* session = NewSession("S");
    session->SetLockWaitTime(250);  // inactive: stored only
    EXPECT_TRUE(engine_.calls.empty());
    // Starting S first starts the default session, so the engine sees seven calls from each, the
    // default session's first; the slice from index 7 is S's.
    session->SetActive(true);
    // The default session started first, then this one; each pushed all six.
    const std::vector<std::string> start = {"PrivateDir ",       "StrictChangeDetection 0", "ForceBufferFlush 0",
                                            "LockRetryCount 15", "LockWaitTime 250",        "ProgressSteps 20",
                                            "SetRemote 0"};
    ASSERT_EQ(engine_.calls.size(), 2 * start.size());
    // S's start pushes the lock wait time stored while inactive along with the other defaults, and
    // PrivateDir goes out empty.
    EXPECT_EQ(std::vector<std::string>(engine_.calls.begin() + 7, engine_.calls.end()), start);
    EXPECT_EQ(session->Handle()->LockWaitTime(), 250);

    engine_.calls.clear();
    // Setting each property to the value it already holds makes no engine call.
    session->SetLockWaitTime(250);
    session->SetForceBufferFlush(false);
    session->SetStrictChangeDetection(false);
    session->SetLockRetryCount(15);
    session->SetProgressSteps(20);
    session->SetPrivateDir("");
    EXPECT_TRUE(engine_.calls.empty());

    // While active, each changed setting goes straight to the engine in the order set; the engine
    // adds a trailing slash to the private folder.
    session->SetLockRetryCount(3);
    session->SetStrictChangeDetection(true);
    session->SetPrivateDir("/tmp/private");
    EXPECT_EQ(engine_.calls,
              (std::vector<std::string>{"LockRetryCount 3", "StrictChangeDetection 1", "PrivateDir /tmp/private"}));
    EXPECT_EQ(session->Handle()->LockRetryCount(), 3);
    EXPECT_TRUE(session->Handle()->StrictChangeDetection());
    EXPECT_EQ(session->Handle()->GetPrivateDir(), "/tmp/private/");
}

// A relative private folder is the one below the working folder of the
// moment it is given, for an inactive session (pushed when it starts) and an
// active one; the property shows the text as given.
TEST_F(Session, RelativePrivateFolderIsTakenFromTheWorkingFolderWhenGiven) {
    TempDir dir;
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::create_directories(dir.path() + "/a");
    std::filesystem::create_directories(dir.path() + "/b");
    std::filesystem::current_path(dir.path() + "/a");
    const std::string a = std::filesystem::current_path().string();
    TKELPARSession* session = NewSession("S");
    // Given while inactive with the working folder at a, the folder is resolved against a then,
    // not against b at start time.
    session->SetPrivateDir("work");
    std::filesystem::current_path(dir.path() + "/b");
    const std::string b = std::filesystem::current_path().string();
    session->SetActive(true);
    EXPECT_EQ(session->PrivateDir(), "work");
    EXPECT_EQ(session->Handle()->GetPrivateDir(), a + "/work/");
    // Given while active with the working folder at b, the engine path drops the "./" and turns
    // the backslash into a slash, while the property keeps the text.
    session->SetPrivateDir("./other\\work");
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(session->PrivateDir(), "./other\\work");
    EXPECT_EQ(session->Handle()->GetPrivateDir(), b + "/other/work/");
    // The same text given again is taken from the working folder of then.
    const std::string root = std::filesystem::current_path().string();
    session->SetPrivateDir("./other\\work");
    EXPECT_EQ(session->Handle()->GetPrivateDir(), root + "/other/work/");
    // Puts back the process's working folder, which the other tests share.
    std::filesystem::current_path(saved);
}

TEST_F(Session, RemotePropertiesRaiseWhileActive) {
    TKELPARSession* session = NewSession("S");
    session->SetActive(true);
    // Each remote or naming setter raises the same error while active and stores nothing, which
    // the empty RemoteHost confirms.
    const std::vector<std::function<void()>> writers = {
        [&] { session->SetSessionType(stRemote); },   [&] { session->SetRemoteType(rtInternet); },
        [&] { session->SetRemoteHost("server"); },     [&] { session->SetRemoteAddress("10.0.0.1"); },
        [&] { session->SetRemotePort(1); },            [&] { session->SetRemoteService("kelpar"); },
        [&] { session->SetRemoteUser("admin"); },      [&] { session->SetRemotePassword("secret"); },
        [&] { session->SetSessionName("Other"); },
    };
    for (const auto& writer : writers) {
        EXPECT_EQ(ErrorOf(writer), "Cannot perform this operation on an active session.");
    }
    EXPECT_EQ(session->RemoteHost(), "");
    // The trace flag alone goes straight into the running engine session.
    session->SetRemoteTrace(true);
    EXPECT_TRUE(session->Handle()->RemoteTrace);
}

TEST_F(Session, NamesAreUniqueIgnoringCase) {
    NewSession("A");
    // Created directly, without a name: "a" and "DEFAULT" clash ignoring case, and an unnamed
    // session refuses to start.
    TKELPARSession* second = TComponent::Create<TKELPARSession>(nullptr);
    EXPECT_EQ(ErrorOf([&] { second->SetSessionName("a"); }), "Session name a already exists.");
    EXPECT_EQ(ErrorOf([&] { second->SetSessionName("DEFAULT"); }), "Session name DEFAULT already exists.");
    EXPECT_EQ(ErrorOf([&] { second->SetActive(true); }), "Session name is missing.");
    EXPECT_FALSE(second->Active());
    EXPECT_EQ(Sessions().FindSession("a")->SessionName(), "A");
}

TEST_F(Session, AutoSessionNamesFollowTheComponentName) {
    TKELPARSession* session = TComponent::Create<TKELPARSession>(Owner());
    session->SetName("Session1");
    session->SetAutoSessionName(true);
    // With session number 0 the name ends in _1; renaming the component renames the session, and a
    // hand-set name is refused.
    ASSERT_EQ(session->SessionNumber(), 0);
    EXPECT_EQ(session->SessionName(), "Session1_1");
    session->SetName("Work");
    EXPECT_EQ(session->SessionName(), "Work_1");
    EXPECT_EQ(ErrorOf([&] { session->SetSessionName("Mine"); }),
              "Cannot perform this operation on the active auto-session.");

    // Another owner's auto-session takes the next free number.
    TComponent other_owner(nullptr);
    auto* other = TComponent::Create<TKELPARSession>(&other_owner);
    other->SetName("Other");
    other->SetAutoSessionName(true);
    // Another owner's auto-session gets the next suffix, 2.
    EXPECT_EQ(other->SessionName(), "Other_2");

    // One auto-session per owner.
    EXPECT_EQ(ErrorOf([&] { TComponent::Create<TKELPARSession>(Owner()); }), "This auto-session already exists.");
    EXPECT_EQ(Owner()->ComponentCount(), 1);
}

TEST_F(Session, AutoSessionMustBeTheOwnersOnlySession) {
    TKELPARSession* first = TComponent::Create<TKELPARSession>(Owner());
    // A second session on the same owner makes the first refuse auto naming, and the flag stays
    // off.
    TComponent::Create<TKELPARSession>(Owner());
    first->SetName("First");
    EXPECT_EQ(ErrorOf([&] { first->SetAutoSessionName(true); }),
              "The active auto-session can be the only active session.");
    EXPECT_FALSE(first->AutoSessionName());
}

TEST_F(Session, AutoSessionNamesItsOwnersDatabases) {
    // A database placed before the session starts in the default session; turning on auto naming
    // moves the owner's databases to the auto-session, and later ones join when created.
    auto* database = TComponent::Create<TKELPARDatabase>(Owner());
    EXPECT_EQ(database->Session(), DefaultSession());
    TKELPARSession* session = TComponent::Create<TKELPARSession>(Owner());
    session->SetName("Form");
    session->SetAutoSessionName(true);
    EXPECT_EQ(database->SessionName(), session->SessionName());
    EXPECT_EQ(database->Session(), session);
    // A database placed later joins the auto-session at once.
    auto* later = TComponent::Create<TKELPARDatabase>(Owner());
    EXPECT_EQ(later->Session(), session);
    EXPECT_EQ(later->SessionName(), session->SessionName());
}

TEST_F(Session, NonDefaultSessionStartsTheDefaultOneFirst) {
    TKELPARSession* session = NewSession("S");
    // Starting S starts the engine and the default session; the default component gets the
    // engine's default session and S gets its own. When S stops, the engine's current session is
    // the default one again.
    session->SetActive(true);
    EXPECT_TRUE(DefaultSession()->Active());
    EXPECT_TRUE(EngineStarted());
    EXPECT_EQ(DefaultSession()->Handle(), GetDefaultSession());
    EXPECT_NE(session->Handle(), GetDefaultSession());
    session->SetActive(false);
    EXPECT_EQ(GetCurrentSession(), GetDefaultSession());
}

TEST_F(Session, DefaultSessionStopsLast) {
    TKELPARSession* session = NewSession("S");
    session->SetActive(true);
    // While S runs, the default session refuses to stop and stays active; once S stops, it can
    // stop, and the engine stops with it.
    EXPECT_EQ(ErrorOf([] { DefaultSession()->SetActive(false); }),
              "The default session cannot stop while other sessions are active.");
    EXPECT_TRUE(DefaultSession()->Active());
    EXPECT_TRUE(EngineStarted());
    // The other session still works on the running engine.
    session->AddPassword("pw");
    EXPECT_TRUE(session->Handle()->HasPassword("pw"));
    session->SetActive(false);
    DefaultSession()->SetActive(false);
    EXPECT_FALSE(EngineStarted());
}

TEST_F(Session, FailedStartLeavesTheSessionInactiveAndRaisesTheStartError) {
    SetSessionEngine(&engine_);
    TKELPARSession* session = NewSession("Remote");
    session->SetSessionType(stRemote);
    session->SetRemoteUser("admin");
    session->SetRemotePassword("s3cret");
    // The login handler declines, so Login raises after Connect.
    session->OnRemoteLogin = [](TComponent*, std::string&, std::string&, bool& go_on) { go_on = false; };
    // The cleanup's own logout fails too; the caller still sees the login's
    // error, not the logout's.
    engine_.fail_logout = true;
    try {
        // Start runs Connect, then Login, and a cleanup Logout on failure; the login's error
        // reaches the caller with code REMOTECONNECT and without the password text.
        session->SetActive(true);
        FAIL() << "the declined login must raise";
    } catch (const EKELPAREngineError& error) {
        EXPECT_EQ(error.ErrorCode, KELPAR_REMOTECONNECT);
        EXPECT_EQ(error.Message.find("s3cret"), std::string::npos);
    }
    EXPECT_FALSE(session->Active());
    // A failed start leaves no engine handle, and the last engine call was the cleanup Logout.
    EXPECT_EQ(session->Handle(), nullptr);
    EXPECT_EQ(engine_.calls.back(), "Logout");

    // A failed connection likewise; the session can be started afterwards.
    engine_.fail_connect = true;
    EXPECT_THROW(session->SetActive(true), EKELPAREngineError);
    EXPECT_FALSE(session->Active());
    engine_.fail_connect = false;
    engine_.fail_logout = false;
    session->OnRemoteLogin = nullptr;
    // With the handler cleared, the login dialog hook is asked instead; answering true lets the
    // start go on.
    SetRemoteLoginDialogHook([](std::string&, std::string&) { return true; });
    session->SetActive(true);
    EXPECT_TRUE(session->Active());
}

TEST_F(Session, RemoteStartWritesTheRemoteSettingsAndTheLoginAnswer) {
    SetSessionEngine(&engine_);
    TKELPARSession* session = NewSession("Remote");
    session->SetSessionType(stRemote);
    session->SetRemoteType(rtInternet);
    session->SetRemoteHost("books.example");
    session->SetRemoteAddress("10.1.2.3");
    session->SetRemotePort(12500);
    session->SetRemoteService("kelpar");
    session->SetRemoteUser("reader");
    session->SetRemotePassword("s3cret");
    std::vector<std::string> traces;
    session->OnRemoteTrace = [&](TComponent*, const std::string& line) { traces.push_back(line); };
    std::string offered_user, offered_password;
    // The handler is offered the stored user and password, and what it writes back is what the
    // engine session keeps.
    session->OnRemoteLogin = [&](TComponent*, std::string& user, std::string& password, bool&) {
        offered_user = user;
        offered_password = password;
        user = std::string(300, 'u');  // cut to 255 on the way back
        password = "n3w";
    };
    session->SetActive(true);
    TDataSession& engine_session = *session->Handle();
    EXPECT_TRUE(engine_session.IsRemote());
    // The Internet remote type means the engine session has no LAN connection.
    EXPECT_FALSE(engine_session.LANConnection);
    EXPECT_EQ(engine_session.RemoteHost, "books.example");
    EXPECT_EQ(engine_session.RemoteAddress, "10.1.2.3");
    EXPECT_EQ(engine_session.RemotePort, 12500);
    EXPECT_EQ(engine_session.RemoteService, "kelpar");
    EXPECT_EQ(offered_user, "reader");
    EXPECT_EQ(offered_password, "s3cret");
    EXPECT_EQ(engine_session.RemoteUser, std::string(255, 'u'));
    EXPECT_EQ(engine_session.RemotePassword.Text(), "n3w");
    // The login handler is installed only for the login.
    EXPECT_EQ(engine_session.LoginHandler, nullptr);
    EXPECT_EQ(traces, std::vector<std::string>{"Login as reader"});
    // Only three calls in a row are checked: Connect, Login, and then PrivateDir as the first
    // settings push.
    const std::vector<std::string> order = {"Connect 10.1.2.3", "Login", "PrivateDir "};
    auto connect = std::find(engine_.calls.begin(), engine_.calls.end(), "Connect 10.1.2.3");
    ASSERT_NE(connect, engine_.calls.end());
    EXPECT_EQ(std::vector<std::string>(connect, connect + 3), order);
    session->SetActive(false);
    // Stopping a remote session logs out.
    EXPECT_EQ(engine_.calls.back(), "Logout");
}

TEST_F(Session, RemotePasswordIsNeverStoredInAForm) {
    TKELPARSession* session = NewSession("Remote");
    session->SetRemoteUser("reader");
    session->SetRemotePassword("s3cret");
    bool has_user = false;
    // StoredProperties is what the component writes out: no property is the password and no value
    // contains it, while the user is written.
    for (const auto& [name, value] : session->StoredProperties()) {
        EXPECT_NE(name, "RemotePassword");
        EXPECT_EQ(value.find("s3cret"), std::string::npos) << name;
        has_user = has_user || (name == "RemoteUser" && value == "reader");
    }
    EXPECT_TRUE(has_user);
    // Without a link the real engine cannot connect; its error names the
    // server, never the password.
    session->SetSessionType(stRemote);
    // With the real engine and remote type set, the start fails at connect.
    try {
        session->SetActive(true);
        FAIL();
    } catch (const EKELPAREngineError& error) {
        EXPECT_EQ(error.ErrorCode, KELPAR_REMOTECONNECT);
        EXPECT_EQ(error.Message.find("s3cret"), std::string::npos);
    }
    EXPECT_FALSE(session->Active());
}

TEST_F(Session, LockSessionSerialisesThreadsAndMakesCurrentOnce) {
    SetSessionEngine(&engine_);
    TKELPARSession* session = NewSession("S");
    session->SetActive(true);
    // The counter is reset after the start, so only current-session switches made by the lock are
    // counted; the nested pair switches once, on the outermost lock.
    engine_.current_changes = 0;
    session->LockSession();
    session->LockSession();
    EXPECT_EQ(session->LockCount(), 2);
    EXPECT_EQ(engine_.current_changes, 1);
    session->UnlockSession();
    session->UnlockSession();
    EXPECT_EQ(session->LockCount(), 0);

    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    // Each worker locks 300 times and records the most threads seen inside; the compare-exchange
    // loop raises most to now unless a larger value is already stored. Serialised locking keeps it
    // at 1.
    auto worker = [&] {
        for (int round = 0; round < 300; ++round) {
            session->LockSession();
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();
            --inside;
            session->UnlockSession();
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(session->LockCount(), 0);
    // Every outermost lock made the session current.
    EXPECT_EQ(engine_.current_changes, 1 + 600);
}

TEST_F(Session, LockSessionStartsAnInactiveSession) {
    TKELPARSession* session = NewSession("S");
    // AddPassword locks the session, and locking starts an inactive session.
    session->AddPassword(std::string(300, 'p'));  // cut to 255 characters
    EXPECT_TRUE(session->Active());
    EXPECT_TRUE(session->Handle()->HasPassword(std::string(255, 'p')));
    session->RemovePassword(std::string(255, 'p'));
    EXPECT_EQ(session->Handle()->PasswordCount(), 0u);
    session->AddPassword("a");
    session->AddPassword("b");
    session->RemoveAllPasswords();
    EXPECT_EQ(session->Handle()->PasswordCount(), 0u);
    EXPECT_EQ(session->LockCount(), 0);

    // A start that fails inside LockSession releases the lock.
    TKELPARSession* unnamed = TComponent::Create<TKELPARSession>(nullptr);
    // The unnamed session fails to start inside the lock; LockCount is back to 0, and another
    // thread can still enter and leave the global SessionLock, which would block if the failed
    // start had kept it.
    EXPECT_EQ(ErrorOf([&] { unnamed->AddPassword("x"); }), "Session name is missing.");
    EXPECT_EQ(unnamed->LockCount(), 0);
    std::thread other([] { SessionLock().Enter(); SessionLock().Leave(); });
    other.join();
}

TEST_F(Session, PasswordCallbackAsksTheHandlerThenTheDialog) {
    TKELPARSession* session = NewSession("S");
    EXPECT_FALSE(TKELPARSession::SessionPasswordCallback(session));  // no handler, no dialog
    // Static, because the hook is a lambda without captures.
    static TKELPARSession* asked = nullptr;
    SetPasswordDialogHook([](TKELPARSession* s) {
        asked = s;
        return true;
    });
    EXPECT_TRUE(TKELPARSession::SessionPasswordCallback(session));
    EXPECT_EQ(asked, session);
    int calls = 0;
    session->OnPassword = [&](TComponent* sender, bool& go_on) {
        EXPECT_EQ(sender, session);
        EXPECT_FALSE(go_on);
        ++calls;
    };
    // With an OnPassword handler set, the handler is asked instead of the hook: go_on arrives
    // false and stays false, so the callback returns false after one call.
    EXPECT_FALSE(TKELPARSession::SessionPasswordCallback(session));
    EXPECT_EQ(calls, 1);
}

TEST_F(Session, StartupEventFiresBeforeTheNameCheck) {
    TKELPARSession* session = TComponent::Create<TKELPARSession>(nullptr);
    // OnStartup names the unnamed session before the missing-name check runs, so the start
    // succeeds.
    session->OnStartup = [](TComponent* sender) { static_cast<TKELPARSession*>(sender)->SetSessionName("Late"); };
    session->SetActive(true);
    EXPECT_TRUE(session->Active());
    EXPECT_EQ(session->SessionName(), "Late");
}

TEST_F(Session, StreamedActiveStartsAfterLoading) {
    TKELPARSession* session = TComponent::Create<TKELPARSession>(Owner());
    session->SetSessionName("Loaded");
    // While the owner is loading, Active is only recorded; EndLoading applies it.
    Owner()->BeginLoading();
    session->SetActive(true);
    EXPECT_FALSE(session->Active());
    Owner()->EndLoading();
    EXPECT_TRUE(session->Active());
}

// A fork takes the session lock before the engine's own list of sessions:
// a thread that makes an engine session under the session lock, while
// another thread forks, lets the fork through instead of both waiting on
// each other for good.
TEST_F(Session, AForkWaitsForASessionMadeUnderTheSessionLock) {
    // Flushes stdio before forking, so buffered output is not written by both processes.
    std::fflush(nullptr);
    const int code = RunInChild([] {
        ::alarm(20);  // a hang ends the process
        DefaultSession()->SetActive(true);
        TKELPARSession* made = TComponent::Create<TKELPARSession>(nullptr);
        made->SetSessionName("MadeBesideAFork");
        std::atomic<bool> held{false};
        // Holds the session lock for 300 ms, then makes an engine session under it.
        std::thread maker([&] {
            SessionLock().Enter();
            held = true;
            // Give the fork time to reach its prepare hooks, this lock taken.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            made->SetActive(true);
            SessionLock().Leave();
        });
        while (!held) std::this_thread::yield();
        std::thread forker([] {
            const pid_t pid = ::fork();
            // The forked child leaves through _exit, which runs no destructors or atexit handlers
            // in the copied process.
            if (pid == 0) ::_exit(0);
            int status = 0;
            ::waitpid(pid, &status, 0);
        });
        forker.join();
        maker.join();
        // Returns 0 only if both threads finished and the session made under the lock is active.
        return made->Active() ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kelpar::testing
