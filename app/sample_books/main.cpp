// verdanthe-sample-books <folder> [--books N]: writes the reader's twenty
// sample book tables (invented books) into folder.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/sample_books/sample_books.h"
#include "components/session/kelpar_session.h"

namespace {

// When --books is not given, these books are shared among the tables by SplitBookCount.
constexpr int kDefaultBooks = 360;

// Exit codes: 2 for a usage error, 1 when writing fails with an exception, 0 on success.
int Usage() {
    std::fprintf(stderr, "usage: verdanthe-sample-books <folder> [--books N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    int books = kDefaultBooks;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--books") {
            if (i + 1 >= argc) return Usage();
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            // The value must be a whole base-10 number from 0 to 2000000; "12x", an empty value
            // and "-1" all give the usage message.
            if (end == argv[i] || *end != '\0' || n < 0 || n > 2000000) return Usage();
            books = static_cast<int>(n);
        } else if (folder.empty() && !arg.starts_with("--")) {
            folder = arg;
        } else {
            return Usage();
        }
    }
    if (folder.empty()) return Usage();
    try {
        const int written = kelpar::samples::WriteSampleTables(folder, books);
        // The default session is made inactive once every table is written, before the success
        // line is printed.
        kelpar::DefaultSession()->SetActive(false);
        std::printf("verdanthe-sample-books: wrote %d books in 20 tables to %s\n", written, folder.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "verdanthe-sample-books: %s\n", error.what());
        return 1;
    }
}
