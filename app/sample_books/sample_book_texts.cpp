// The generator of invented books: names from syllables, titles from a small
// word stock, texts from sentence patterns. A book's fields depend only on
// the letters of its table and its number, through a small hash, so a slice
// of a large table can be made without the books before it.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "app/sample_books/sample_books.h"

namespace kelpar::samples {
namespace {

// SplitMix64: small, fast and the same everywhere (std:: distributions are
// not, and the books must not change between builds).
class TRandom {
public:
    // The seed is the generator's whole state, so the same seed always gives the same sequence.
    explicit TRandom(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        // Each call moves the state on by a fixed step and mixes the result, so the nth output
        // depends only on the seed and n.
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The value is a remainder of a 64-bit draw, so n must be positive; a zero n would divide by
    // zero.
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
    template <size_t N>
    const char* Pick(const char* const (&items)[N]) {
        // N is the array's size at compile time, so Pick can only take a list declared as an
        // array, never a pointer.
        return items[Below(static_cast<int>(N))];
    }

private:
    uint64_t state_;
};

// A surname is built as initial + linking syllable + middle + end; with 7 linking choices that
// gives 7 × 20 × 20 = 2800 forms per initial.
const char* const kMiddles[] = {"ar", "el", "orn", "ist", "ven", "ald", "im", "ul", "eth", "ow", "and", "ess",
                                "ov", "ir", "aun", "ek", "ol", "usk", "ay", "ett"};
const char* const kEnds[] = {"quist", "holm", "ley", "ard", "wick", "stone", "more", "ton", "vale", "brook",
                             "mere", "field", "gard", "ridge", "lund", "by", "ham", "wyn", "croft", "sen"};
// Some names hold single bytes above 0x7F in the table's code page. A literal is split after such
// an escape so the following letters are not read as more hex digits, as the "a" of "as" would be.
const char* const kFirstNames[] = {"Ada", "Bram", "Calla", "Dorian", "Elspeth", "Fenn", "Greta", "Hollis",
                                   "Ines", "Jory", "Katrin", "Lucan", "Mireille", "Nils", "Odile", "Pell",
                                   "Quinta", "Rosalind", "Soren", "Tamsin", "Ulric", "Vesna", "Wren", "Yara",
                                   "Zeno", "Ren\xE9", "Ana\xEFs", "J\xF6rn", "Ma\xEB" "lle", "Tob\xED" "as"};
const char* const kAdjectives[] = {"Silent", "Amber", "Hollow", "Northern", "Last", "Winter", "Crooked",
                                   "Hidden", "Salt", "Distant", "Glass", "Lantern", "Quiet", "Burning", "Paper",
                                   "Tidal", "Iron", "Velvet", "Forgotten", "Seventh"};
const char* const kNouns[] = {"Harbour", "Orchard", "Kettle", "Lighthouse", "Library", "River", "Garden",
                              "Bridge", "Clockmaker", "Ferry", "Meadow", "Archive", "Compass", "Mill",
                              "Cartographer", "Tower", "Island", "Weaver", "Station", "Observatory"};
const char* const kPlaces[] = {"Vellmoor", "Ostrand", "Kettril Bay", "the salt flats", "Harrowgate Lane",
                               "the upper valley", "Brindle Court", "the old quarter", "Marrowick",
                               "the northern pier"};
const char* const kSubjects[] = {"The keeper", "Her brother", "The old ferryman", "A stranger", "The clockmaker",
                                 "The youngest daughter", "Nobody in the village", "The cartographer",
                                 "His neighbour", "The schoolteacher", "The widow at the mill", "A boy with a kite",
                                 "The harbour master", "Their grandmother", "The travelling bookseller",
                                 "The night watchman"};
const char* const kVerbs[] = {"remembered", "counted", "mended", "carried", "forgot", "painted", "followed",
                              "questioned", "buried", "wrote down", "sold", "hid", "read aloud", "lost",
                              "traded away", "sang about"};
const char* const kObjects[] = {"the letters from the mainland", "every lamp on the shore", "the broken compass",
                                "a map with no names on it", "the songs of the harvest", "the winter accounts",
                                "a key that opened nothing", "the tide tables of a hundred years",
                                "the names of the drowned boats", "the smell of rain on slate",
                                "a jar of buttons from the old shop", "the last ticket to the city",
                                "the recipe for black bread", "a letter addressed to nobody",
                                "the weathervane from the chapel roof", "three silver spoons"};
const char* const kTimes[] = {"before the first frost", "every evening at seven", "long after the fair had gone",
                              "in the year the river froze", "while the bells were silent",
                              "on the morning of the census", "when nobody was watching",
                              "through the whole grey autumn", "on the day the post stopped coming",
                              "between two storms", "the winter the wolves came down"};
const char* const kCloses[] = {"and nothing was the same afterwards.", "and the town pretended not to notice.",
                               "as if it mattered more than bread.", "without telling anyone why.",
                               "and wrote it all in a green notebook.", "until the lamps went out one by one.",
                               "and smiled for the first time in years.", "because someone had to.",
                               "and the gulls carried the news along the coast.",
                               "though the doctor had warned against it.",
                               "and kept the reason to the end of their days."};

// The table's letters are folded in at base 131 and the book number is added last. Books of one
// table differ by n and tables differ by letters, and no state passes between books.
uint64_t Seed(const std::string& letters, int n) {
    uint64_t seed = 0x5EEDB00Cull;
    for (const char c : letters) seed = seed * 131 + static_cast<uint8_t>(c);
    return seed * 1000003ull + static_cast<uint64_t>(n);
}

std::string Surname(TRandom& random, char initial, int n) {
    std::string name(1, initial);
    // A vowel after a consonant initial reads better, and the other way round.
    const bool vowel = std::string("AEIOUY").find(initial) != std::string::npos;
    static const char* const kAfterConsonant[] = {"a", "e", "o", "ra", "ri", "ae", "lo"};
    static const char* const kAfterVowel[] = {"l", "r", "v", "st", "nd", "sk", "m"};
    name += vowel ? random.Pick(kAfterVowel) : random.Pick(kAfterConsonant);
    name += random.Pick(kMiddles);
    name += random.Pick(kEnds);
    // Large tables need more surnames than the syllables give: a number of
    // the generation keeps them apart without repeating a title.
    if (n >= 4000) name += "-" + std::to_string(n / 4000);
    return name;
}

std::string Title(TRandom& random, int n) {
    std::string title;
    // Below(4) chooses one of four title patterns with equal odds.
    switch (random.Below(4)) {
        case 0: title = std::string("The ") + random.Pick(kAdjectives) + " " + random.Pick(kNouns); break;
        case 1: title = std::string(random.Pick(kNouns)) + " of " + random.Pick(kPlaces); break;
        case 2: {
            const std::string adjective = random.Pick(kAdjectives);
            // Only an adjective with a leading vowel, such as "Amber" or "Iron", takes "An"; this
            // gives titles like "An Iron Mill in Ostrand".
            const bool vowel = std::string("AEIOU").find(adjective[0]) != std::string::npos;
            title = (vowel ? "An " : "A ") + adjective + " " + random.Pick(kNouns) + " in " + random.Pick(kPlaces);
            break;
        }
        default: title = std::string("Letters from ") + random.Pick(kPlaces); break;
    }
    // The number makes the key (surname, first name, title) unique.
    return title + " (" + std::to_string(n + 1) + ")";
}

std::string Paragraph(TRandom& random) {
    std::string text;
    // A paragraph has from 3 to 6 sentences.
    const int sentences = 3 + random.Below(4);
    for (int i = 0; i < sentences; ++i) {
        if (i > 0) text += ' ';
        // Each sentence is subject, verb, object, time, a comma, then a closing phrase that
        // carries the full stop.
        text += random.Pick(kSubjects);
        text += ' ';
        text += random.Pick(kVerbs);
        text += ' ';
        text += random.Pick(kObjects);
        text += ' ';
        text += random.Pick(kTimes);
        text += ", ";
        text += random.Pick(kCloses);
    }
    return text;
}

}  // namespace

bool IsEmptySampleTable(const std::string& table) {
    // SplitBookCount gives these three tables no books.
    return table == "I_book" || table == "O_book" || table == "w_book";
}

std::array<int, kBookTables.size()> SplitBookCount(int total) {
    std::array<int, kBookTables.size()> counts{};
    // With three of the twenty tables empty, tables comes to 17.
    int tables = 0;
    for (const TBookTableName& t : kBookTables) {
        if (!IsEmptySampleTable(t.Table)) ++tables;
    }
    // A total of zero or less leaves every count at zero.
    if (total <= 0) return counts;
    // Even shares, one more for each of the first tables while the
    // remainder lasts (so a_book, the first, always has books).
    int seen = 0;
    for (size_t i = 0; i < kBookTables.size(); ++i) {
        if (IsEmptySampleTable(kBookTables[i].Table)) continue;
        // For example, total 360 over 17 tables is 21 each with remainder 3, so a_book, B_book and
        // C_book get 22 and the other fourteen get 21, which makes 66 + 294 = 360.
        counts[i] = total / tables + (seen < total % tables ? 1 : 0);
        ++seen;
    }
    return counts;
}

std::vector<TSampleBook> MakeSampleBooks(const std::string& letters, int count, int first) {
    std::vector<TSampleBook> books;
    // A negative count reserves nothing, the loop never runs, and the result is empty.
    books.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int n = first; n < first + count; ++n) {
        // A new generator for each book makes book n the same whether it is made alone or in a
        // batch. The order of draws (initial, surname, first name, title, paragraph count,
        // paragraphs) fixes every book, so reordering them changes all the books.
        TRandom random(Seed(letters, n));
        TSampleBook book;
        // letters must not be empty, since Below(0) would divide by zero.
        const char initial = letters[static_cast<size_t>(random.Below(static_cast<int>(letters.size())))];
        book.Surname = Surname(random, initial, n);
        book.FirstName = random.Pick(kFirstNames);
        book.Title = Title(random, n);
        // Books with n ending in 3 (3, 13, 23 and so on) get 12 to 17 paragraphs, long enough to
        // scroll; the others get 2 to 4.
        const int paragraphs = n % 10 == 3 ? 12 + random.Below(6) : 2 + random.Below(3);
        for (int p = 0; p < paragraphs; ++p) {
            // Paragraphs are separated by a blank line in "\r\n" form, which TableTextToUnicode
            // turns into "\n\n".
            if (p > 0) book.Text += "\r\n\r\n";
            book.Text += Paragraph(random);
        }
        books.push_back(std::move(book));
    }
    return books;
}

}  // namespace kelpar::samples
