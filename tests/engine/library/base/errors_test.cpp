/*
 * Tests engine error reporting. RaiseEngineError throws an EKELPAREngineError whose text is
 * "KELPAR Engine Error # ", the code and the code's message. That message has its placeholders
 * filled from seven context strings, and those strings are kept as the standing context.
 * GetLastErrorCode, GetErrorContext and GetErrorMessage read this stored state, so each lookup
 * depends on the Raise just before it. The tests cover placeholder filling, a table of codes with
 * their constant names and texts, truncation, CheckEngineResult reusing the context, and the name
 * lookups.
 */
#include "engine/library/base/errors.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace kelpar {
namespace {

// Returns the thrown exception by value; if nothing is thrown it records a failure and returns a
// code-0 error so the caller can carry on.
EKELPAREngineError Raise(uint16_t code, const std::string& server, const std::string& user,
                         const std::string& database, const std::string& table,
                         const std::string& field, const std::string& index,
                         const std::string& message) {
    try {
        RaiseEngineError(code, server, user, database, table, field, index, message);
    } catch (const EKELPAREngineError& e) {
        return e;
    }
    ADD_FAILURE() << "no exception";
    return EKELPAREngineError(0);
}

// One raise with explicit context strings and the exact full text it must produce.
struct MessageCase {
    uint16_t code;
    std::string server, user, database, table, field, index, message;
    std::string expected;
};

TEST(EngineErrors, MessagesFillTheirPlaceholdersInOrder) {
    // Each message takes only the context strings it names, e.g. 11047 uses only the table. 11016
    // and 15001 use none. 11284 and the unknown code 65535 both give the generic unknown-error
    // text.
    const MessageCase cases[] = {
        {11010, "", "", "", "C:\\T\\A.DAT", "", "", "",
         "KELPAR Engine Error # 11010 Table 'C:\\T\\A.DAT' does not exist"},
        {9729, "", "", "", "books", "", "ByTitle", "",
         "KELPAR Engine Error # 9729 Duplicate key found in the index 'ByTitle' of the table "
         "'books'"},
        {10023, "", "", "", "books", "7", "ByTitle", "",
         "KELPAR Engine Error # 10023 Invalid field number '7' specified in the index 'ByTitle' "
         "for the table 'books'"},
        {11279, "10.0.0.1", "", "", "", "", "", "boom",
         "KELPAR Engine Error # 11279 An unknown error ('boom') occurred with the connection to "
         "the database server at '10.0.0.1', please check the server log"},
        {11047, "s", "u", "d", "t", "f", "i", "m",
         "KELPAR Engine Error # 11047 An unknown operating system error occurred with the table "
         "'t'"},
        {11016, "s", "u", "d", "t", "f", "i", "m",
         "KELPAR Engine Error # 11016 There is insufficient operating system memory available "
         "for the current operation"},
        {15001, "s", "u", "d", "t", "f", "i", "m", "KELPAR Engine Error # 15001 Error compressing data"},
        {10758, "", "", "", "t", "", "", "",
         "KELPAR Engine Error # 10758 The database engine is not initialized"},
        {11284, "", "", "", "t", "", "", "", "KELPAR Engine Error # 11284 An unknown error occurred"},
        {65535, "", "", "", "", "", "", "", "KELPAR Engine Error # 65535 An unknown error occurred"},
        {11949, "", "", "", "", "", "", "Expected FROM", "KELPAR Engine Error # 11949 SQL error - Expected FROM"},
        // A "%s" in a context string is text, not another placeholder.
        {9729, "", "", "", "t%s", "", "%s", "",
         "KELPAR Engine Error # 9729 Duplicate key found in the index '%s' of the table 't%s'"},
        {8706, "", "", "", "", "", "", "", "KELPAR Engine Error # 8706 End of table '' unexpectedly encountered"},
    };
    for (const MessageCase& c : cases) {
        EKELPAREngineError e =
            Raise(c.code, c.server, c.user, c.database, c.table, c.field, c.index, c.message);
        // ErrorTable and ErrorText keep the table and message strings even when the message does
        // not use them.
        EXPECT_EQ(e.ErrorCode, c.code);
        EXPECT_EQ(std::string(e.what()), c.expected);
        EXPECT_EQ(e.ErrorTable, c.table);
        EXPECT_EQ(e.ErrorText, c.message);
        // Each raise replaces the standing context, so the last code is always that of the row
        // just raised.
        EXPECT_EQ(GetLastErrorCode(), c.code);
    }
}

// Every code against one table of its constant name and its message, each
// placeholder filled with the letter of the context string it names, so a
// wrong word, quote or placeholder order in any message shows.
struct CodeCase {
    // The numeric code looked up in the engine's tables.
    uint16_t code;
    // The constant name ErrorCodeName must return for the code.
    const char* name;
    const char* text;  // <S>erver, <U>ser, <D>atabase, <T>able, <F>ield, <I>ndex, <M>essage
};

// The context passed is the tags themselves, so a filled message equals the table text exactly.
TEST(EngineErrors, EveryCodeHasItsNameAndText) {
    const CodeCase cases[] = {
        {0, "KELPAR_NONE", "An unknown error occurred"},
        {8705, "KELPAR_BOF", "Beginning of table '<T>' unexpectedly encountered"},
        {8706, "KELPAR_EOF", "End of table '<T>' unexpectedly encountered"},
        {8708, "KELPAR_KEYORRECDELETED",
         "Record has been changed or deleted by another user, session, or table cursor in the table '<T>'"},
        {8709, "KELPAR_NOCURRREC", "No current record in the table '<T>'"},
        {8710, "KELPAR_RECNOTFOUND", "Record not found in the table '<T>'"},
        {8711, "KELPAR_ENDOFBLOB", "End of blob data in the table '<T>' reached prematurely"},
        {8961, "KELPAR_HEADERCORRUPT", "Header information corrupt in the table '<T>'"},
        {8962, "KELPAR_FILECORRUPT", "Data record buffers corrupt in the table '<T>'"},
        {8963, "KELPAR_MEMOCORRUPT", "BLOB block buffers corrupt in the table '<T>'"},
        {8965, "KELPAR_INDEXCORRUPT", "Index page buffers corrupt in the table '<T>'"},
        {9217, "KELPAR_READERR", "Error reading from the table '<T>'"},
        {9218, "KELPAR_WRITEERR", "Error writing to the table '<T>'"},
        {9220, "KELPAR_FILEDELETEFAIL", "Cannot delete the table '<T>'"},
        {9221, "KELPAR_FILENOACCESS", "Error accessing header information for the table '<T>'"},
        {9477, "KELPAR_RECTOOBIG", "Maximum record size exceeded in the table '<T>'"},
        {9479, "KELPAR_TABLEFULL", "The table '<T>' is full and cannot contain any more data"},
        {9482, "KELPAR_INTERNALLIMIT", "Too many filters defined for the table '<T>'"},
        {9487, "KELPAR_INDEXLIMIT",
         "Maximum or minimum limits on number of indexes or fields in an index exceeded in the table '<T>'"},
        {9492, "KELPAR_FLDLIMIT",
         "Maximum or minimum limits on number of fields, auto-increment field value, or field size exceeded in "
         "the table '<T>'"},
        {9494, "KELPAR_OPENBLOBLIMIT", "Too many blobs opened in the table '<T>'"},
        {9498, "KELPAR_BLOBLIMIT", "Too many blob fields or invalid blob block size specified for the table '<T>'"},
        {9729, "KELPAR_KEYVIOL", "Duplicate key found in the index '<I>' of the table '<T>'"},
        {9730, "KELPAR_MINVALERR",
         "The value for the field '<F>' in the table '<T>' is below the minimum allowable value"},
        {9731, "KELPAR_MAXVALERR",
         "The value for the field '<F>' in the table '<T>' is above the maximum allowable value"},
        {9732, "KELPAR_REQDERR", "A value must be provided for the field '<F>' in the table '<T>'"},
        {9985, "KELPAR_OUTOFRANGE", "Invalid field number or name '<F>' specified for the table '<T>'"},
        {9993, "KELPAR_PRIMARYKEYREDEFINE",
         "A primary index is already defined for the table '<T>' and cannot be added again"},
        {9998, "KELPAR_INVALIDBLOBOFFSET", "Invalid blob offset into the table '<T>' specified"},
        {10000, "KELPAR_INVALIDFLDTYPE", "Invalid field definition specified for the field '<F>' in the table '<T>'"},
        {10006, "KELPAR_INVALIDVCHKSTRUCT",
         "Invalid default, min or max validity check, or expression specified for the field '<F>' in the table "
         "'<T>'"},
        {10010, "KELPAR_INDEXNAMEREQUIRED",
         "The secondary index name is missing or not specified for the table '<T>'"},
        {10015, "KELPAR_INVALIDPASSWORD", "Password provided for the table '<T>' is invalid"},
        {10022, "KELPAR_INVALIDINDEXNAME", "Invalid secondary index name '<I>' specified for the table '<T>'"},
        {10023, "KELPAR_INVALIDIDXDESC",
         "Invalid field number '<F>' specified in the index '<I>' for the table '<T>'"},
        {10026, "KELPAR_INVALIDKEY", "Invalid key size specified in the index '<I>' for the table '<T>'"},
        {10027, "KELPAR_INDEXEXISTS", "The secondary index '<I>' already exists for the table '<T>'"},
        {10029, "KELPAR_INVALIDBLOBLEN", "Invalid blob length in the table '<T>'"},
        {10030, "KELPAR_INVALIDBLOBHANDLE", "Invalid blob handle for the table '<T>' specified"},
        {10031, "KELPAR_TABLEOPEN", "The table '<T>' is already in use"},
        {10038, "KELPAR_INVALIDFIELDNAME", "Invalid or duplicate field name '<F>' specified for the table '<T>'"},
        {10050, "KELPAR_NOSUCHFILTER", "Invalid filter handle specified for the table '<T>'"},
        {10051, "KELPAR_INVALIDFILTER", "Filter error for the table '<T>' - <M>"},
        {10055, "KELPAR_INVALIDINDEXDELETE", "The primary index cannot be removed from the table '<T>'"},
        {10241, "KELPAR_LOCKED", "The table '<T>' is already locked by another user"},
        {10242, "KELPAR_UNLOCKFAILED", "Cannot unlock table or record in the table '<T>'"},
        {10249, "KELPAR_LOCKTIMEOUT", "General lock failure with the table '<T>'"},
        {10253, "KELPAR_NEEDEXCLACCESS", "The table '<T>' must be opened exclusively"},
        {10258, "KELPAR_RECLOCKFAILED", "Record in the table '<T>' is in use by another user"},
        {10498, "KELPAR_NOTSUFFTABLERIGHTS", "Insufficient rights to the table '<T>', a password is required"},
        {10753, "KELPAR_NOTABLOB", "Invalid blob field '<F>' specified for the table '<T>'"},
        {10758, "KELPAR_NOTINITIALIZED", "The database engine is not initialized"},
        {11010, "KELPAR_OSENOENT", "Table '<T>' does not exist"},
        {11012, "KELPAR_OSEMFILE", "Too many operating system files open while attempting to open the table '<T>'"},
        {11013, "KELPAR_OSEACCES", "Access denied to table '<T>'"},
        {11014, "KELPAR_OSEBADF", "Invalid operating system file handle for the table '<T>'"},
        {11016, "KELPAR_OSENOMEM",
         "There is insufficient operating system memory available for the current operation"},
        {11017, "KELPAR_OSEINVMEM", "Invalid length for the in-memory table '<T>'"},
        {11023, "KELPAR_OSENODEV", "Access denied to logical operating system device for the table '<T>'"},
        {11025, "KELPAR_OSENOTSAM", "The table '<T>' has been moved"},
        {11047, "KELPAR_OSUNKNOWN", "An unknown operating system error occurred with the table '<T>'"},
        {11276, "KELPAR_REMOTECOMMLOST", "The connection to the database server at '<S>' has been lost"},
        {11279, "KELPAR_REMOTEUNKNOWN",
         "An unknown error ('<M>') occurred with the connection to the database server at '<S>', please check "
         "the server log"},
        {11280, "KELPAR_REMOTECONNECT", "A connection to the database server at '<S>' cannot be established"},
        {11281, "KELPAR_REMOTENOLOGIN",
         "A connection to the database server at '<S>' cannot be established, the server is not accepting new "
         "logins"},
        {11282, "KELPAR_REMOTEMAXCONNECT",
         "A connection to the database server at '<S>' cannot be established, the maximum number of "
         "connections has been reached"},
        {11283, "KELPAR_REMOTEADDRESSBLOCK",
         "A connection to the database server at '<S>' cannot be established, the client address is blocked"},
        {11284, "KELPAR_REMOTECALLBACK", "An unknown error occurred"},
        {11285, "KELPAR_REMOTECALLBACKERR", "A server callback error occurred for the database server at '<S>'"},
        {11286, "KELPAR_REMOTEVERSION",
         "A call to the database server at '<S>' failed, the client engine version does not match the server"},
        {11287, "KELPAR_REMOTEINVLOGIN",
         "A connection to the database server at '<S>' cannot be established, the login information provided "
         "is invalid"},
        {11288, "KELPAR_REMOTENOTAUTH",
         "The user '<U>' is not authorized to perform this operation with the database '<D>' on the database "
         "server at '<S>'"},
        {11289, "KELPAR_REMOTENOTADMIN",
         "The user '<U>' is not authorized to perform administration functions on the database server at '<S>'"},
        {11290, "KELPAR_REMOTEINVUSER", "The user name is either invalid or blank"},
        {11291, "KELPAR_REMOTENOUSER", "The user '<U>' does not exist on the database server at '<S>'"},
        {11292, "KELPAR_REMOTEDUPUSER", "The user '<U>' already exists on the database server at '<S>'"},
        {11293, "KELPAR_REMOTEINVDB", "The database name or directory is either invalid or blank"},
        {11294, "KELPAR_REMOTENODB", "The database '<D>' does not exist on the database server at '<S>'"},
        {11295, "KELPAR_REMOTEDUPDB", "The database '<D>' already exists on the database server at '<S>'"},
        {11296, "KELPAR_REMOTEINVDBUSER", "The database user name is either invalid or blank"},
        {11297, "KELPAR_REMOTENODBUSER",
         "The database user '<U>' does not exist for the database '<D>' on the database server at '<S>'"},
        {11298, "KELPAR_REMOTEDUPDBUSER",
         "The database user '<U>' already exists for the database '<D>' on the database server at '<S>'"},
        {11299, "KELPAR_REMOTEINVREQUEST", "An invalid or unknown request was made to the database server at '<S>'"},
        {11300, "KELPAR_IMPORTERROR", "An error occurred during the import into the table '<T>' - <M>"},
        {11301, "KELPAR_EXPORTERROR", "An error occurred during the export from the table '<T>' - <M>"},
        {11949, "KELPAR_SQLPARSE", "SQL error - <M>"},
        {12035, "KELPAR_OLDVERSION", "The table '<T>' is not the correct version"},
        {12292, "KELPAR_SEARCHCOLREQD", "Invalid field type specified for the index '<I>' in the table '<T>'"},
        {13060, "KELPAR_TABLEEXISTS", "The table '<T>' already exists"},
        {15001, "KELPAR_COMPRESS", "Error compressing data"},
        {15002, "KELPAR_UNCOMPRESS", "Error uncompressing data"},
        {15878, "KELPAR_CANNOTLOADLDDRV", "The language driver for the table '<T>' is not available or installed"},
    };
    // Guards the table's length: a row dropped or added changes this count.
    EXPECT_EQ(std::size(cases), 92u);
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ErrorCodeName(c.code), c.name);
        // Raised before GetErrorMessage, which fills the template from the standing context; with
        // the tags just stored, it returns the template text unchanged.
        const EKELPAREngineError e = Raise(c.code, "<S>", "<U>", "<D>", "<T>", "<F>", "<I>", "<M>");
        EXPECT_EQ(GetErrorMessage(c.code), c.text);
        EXPECT_EQ(std::string(e.what()), "KELPAR Engine Error # " + std::to_string(c.code) + " " + c.text);
    }
}

// Two 200-character strings push the filled 9729 message far past the limit.
TEST(EngineErrors, LongMessagesAreCutTo254Characters) {
    const std::string big(200, 'x');
    EKELPAREngineError e = Raise(9729, "", "", "", big, "", big, "");
    // GetErrorMessage returns the body alone, cut to kMaxErrorMessage characters.
    EXPECT_EQ(GetErrorMessage(9729).size(), kMaxErrorMessage);
    // The cut applies to the body only; the prefix is added after it, so the total is the prefix
    // length plus 254.
    EXPECT_EQ(e.Message.size(), std::string("KELPAR Engine Error # 9729 ").size() + 254);
}

TEST(EngineErrors, CheckEngineResultUsesTheStandingContext) {
    // Code 0 counts as success and throws nothing.
    EXPECT_NO_THROW(CheckEngineResult(0));
    // Stores table "X" as the standing context for the check below.
    Raise(11010, "", "", "", "X", "", "", "");
    try {
        // CheckEngineResult fills code 10030's message from the stored context, giving table 'X',
        // without setting a new context.
        CheckEngineResult(10030);
        FAIL();
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, 10030);
        EXPECT_STREQ(e.what(), "KELPAR Engine Error # 10030 Invalid blob handle for the table 'X' specified");
        EXPECT_EQ(GetLastErrorCode(), 11010);  // the context is left as it was
    }
}

TEST(EngineErrors, ContextAndNameLookups) {
    Raise(9729, "s", "u", "d", "t", "f", "i", "m");
    // Context slots are numbered 0 to 6 in the order server, user, database, table, field, index,
    // message; any index outside that gives an empty string.
    EXPECT_EQ(GetErrorContext(0), "s");
    EXPECT_EQ(GetErrorContext(6), "m");
    EXPECT_EQ(GetErrorContext(7), "");
    EXPECT_EQ(GetErrorContext(-1), "");
    EXPECT_EQ(ErrorCodeName(9729), "KELPAR_KEYVIOL");
    // A code with no constant gives an empty name rather than an error.
    EXPECT_EQ(ErrorCodeName(12345), "");
    // Request names run from 0 to 116; 117 is past the end and gives an empty name.
    EXPECT_EQ(RequestCodeName(0), "REQUEST_RECONNECT");
    EXPECT_EQ(RequestCodeName(20), "REQUEST_SETTOBEGIN");
    EXPECT_EQ(RequestCodeName(75), "REQUEST_CALLBACKRESPONSE");
    EXPECT_EQ(RequestCodeName(116), "REQUEST_EXPORTTABLE");
    EXPECT_EQ(RequestCodeName(117), "");
    // Clearing resets the last code to 0 and every context slot to empty.
    ClearErrorContext();
    EXPECT_EQ(GetLastErrorCode(), 0);
    EXPECT_EQ(GetErrorContext(3), "");
}

}  // namespace
}  // namespace kelpar
