// Local pop-up windows and the status line: furniture of the sysop's screen.
//
// A window saves exactly the cells it covers, draws a raised frame with a
// title, and narrows the console window to its text area; closing it puts
// the cells, the attribute and the cursor of before back. Windows nest, last
// opened first closed. The status line is row 25, kept out of the console
// window so that rows 1 to 24 scroll under it. Nothing here reaches the
// caller except the colour changes of the status line's pipe codes.
#include "door/local_windows.h"

#include <cstring>

#include "door/door_state.h"
#include "door/output.h"
#include "terminal/console.h"
#include "control/control.h"

WindowRecord window_stack[window_stack_size];

namespace {

// Frame characters, code page 437 single line.
constexpr std::uint8_t frame_horizontal = 0xC4;
constexpr std::uint8_t frame_vertical = 0xB3;
constexpr std::uint8_t frame_top_left = 0xDA;
constexpr std::uint8_t frame_top_right = 0xBF;
constexpr std::uint8_t frame_bottom_left = 0xC0;
constexpr std::uint8_t frame_bottom_right = 0xD9;

// Each entry's covered cells. A fixed store the size of the whole screen per
// entry means opening a window never waits on, or fails for, memory.
alignas(4096) std::uint8_t saved_areas[window_stack_size][screen_rows * screen_columns * 2];  // resident only once used

// Opens that were refused (stack full, a rectangle that does not fit),
// counted by the entry that was on top then. Closes come in the reverse order
// of opens, so a close first takes back the refused opens above the top
// window, and never closes a window that a refused open lies over.
int refused_above[window_stack_size];

Text status_text;

int top_entry() {
    for (int i = window_stack_size - 1; i > 0; --i)
        if (window_stack[i].in_use) return i;
    return 0;
}

// A window needs a frame and at least one cell of text area, on the screen.
bool rectangle_fits(int left, int top, int right, int bottom) {
    return left >= 1 && top >= 1 && right <= screen_columns && bottom <= screen_rows && right - left >= 4 &&
           bottom - top >= 2;
}

void console_window_of(const WindowRecord& w, bool whole) {
    if (whole)
        console_window(w.left, w.top, w.right, w.bottom);
    else
        console_window(w.left + 2, w.top + 1, w.right - 2, w.bottom - 1);
}

void save_cells(const WindowRecord& w) {
    std::size_t row_size = static_cast<std::size_t>(w.right - w.left + 1) * 2;
    std::uint8_t* to = w.saved_area;
    for (int r = w.top; r <= w.bottom; ++r, to += row_size)
        std::memcpy(to, &console_screen.cells[r - 1][w.left - 1][0], row_size);
}

void restore_cells(const WindowRecord& w) {
    std::size_t row_size = static_cast<std::size_t>(w.right - w.left + 1) * 2;
    const std::uint8_t* from = w.saved_area;
    for (int r = w.top; r <= w.bottom; ++r, from += row_size)
        std::memcpy(&console_screen.cells[r - 1][w.left - 1][0], from, row_size);
}

// The title, centred in the top border; one too long for the space between
// the corners keeps its front and starts right after the top-left corner.
void draw_title(int left, int top, int right, const Text& title) {
    std::size_t room = static_cast<std::size_t>(right - left - 3);
    Text shown = title.size() > room ? title.substr(0, room) : title;
    int length = static_cast<int>(shown.size());
    console_goto_xy(left + (right - left - length + 1) / 2, top);
    console_write_text(shown);
}

}  // namespace

void wait_vertical_retrace() {
    // A terminal has no retrace to wait for; drawing is drawn at the next render.
}

void local_windows_init() {
    for (int i = 0; i < window_stack_size; ++i) window_stack[i] = WindowRecord();
    WindowRecord& screen = window_stack[0];
    screen.in_use = true;
    screen.left = console_screen.win_left;
    screen.top = console_screen.win_top;
    screen.right = console_screen.win_right;
    screen.bottom = console_screen.win_bottom;
    for (int& n : refused_above) n = 0;
    status_text.clear();
}

void window_open(int left, int top, int right, int bottom, int fg, int bg, const Text& title) {
    wait_vertical_retrace();
    int i = 1;
    while (i < window_stack_size && window_stack[i].in_use) ++i;
    if (i == window_stack_size || !rectangle_fits(left, top, right, bottom)) {
        ++refused_above[top_entry()];
        return;
    }
    WindowRecord& below = window_stack[i - 1];
    below.saved_col = static_cast<std::uint8_t>(console_where_x());
    below.saved_row = static_cast<std::uint8_t>(console_where_y());
    below.saved_attr = console_attr();
    console_window(1, 1, screen_columns, screen_rows);

    WindowRecord& w = window_stack[i];
    w = WindowRecord();
    w.in_use = true;
    w.saved_area = saved_areas[i];
    w.left = static_cast<std::uint8_t>(left), w.top = static_cast<std::uint8_t>(top);
    w.right = static_cast<std::uint8_t>(right), w.bottom = static_cast<std::uint8_t>(bottom);
    refused_above[i] = 0;
    save_cells(w);

    std::uint8_t colours = static_cast<std::uint8_t>((fg & 0x0F) + (bg & 0x07) * 16 + ((fg & 0xF0) ? 0x80 : 0));
    console_set_attr(colours);
    window_draw_frame(left, top, right, bottom, bg, fg);
    console_set_attr(colours);
    draw_title(left, top, right, title);
    console_window_of(w, false);
    console_clear_window();
}

void window_close() {
    int i = top_entry();
    if (refused_above[i] > 0) {
        --refused_above[i];
        return;
    }
    if (i == 0) return;
    console_window(1, 1, screen_columns, screen_rows);
    WindowRecord& w = window_stack[i];
    restore_cells(w);
    w = WindowRecord();

    const WindowRecord& below = window_stack[i - 1];
    console_window_of(below, i - 1 == 0);
    console_set_attr(below.saved_attr);
    console_goto_xy(below.saved_col, below.saved_row);
}

// Left and top edges in the window's colours, right and bottom edges and
// the top-right corner in black on the background: a raised look. Columns
// left and right are blank margins; the inside is not drawn.
void window_draw_frame(int left, int top, int right, int bottom, int bg, int fg) {
    const std::uint8_t colours = static_cast<std::uint8_t>((fg & 0x0F) + (bg & 0x07) * 16 + ((fg & 0xF0) ? 0x80 : 0));
    const std::uint8_t shade = static_cast<std::uint8_t>((bg & 0x07) * 16);
    auto put = [](int column, int row, std::uint8_t attr, std::uint8_t c) {
        console_set_attr(attr);
        console_put_char_at(column, row, c);
    };
    const int inner = right - left - 1;  // border to border, both included
    put(left, top, colours, ' ');
    put(left + 1, top, colours, frame_top_left);
    for (int k = 0; k < inner - 2; ++k) put(left + 2 + k, top, colours, frame_horizontal);
    put(right - 1, top, shade, frame_top_right);
    put(right, top, shade, ' ');
    for (int r = top + 1; r < bottom; ++r) {
        put(left, r, colours, ' ');
        put(left + 1, r, colours, frame_vertical);
        put(right - 1, r, shade, frame_vertical);
        put(right, r, shade, ' ');
    }
    put(left, bottom, colours, ' ');
    put(left + 1, bottom, colours, frame_bottom_left);
    for (int k = 0; k < inner - 2; ++k) put(left + 2 + k, bottom, shade, frame_horizontal);
    put(right - 1, bottom, shade, frame_bottom_right);
    put(right, bottom, shade, ' ');
}

void door_status_line(const Text& t) {
    DoorSession& s = door_session;
    DoorMode mode = s.mode;
    if (mode == DoorMode::caller) s.mode = DoorMode::caller_held;
    std::uint8_t attr = console_attr();
    std::int16_t fg = s.current_fg, bg = s.current_bg;

    console_window(1, screen_rows, screen_columns, screen_rows);
    console_text_color(0);
    console_text_background(7);
    console_clear_window();
    console_goto_xy(1, 1);
    door_write(Text("|00|23") + door_pad_center(t, 78));

    console_set_attr(attr);
    s.current_fg = fg;
    s.current_bg = bg;
    console_window(1, 1, screen_columns, screen_rows - 1);
    s.mode = mode;
    status_text = t;
    control_set_status(t);
}

const Text& door_status_text() { return status_text; }
