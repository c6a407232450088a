// The door runtime's start and its end: the start-up order of the runtime's
// modules, the door core's first state, and the fatal-error report that the
// exit sequence draws on the local screen after a runtime error.
#include "door/shutdown.h"

#include "door/colour_encoders.h"
#include "door/door_state.h"
#include "door/local_ansi.h"
#include "door/local_windows.h"
#include "door/output.h"
#include "door/text_utils.h"
#include "terminal/console.h"
#include "os/process.h"

namespace {

constexpr const char* hex_digits = "0123456789ABCDEF";
constexpr int report_width = 69;  // inside the frame's borders
constexpr int report_columns = 2 + report_width + 2;  // indent, borders and trailing blank

ExitHook saved_exit_hook = nullptr;  // current before the report took over

struct ErrorDescription {
    int number;
    const char* text;
};

constexpr ErrorDescription error_descriptions[] = {
    {1, " Invalid function number."},
    {2, " File not found."},
    {3, " Path not found."},
    {4, " Too many open files."},
    {5, " File access denied."},
    {6, " Invalid file handle."},
    {12, " Invalid file access code."},
    {15, " Invalid drive number."},
    {16, " Cannot remove current directory."},
    {17, " Cannot rename across drives."},
    {18, " No More Files."},
    {100, " Disk read error."},
    {101, " Disk write error."},
    {102, " File not assigned."},
    {103, " File not open."},
    {104, " File not open for input."},
    {105, " File not open for output."},
    {106, " Invalid numeric format."},
    {150, " Disk is write-protected."},
    {151, " Unknown unit."},
    {152, " Drive not ready."},
    {153, " Unknown command."},
    {154, " CRC error in data."},
    {155, " Bad drive request structure length."},
    {156, " Disk seek error."},
    {157, " Unknown media type."},
    {158, " Sector not found."},
    {159, " Printer out of paper."},
    {160, " Device write fault."},
    {161, " Device read fault."},
    {162, " Hardware failure."},
    {200, " Division by zero."},
    {201, " Range check error."},
    {202, " Stack overflow error."},
    {203, " Heap overflow error."},
    {204, " Invalid pointer operation."},
    {205, " Floating point overflow."},
    {206, " Floating point underflow."},
    {207, " Invalid floating point operation."},
    {208, " Overlay manager not installed due to error."},
    {209, " Overlay file read error. (Could be incorrect version)"},
    {210, " Object not initialized."},
    {211, " Call to abstract method."},
    {212, " Stream registration error."},
    {213, " Collection index out of range."},
    {214, " Collection overflow error."},
    {215, " Arithmetic overflow error."},
    {216, " General Protection fault."},
};

// Plain console output: no colour codes, nothing for the caller.
void report_line(const Text& t) {
    console_write_text(t);
    console_write_text(std::string_view("\n\r"));
}

// The report is drawn at the cursor in the current colours. Two states
// would hide it: a pop-up's narrow window (it would be chopped into
// columns) and a foreground equal to the background; then it is drawn on
// the full screen above the status line, light grey on the same background.
void make_report_visible() {
    const ConsoleScreen& s = console_screen;
    if (s.win_right - s.win_left + 1 < report_columns) {
        console_window(1, 1, screen_columns, screen_rows - 1);
        console_goto_xy(1, screen_rows - 1);
    }
    std::uint8_t attr = console_attr();
    if ((attr & 0x0F) == ((attr >> 4) & 0x07)) console_set_attr(static_cast<std::uint8_t>((attr & 0x70) | 0x07));
}

void draw_report() {
    const TerminationState& t = process_termination;
    Text rule = repeat_text("\xC4", report_width);
    make_report_visible();
    report_line("");
    report_line(" \xDA" + rule + "\xBF" + " ");
    report_line(" \xB3" +
                pad_right(" Program terminated with error number " +
                              int_to_text(static_cast<std::int16_t>(t.exit_code)) + ".",
                          report_width) +
                "\xB3" + " ");
    report_line(" \xB3" +
                pad_right(" Error occured at address " + hex_word(t.error_segment) + ":" + hex_word(t.error_offset),
                          report_width) +
                "\xB3 ");
    report_line(" \xB3" + pad_right(error_class_line(t.exit_code), report_width) + "\xB3");
    report_line(" \xB3" + pad_right(error_description(t.exit_code), report_width) + "\xB3");
    report_line(" \xC0" + rule + "\xD9" + " ");
}

}  // namespace

// Signals first: a hang-up during start-up must not kill the door, and a
// fault anywhere ends with its error number.
void door_runtime_start() {
    process_install_signal_handlers();
    console_init();
    colour_encoders_init();
    ansi_init();
    local_windows_init();
    door_runtime_init();
    install_runtime_error_report();
}

void door_runtime_init() {
    door_status_line("Generic Quillon Door");
    door_session.remote_writer = remote_send_command;
    if (door_caller_attached()) door_session.mode = DoorMode::unattached;
    door_write_line(" |12Uses Quillon Door Library |07");
}

// Installed once: installing it twice would save itself and loop.
void install_runtime_error_report() {
    if (process_exit_hook() == runtime_error_report) return;
    saved_exit_hook = process_exit_hook();
    process_set_exit_hook(runtime_error_report);
}

void runtime_error_report() {
    if (process_termination.error_present) draw_report();
    process_set_exit_hook(saved_exit_hook);
}

Text hex_word(std::uint16_t value) {
    Text digits;
    for (int i = 0; i < 4; ++i) {
        digits = Text(std::string_view(&hex_digits[value & 0x0F], 1)) + digits;
        value = static_cast<std::uint16_t>(value >> 4);
    }
    return "$" + digits;
}

Text error_class_line(int number) {
    if (number >= 1 && number <= 18) return " Error Class: DOS     ";
    if (number >= 100 && number <= 106) return " Error Class: I/O     ";
    if ((number >= 150 && number <= 162) || (number >= 200 && number <= 216)) return " Error Class: CRITICAL";
    return " Error Class: UNKNOWN ";
}

Text error_description(int number) {
    for (const ErrorDescription& d : error_descriptions)
        if (d.number == number) return d.text;
    return " Unknown Error";
}
