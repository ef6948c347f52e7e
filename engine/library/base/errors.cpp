// Engine errors. The error context holds the last error raised through
// RaiseEngineError; the exception copies what it needs when it is built.
#include "engine/library/base/errors.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <mutex>
#include <stdexcept>

#include "engine/library/base/undo_memory.h"
#include "platform/critical_section.h"
#include "platform/fork_guard.h"

namespace kelpar {
namespace {

// One message per code. Placeholders "%s" are filled, left to right, by the
// context slots listed beside the text.
struct ErrorEntry {
    // Looked up by FindEntry. Codes not in the table fall back to the generic text.
    uint16_t code;
    const char* name;
    int string_id;  // 0: no text of its own
    const char* text;
    // Indexes into the context strings, in the order SetErrorContext stores them: 0 server, 1
    // user, 2 database, 3 table, 4 field, 5 index, 6 message. Slots left out of an initializer are
    // zero.
    std::array<int8_t, 3> slots;
};

// When GetErrorMessage meets a slot of X, that "%s" is copied as plain text and no later slot is
// used.
constexpr int8_t X = -1;  // unused slot

// Example: KELPAR_KEYVIOL with index "ByName" and table "Orders" reads "Duplicate key found in the
// index 'ByName' of the table 'Orders'", the index from slot 5 first, then the table from slot 3.
const ErrorEntry kErrorTable[] = {
    {0, "KELPAR_NONE", 0, nullptr, {}},
    {8705, "KELPAR_BOF", 12280, "Beginning of table '%s' unexpectedly encountered", {3}},
    {8706, "KELPAR_EOF", 12281, "End of table '%s' unexpectedly encountered", {3}},
    {8708, "KELPAR_KEYORRECDELETED", 12251, "Record has been changed or deleted by another user, session, or table cursor in the table '%s'", {3}},
    {8709, "KELPAR_NOCURRREC", 12295, "No current record in the table '%s'", {3}},
    {8710, "KELPAR_RECNOTFOUND", 12282, "Record not found in the table '%s'", {3}},
    {8711, "KELPAR_ENDOFBLOB", 12269, "End of blob data in the table '%s' reached prematurely", {3}},
    {8961, "KELPAR_HEADERCORRUPT", 12256, "Header information corrupt in the table '%s'", {3}},
    {8962, "KELPAR_FILECORRUPT", 12258, "Data record buffers corrupt in the table '%s'", {3}},
    {8963, "KELPAR_MEMOCORRUPT", 12259, "BLOB block buffers corrupt in the table '%s'", {3}},
    {8965, "KELPAR_INDEXCORRUPT", 12257, "Index page buffers corrupt in the table '%s'", {3}},
    {9217, "KELPAR_READERR", 12242, "Error reading from the table '%s'", {3}},
    {9218, "KELPAR_WRITEERR", 12243, "Error writing to the table '%s'", {3}},
    {9220, "KELPAR_FILEDELETEFAIL", 12237, "Cannot delete the table '%s'", {3}},
    {9221, "KELPAR_FILENOACCESS", 12236, "Error accessing header information for the table '%s'", {3}},
    {9477, "KELPAR_RECTOOBIG", 12253, "Maximum record size exceeded in the table '%s'", {3}},
    {9479, "KELPAR_TABLEFULL", 12294, "The table '%s' is full and cannot contain any more data", {3}},
    {9482, "KELPAR_INTERNALLIMIT", 12285, "Too many filters defined for the table '%s'", {3}},
    {9487, "KELPAR_INDEXLIMIT", 12254, "Maximum or minimum limits on number of indexes or fields in an index exceeded in the table '%s'", {3}},
    {9492, "KELPAR_FLDLIMIT", 12252, "Maximum or minimum limits on number of fields, auto-increment field value, or field size exceeded in the table '%s'", {3}},
    {9494, "KELPAR_OPENBLOBLIMIT", 12272, "Too many blobs opened in the table '%s'", {3}},
    {9498, "KELPAR_BLOBLIMIT", 12273, "Too many blob fields or invalid blob block size specified for the table '%s'", {3}},
    {9729, "KELPAR_KEYVIOL", 12250, "Duplicate key found in the index '%s' of the table '%s'", {5, 3}},
    {9730, "KELPAR_MINVALERR", 12263, "The value for the field '%s' in the table '%s' is below the minimum allowable value", {4, 3}},
    {9731, "KELPAR_MAXVALERR", 12264, "The value for the field '%s' in the table '%s' is above the maximum allowable value", {4, 3}},
    {9732, "KELPAR_REQDERR", 12262, "A value must be provided for the field '%s' in the table '%s'", {4, 3}},
    {9985, "KELPAR_OUTOFRANGE", 12260, "Invalid field number or name '%s' specified for the table '%s'", {4, 3}},
    {9993, "KELPAR_PRIMARYKEYREDEFINE", 12274, "A primary index is already defined for the table '%s' and cannot be added again", {3}},
    {9998, "KELPAR_INVALIDBLOBOFFSET", 12270, "Invalid blob offset into the table '%s' specified", {3}},
    {10000, "KELPAR_INVALIDFLDTYPE", 12265, "Invalid field definition specified for the field '%s' in the table '%s'", {4, 3}},
    {10006, "KELPAR_INVALIDVCHKSTRUCT", 12286, "Invalid default, min or max validity check, or expression specified for the field '%s' in the table '%s'", {4, 3}},
    {10010, "KELPAR_INDEXNAMEREQUIRED", 12276, "The secondary index name is missing or not specified for the table '%s'", {3}},
    {10015, "KELPAR_INVALIDPASSWORD", 12289, "Password provided for the table '%s' is invalid", {3}},
    {10022, "KELPAR_INVALIDINDEXNAME", 12278, "Invalid secondary index name '%s' specified for the table '%s'", {5, 3}},
    {10023, "KELPAR_INVALIDIDXDESC", 12279, "Invalid field number '%s' specified in the index '%s' for the table '%s'", {4, 5, 3}},
    {10026, "KELPAR_INVALIDKEY", 12261, "Invalid key size specified in the index '%s' for the table '%s'", {5, 3}},
    {10027, "KELPAR_INDEXEXISTS", 12277, "The secondary index '%s' already exists for the table '%s'", {5, 3}},
    {10029, "KELPAR_INVALIDBLOBLEN", 12267, "Invalid blob length in the table '%s'", {3}},
    {10030, "KELPAR_INVALIDBLOBHANDLE", 12271, "Invalid blob handle for the table '%s' specified", {3}},
    {10031, "KELPAR_TABLEOPEN", 12241, "The table '%s' is already in use", {3}},
    {10038, "KELPAR_INVALIDFIELDNAME", 12287, "Invalid or duplicate field name '%s' specified for the table '%s'", {4, 3}},
    {10050, "KELPAR_NOSUCHFILTER", 12283, "Invalid filter handle specified for the table '%s'", {3}},
    {10051, "KELPAR_INVALIDFILTER", 12284, "Filter error for the table '%s' - %s", {3, 6}},
    {10055, "KELPAR_INVALIDINDEXDELETE", 12275, "The primary index cannot be removed from the table '%s'", {3}},
    {10241, "KELPAR_LOCKED", 12238, "The table '%s' is already locked by another user", {3}},
    {10242, "KELPAR_UNLOCKFAILED", 12240, "Cannot unlock table or record in the table '%s'", {3}},
    {10249, "KELPAR_LOCKTIMEOUT", 12239, "General lock failure with the table '%s'", {3}},
    {10253, "KELPAR_NEEDEXCLACCESS", 12255, "The table '%s' must be opened exclusively", {3}},
    {10258, "KELPAR_RECLOCKFAILED", 12244, "Record in the table '%s' is in use by another user", {3}},
    {10498, "KELPAR_NOTSUFFTABLERIGHTS", 12288, "Insufficient rights to the table '%s', a password is required", {3}},
    {10753, "KELPAR_NOTABLOB", 12268, "Invalid blob field '%s' specified for the table '%s'", {4, 3}},
    {10758, "KELPAR_NOTINITIALIZED", 12292, "The database engine is not initialized", {}},
    {11010, "KELPAR_OSENOENT", 12234, "Table '%s' does not exist", {3}},
    {11012, "KELPAR_OSEMFILE", 12245, "Too many operating system files open while attempting to open the table '%s'", {3}},
    {11013, "KELPAR_OSEACCES", 12235, "Access denied to table '%s'", {3}},
    {11014, "KELPAR_OSEBADF", 12246, "Invalid operating system file handle for the table '%s'", {3}},
    {11016, "KELPAR_OSENOMEM", 12233, "There is insufficient operating system memory available for the current operation", {}},
    {11017, "KELPAR_OSEINVMEM", 12290, "Invalid length for the in-memory table '%s'", {3}},
    {11023, "KELPAR_OSENODEV", 12248, "Access denied to logical operating system device for the table '%s'", {3}},
    {11025, "KELPAR_OSENOTSAM", 12247, "The table '%s' has been moved", {3}},
    {11047, "KELPAR_OSUNKNOWN", 12232, "An unknown operating system error occurred with the table '%s'", {3}},
    {11276, "KELPAR_REMOTECOMMLOST", 12299, "The connection to the database server at '%s' has been lost", {0}},
    {11279, "KELPAR_REMOTEUNKNOWN", 12300, "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log", {6, 0}},
    {11280, "KELPAR_REMOTECONNECT", 12301, "A connection to the database server at '%s' cannot be established", {0}},
    {11281, "KELPAR_REMOTENOLOGIN", 12302, "A connection to the database server at '%s' cannot be established, the server is not accepting new logins", {0}},
    {11282, "KELPAR_REMOTEMAXCONNECT", 12303, "A connection to the database server at '%s' cannot be established, the maximum number of connections has been reached", {0}},
    {11283, "KELPAR_REMOTEADDRESSBLOCK", 12304, "A connection to the database server at '%s' cannot be established, the client address is blocked", {0}},
    {11284, "KELPAR_REMOTECALLBACK", 0, nullptr, {}},
    {11285, "KELPAR_REMOTECALLBACKERR", 12305, "A server callback error occurred for the database server at '%s'", {0}},
    {11286, "KELPAR_REMOTEVERSION", 12306, "A call to the database server at '%s' failed, the client engine version does not match the server", {0}},
    {11287, "KELPAR_REMOTEINVLOGIN", 12307, "A connection to the database server at '%s' cannot be established, the login information provided is invalid", {0}},
    {11288, "KELPAR_REMOTENOTAUTH", 12308, "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'", {1, 2, 0}},
    {11289, "KELPAR_REMOTENOTADMIN", 12309, "The user '%s' is not authorized to perform administration functions on the database server at '%s'", {1, 0}},
    {11290, "KELPAR_REMOTEINVUSER", 12310, "The user name is either invalid or blank", {}},
    {11291, "KELPAR_REMOTENOUSER", 12311, "The user '%s' does not exist on the database server at '%s'", {1, 0}},
    {11292, "KELPAR_REMOTEDUPUSER", 12312, "The user '%s' already exists on the database server at '%s'", {1, 0}},
    {11293, "KELPAR_REMOTEINVDB", 12313, "The database name or directory is either invalid or blank", {}},
    {11294, "KELPAR_REMOTENODB", 12314, "The database '%s' does not exist on the database server at '%s'", {2, 0}},
    {11295, "KELPAR_REMOTEDUPDB", 12315, "The database '%s' already exists on the database server at '%s'", {2, 0}},
    {11296, "KELPAR_REMOTEINVDBUSER", 12316, "The database user name is either invalid or blank", {}},
    {11297, "KELPAR_REMOTENODBUSER", 12317, "The database user '%s' does not exist for the database '%s' on the database server at '%s'", {1, 2, 0}},
    {11298, "KELPAR_REMOTEDUPDBUSER", 12318, "The database user '%s' already exists for the database '%s' on the database server at '%s'", {1, 2, 0}},
    {11299, "KELPAR_REMOTEINVREQUEST", 12319, "An invalid or unknown request was made to the database server at '%s'", {0}},
    {11300, "KELPAR_IMPORTERROR", 12320, "An error occurred during the import into the table '%s' - %s", {3, 6}},
    {11301, "KELPAR_EXPORTERROR", 12321, "An error occurred during the export from the table '%s' - %s", {3, 6}},
    {11949, "KELPAR_SQLPARSE", 12293, "SQL error - %s", {6}},
    {12035, "KELPAR_OLDVERSION", 12249, "The table '%s' is not the correct version", {3}},
    {12292, "KELPAR_SEARCHCOLREQD", 12266, "Invalid field type specified for the index '%s' in the table '%s'", {5, 3}},
    {13060, "KELPAR_TABLEEXISTS", 12296, "The table '%s' already exists", {3}},
    {15001, "KELPAR_COMPRESS", 12297, "Error compressing data", {}},
    {15002, "KELPAR_UNCOMPRESS", 12298, "Error uncompressing data", {}},
    {15878, "KELPAR_CANNOTLOADLDDRV", 12291, "The language driver for the table '%s' is not available or installed", {3}},
};

// Indexed by request code: position 0 is REQUEST_RECONNECT, position 1 REQUEST_LOGIN, and so on.
// An insertion shifts every later name.
const char* const kRequestNames[] = {
    "REQUEST_RECONNECT", "REQUEST_LOGIN", "REQUEST_LOGOUT", "REQUEST_SESSIONPARAMS",
    "REQUEST_GETTABLENAMES", "REQUEST_OPENDATADIR", "REQUEST_CLOSEDATADIR", "REQUEST_ADDPASSWORD",
    "REQUEST_DELPASSWORD", "REQUEST_DELALLPASSWORDS", "REQUEST_GETDBNAMES", "REQUEST_STARTTXN",
    "REQUEST_COMMITTXN", "REQUEST_ROLLBACKTXN", "REQUEST_CREATECURSOR", "REQUEST_OPENCURSOR",
    "REQUEST_CLOSECURSOR", "REQUEST_CLONECURSOR", "REQUEST_FREECURSOR", "REQUEST_SETINDEXNAME",
    "REQUEST_SETTOBEGIN", "REQUEST_SETTOEND", "REQUEST_SETTORECNO", "REQUEST_SETTORECBUF",
    "REQUEST_GETCURRECORD", "REQUEST_CLONECURRECORD", "REQUEST_GETNEXTRECORD", "REQUEST_GETPRIORRECORD",
    "REQUEST_APPENDRECORD", "REQUEST_MODIFYRECORD", "REQUEST_DELETERECORD", "REQUEST_FLUSHBUFFERS",
    "REQUEST_FLUSHOSBUFFERS", "REQUEST_REFRESH", "REQUEST_SETTOBOOKMARK", "REQUEST_FIND",
    "REQUEST_SETRANGE", "REQUEST_RESETRANGE", "REQUEST_TABLEISLOCKED", "REQUEST_RECORDISLOCKED",
    "REQUEST_WRITELOCKTABLE", "REQUEST_WRITEUNLOCKTABLE", "REQUEST_WRITEUNLOCKRECORD", "REQUEST_LOCKSEMAPHORE",
    "REQUEST_UNLOCKSEMAPHORE", "REQUEST_GETDATAHEADER", "REQUEST_TABLEEXISTS", "REQUEST_PROGRESSCALLBACK",
    "REQUEST_CREATETABLE", "REQUEST_RESTRUCTURETABLE", "REQUEST_REPAIRTABLE", "REQUEST_UPGRADETABLE",
    "REQUEST_EMPTYTABLE", "REQUEST_DELETETABLE", "REQUEST_RENAMETABLE", "REQUEST_OPTIMIZETABLE",
    "REQUEST_COPYTABLE", "REQUEST_ADDPRIMARYINDEX", "REQUEST_ADDSECONDARYINDEX", "REQUEST_DELETEINDEX",
    "REQUEST_DELETEALLINDEXES", "REQUEST_SUPPRESSAUTOINC", "REQUEST_OPENBLOB", "REQUEST_FREEBLOB",
    "REQUEST_FREEALLBLOBS", "REQUEST_GETBLOB", "REQUEST_PUTBLOB", "REQUEST_TRUNCATEBLOB",
    "REQUEST_GETBLOBSIZE", "REQUEST_ADDEXPRFILTER", "REQUEST_ADDCALLBACKFILTER", "REQUEST_DROPFILTER",
    "REQUEST_ACTIVATEFILTER", "REQUEST_DEACTIVATEFILTER", "REQUEST_GETFILTEROPTIMIZELEVEL", "REQUEST_CALLBACKRESPONSE",
    "REQUEST_CREATESTMT", "REQUEST_PREPARESTMT", "REQUEST_SETSTMTPARAMS", "REQUEST_EXECUTESTMT",
    "REQUEST_FREESTMT", "REQUEST_SAVERESULT", "REQUEST_CONNECTPARAMS", "REQUEST_BEGINBUFFERLOAD",
    "REQUEST_ENDBUFFERLOAD", "REQUEST_BEGINBUFFERSAVE", "REQUEST_ENDBUFFERSAVE", "REQUEST_GETUSERNAMES",
    "REQUEST_ADDUSER", "REQUEST_MODIFYUSER", "REQUEST_DELETEUSER", "REQUEST_GETUSER",
    "REQUEST_ADDDB", "REQUEST_MODIFYDB", "REQUEST_DELETEDB", "REQUEST_GETDB",
    "REQUEST_GETDBUSERNAMES", "REQUEST_ADDDBUSER", "REQUEST_MODIFYDBUSER", "REQUEST_DELETEDBUSER",
    "REQUEST_GETDBUSER", "REQUEST_MODIFYCONFIG", "REQUEST_GETCONFIG", "REQUEST_GETLOG",
    "REQUEST_STARTSERVER", "REQUEST_STOPSERVER", "REQUEST_GETUPTIME", "REQUEST_GETMEMORYUSAGE",
    "REQUEST_GETMAINPORT", "REQUEST_GETADMINPORT", "REQUEST_GETSESSIONS", "REQUEST_GETCONNECTEDSESSIONS",
    "REQUEST_GETSESSIONINFO", "REQUEST_DISCONNECTSESSION", "REQUEST_REMOVESESSION", "REQUEST_IMPORTTABLE",
    "REQUEST_EXPORTTABLE",
};

constexpr const char* kUnknownError = "An unknown error occurred";

// A linear scan that returns the first entry with the code, or nullptr. Code 0 finds KELPAR_NONE,
// whose text is null, so it is reported as the unknown error.
const ErrorEntry* FindEntry(uint16_t code) {
    for (const ErrorEntry& e : kErrorTable)
        if (e.code == code) return &e;
    return nullptr;
}

// One per process and shared by every thread. The lock guards both the code and the seven strings.
struct ErrorContext {
    CriticalSection lock;
    uint16_t code = 0;
    std::array<std::string, kErrorContextSlots> strings;
};

ErrorContext& Context() {
    // Since it is never deleted, it is not destroyed at exit, so errors raised from other static
    // destructors still find it.
    static ErrorContext* context = new ErrorContext;  // lives until the process ends
    return *context;
}

// The accessor handed to the fork hooks below.
CriticalSection& ContextLock() { return Context().lock; }

// Runs once during static initialization. The bool exists only to make the lambda run.
[[maybe_unused]] const bool error_context_fork_hooks = [] {
    os::InstallForkLockHooks(os::ForkLockRank::ErrorContext, os::ForkHooksOf<&ContextLock>());
    return true;
}();

// Context strings are ShortStrings of at most 255 characters.
std::string Short(const std::string& s) { return s.size() > 255 ? s.substr(0, 255) : s; }

}  // namespace

// Copies the message and each context string at construction, so a later change to the shared
// context leaves this exception as it was. Example: code 11013 with table "Orders" gives "KELPAR
// Engine Error # 11013 Access denied to table 'Orders'".
EKELPAREngineError::EKELPAREngineError(uint16_t code) : ErrorCode(code) {
    const std::string text = GetErrorMessage(code);
    ErrorServer = GetErrorContext(kContextServer);
    ErrorUser = GetErrorContext(kContextUser);
    ErrorDatabase = GetErrorContext(kContextDatabase);
    ErrorTable = GetErrorContext(kContextTable);
    ErrorField = GetErrorContext(kContextField);
    ErrorIndex = GetErrorContext(kContextIndex);
    ErrorText = GetErrorContext(kContextMessage);
    Message = "KELPAR Engine Error # " + std::to_string(code) + " " + text;
}

void RaiseEngineError(uint16_t code, const std::string& server, const std::string& user,
                      const std::string& database, const std::string& table,
                      const std::string& field, const std::string& index,
                      const std::string& message) {
    // The context is the process's: held until the error is made from it,
    // so that another thread's error cannot come in between and lend this
    // one its text (or none).
    std::lock_guard guard(ContextLock());
    // Clear, set and the constructor's reads each take the same lock again while this thread
    // already holds it, so the holding thread enters it a second time.
    ClearErrorContext();
    SetErrorContext(code, server, user, database, table, field, index, message);
    throw EKELPAREngineError(code);
}

// Sets no context, so the exception carries whatever context the last error in any thread left
// behind.
void RaiseEngineErrorCode(uint16_t code) { throw EKELPAREngineError(code); }

const char* const kOutOfMemoryNothingStands =
    "The process ran out of memory: the call was stopped and nothing of it stands";

namespace {

// A block held back from normal use and freed when memory runs out, so that making the error and
// undoing the call have some room.
constexpr size_t kMemoryReserveBytes = 256 * 1024;
std::atomic<void*> memory_reserve{nullptr};

// An out-of-memory error made while there was memory, raised when there is
// too little left even to make one (an exception_ptr raises its object
// again without a copy).
std::exception_ptr MadeOutOfMemoryError() {
    // ErrorText and Message are filled here directly rather than read from the shared context, so
    // building this error never changes that context.
    EKELPAREngineError made(KELPAR_OSENOMEM);
    made.ErrorText = kOutOfMemoryNothingStands;
    made.Message = "KELPAR Engine Error # 11016 " + std::string(ErrorMessageText(KELPAR_OSENOMEM)) + ": " +
                   kOutOfMemoryNothingStands;
    return std::make_exception_ptr(made);
}

std::exception_ptr& LastOutOfMemoryError() {
    // Built on first use. If building it throws, the static is left uninitialized and the next
    // call tries again.
    static std::exception_ptr made = MadeOutOfMemoryError();
    return made;
}

// Only the exception the allocation raised (not yet an engine error).
bool IsAllocationFailure(const std::exception_ptr& failure) {
    // Only bad_alloc and length_error count. Anything else, including an engine error already
    // made, does not.
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const std::length_error&) {
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace

// A null pointer is false. An engine error counts only with code 11016; any other exception counts
// if it is a raw allocation failure.
bool IsOutOfMemory(const std::exception_ptr& failure) noexcept {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const EKELPAREngineError& e) {
        return e.ErrorCode == KELPAR_OSENOMEM;
    } catch (...) {
        return IsAllocationFailure(failure);
    }
}

// RaiseOutOfMemory always throws, so the result always comes from the catch.
std::exception_ptr AsOutOfMemoryError(const std::string& database, const std::string& table, const char* stands) {
    try {
        RaiseOutOfMemory(database, table, stands);
    } catch (...) {
        return std::current_exception();
    }
}

// The number of live TOutOfMemoryUndo objects that are active. While it is above zero,
// KeepMemoryReserve does not take the reserve back.
std::atomic<int> out_of_memory_undos{0};

// Order matters: the undo pools are prepared and the out-of-memory error is built while memory is
// still free, and only then is the reserve allocated.
void KeepMemoryReserve() noexcept {
    if (memory_reserve.load(std::memory_order_acquire) != nullptr) return;
    // The undo pools are mapped at the first call, long before any undo.
    undo_memory::Prepare();
    // An undo still running may need the memory that the reserve would take.
    if (out_of_memory_undos.load(std::memory_order_acquire) > 0) return;
    try {
        LastOutOfMemoryError();
    } catch (...) {
        return;
    }
    void* block = std::malloc(kMemoryReserveBytes);
    if (block == nullptr) return;
    void* none = nullptr;
    // Two threads may both allocate. The exchange keeps one block, and the loser frees its own.
    if (!memory_reserve.compare_exchange_strong(none, block, std::memory_order_acq_rel)) std::free(block);
}

void FreeMemoryReserve() noexcept {
    // The exchange makes sure only one caller gets the block and frees it, even when called from
    // several threads.
    if (void* block = memory_reserve.exchange(nullptr, std::memory_order_acq_rel)) std::free(block);
}

// Active only for out-of-memory failures. It enters the undo memory, counts itself so the reserve
// is not taken back, and frees the reserve for the undo's use.
TOutOfMemoryUndo::TOutOfMemoryUndo(const std::exception_ptr& failure) noexcept : active_(IsOutOfMemory(failure)) {
    if (!active_) return;
    undo_memory::Enter();
    out_of_memory_undos.fetch_add(1, std::memory_order_acq_rel);
    FreeMemoryReserve();
}

// Undoes the constructor's steps in reverse order, and only if the constructor did them.
TOutOfMemoryUndo::~TOutOfMemoryUndo() {
    if (!active_) return;
    out_of_memory_undos.fetch_sub(1, std::memory_order_acq_rel);
    undo_memory::Leave();
}

// The reserve is freed first so the context strings and the exception can be allocated.
void RaiseOutOfMemory(const std::string& database, const std::string& table, const char* stands) {
    FreeMemoryReserve();
    try {
        RaiseEngineError(KELPAR_OSENOMEM, {}, {}, database, table, {}, {},
                         stands != nullptr ? stands : kOutOfMemoryNothingStands);
    } catch (const EKELPAREngineError&) {
        // The error was made as asked; it passes on unchanged.
        throw;
    } catch (...) {
        // Not even the error could be made.
        std::rethrow_exception(LastOutOfMemoryError());
    }
}

// Must be called inside a catch handler, since the bare throw rethrows the exception being
// handled. Allocation failures become 11016 with the given database and table; anything else
// passes on unchanged.
void RethrowAsEngineError(const std::string& database, const std::string& table, const char* stands) {
    if (IsAllocationFailure(std::current_exception())) RaiseOutOfMemory(database, table, stands);
    throw;
}

// Like RethrowAsEngineError, but with empty context and the default text.
void LeaveFailedCall() {
    if (IsAllocationFailure(std::current_exception())) RaiseOutOfMemory();
    throw;
}

std::exception_ptr AsEngineError(std::exception_ptr failure, const std::string& database,
                                 const std::string& table, const char* stands) {
    // Null pointers, engine errors and every non-allocation failure are returned as they are.
    if (!failure || !IsAllocationFailure(failure)) return failure;
    try {
        RaiseOutOfMemory(database, table, stands);
    } catch (...) {
        return std::current_exception();
    }
}

void CheckEngineResult(uint16_t code) {
    // 0 means success. Any other code raises with the context already set.
    if (code != 0) RaiseEngineErrorCode(code);
}

void ClearErrorContext() {
    ErrorContext& c = Context();
    std::lock_guard guard(c.lock);
    c.code = 0;
    // Strings are cleared rather than reassigned, so the array keeps its size.
    for (std::string& s : c.strings) s.clear();
}

void SetErrorContext(uint16_t code, const std::string& server, const std::string& user,
                     const std::string& database, const std::string& table,
                     const std::string& field, const std::string& index,
                     const std::string& message) {
    ErrorContext& c = Context();
    std::lock_guard guard(c.lock);
    c.code = code;
    // Each string is cut to 255 characters. The brace list fills the slots in the order the error
    // table's slot numbers use.
    c.strings = {Short(server), Short(user),  Short(database), Short(table),
                 Short(field),  Short(index), Short(message)};
}

std::string GetErrorContext(int slot) {
    // A slot out of range gives an empty string instead of reading past the array.
    if (slot < 0 || slot >= kErrorContextSlots) return {};
    ErrorContext& c = Context();
    std::lock_guard guard(c.lock);
    return c.strings[slot];
}

uint16_t GetLastErrorCode() {
    ErrorContext& c = Context();
    std::lock_guard guard(c.lock);
    return c.code;
}

// For a caller that needs several reads to agree, such as the code and its strings. Every Lock
// must be matched by an Unlock on the same thread.
void LockErrorContext() { Context().lock.Enter(); }
void UnlockErrorContext() { Context().lock.Leave(); }

// Returns the table's template with its "%s" unfilled, and takes no lock. It serves the
// out-of-memory path, which must not depend on the shared context.
const char* ErrorMessageText(uint16_t code) {
    const ErrorEntry* e = FindEntry(code);
    return e && e->text ? e->text : kUnknownError;
}

std::string GetErrorMessage(uint16_t code) {
    const ErrorEntry* e = FindEntry(code);
    if (!e || !e->text) return kUnknownError;
    ErrorContext& c = Context();
    std::lock_guard guard(c.lock);
    // One pass over the text: a "%s" inside a context string stays text.
    std::string out;
    size_t next_slot = 0;
    for (const char* p = e->text; *p; ++p) {
        // A "%s" is filled only while there are slots left and the next one is not X. Otherwise
        // the '%' is copied as it stands.
        if (p[0] == '%' && p[1] == 's' && next_slot < e->slots.size() &&
            e->slots[next_slot] != X) {
            out += c.strings[e->slots[next_slot++]];
            // Skips the 's' of the placeholder just filled.
            ++p;
        } else {
            out += *p;
        }
    }
    // The whole message, with context filled in, is cut to kMaxErrorMessage characters.
    if (out.size() > kMaxErrorMessage) out.resize(kMaxErrorMessage);
    return out;
}

std::string ErrorCodeName(uint16_t code) {
    const ErrorEntry* e = FindEntry(code);
    // Unlisted codes give an empty name, not the unknown-error text.
    return e ? e->name : std::string();
}

std::string RequestCodeName(uint32_t code) {
    constexpr size_t n = sizeof(kRequestNames) / sizeof(kRequestNames[0]);
    // Codes past the end of the list give an empty name.
    return code < n ? kRequestNames[code] : std::string();
}

}  // namespace kelpar
