// Colour changes in the language of the caller's terminal emulation.
//
// Only colour changes depend on the emulation; every other byte goes to the
// caller unchanged. No encoder compares with the colour in force: every
// request sends its sequence again.
#include "door/colour_encoders.h"

#include "door/door_state.h"
#include "terminal/console.h"

const EmulationInfo emulation_list[9] = {
    {"ASCII ", "No Color or Screen Control"},
    {"ANSI  ", "ANSI Color and Screen Control"},
    {"WWIV  ", "WWIV BBS Software \"Heart Codes\""},
    {"AVATAR", "AVATAR - Vrey fast "},
    {"LVI   ", "The Last Video Interface, Faster than ANSI/AVATAR"},
    {"PIPE System", "Renegade Style Color Codes"},
    {"RIPScrip", "Remote Imaging Protocol Script"},
    {"ERIC", "Enhanced Remote Interface Control (Recommended)"},
    {"NAPLPS", "NAPLPS - CCITT proposed standard. "},
};

namespace {

// PC colour order to ANSI SGR text.
constexpr const char* ansi_fg_text[16] = {
    "0;30", "0;34", "0;32", "0;36", "0;31", "0;35", "0;33", "0;37",
    "1;30", "1;34", "1;32", "1;36", "1;31", "1;35", "1;33", "1;37",
};
constexpr const char* ansi_bg_text[8] = {"40", "44", "42", "46", "41", "45", "43", "47"};
constexpr char wwiv_digit[9] = {'0', '7', '5', '1', '6', '3', '2', '4', '4'};

void send(const Text& t) {
    if (door_session.remote_writer)
        door_session.remote_writer(t);
    else
        console_write_text(t);  // before start-up: the local console, unchanged
}

Text two_digit_pipe(int n) {
    Text t("|");
    t.push_back(static_cast<char>('0' + (n / 10) % 10));
    t.push_back(static_cast<char>('0' + n % 10));
    return t;
}

void send_lvi() {
    Text t;
    t.push_back(0x1D);
    t.push_back(static_cast<char>((door_session.lvi_bg * 16 + door_session.lvi_fg) & 0xFF));
    send(t);
}

}  // namespace

void colour_encoders_init() {
    door_session.emulation = 1;
    door_session.lvi_fg = 7;
    door_session.lvi_bg = 0;
    door_session.remote_writer = nullptr;
}

// Foregrounds are 0..15 from pipe codes; anything larger is taken AND 15.
void emulation_set_fg(int fg) {
    fg &= 15;
    switch (door_session.emulation) {
    case 1:  // ANSI
    case 6:  // RIPScrip
        send(Text("\x1b[") + ansi_fg_text[fg] + "m");
        break;
    case 2: {  // WWIV heart codes
        int v = fg;
        while (v > 8) v -= 8;
        Text t;
        t.push_back(0x03);
        t.push_back(wwiv_digit[v]);
        send(t);
        break;
    }
    case 3: {  // AVATAR: the attribute carries background 0
        Text t;
        t.push_back(0x16);
        t.push_back(0x01);
        t.push_back(static_cast<char>(fg & 0x7F));
        send(t);
        break;
    }
    case 4:  // LVI
        door_session.lvi_fg = static_cast<std::uint8_t>(fg);
        send_lvi();
        break;
    case 5:  // PIPE System
        send(two_digit_pipe(fg));
        break;
    default:  // ASCII, ERIC, NAPLPS and unknown: no colour
        break;
    }
}

void emulation_set_bg(int bg) {
    bg &= 7;
    switch (door_session.emulation) {
    case 1:
    case 6:
        send(Text("\x1b[") + ansi_bg_text[bg] + "m");
        break;
    case 2:
        if (bg == 1) send(Text("\x03" "4"));
        break;
    case 4:
        door_session.lvi_bg = static_cast<std::uint8_t>(bg);
        send_lvi();
        break;
    case 5:
        send(two_digit_pipe(bg + 16));
        break;
    default:  // AVATAR sends no background; ASCII, ERIC, NAPLPS none
        break;
    }
}
