// The data-definition grammars.
//
//   CREATE TABLE [IF NOT EXISTS] [MEMORY] name ( column-def {, column-def}
//       [primary-key] table-options ) [;]
//   CREATE [UNIQUE] [ASC|DESC] [NOCASE] INDEX name ON [MEMORY] table
//       ( column {, column} ) [COMPRESS kind] [;]
//   ALTER TABLE [MEMORY] name change {, change} table-options [NOBACKUP] [;]
//       change: ADD [COLUMN] column-def | ADD primary-key
//             | REDEFINE [COLUMN] column [new-column] options | REDEFINE primary-key
//             | DROP [COLUMN] column | DROP [CONSTRAINT name] PRIMARY KEY
//   DROP TABLE [IF EXISTS] [MEMORY] name [;]
//   DROP INDEX [MEMORY] table.index [;]
//
// Option values are single tokens kept as texts; the statement converts and
// applies them when it builds the table.
#include <cstring>

#include "engine/library/base/errorcodes.h"
#include "engine/library/expressions/expression_check.h"
#include "engine/library/expressions/exptree.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/grammar/grammar_support.h"
#include "engine/sql/query/table_placement.h"
#include "engine/sql/statement/query_statement.h"

namespace kelpar {

using namespace sqlgrammar;

namespace {

// Every keyword that can open the primary-key clause, since its index options come before PRIMARY
// KEY; CREATE TABLE stops reading columns at any of them.
bool TokenStartsPrimaryKey(const TExpressionParser& p) {
    return TokenIsAnyKeyword(p, {"CONSTRAINT", "PRIMARY", "UNIQUE", "ASC", "ASCENDING", "DESC",
                                 "DESCENDING", "NOCASE"});
}

// A parameter is excluded even when it is typed as a string.
bool IsStringConstant(const TExpToken* node) {
    return node->TokenClass == TExpTokenClass::Constant && node->DataType == kFieldTypeString &&
           !node->IsParam;
}

// Column and index-column nodes are chained through Left, so only a node
// whose Left is free may stand there: a column or a string naming one.
void RequireColumnNode(const TExpressionParser& p, const TExpToken* node, const std::string& text) {
    // Anything else, such as an expression or a number, is refused with its text as written.
    if (node->TokenClass == TExpTokenClass::Column || IsStringConstant(node)) return;
    RaiseSql(p, "Column name expected, instead found '" + text + "' in " + p.ContextText);
}

// Checks a type's arguments and sets the node's size and scale; the node's
// Left (a REDEFINE's first definition) is no CAST operand and is set aside.
void CheckColumnType(TExpToken* node) {
    // The destructor puts Left back, so a REDEFINE's first definition returns to the node even
    // when CheckCastType raises.
    struct Restore {
        TExpToken* node;
        TExpToken* left;
        ~Restore() { node->Left = left; }
    } restore{node, node->Left};
    node->Left = nullptr;
    CheckCastType(KELPAR_SQLPARSE, {}, {}, node, "table column");
}

}  // namespace

void TDataQuery::ParseColumnDefinition(TCreateField& field, bool typeRequired) {
    TExpressionParser& p = Parser();
    ContextScope scope(p, "table column");
    p.MarkStart();
    // When a REDEFINE parses its new name, Definition already holds the first definition; it is
    // taken out here and owned by remembered, so a parse error frees it.
    OwnedTree remembered(field.Definition.release());
    OwnedTree node(p.ParsePrimary(0));
    RequireColumnNode(p, node.get(), p.MarkedText());
    // A quoted name becomes the column name, cut to kTokenNameLength characters.
    if (IsStringConstant(node.get())) node->ColumnName = node->Text.substr(0, kTokenNameLength);
    // The new node now owns the first definition through Left, so the tree keeps both.
    node->Left = remembered.release();
    // Reset so that an omitted type, allowed when typeRequired is false, leaves the type none and
    // skips the type check.
    node->DataType = kFieldTypeNone;
    field.Definition = std::move(node);
    TExpToken* definition = field.Definition.get();
    p.ParseDataType(definition, 0, !typeRequired);
    if (definition->DataType != kFieldTypeNone) CheckColumnType(definition);
    // The source text runs from the column's name through its type.
    field.SourceText = p.MarkedText();
}

// Options are read in one fixed order, AT, DESCRIPTION, NOT NULL, DEFAULT, MIN, MAX, CHARCASE,
// each at most once; one out of order is left unread for the caller. Each ...Given flag is set
// only under ALTER, so it marks what a REDEFINE changes.
void TDataQuery::ParseColumnOptions(TCreateField& field, bool alter) {
    TExpressionParser& p = Parser();
    // A comma right after the definition means no options.
    if (p.TokenIs(',')) return;
    // AT is read only under ALTER TABLE; in CREATE TABLE the AT token is left unread.
    if (alter && p.TokenIsKeyword("AT")) {
        p.NextToken();
        field.Position = static_cast<int16_t>(
            ReadInteger(p, "Integer value expected after AT keyword, instead found '", 0, INT16_MAX));
    }
    if (p.TokenIsKeyword("DESCRIPTION")) {
        p.NextToken();
        // The value is one token, taken as text and consumed whatever it is.
        field.Description = TokenText(p);
        field.DescriptionGiven = alter;
        p.NextToken();
    }
    if (p.TokenIsKeyword("NOT")) {
        p.NextToken();
        ExpectKeyword(p, "NULL", "NULL keyword expected after NOT keyword, instead found '");
        field.Required = true;
        field.RequiredGiven = alter;
    }
    if (p.TokenIsKeyword("DEFAULT")) {
        p.NextToken();
        field.DefaultValue = TokenText(p);
        field.DefaultGiven = alter;
        p.NextToken();
    }
    if (p.TokenIsKeyword("MIN") || p.TokenIsKeyword("MINIMUM")) {
        p.NextToken();
        field.Minimum = TokenText(p);
        field.MinimumGiven = alter;
        p.NextToken();
    }
    if (p.TokenIsKeyword("MAX") || p.TokenIsKeyword("MAXIMUM")) {
        p.NextToken();
        field.Maximum = TokenText(p);
        field.MaximumGiven = alter;
        p.NextToken();
    }
    if (p.TokenIsKeyword("CHARCASE")) {
        p.NextToken();
        if (p.TokenIsKeyword("UPPER")) {
            field.CharCase = kCharCaseToUpper;
        } else if (p.TokenIsKeyword("LOWER")) {
            field.CharCase = kCharCaseToLower;
        } else if (p.TokenIsKeyword("NOCHANGE")) {
            field.CharCase = kCharCaseNoChange;
        } else {
            RaiseExpected(p, "UPPER, LOWER, or NOCHANGE keyword expected after CHARCASE keyword, "
                             "instead found '");
        }
        field.CharCaseGiven = alter;
        p.NextToken();
    }
}

void TDataQuery::ParseIndexOptions(TCreateIndex& index) {
    TExpressionParser& p = Parser();
    if (p.TokenIsKeyword("UNIQUE")) {
        index.Unique = true;
        p.NextToken();
    }
    if (p.TokenIsKeyword("ASC") || p.TokenIsKeyword("ASCENDING")) {
        index.Descending = false;
        p.NextToken();
    } else if (p.TokenIsKeyword("DESC") || p.TokenIsKeyword("DESCENDING")) {
        index.Descending = true;
        p.NextToken();
    }
    if (p.TokenIsKeyword("NOCASE")) {
        index.NoCase = true;
        p.NextToken();
    }
}

void TDataQuery::ParseIndexColumn(TCreateIndex& index) {
    TExpressionParser& p = Parser();
    ContextScope scope(p, "index column");
    p.MarkStart();
    OwnedTree node(p.ParsePrimary(0));
    RequireColumnNode(p, node.get(), p.MarkedText());
    index.AppendColumn(node.release());
    index.SourceText = p.MarkedText();
}

void TDataQuery::ParseIndexColumns(TCreateIndex& index, const char* leftMessage, const char* rightMessage) {
    TExpressionParser& p = Parser();
    ExpectSymbol(p, '(', leftMessage);
    for (;;) {
        ParseIndexColumn(index);
        if (!p.TokenIs(',')) break;
        p.NextToken();
    }
    ExpectSymbol(p, ')', rightMessage);
}

void TDataQuery::ParseCompression(TCreateIndex& index) {
    TExpressionParser& p = Parser();
    if (!p.TokenIsKeyword("COMPRESS")) return;
    p.NextToken();
    if (p.TokenIsKeyword("FULL")) {
        index.Compression = TIndexCompression::Full;
    } else if (p.TokenIsKeyword("DUPBYTE")) {
        index.Compression = TIndexCompression::DupByte;
    } else if (p.TokenIsKeyword("TRAILBYTE")) {
        index.Compression = TIndexCompression::TrailByte;
    } else if (p.TokenIsKeyword("NONE")) {
        index.Compression = TIndexCompression::None;
    } else {
        RaiseExpected(p, "FULL, DUPBYTE, TRAILBYTE, or NONE keyword expected after COMPRESS keyword, "
                         "instead found '");
    }
    p.NextToken();
}

// IsAdd and IsRedefine both stay false under CREATE TABLE; ALTER TABLE sets exactly one of them.
void TDataQuery::ParsePrimaryKey(bool isAdd, bool isRedefine) {
    TExpressionParser& p = Parser();
    CreateIndexes.push_back(std::make_unique<TCreateIndex>(this));
    TCreateIndex& index = *CreateIndexes.back();
    index.IsAdd = isAdd;
    index.IsRedefine = isRedefine;
    if (p.TokenIsKeyword("CONSTRAINT")) {
        p.NextToken();
        // CONSTRAINT and the one token after it are skipped, whatever that token is.
        p.NextToken();  // the constraint's name is not kept
    }
    ParseIndexOptions(index);
    ExpectKeyword(p, "PRIMARY", "PRIMARY keyword expected, instead found '");
    ExpectKeyword(p, "KEY", "KEY keyword expected after PRIMARY keyword, instead found '");
    ParseIndexColumns(index, "Left parentheses expected after KEY keyword, instead found '",
                      "Right parentheses expected after primary key clause, instead found '");
    ParseCompression(index);
}

void TDataQuery::ParseLastAutoInc() {
    TExpressionParser& p = Parser();
    ContextScope scope(p, "next auto-increment number");
    p.MarkStart();
    bool negative = false;
    // A leading sign is its own token and is applied after the constant is read.
    if (p.TokenIs('-') || p.TokenIs('+')) {
        negative = p.TokenIs('-');
        p.NextToken();
    }
    OwnedTree node(p.ParsePrimary(0));
    int64_t value = 0;
    bool valid = false;
    // Both integer widths are read into 64 bits so the range check below holds for either; a
    // parameter, NULL or any other type stays invalid. Example: LAST AUTOINC -5 reads 5 and
    // negates it to -5.
    if (node->TokenClass == TExpTokenClass::Constant && !node->IsParam && !node->IsNull) {
        if (node->DataType == kFieldTypeInteger) {
            int32_t v;
            std::memcpy(&v, node->Value.data(), sizeof v);
            value = v;
            valid = true;
        } else if (node->DataType == kFieldTypeLargeInt) {
            std::memcpy(&value, node->Value.data(), sizeof value);
            valid = true;
        }
    }
    if (negative) value = -value;
    // A value that is no 32-bit integer is refused, never taken as 0.
    if (!valid || value < INT32_MIN || value > INT32_MAX) {
        RaiseSql(p, "Integer value expected after AUTOINC keyword, instead found '" + p.MarkedText() + "'");
    }
    LastAutoInc = static_cast<int32_t>(value);
}

// Table options are matched in one fixed order, each at most once; each ...Given flag is set only
// under ALTER, and LAST AUTOINC sets none.
void TDataQuery::ParseTableOptions(bool alter) {
    TExpressionParser& p = Parser();
    if (p.TokenIsKeyword("DESCRIPTION")) {
        p.NextToken();
        Description = TokenText(p);
        DescriptionGiven = alter;
        p.NextToken();
    }
    if (p.TokenIsKeyword("BLOB")) {
        p.NextToken();
        ExpectKeyword(p, "BLOCK", "BLOCK keyword expected after BLOB keyword, instead found '");
        ExpectKeyword(p, "SIZE", "SIZE keyword expected after BLOCK keyword, instead found '");
        BlobBlockSize = static_cast<int16_t>(
            ReadInteger(p, "Integer value expected after SIZE keyword, instead found '", 0, INT16_MAX));
        BlobBlockSizeGiven = alter;
    }
    ParseLanguageAndSort();
    if (p.TokenIsKeyword("ENCRYPTED")) {
        ParseEncryption();
        EncryptionGiven = alter;
    }
    // USER is matched twice: MAJOR VERSION must come before MINOR VERSION, and USER MINOR VERSION
    // alone raises because the first USER demands MAJOR.
    if (p.TokenIsKeyword("USER")) {
        p.NextToken();
        ExpectKeyword(p, "MAJOR", "MAJOR keyword expected after USER keyword, instead found '");
        ExpectKeyword(p, "VERSION", "VERSION keyword expected after MAJOR keyword, instead found '");
        UserMajorVersion = static_cast<int16_t>(
            ReadInteger(p, "Integer value expected after VERSION keyword, instead found '", 0, INT16_MAX));
        MajorVersionGiven = alter;
    }
    if (p.TokenIsKeyword("USER")) {
        p.NextToken();
        ExpectKeyword(p, "MINOR", "MINOR keyword expected after USER keyword, instead found '");
        ExpectKeyword(p, "VERSION", "VERSION keyword expected after MINOR keyword, instead found '");
        UserMinorVersion = static_cast<int16_t>(
            ReadInteger(p, "Integer value expected after VERSION keyword, instead found '", 0, INT16_MAX));
        MinorVersionGiven = alter;
    }
    if (p.TokenIsKeyword("LAST")) {
        p.NextToken();
        ExpectKeyword(p, "AUTOINC", "AUTOINC keyword expected after LAST keyword, instead found '");
        ParseLastAutoInc();
    }
}

// The table of CREATE TABLE, CREATE INDEX (after ON), ALTER TABLE and DROP
// TABLE: [MEMORY] name, kept as written.
void TDataQuery::ParseDdlTableName(const char* firstMessage) {
    TExpressionParser& p = Parser();
    // The first check raises the statement's own message; MEMORY passes it as a name and is then
    // consumed as the prefix.
    if (!TokenIsName(p)) RaiseExpected(p, firstMessage);
    if (p.TokenIsKeyword("MEMORY")) {
        InMemory = true;
        p.NextToken();
    }
    if (!TokenIsName(p)) RaiseExpected(p, "Table name expected, instead found '");
    TableName = TokenText(p);
    // A name that NamesMemoryTable recognises for the statement's directory marks the table as in
    // memory even without the keyword.
    if (NamesMemoryTable(Statement->Directory, TableName)) InMemory = true;
    p.NextToken();
}

void TDataQuery::ParseCreateTable() {
    TExpressionParser& p = Parser();
    p.NextToken();  // TABLE
    if (p.TokenIsKeyword("IF")) {
        p.NextToken();
        ExpectKeyword(p, "NOT", "NOT keyword expected after IF keyword, instead found '");
        ExpectKeyword(p, "EXISTS", "EXISTS keyword expected after NOT keyword, instead found '");
        IfNotExists = true;
    }
    ParseDdlTableName("Table name expected after CREATE TABLE keywords, instead found '");
    ExpectSymbol(p, '(', "Left parentheses expected before list of table columns, instead found '");
    // Columns are read until ')', the start of a primary key or a table-option keyword; a missing
    // comma also ends the list, and the checks that follow raise on what is left.
    while (!p.TokenIs(')') && !TokenStartsPrimaryKey(p) &&
           !TokenIsAnyKeyword(p, {"DESCRIPTION", "BLOB", "LANGUAGE", "ENCRYPTED", "USER"})) {
        CreateFields.push_back(std::make_unique<TCreateField>(this));
        TCreateField& field = *CreateFields.back();
        ParseColumnDefinition(field, true);
        ParseColumnOptions(field, false);
        if (!p.TokenIs(',')) break;
        p.NextToken();
    }
    if (TokenStartsPrimaryKey(p)) ParsePrimaryKey(false, false);
    ParseTableOptions(false);
    ExpectSymbol(p, ')', "Right parentheses expected after CREATE TABLE statement, instead found '");
    ParseEndOfStatement("CREATE TABLE");
}

void TDataQuery::ParseCreateIndex() {
    TExpressionParser& p = Parser();
    // Unlike CREATE TABLE, no token is skipped here: UNIQUE, ASC, DESC or NOCASE may come first,
    // before INDEX.
    CreateIndexes.push_back(std::make_unique<TCreateIndex>(this));
    TCreateIndex& index = *CreateIndexes.back();
    ParseIndexOptions(index);
    ExpectKeyword(p, "INDEX", "INDEX keyword expected, instead found '");
    if (!TokenIsName(p)) RaiseExpected(p, "Index name expected after INDEX keyword, instead found '");
    index.IndexName = TokenText(p);
    p.NextToken();
    ExpectKeyword(p, "ON", "ON keyword expected after index name, instead found '");
    ParseDdlTableName("Table name expected after ON keyword, instead found '");
    ParseIndexColumns(index, "Left parentheses expected before list of index columns, instead found '",
                      "Right parentheses expected after list of index columns, instead found '");
    ParseCompression(index);
    ParseEndOfStatement("CREATE INDEX");
}

void TDataQuery::ParseAlterTable() {
    TExpressionParser& p = Parser();
    p.NextToken();  // TABLE
    ParseDdlTableName("Table name expected after ALTER TABLE keywords, instead found '");
    // Changes repeat while a comma is followed by ADD, REDEFINE or DROP; a list starting with none
    // of them goes straight to the table options.
    while (TokenIsAnyKeyword(p, {"ADD", "REDEFINE", "DROP"})) {
        if (p.TokenIsKeyword("DROP")) {
            p.NextToken();
            if (p.TokenIsKeyword("CONSTRAINT") || p.TokenIsKeyword("PRIMARY")) {
                if (p.TokenIsKeyword("CONSTRAINT")) {
                    p.NextToken();
                    p.NextToken();  // the constraint's name
                }
                ExpectKeyword(p, "PRIMARY", "PRIMARY keyword expected, instead found '");
                ExpectKeyword(p, "KEY", "KEY keyword expected after PRIMARY keyword, instead found '");
                CreateIndexes.push_back(std::make_unique<TCreateIndex>(this));
                // A dropped primary key is an index entry with IsDrop set and no columns.
                CreateIndexes.back()->IsDrop = true;
            } else {
                if (p.TokenIsKeyword("COLUMN")) p.NextToken();
                CreateFields.push_back(std::make_unique<TCreateField>(this));
                CreateFields.back()->IsDrop = true;
                // The dropped column is parsed as a definition whose type is optional.
                ParseColumnDefinition(*CreateFields.back(), false);
            }
        } else {
            const bool isAdd = p.TokenIsKeyword("ADD");
            p.NextToken();
            // After ADD or REDEFINE a primary-key keyword decides between a key and a column; a
            // REDEFINE of a key sets IsRedefine.
            if (TokenStartsPrimaryKey(p)) {
                ParsePrimaryKey(isAdd, !isAdd);
            } else {
                if (p.TokenIsKeyword("COLUMN")) p.NextToken();
                CreateFields.push_back(std::make_unique<TCreateField>(this));
                TCreateField& field = *CreateFields.back();
                field.IsAdd = isAdd;
                field.IsRedefine = !isAdd;
                ParseColumnDefinition(field, isAdd);
                // A second definition (the new name) only where no option,
                // table option, NOBACKUP or end of statement follows.
                if (!isAdd && !p.TokenIs(',') && !TokenEndsStatement(p) &&
                    !TokenIsAnyKeyword(p, {"AT", "DESCRIPTION", "NOT", "DEFAULT", "MIN", "MINIMUM", "MAX",
                                           "MAXIMUM", "CHARCASE", "NOBACKUP", "BLOB", "LANGUAGE",
                                           "ENCRYPTED", "USER", "LAST"})) {
                    // The second call hangs the first definition on the new node's Left, so
                    // Definition then holds the new one.
                    ParseColumnDefinition(field, false);
                }
                ParseColumnOptions(field, true);
            }
        }
        if (!p.TokenIs(',')) break;
        p.NextToken();
    }
    ParseTableOptions(true);
    // NOBACKUP is read only after the table options.
    if (p.TokenIsKeyword("NOBACKUP")) {
        NoBackup = true;
        p.NextToken();
    }
    ParseEndOfStatement("ALTER TABLE");
}

void TDataQuery::ParseDropTable() {
    TExpressionParser& p = Parser();
    p.NextToken();  // TABLE
    if (p.TokenIsKeyword("IF")) {
        p.NextToken();
        ExpectKeyword(p, "EXISTS", "EXISTS keyword expected after IF keyword, instead found '");
        IfExists = true;
    }
    ParseDdlTableName("Table name expected after TABLE keyword, instead found '");
    ParseEndOfStatement("DROP TABLE");
}

void TDataQuery::ParseIndexName() {
    TExpressionParser& p = Parser();
    ContextScope scope(p, "index name expression");
    OwnedTree node(p.ParsePrimary(0));
    // table.index parses as one column reference, so its table name gives the table and its column
    // name the index.
    TableName = node->TableName;
    IndexName = node->ColumnName;
}

void TDataQuery::ParseDropIndex() {
    TExpressionParser& p = Parser();
    p.NextToken();  // INDEX
    // Unlike ParseDdlTableName, the name token is left for ParseIndexName, which reads table and
    // index together.
    if (!TokenIsName(p)) RaiseExpected(p, "Table name expected after INDEX keyword, instead found '");
    if (p.TokenIsKeyword("MEMORY")) {
        InMemory = true;
        p.NextToken();
    }
    if (!TokenIsName(p)) RaiseExpected(p, "Table name expected, instead found '");
    ParseIndexName();
    // The memory-table check runs on the table part once ParseIndexName has split it off.
    if (NamesMemoryTable(Statement->Directory, TableName)) InMemory = true;
    ParseEndOfStatement("DROP INDEX");
}

}  // namespace kelpar
