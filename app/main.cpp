// The reader's program block: the main window over the table component.
#include "app/forms/program_main.h"
#include "app/table/book_table_source.h"

int main(int argc, char** argv) {
    return kelpar::reader::ProgramMain(argc, argv, [] { return new kelpar::reader::TBookTableSource; });
}
