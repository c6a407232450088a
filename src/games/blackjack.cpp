// Blackjack: one hand of single-deck blackjack against the dealer for each
// visit, the stake and every payout written to the player file at once.
#include "games/blackjack.h"

#include <cstdint>

#include "door/input.h"
#include "door/output.h"
#include "door/text_utils.h"
#include "gamefiles/casino_log.h"
#include "gamefiles/host_files.h"
#include "games/purse.h"
#include "os/random.h"

const char* const card_names[14] = {"",     "Ace",   "Two",  "Three", "Four", "Five",  "Six",
                                    "Seven", "Eight", "Nine", "Ten",   "Jack", "Queen", "King"};
const char* const suit_names[4] = {"Hearts", "Spades", "Diamonds", "Clubs"};

namespace {

constexpr int deck_size = 52;
constexpr std::int32_t blackjack = 21;
constexpr std::int32_t dealer_draws_to = 16;  // the dealer stands on 17 or more

}  // namespace

void card_pile_clear(CardPile& pile) { pile = CardPile(); }

void card_pile_new_deck(CardPile& pile) {
    for (int v = 1; v <= 13; ++v)
        for (int s = 0; s < 4; ++s) pile.cards[(v - 1) * 4 + s + 1] = Card{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(s)};
    pile.count = deck_size;
}

// A slot 1..count drawn from the shared random source.
static int random_slot(int count) {
    int slot = 1 + static_cast<int>(random_real() * count);
    return slot > count ? count : slot;  // r is below 1, but a rounding must not leave the pile
}

void card_pile_shuffle(CardPile& pile) {
    random_reseed();
    int count = pile.count;
    if (count == 0) return;
    for (int swap = 0; swap < 2 * count; ++swap) {
        int i = random_slot(count);
        int j = random_slot(count);
        Card c = pile.cards[i];
        pile.cards[i] = pile.cards[j];
        pile.cards[j] = c;
    }
}

// An empty source or a full receiver ends the deal early; a hand never comes near either.
void card_pile_deal(CardPile& from, CardPile& to, int n) {
    for (int k = 0; k < n && from.count > 0 && to.count < deck_size; ++k) {
        to.cards[to.count + 1] = from.cards[from.count];
        from.cards[from.count] = Card{};
        --from.count;
        ++to.count;
    }
}

std::int32_t card_pile_value(const CardPile& pile) {
    std::int32_t sum = 0;
    for (int slot = 1; slot <= pile.count; ++slot) {
        int v = pile.cards[slot].value;
        sum += v > 10 ? 10 : v;
    }
    return sum == 11 ? blackjack : sum;  // the only ace rule: a sum of 11 is blackjack
}

namespace {

Text card_name(const Card& c) { return Text(card_names[c.value]) + " of " + suit_names[c.suit]; }

// Writes the cards of a pile, wrapped: the first line at first_width, the
// others at 79 after one blank.
void write_card_list(const CardPile& pile, int first_width) {
    Text list;
    for (int slot = 1; slot <= pile.count; ++slot) list += "  " + card_name(pile.cards[slot]) + " ";
    Text tail;
    door_write_line(split_at_word(list, first_width, tail));
    while (!tail.empty()) {
        Text rest = tail;
        tail.clear();  // a split that finds no blank leaves it empty, so the loop ends
        door_write_line(" " + split_at_word(rest, 79, tail));
    }
    door_write_line("|02");
}

// Reads the bet; 0 when the caller is sent away (the line is written here).
std::int32_t take_bet() {
    door_write_line("");
    door_write_line(" |10 You sit down at a nearby Blackjack table. ");
    door_write(" |02 So, how many gold pieces do you want to bet? |10");
    Text line;
    door_input_line(line, -1);
    std::int32_t bet = text_to_int(line);
    std::int32_t on_hand = gold_on_hand(player_record);
    if (bet < 0) {
        door_write_line(" |02 Hah! Now get out of here. ");
        return 0;
    }
    if (bet == 0) {
        door_write_line(" |02 Ok, then leave! ");
        return 0;
    }
    if (bet > on_hand) {
        door_write_line(" |02Whadd'ya trying to pull?  You only have " + long_to_text(on_hand) + " pieces of Gold! ");
        return 0;
    }
    return bet;
}

void pay(std::int64_t amount, const char* outcome) {
    purse_add(amount);
    purse_record_move(Place::blackjack, outcome, 0);
}

// A hand lost after the stake was taken moves no gold, but the book shows
// how it ended.
void lose(const char* outcome) { casino_log_gold(place_name(Place::blackjack), outcome, 0, 0); }

// Blackjack on the deal for either side; true when the hand is over.
bool settle_deal(const CardPile& dealer, const CardPile& caller, std::int32_t bet) {
    bool dealer_21 = card_pile_value(dealer) == blackjack;
    bool caller_21 = card_pile_value(caller) == blackjack;
    if (dealer_21 && caller_21) {
        door_write_line(" Dealer has blackjack, and so do you!  It is a Push, no winner ");
        pay(bet, "push");
        return true;
    }
    if (dealer_21) {
        door_write_line(" Dealer has blackjack!  You lose! ");
        lose("dealer-blackjack");
        return true;
    }
    if (caller_21) {
        std::int64_t win = static_cast<std::int64_t>(bet) * 5 / 3;
        door_write_line(" Congratulations! You have BLACKJACK!  You win " + wide_to_text(win) + " gold! ");
        pay(bet + win, "blackjack");
        return true;
    }
    return false;
}

// H or S, upper-cased; every other key is ignored without echo.
char read_hit_or_stand() {
    for (;;) {
        char key = upper_case(Text(1, static_cast<char>(door_read_key())))[0];
        if (key == 'H' || key == 'S') return key;
    }
}

// The caller's hit-or-stand turns; true when the hand is over.
bool caller_turn(CardPile& deck, CardPile& caller, std::int32_t bet) {
    for (;;) {
        door_write_line("  |02It is your turn. You look at your hand and notice that you have the  ");
        door_write("  following cards:  |10");
        write_card_list(caller, 60);
        door_write(" |02(|05H|02)|10it |02(|05S|02)|10tand |15>|02 ");
        char key = read_hit_or_stand();
        door_write("|10");
        if (key == 'H' && deck.count > 0) {
            card_pile_deal(deck, caller, 1);
            const Card& drawn = caller.cards[caller.count];
            door_write_line(" You have drawn " + with_article(card_names[drawn.value]) + " of " + suit_names[drawn.suit]);
        }
        std::int32_t value = card_pile_value(caller);
        if (value > blackjack) {
            door_write_line(" You have busted! The Dealer Wins. ");
            lose("bust");
            return true;
        }
        if (value == blackjack) {
            door_write_line(" You Win! You have 21!");
            pay(2 * static_cast<std::int64_t>(bet), "twenty-one");
            return true;
        }
        if (key == 'S') return false;
    }
}

// The dealer draws to 17 or more; true when the dealer busts and the hand is over.
bool dealer_turn(CardPile& deck, CardPile& dealer, std::int32_t bet) {
    door_write_line(" It is the dealer's turn. ");
    while (card_pile_value(dealer) <= dealer_draws_to && deck.count > 0) {
        door_write_line(" The dealer takes a card from the top of the deck and adds it to his hand. ");
        card_pile_deal(deck, dealer, 1);
    }
    std::int32_t value = card_pile_value(dealer);
    if (value < blackjack) door_write_line(" The Dealer holds. ");
    if (value > blackjack) {
        door_write_line(" The dealer has bust! You Win! ");
        pay(2 * static_cast<std::int64_t>(bet), "dealer-bust");
        return true;
    }
    return false;
}

void showdown(const CardPile& dealer, const CardPile& caller, std::int32_t bet) {
    door_write("  The dealer had the following cards:  |10");
    write_card_list(dealer, 40);
    std::int32_t mine = card_pile_value(caller);
    std::int32_t theirs = card_pile_value(dealer);
    door_write_line(" Your cards total " + long_to_text(mine));
    door_write_line(" The Dealer's cards total " + long_to_text(theirs));
    if (mine == theirs) {
        door_write_line(" It is a Push, no winner ");
        pay(bet, "push");
    } else if (theirs > mine) {
        door_write_line(" Dealer has won! ");
        lose("dealer-wins");
    } else {
        door_write_line(" You have won! ");
        pay(2 * static_cast<std::int64_t>(bet), "win");
    }
}

}  // namespace

void blackjack_play_hand(CardPile& deck) {
    CardPile dealer, caller;
    card_pile_clear(dealer);
    card_pile_clear(caller);
    card_pile_deal(deck, dealer, 2);
    card_pile_deal(deck, caller, 2);

    std::int32_t bet = take_bet();
    if (bet == 0) return;
    set_gold_on_hand(player_record, gold_on_hand(player_record) - bet);
    // A stake the file does not take is not played for.
    if (!purse_record_move(Place::blackjack, "bet", bet)) return;

    door_write_line("");
    door_write_line(" |02 The dealer takes a new deck, quickly shuffles it, and deals ");
    door_write_line("  you and himself two cards each.  ");
    door_write_line("");

    if (settle_deal(dealer, caller, bet)) return;
    if (caller_turn(deck, caller, bet)) return;
    if (dealer_turn(deck, dealer, bet)) return;
    showdown(dealer, caller, bet);
}

void play_blackjack() {
    CardPile deck;
    card_pile_clear(deck);
    card_pile_new_deck(deck);
    card_pile_shuffle(deck);
    blackjack_play_hand(deck);
}
