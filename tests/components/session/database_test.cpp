/*
 * Tests the database component together with the session it belongs to: which names it accepts,
 * what it refuses while open, how databases that share a handle count references on one engine
 * directory, and how a session keeps, reuses or frees the temporary databases it opens by folder.
 * Every test runs on the SessionTest fixture, which frees the components on Owner() and any extra
 * sessions and stops the default session afterwards. Some tests install the recording engine to
 * check the exact engine call. DirectoryCount reads the engine session's list of open directories,
 * which shows whether a handle was released.
 */
#include <algorithm>

#include "session_fixture.h"
#include "engine/core/directory/data_directory.h"
#include "support/temp_dir.h"

namespace kelpar::testing {
namespace {

using Database = SessionTest;

// Creates a closed database on owner, setting the name before the folder; an empty folder is
// accepted, as the Main database in the uniqueness test shows.
TKELPARDatabase* Placed(TComponent* owner, const std::string& name, const std::string& folder) {
    auto* database = TComponent::Create<TKELPARDatabase>(owner);
    database->SetDatabaseName(name);
    database->SetDirectory(folder);
    return database;
}

// Dereferences the session's engine handle, so it is only called while the session is active,
// which opening a database guarantees.
size_t DirectoryCount(TKELPARSession* session) { return session->Handle()->Directories().size(); }

TEST_F(Database, NamesOfPlacedDatabases) {
    auto* database = TComponent::Create<TKELPARDatabase>(Owner());
    EXPECT_EQ(database->Session(), DefaultSession());
    EXPECT_EQ(database->SessionName(), "Default");
    struct Case {
        const char* name;
        bool accepted;
    };
    // Rejected: a drive path, a leading digit, an absolute path and a name with a colon; the empty
    // name is accepted and reads back as empty.
    const Case cases[] = {{"c:\\data", false}, {"1abc", false}, {"/srv/books", false}, {"a:b", false},
                          {"MyData", true},    {"_x", true},     {"\xE9t\xE9", true},   {"", true}};
    for (const Case& c : cases) {
        // All cases run on the same database, so each accepted name replaces the one before it.
        const std::string error = ErrorOf([&] { database->SetDatabaseName(c.name); });
        if (c.accepted) {
            EXPECT_EQ(error, "") << c.name;
            EXPECT_EQ(database->DatabaseName(), c.name);
        } else {
            EXPECT_EQ(error, std::string("Database name ") + c.name + " is not valid.");
        }
    }
    // A temporary database is named after its folder.
    database->SetTemporary(true);
    // Once Temporary is set, the drive path that was refused above is kept as the name unchanged.
    database->SetDatabaseName("c:\\books\\");
    EXPECT_EQ(database->DatabaseName(), "c:\\books\\");
}

TEST_F(Database, MissingNameAndOpenChecks) {
    TempDir dir;
    auto* database = TComponent::Create<TKELPARDatabase>(Owner());
    // Open checks the name first, so with no name it raises and the database stays disconnected.
    EXPECT_EQ(ErrorOf([&] { database->Open(); }), "Database name is missing.");
    EXPECT_FALSE(database->Connected());
    database->SetDatabaseName("Books");
    database->SetDirectory(dir.path());
    // Connecting a database that belongs to the default session also starts that session.
    database->SetConnected(true);
    ASSERT_TRUE(database->Connected());
    EXPECT_TRUE(DefaultSession()->Active());
    const std::string open = "Cannot perform this operation on an open database.";
    // While connected, the folder, remote database, name and session setters each raise the same
    // error.
    EXPECT_EQ(ErrorOf([&] { database->SetDirectory("/elsewhere"); }), open);
    EXPECT_EQ(ErrorOf([&] { database->SetRemoteDatabase("x"); }), open);
    EXPECT_EQ(ErrorOf([&] { database->SetDatabaseName("Other"); }), open);
    EXPECT_EQ(ErrorOf([&] { database->SetSessionName("Other"); }), open);
    database->SetConnected(false);
    // An unknown session name is accepted while the database is closed; it is only looked up, and
    // refused, when Open resolves the session.
    EXPECT_EQ(ErrorOf([&] {
                  database->SetSessionName("Nobody");
                  database->Open();
              }),
              "Session name Nobody is not valid.");
}

TEST_F(Database, NamesAreUniqueUnlessBothShareTheHandle) {
    TKELPARDatabase* main = Placed(Owner(), "Main", "");
    auto* second = TComponent::Create<TKELPARDatabase>(Owner());
    // Names clash ignoring case, so "main" collides with "Main".
    EXPECT_EQ(ErrorOf([&] { second->SetDatabaseName("main"); }), "Database name main already exists.");
    main->SetHandleShared(true);
    // Sharing on one side only still raises; only that some error is raised is checked.
    EXPECT_NE(ErrorOf([&] { second->SetDatabaseName("main"); }), "");
    second->SetHandleShared(true);
    // With both sides sharing, the second may take the same name and borrows the first's handle.
    EXPECT_EQ(ErrorOf([&] { second->SetDatabaseName("main"); }), "");
}

TEST_F(Database, SharedHandleSurvivesClosingTheLenderFirst) {
    TempDir dir;
    TKELPARDatabase* lender = Placed(Owner(), "Shared", dir.path());
    lender->SetHandleShared(true);
    auto* borrower = TComponent::Create<TKELPARDatabase>(Owner());
    borrower->SetHandleShared(true);
    borrower->SetDatabaseName("Shared");
    // The lender opens first and owns the directory; the borrower takes a second reference to the
    // same engine object, so the count is 2 and there is one directory.
    lender->Open();
    borrower->Open();
    ASSERT_EQ(borrower->Handle(), lender->Handle());
    EXPECT_TRUE(borrower->SharedHandleBorrowed());
    EXPECT_FALSE(lender->SharedHandleBorrowed());
    EXPECT_EQ(lender->Handle()->RefCount(), 2);
    EXPECT_EQ(DirectoryCount(DefaultSession()), 1u);

    // The lender goes first; the borrower's directory stays (ASan sees any
    // use of a freed one).
    lender->Close();
    // Closing the lender drops only its reference; the directory stays for the borrower, and its
    // path has the trailing slash added to the folder.
    ASSERT_EQ(DirectoryCount(DefaultSession()), 1u);
    EXPECT_EQ(borrower->Handle()->RefCount(), 1);
    EXPECT_EQ(borrower->Handle()->Path(), dir.path() + "/");
    borrower->Close();
    // Releasing the last reference removes the directory from the session.
    EXPECT_EQ(DirectoryCount(DefaultSession()), 0u);

    // Borrower closed first: the lender stays usable and then releases it.
    lender->Open();
    // The second round closes the borrower first and then deletes the lender component instead of
    // closing it; deleting also releases the directory.
    borrower->Open();
    borrower->Close();
    EXPECT_EQ(lender->Handle()->RefCount(), 1);
    delete lender;
    EXPECT_EQ(DirectoryCount(DefaultSession()), 0u);
}

TEST_F(Database, TemporaryDatabaseOpensTheFolderWithAnEmptyName) {
    TempDir dir;
    SetSessionEngine(&engine_);
    // Opening by folder makes a temporary database owned by the session with one reference; the
    // engine is asked for a directory with an empty name and the folder text as given.
    TKELPARDatabase* database = DefaultSession()->OpenDatabase(dir.path() + "/");
    EXPECT_TRUE(database->Temporary());
    EXPECT_EQ(database->RefCount(), 1);
    EXPECT_EQ(database->Owner(), DefaultSession());
    EXPECT_EQ(engine_.calls.back(), "OpenDataDirectory [] [" + dir.path() + "/]");
    DefaultSession()->CloseDatabase(database);
}

TEST_F(Database, KeepConnectionsReusesOrFreesTheTemporaryDatabase) {
    TempDir dir;
    TKELPARSession* session = DefaultSession();
    // The default session keeps connections, so after CloseDatabase the database stays connected
    // at zero references, and opening the same folder again returns the same component and handle.
    TKELPARDatabase* first = session->OpenDatabase(dir.path());
    TDataDirectory* directory = first->Handle();
    session->CloseDatabase(first);
    EXPECT_TRUE(first->Connected());  // kept with no references
    TKELPARDatabase* again = session->OpenDatabase(dir.path());
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->Handle(), directory);
    session->CloseDatabase(again);

    // KeepConnection switched off at no references closes at once.
    first->SetKeepConnection(false);
    // Switching KeepConnection off on an unreferenced database closes it at once and releases its
    // directory.
    EXPECT_FALSE(first->Connected());
    EXPECT_EQ(DirectoryCount(session), 0u);
}

TEST_F(Database, KeepConnectionOffClosesAtZeroReferences) {
    TempDir dir;
    TKELPARSession* session = NewSession("S");
    // With KeepConnections off, two opens of one folder give one database with two references; the
    // first close leaves it connected and the second frees it.
    session->SetKeepConnections(false);
    TKELPARDatabase* temporary = session->OpenDatabase(dir.path());
    session->OpenDatabase(dir.path());
    EXPECT_EQ(temporary->RefCount(), 2);
    session->CloseDatabase(temporary);
    EXPECT_TRUE(temporary->Connected());
    session->CloseDatabase(temporary);  // freed
    // After the second close the temporary pointer no longer refers to a live database, so only
    // the session's lists are read.
    EXPECT_TRUE(session->Databases().empty());
    EXPECT_EQ(DirectoryCount(session), 0u);

    // A placed database is closed, not freed.
    TKELPARDatabase* placed = Placed(session, "Placed", dir.path());
    placed->SetKeepConnection(false);
    // OpenDatabase also finds a placed database by name, ignoring case; at zero references it is
    // disconnected but, being placed, stays in the session's list.
    ASSERT_EQ(session->OpenDatabase("placed"), placed);
    session->CloseDatabase(placed);
    EXPECT_FALSE(placed->Connected());
    EXPECT_EQ(session->Databases().size(), 1u);
}

TEST_F(Database, FailedOpenFreesTheTemporaryDatabase) {
    SetSessionEngine(&engine_);
    // The recording engine raises inside OpenDataDirectory; the temporary database made for the
    // call is dropped from the session and the session lock is released.
    engine_.fail_open_directory = true;
    TKELPARSession* session = NewSession("S");
    EXPECT_THROW(session->OpenDatabase("/nowhere"), EKELPAREngineError);
    EXPECT_TRUE(session->Databases().empty());
    EXPECT_EQ(session->LockCount(), 0);
}

TEST_F(Database, FreeingASessionMovesItsDatabasesToTheDefaultSession) {
    TempDir dir;
    TKELPARSession* session = NewSession("Work");
    auto* database = TComponent::Create<TKELPARDatabase>(Owner());
    // The session name is set first, so Session() resolves to Work at once.
    database->SetSessionName("Work");
    database->SetDatabaseName("Books");
    database->SetDirectory(dir.path());
    EXPECT_EQ(database->Session(), session);
    database->Open();
    EXPECT_TRUE(session->Active());
    // A temporary database on another folder is opened in Work so that it goes with the session.
    TKELPARDatabase* temporary = session->OpenDatabase(dir.path() + "/sub");
    (void)temporary;
    // Deleting the session closes its databases and hands the placed one to the default session,
    // leaving its session name empty.
    delete session;
    EXPECT_FALSE(database->Connected());
    EXPECT_EQ(database->Session(), DefaultSession());
    EXPECT_EQ(database->SessionName(), "");
    // Stopping a session frees its temporary databases and closes the rest.
    TKELPARSession* other = NewSession("Other");
    TKELPARDatabase* kept = other->OpenDatabase(dir.path());
    TKELPARDatabase* named = Placed(other, "Named", dir.path());
    named->Open();
    (void)kept;
    // Stopping, as opposed to deleting, frees the temporary database and leaves only the placed
    // one in the list, disconnected.
    other->SetActive(false);
    EXPECT_EQ(other->Databases(), std::vector<TKELPARDatabase*>{named});
    EXPECT_FALSE(named->Connected());
}

TEST_F(Database, ANamedDatabaseReplacesAnUnreferencedTemporaryOne) {
    TempDir dir;
    TKELPARSession* session = DefaultSession();
    // A temporary database opened by a name holds that name while it is referenced, so placing a
    // database named Books fails. Once CloseDatabase brings it to zero references, the placed one
    // takes the name and is found ignoring case.
    TKELPARDatabase* temporary = session->OpenDatabase("Books");
    EXPECT_EQ(ErrorOf([&] { Placed(Owner(), "Books", dir.path()); }), "Database name Books already exists.");
    session->CloseDatabase(temporary);
    TKELPARDatabase* placed = Placed(Owner(), "Books", dir.path());
    EXPECT_EQ(session->DoFindDatabase("books"), placed);
}

// Registers itself with the database when constructed; when the database disconnects it, it
// records its id and unregisters. It holds a reference, so the database must outlive it.
class FakeDataSet : public TKELPARDatabaseDataSet {
public:
    FakeDataSet(TKELPARDatabase& database, std::vector<int>& log, int id) : database_(database), log_(log), id_(id) {
        database_.AddDataSet(this);
    }
    void Disconnect() override {
        log_.push_back(id_);
        // Unregistering here shrinks the database's list while the database is still walking it.
        database_.RemoveDataSet(this);
    }
    const std::string& SessionName() const override { return session_name_; }
    void SetSessionName(const std::string& value) override { session_name_ = value; }
    void StoreSessionName(const std::string& value) override { session_name_ = value; }

private:
    std::string session_name_;
    TKELPARDatabase& database_;
    std::vector<int>& log_;
    int id_;
};

TEST_F(Database, CloseDisconnectsTheDataSetsLastFirst) {
    TempDir dir;
    TKELPARDatabase* database = Placed(Owner(), "Books", dir.path());
    database->Open();
    std::vector<int> log;
    // a registers before b.
    FakeDataSet a(*database, log, 1), b(*database, log, 2);
    database->Close();
    // Close disconnects in the reverse order of registration, b (2) before a (1), and leaves the
    // list empty.
    EXPECT_EQ(log, (std::vector<int>{2, 1}));
    EXPECT_TRUE(database->DataSets().empty());
}

}  // namespace
}  // namespace kelpar::testing
