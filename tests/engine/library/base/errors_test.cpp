#include "engine/library/base/errors.h"

#include <gtest/gtest.h>

namespace kelpar {
namespace {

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

struct MessageCase {
    uint16_t code;
    std::string server, user, database, table, field, index, message;
    std::string expected;
};

TEST(EngineErrors, MessagesFillTheirPlaceholdersInOrder) {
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
        EXPECT_EQ(e.ErrorCode, c.code);
        EXPECT_EQ(std::string(e.what()), c.expected);
        EXPECT_EQ(e.ErrorTable, c.table);
        EXPECT_EQ(e.ErrorText, c.message);
        EXPECT_EQ(GetLastErrorCode(), c.code);
    }
}

TEST(EngineErrors, LongMessagesAreCutTo254Characters) {
    const std::string big(200, 'x');
    EKELPAREngineError e = Raise(9729, "", "", "", big, "", big, "");
    EXPECT_EQ(GetErrorMessage(9729).size(), kMaxErrorMessage);
    EXPECT_EQ(e.Message.size(), std::string("KELPAR Engine Error # 9729 ").size() + 254);
}

TEST(EngineErrors, CheckEngineResultUsesTheStandingContext) {
    EXPECT_NO_THROW(CheckEngineResult(0));
    Raise(11010, "", "", "", "X", "", "", "");
    try {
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
    EXPECT_EQ(GetErrorContext(0), "s");
    EXPECT_EQ(GetErrorContext(6), "m");
    EXPECT_EQ(GetErrorContext(7), "");
    EXPECT_EQ(GetErrorContext(-1), "");
    EXPECT_EQ(ErrorCodeName(9729), "KELPAR_KEYVIOL");
    EXPECT_EQ(ErrorCodeName(12345), "");
    EXPECT_EQ(RequestCodeName(0), "REQUEST_RECONNECT");
    EXPECT_EQ(RequestCodeName(20), "REQUEST_SETTOBEGIN");
    EXPECT_EQ(RequestCodeName(75), "REQUEST_CALLBACKRESPONSE");
    EXPECT_EQ(RequestCodeName(116), "REQUEST_EXPORTTABLE");
    EXPECT_EQ(RequestCodeName(117), "");
    ClearErrorContext();
    EXPECT_EQ(GetLastErrorCode(), 0);
    EXPECT_EQ(GetErrorContext(3), "");
}

}  // namespace
}  // namespace kelpar
