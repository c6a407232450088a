// The caller's visit: greeting, the optional entry question, the main area
// with its six places, the credits and the closing lines.
#include "casino/main_area.h"

#include "casino/environment_report.h"
#include "door/door_state.h"
#include "door/input.h"
#include "door/output.h"
#include "door/text_utils.h"
#include "gamefiles/casino_config.h"
#include "gamefiles/casino_log.h"
#include "gamefiles/host_files.h"
#include "games/bank.h"
#include "games/blackjack.h"
#include "games/purse.h"
#include "games/roulette.h"
#include "games/slot_machine.h"
#include "control/control.h"
#include "link/link.h"
#include "events/events.h"
#include "os/process.h"
#include "os/random.h"
#include "os/system.h"
#include "gamefiles/book_kinds.h"

const char* const program_version = "1.7.14r1";
bool entry_question_enabled = false;
int visit_emulation = 1;

namespace {

constexpr const char* credit_lines[4] = {
    " |02Written by the DODODE developers for the realm of Kelmoor.",
    " |02Built with a C++ compiler, a text editor and a great deal of patience.",
    " |02Kelmoor itself is the work of its own author, who keeps the realm.",
    " |02Made on the casino's home board, where the dice never sleep.",
};

constexpr const char* activity_names[7] = {
    "",
    "Play Roulette",
    "See Credits",
    "Go to a Slot Machine",
    "Sit down at a Blackjack table",
    "Find Your Way Out",
    "Visit the bank",
};

constexpr char key_enter = 0x0D;
constexpr char key_backspace = 0x08;

// The closing box: 79 columns, dark left and top edges, light right and bottom.
void write_closing_box() {
    Text horizontals(74, '\xC4');
    door_write_line(Text(" |00|17 \xDA") + horizontals + "|09|17\xBF |16");
    door_write_line(Text(" |00|17 \xB3|15") +
                    door_pad_center("Thank you for visiting the Kelmoor Casino.  May your purse stay heavy!", 74) +
                    "|09|17\xB3 |16");
    door_write_line(Text(" |00|17 \xC0|09|17") + horizontals + "\xD9 |16");
}

void write_main_screen() {
    door_write_line("");
    door_write_line("    |15" + casino_name(casino_config) + " - |02Main Area ");
    door_write_line("  |10-=-=-=-=-=-=--=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-|02");
    door_write_line("  |02  As you enter the bustling casino, your ears are filled with the noise of ");
    door_write_line("  |02  slot machines making \"Ching Ching!\" noises and money spilling out.   The ");
    door_write_line("  |02  air is full of smoke and the voices of fellow gamblers.  ");
    door_write_line("");
    door_write_line("   |02(|051|02) Visit a Roulette wheel  |02(|052|02) Look the sign by the door ");
    door_write_line("   |02(|053|02) Use a Slot Machine      |02(|054|02) Join a Blackjack game     ");
    door_write_line("   |02(|055|02) Find your way out       |02(|056|02) Call for the cashier      ");
    door_write_line("");
    door_write(" |10Your Command|02,|10 " + player_name(player_record) + "|08 : |02");
}

// Reads keys until Enter; returns the selected place (0 for none).
int read_selection() {
    int selected = 0;
    for (;;) {
        char key = static_cast<char>(door_read_key());
        if (key == key_enter) return selected;
        if (key == 'D') {
            door_write_line("");
            show_environment_report();
            door_write_line("");
            continue;
        }
        if (key == 'q' || key == 'Q') key = '5';
        if (key < '1' || key > '6') continue;
        // The previous choice is taken back on the prompt line before the new one is written.
        if (selected != 0) door_write(Text(std::string_view(activity_names[selected]).size(), key_backspace));
        selected = key - '0';
        door_write(activity_names[selected]);
    }
}

void show_credits_page() {
    door_write_line("");
    door_write_line("");
    show_credits();
    door_write_line("");
    door_write_line(door_pad_center(" |08-|07-|15- |03Press Any Key to Continue |15-|07-|08-|07", 72));
    door_read_key();
}

}  // namespace

Text casino_title_line() {
    return Text(" |16|04Ke|12lm|15oor Ca|12si|04no |07Version|15 ") + program_version + "|07";
}

void show_credits() {
    door_write_line(casino_title_line());
    for (const char* line : credit_lines) door_write_line(line);
}

namespace {

// No default: a place added to the table and not here is a compiler warning.
void visit_place(Place place) {
    switch (place) {
    case Place::roulette: play_roulette(); break;
    case Place::slots: play_slots(show_environment_report); break;
    case Place::blackjack: play_blackjack(); break;
    case Place::bank: visit_bank(); break;
    }
}

}  // namespace

void main_area() {
    random_reseed();
    for (;;) {
        write_main_screen();
        int selected = read_selection();
        door_write_line("|07");
        if (selected == 2) show_credits_page();
        for (const PlaceEntry& p : casino_places)
            if (p.menu_choice == selected) visit_place(p.place);
        // 5 or nothing: the caller leaves, or the screen comes again.
        if (selected == 5) return;
        if (door_session.mode != DoorMode::local && !door_carrier_present(door_session.com_port - 1)) {
            door_end = DoorEnd::hung_up;
            return;
        }
    }
}

namespace {

// The greeting and the closing, apart from casino_visit: their texts leave
// the stack before and after the visit's deeper calls.
[[gnu::noinline]] void greet_the_caller() {
    door_write_line("");
    door_write_line(casino_title_line());
    door_write_line(credit_lines[0]);
    door_write_line(credit_lines[3]);
    door_write_line("");
    if (!purse_read_record()) {
        clock_delay(1500);  // the pause of every refusal, before the link closes
        process_halt(0);
    }
    // A visit at the node's keyboard has no link of the caller's, whatever
    // the setting names.
    casino_log_visit_start(door_session.mode == DoorMode::local ? "local" : link_kind_name(), visit_emulation);
    control_start(game_path, system_arg(2), caller_name, player_name(player_record));
    door_write_line(" |10G|02reetings, |10" + player_name(player_record) + "|02!");
    if (entry_question_enabled) {
        door_write(" |10D|02o you wish to enter the Casino? |10");
        if (!door_yes_no(true)) process_halt(0);
    }
}

[[gnu::noinline]] void see_the_caller_out() {
    if (door_end == DoorEnd::none) door_end = DoorEnd::left;
    if (entry_question_enabled) write_closing_box();
    door_write_line("|16|07");
    door_write_line("");
}

}  // namespace

void casino_visit() {
    greet_the_caller();
    main_area();
    see_the_caller_out();
    process_halt(0);
}
