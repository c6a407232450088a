// Fuzz entry for the tool's reading of the casino's book: any bytes as
// DODODE.LOG.1 and DODODE.LOG (the first two bytes say where the older file
// ends), read line by line and added up as the tool's commands add them.
// Only whole, printable lines of the door's form come out, with no more
// fields than a line can hold; nothing crashes, whatever the files hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tool/dodode_tool_book.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t older = (data[0] | data[1] << 8) % (size - 1);
    data += 2, size -= 2;
    ::unsetenv("DODODE_LOG");
    const std::string& dir = fuzz::scratch_dir("book");
    fuzz::write_file(dir + "DODODE.LOG.1", data, older);
    fuzz::write_file(dir + "DODODE.LOG", data + older, size - older);

    BookReader r;
    fuzz::check(book_open(r, dir));
    BookVisits visits;
    std::vector<BookWin> wins;
    BookLine l;
    while (book_next(r, l)) {
        for (char c : l.text) fuzz::check(c >= 0x20 && c < 0x7F);
        fuzz::check(l.field_count <= book_max_fields);
        BookPlace at = book_place(visits, l);
        std::int64_t won = book_won(l, at.visit);
        book_keep_largest(wins, 5, l, l.event, won);
        fuzz::check(wins.size() <= 5);
        book_number(l, "gold");
        book_field(l, "bet");
        std::string shown = book_shown(l.name), json = book_json_text(l.name);
        fuzz::check(json.size() >= 2 && json.front() == '"' && json.back() == '"');
        std::string stamp;
        book_time_arg(std::string(l.time), stamp);
    }
    fuzz::check(r.error.empty());
    book_visits_finish(visits);
    book_close(r);
    return 0;
}
