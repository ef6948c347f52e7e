// The sample book tables of the reader: twenty tables, one per letter group
// of the author's surname, filled with invented authors, titles and texts.
// Everything here is made up by a small deterministic generator, so two
// runs with the same numbers write the same books.
//
// A book table holds BookNo (auto-increment), AuthorSurname (40),
// AuthorFirstName (40), Title (120) and the memo TextKettril, with a
// primary index on AuthorSurname, AuthorFirstName and Title. Texts are in
// the table's code page (Windows-1252), paragraphs separated by a blank
// line.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kelpar::samples {

struct TSampleBook {
    std::string Surname;
    std::string FirstName;
    std::string Title;
    std::string Text;
};

struct TBookTableName {
    const char* Table;    // file name without ".dat"
    const char* Letters;  // first letters of the surnames it holds
};

// The twenty tables in the order of the reader's buttons.
inline constexpr std::array<TBookTableName, 20> kBookTables = {{
    {"a_book", "A"}, {"B_book", "B"}, {"C_book", "C"}, {"D_book", "D"}, {"E_book", "E"},
    {"F_book", "F"}, {"G_book", "G"}, {"H_book", "H"}, {"I_book", "I"}, {"J_book", "J"},
    {"K_book", "K"}, {"L_book", "L"}, {"M_book", "M"}, {"N_book", "N"}, {"O_book", "O"},
    {"p_book", "PQ"}, {"R_book", "R"}, {"S_book", "S"}, {"t_book", "TUV"}, {"w_book", "WXYZ"},
}};

// Tables left empty, so the reader shows an empty grid for them.
bool IsEmptySampleTable(const std::string& table);

// Count books for one table, surnames starting with one of letters; book
// `first` onwards of the generator's sequence for that table (so a large
// table can be written in slices). Every tenth text or so is long enough to
// scroll. Surname, first name and title together are unique.
std::vector<TSampleBook> MakeSampleBooks(const std::string& letters, int count, int first = 0);

// How many books of `total` go to each of the twenty tables (empty tables
// get none; a_book always gets some when total > 0).
std::array<int, kBookTables.size()> SplitBookCount(int total);

// Creates the table `table` in folder (made when missing; a table of that
// name is replaced) and
// appends the books through an engine cursor, the texts as memos.
void WriteBookTable(const std::string& folder, const std::string& table, const std::vector<TSampleBook>& books);

// Creates an empty book table (the folder made, a table of that name
// replaced).
void CreateBookTable(const std::string& folder, const std::string& table);

// Writes all twenty tables into folder (made when missing); the number of
// books written.
int WriteSampleTables(const std::string& folder, int total_books);

}  // namespace kelpar::samples
