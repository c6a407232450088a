// Blackjack: the deck, the value of a hand, and every way a hand can end.
#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "game_fixture.h"
#include "games/blackjack.h"
#include "games/purse.h"

namespace {

// Plays blackjack with known cards and compares what comes out with what should. The pile tests
// call the card_pile functions directly. The hand tests lay out a deck with stacked_deck, queue
// the caller's keys with test_caller_send before play starts, play the hand, then compare the text
// from seen(), the gold in player_record and the player file. The endings sit in the hands table,
// whose expected text is built from the string constants above it. The fixture's state is shared
// by all rows of a test, so a loop over rows calls SetUp before each one.
constexpr std::int32_t most_gold = 2147483647;

// The numbers are the order of the suits within one value in a new deck, where a card's slot is
// (value - 1) * 4 + suit + 1. The queen of spades, for example, is in slot 11 * 4 + 1 + 1 = 46.
enum Suit : std::uint8_t { hearts, spades, diamonds, clubs };
// These are the stored values, not what the cards are worth: jack, queen and king are stored as 11
// to 13 but count 10 each in a hand.
constexpr std::uint8_t ace = 1, jack = 11, queen = 12, king = 13;

Card card(std::uint8_t value, Suit suit) { return Card{value, suit}; }

// The last card listed ends up on top and would be dealt first, the reverse of stacked_deck. An
// empty list gives a pile with a count of 0.
CardPile pile_of(std::initializer_list<Card> cards) {
    CardPile p;
    card_pile_clear(p);
    // The count goes up before the write, so slot 0 stays unused and the first card lands in slot
    // 1. This needs the count of 0 set by the clear.
    for (const Card& c : cards) p.cards[++p.count] = c;
    return p;
}

// A deck whose top cards come off in this order: the dealer's two, the
// caller's two, then every card drawn, the caller's hits before the dealer's.
CardPile stacked_deck(std::initializer_list<Card> in_dealing_order) {
    CardPile p;
    card_pile_clear(p);
    p.count = static_cast<std::uint8_t>(in_dealing_order.size());
    // Cards are dealt from the highest slot down, so the list is written in backwards: of five
    // cards the first goes to slot 5 and the last to slot 1.
    int slot = p.count;
    for (const Card& c : in_dealing_order) p.cards[slot--] = c;
    return p;
}

// The slots checked follow from four suits to a value: the aces fill slots 1 to 4, the twos begin
// at slot 5, and the king of clubs is in 12 * 4 + 3 + 1 = 52.
TEST(CardPile, NewDeckOrderAndDealingFromTheTop) {
    CardPile deck, hand;
    card_pile_clear(deck);
    card_pile_clear(hand);
    card_pile_new_deck(deck);
    ASSERT_EQ(deck.count, 52);
    EXPECT_EQ(deck.cards[1].value, ace);
    EXPECT_EQ(deck.cards[1].suit, hearts);
    EXPECT_EQ(deck.cards[4].suit, clubs);
    EXPECT_EQ(deck.cards[5].value, 2);
    EXPECT_EQ(deck.cards[52].value, king);
    EXPECT_EQ(deck.cards[52].suit, clubs);

    // Takes slot 52 and then slot 51, so the hand holds the king of clubs below the king of
    // diamonds: dealing turns the order round.
    card_pile_deal(deck, hand, 2);
    EXPECT_EQ(deck.count, 50);
    ASSERT_EQ(hand.count, 2);
    EXPECT_EQ(hand.cards[1].value, king);  // the top card arrives first
    EXPECT_EQ(hand.cards[1].suit, clubs);
    EXPECT_EQ(hand.cards[2].suit, diamonds);
}

TEST(CardPile, DealingStopsAtAnEmptyPile) {
    CardPile from = pile_of({card(5, hearts)}), to;
    card_pile_clear(to);
    // Asks for more than the pile holds. The one card moves, and the count stops at 0 instead of
    // wrapping round.
    card_pile_deal(from, to, 3);
    EXPECT_EQ(from.count, 0);
    EXPECT_EQ(to.count, 1);
}

TEST(CardPile, ShuffleKeepsEveryCardOnce) {
    CardPile deck;
    card_pile_clear(deck);
    card_pile_new_deck(deck);
    card_pile_shuffle(deck);
    ASSERT_EQ(deck.count, 52);
    std::set<int> seen;
    int in_place = 0;
    for (int slot = 1; slot <= 52; ++slot) {
        const Card& c = deck.cards[slot];
        ASSERT_GE(c.value, 1);
        ASSERT_LE(c.value, 13);
        ASSERT_LE(c.suit, 3);
        // One number for each card, from 4 for the ace of hearts to 55 for the king of clubs. It
        // is unique only within the bounds asserted above: value 1 with a suit of 4 would give 8,
        // the same as the two of hearts.
        seen.insert(c.value * 4 + c.suit);
        // Counts the cards still where a new deck has them. The set alone would also accept a
        // shuffle that moved nothing.
        if ((c.value - 1) * 4 + c.suit + 1 == slot) ++in_place;
    }
    EXPECT_EQ(seen.size(), 52u);
    EXPECT_LT(in_place, 52);  // 104 swaps leave a deck that is not the new order
}

// The rows pin one rule: an ace counts 1, a face card 10, and a sum of exactly 11 becomes 21. So
// ace and king make 1 + 10 = 11, worth 21, and so do five and six without any ace. Ace and six
// stay at 7, because an ace is not raised to 11 on its own, and 22 is returned as it is, leaving
// the bust to the caller of the function.
TEST(CardPile, Value) {
    struct Row {
        const char* name;
        CardPile pile;
        std::int32_t value;
    } rows[] = {
        {"empty", pile_of({}), 0},
        {"ace and five", pile_of({card(ace, hearts), card(5, clubs)}), 6},
        {"ace and six", pile_of({card(ace, hearts), card(6, clubs)}), 7},
        {"ace and king", pile_of({card(ace, spades), card(king, hearts)}), 21},
        {"ace and ten", pile_of({card(ace, spades), card(10, hearts)}), 21},
        {"five and six", pile_of({card(5, spades), card(6, hearts)}), 21},
        {"two and nine", pile_of({card(2, spades), card(9, hearts)}), 21},
        {"two, four and five", pile_of({card(2, spades), card(4, hearts), card(5, clubs)}), 21},
        {"jack and queen", pile_of({card(jack, spades), card(queen, hearts)}), 20},
        {"king, queen and two", pile_of({card(king, spades), card(queen, hearts), card(2, clubs)}), 22},
        {"two aces", pile_of({card(ace, spades), card(ace, hearts)}), 2},
        {"ace, six and four", pile_of({card(ace, spades), card(6, hearts), card(4, clubs)}), 21},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(card_pile_value(r.pile), r.value);
    }
}

// Adds nothing to the fixture; it gives the tests here their own suite name, since TEST_F takes
// the suite name from the class.
class Blackjack : public GameTable {};

const std::string deal_lines = shown_line("") + shown_line(" |02 The dealer takes a new deck, quickly shuffles it, and deals ") +
                               shown_line("  you and himself two cards each.  ") + shown_line("");
// The second piece is a bare string instead of a shown_line because the names of the cards follow
// on the same line.
const std::string your_turn = shown_line("  |02It is your turn. You look at your hand and notice that you have the  ") +
                              "  following cards:  ";
// In the rows below, the next message comes directly after this prompt, so the key pressed is not
// echoed.
const std::string hit_or_stand = without_pipe_codes(" |02(|05H|02)|10it |02(|05S|02)|10tand |15>|02 ");

// The bet is what the caller typed without the Enter. It is echoed after the question, and the
// line end is added here.
std::string hand_start(const char* bet) {
    return shown_line("") + shown_line(" |10 You sit down at a nearby Blackjack table. ") +
           without_pipe_codes(" |02 So, how many gold pieces do you want to bet? |10") + bet + "\r\n";
}

// One hand from bet to payout. The strings in lines must appear in the order given, with other
// text allowed between them; those in absent are searched for in the whole screen, with upper and
// lower case distinct.
struct HandRow {
    const char* name;
    // Must hold enough cards for every draw the keys and the dealer will make, as nothing is added
    // to it.
    CardPile deck;
    const char* keys;  // the bet, Enter, then hit and stand keys
    // The difference is the net result: a lost bet of 10 turns 100 into 90, a push gives the stake
    // back.
    std::int32_t gold_before, gold_after;
    int writes;                       // the stake and each payout
    std::vector<std::string> lines;   // shown in this order after the deal
    std::vector<std::string> absent;  // never shown
};

// Must stay above the table. These strings are built at start-up in the order they are written,
// and hands copies them while it is being built.
const std::string dealer_cards = "  The dealer had the following cards:  ";

// A blackjack on the deal wins five thirds of the bet, rounded down: 10 wins 16, 3 wins 5, 1 wins
// 1. Any other win pays back twice the stake. The stake is taken first and the payout is a second
// write, so a loss has one write and a push two, though its gold ends unchanged. The last row
// stops at the limit: 2147483637 - 32767 + 65534 would be 2147516404, so the purse ends at
// 2147483647.
const HandRow hands[] = {
    {"blackjack on the deal: ace and king",
     stacked_deck({card(king, clubs), card(7, hearts), card(ace, hearts), card(king, spades)}), "10\r", 100, 116, 2,
     {shown_line(" Congratulations! You have BLACKJACK!  You win 16 gold! ")},
     {"turn", dealer_cards, "lose"}},
    {"blackjack on the deal: five and six, bet 3 pays 5",
     stacked_deck({card(king, clubs), card(7, hearts), card(5, hearts), card(6, spades)}), "3\r", 100, 105, 2,
     {shown_line(" Congratulations! You have BLACKJACK!  You win 5 gold! ")}, {dealer_cards}},
    {"blackjack on a bet of 1 pays 1", stacked_deck({card(king, clubs), card(7, hearts), card(2, hearts), card(9, spades)}),
     "1\r", 100, 101, 2, {shown_line(" Congratulations! You have BLACKJACK!  You win 1 gold! ")}, {dealer_cards}},
    {"the dealer's blackjack", stacked_deck({card(ace, clubs), card(queen, hearts), card(9, hearts), card(9, spades)}),
     "10\r", 100, 90, 1, {shown_line(" Dealer has blackjack!  You lose! ")}, {"turn", dealer_cards, "BLACKJACK", "Push"}},
    {"both blackjack on the deal: a push",
     stacked_deck({card(ace, clubs), card(queen, hearts), card(5, hearts), card(6, spades)}), "10\r", 100, 100, 2,
     {shown_line(" Dealer has blackjack, and so do you!  It is a Push, no winner ")},
     {"turn", dealer_cards, "You lose", "You win"}},
    {"21 by hitting an ace and six with a four",
     stacked_deck({card(king, clubs), card(7, hearts), card(ace, hearts), card(6, spades), card(4, diamonds)}), "10\rh", 100,
     110, 2,
     {your_turn + shown_line(" Ace of Hearts   Six of Spades ") + shown_line("") + hit_or_stand +
      shown_line(" You have drawn a Four of Diamonds") + shown_line(" You Win! You have 21!")},
     {dealer_cards, "dealer's turn"}},
    {"21 by hitting twice, an eight named with an",
     stacked_deck({card(king, clubs), card(7, hearts), card(2, hearts), card(3, spades), card(8, diamonds), card(8, clubs)}),
     "10\rhh", 100, 110, 2,
     {shown_line(" You have drawn an Eight of Diamonds"), shown_line(" You have drawn an Eight of Clubs"),
      shown_line(" You Win! You have 21!")},
     {dealer_cards}},
    {"a bust", stacked_deck({card(king, clubs), card(7, hearts), card(king, hearts), card(6, spades), card(jack, diamonds)}),
     "10\rh", 100, 90, 1, {shown_line(" You have drawn a Jack of Diamonds"), shown_line(" You have busted! The Dealer Wins. ")},
     {dealer_cards, "dealer's turn", "You Win"}},
    {"the dealer draws on 16 and busts",
     stacked_deck({card(king, clubs), card(6, hearts), card(king, hearts), card(8, spades), card(queen, diamonds)}), "10\rs",
     100, 110, 2,
     {shown_line(" It is the dealer's turn. "),
      shown_line(" The dealer takes a card from the top of the deck and adds it to his hand. ") +
          shown_line(" The dealer has bust! You Win! ")},
     {dealer_cards, "holds"}},
    {"the dealer holds on 17, the caller higher",
     stacked_deck({card(king, clubs), card(7, hearts), card(king, hearts), card(9, spades)}), "10\rs", 100, 110, 2,
     {shown_line(" It is the dealer's turn. ") + shown_line(" The Dealer holds. ") + dealer_cards +
      shown_line(" King of Clubs   Seven of Hearts ") + shown_line("") + shown_line(" Your cards total 19") +
      shown_line(" The Dealer's cards total 17") + shown_line(" You have won! ")},
     {"takes a card"}},
    {"the dealer holds higher", stacked_deck({card(king, clubs), card(9, hearts), card(king, hearts), card(7, spades)}),
     "10\rs", 100, 90, 1,
     {shown_line(" The Dealer holds. "), shown_line(" Your cards total 17") + shown_line(" The Dealer's cards total 19") +
                                          shown_line(" Dealer has won! ")},
     {"takes a card"}},
    {"equal totals are a push", stacked_deck({card(king, clubs), card(8, hearts), card(9, hearts), card(9, spades)}), "10\rs",
     100, 100, 2,
     {shown_line(" Your cards total 18") + shown_line(" The Dealer's cards total 18") + shown_line(" It is a Push, no winner ")},
     {"won!"}},
    {"the dealer draws to exactly 21 and says nothing of it",
     stacked_deck({card(king, clubs), card(6, hearts), card(king, hearts), card(9, spades), card(5, diamonds)}), "10\rs", 100,
     90, 1,
     {shown_line(" The dealer takes a card from the top of the deck and adds it to his hand. ") + dealer_cards,
      shown_line(" The Dealer's cards total 21") + shown_line(" Dealer has won! ")},
     {"holds", "bust"}},
    {"the dealer draws to a sum of 11, which is 21",
     stacked_deck({card(2, clubs), card(3, hearts), card(king, hearts), card(9, spades), card(6, diamonds)}), "10\rs", 100,
     90, 1, {shown_line(" The Dealer's cards total 21") + shown_line(" Dealer has won! ")}, {"holds", "bust"}},
    {"a hit then a stand, other keys ignored",
     stacked_deck({card(king, clubs), card(8, hearts), card(2, hearts), card(3, spades), card(4, diamonds)}), "10\rx9h\r s",
     100, 90, 1,
     {your_turn + shown_line(" Two of Hearts   Three of Spades ") + shown_line("") + hit_or_stand +
          shown_line(" You have drawn a Four of Diamonds") + your_turn,
      shown_line(" Two of Hearts   Three of Spades   Four of Diamonds ") + shown_line("") + hit_or_stand +
          shown_line(" It is the dealer's turn. "),
      shown_line(" Your cards total 9") + shown_line(" The Dealer's cards total 18") + shown_line(" Dealer has won! ")},
     {"takes a card"}},
    {"the whole purse staked", stacked_deck({card(king, clubs), card(9, hearts), card(king, hearts), card(7, spades)}), "50\rS",
     50, 0, 1, {shown_line(" Dealer has won! ")}, {}},
    {"a blackjack win above 32767 into a full purse",
     stacked_deck({card(king, clubs), card(7, hearts), card(ace, hearts), card(jack, spades)}), "30000\r", most_gold, most_gold,
     2, {shown_line(" Congratulations! You have BLACKJACK!  You win 50000 gold! ") + shown_line(purse_full_message)}, {}},
    {"twice the stake into a full purse", stacked_deck({card(king, clubs), card(7, hearts), card(king, hearts), card(9, spades)}),
     "32767\rs", most_gold - 10, most_gold, 2, {shown_line(" You have won! ") + shown_line(purse_full_message)}, {}},
};

TEST_F(Blackjack, EveryWayAHandEnds) {
    for (const HandRow& r : hands) {
        SCOPED_TRACE(r.name);
        {
            // Google Test runs SetUp only once for a test, so each row calls it again to avoid
            // starting from the state the row before left.
            SetUp();
            set_purse(r.gold_before, 77);
            // A copy, because the table is const and dealing takes cards off the pile.
            CardPile deck = r.deck;
            test_caller_send(r.keys);
            blackjack_play_hand(deck);
            std::string s = seen();
            EXPECT_EQ(gold_on_hand(player_record), r.gold_after);
            // An exact count, so a payout written twice or a stake not written fails even where
            // the final gold is right.
            EXPECT_EQ(logged_writes(), r.writes);
            // Takes the characters before the first Enter as the bet. Every row therefore needs an
            // Enter in its keys.
            std::string bet(r.keys, std::string_view(r.keys).find('\r'));
            ASSERT_TRUE(s.starts_with(hand_start(bet.c_str()) + deal_lines)) << s;
            // Where the next search begins. It moves past each string found, which enforces the
            // order; a missing string leaves it in place, so the remaining ones are still looked
            // for.
            std::size_t at = 0;
            for (const std::string& line : r.lines) {
                std::size_t found = s.find(line, at);
                EXPECT_NE(found, std::string::npos) << "missing, in order: " << line << "\nin: " << s;
                if (found != std::string::npos) at = found + line.size();
            }
            for (const std::string& text : r.absent) EXPECT_EQ(s.find(text), std::string::npos) << text;
            // The second figure, 77, must come through the hand untouched while the gold changes.
            EXPECT_EQ(file_now(), file_with_gold(r.gold_after, 77));
        }
    }
}

// A stake the player file does not take is not played for: no cards after it.
TEST_F(Blackjack, AStakeThatCannotBeWrittenEndsTheHand) {
    set_purse(100, 77);
    // Done after the purse is set and before play, so taking the stake is the first thing to fail.
    lose_player_file();
    CardPile deck = stacked_deck({card(king, clubs), card(9, hearts), card(king, hearts), card(7, spades)});
    test_caller_send("10\rs");
    blackjack_play_hand(deck);
    std::string s = seen();
    // Told once, with no cards dealt and the 100 gold still in memory: the stake must not be gone
    // from the purse when the file did not take it.
    EXPECT_EQ(count_of(s, without_pipe_codes(move_not_recorded_message)), 1u);
    EXPECT_EQ(count_of(s, "The dealer takes a new deck"), 0u);
    EXPECT_EQ(gold_on_hand(player_record), 100);
}

// The cards are chosen so that no running total is 11, which would count as 21 and end the hand
// early: the caller goes from 10 to 14 and the dealer from 8 to 12. Keep that in mind when
// changing a card.
TEST_F(Blackjack, LongHandsWrapAtABlank) {
    // Ten cards for the caller after eight hits (2, 3, 4, 6, 8, 10, 14, 17, 20),
    // five for the dealer, who draws from 5 to 8, 12 and 17.
    CardPile deck = stacked_deck({card(2, hearts), card(3, spades),                                     // the dealer's
                                  card(ace, hearts), card(ace, spades),                                 // the caller's
                                  card(ace, diamonds), card(ace, clubs), card(2, spades), card(2, diamonds),
                                  card(2, clubs), card(4, spades), card(3, hearts), card(3, clubs),    // the hits
                                  card(3, diamonds), card(4, hearts), card(5, clubs)});                // the dealer's draws
    set_purse(100);
    test_caller_send("10\rhhhhhhhhs");
    blackjack_play_hand(deck);
    std::string s = seen();
    // The hand is listed once after the deal and once after each of the eight hits.
    EXPECT_EQ(count_of(s, your_turn), 9u);
    // The words before the cards count towards the width: 20 characters of prompt and 58 of cards
    // make 78 here. The break may fall inside a name, as in Ace of and Clubs, and each continued
    // line starts with a blank of its own.
    EXPECT_NE(s.find(your_turn + shown_line(" Ace of Hearts   Ace of Spades   Ace of Diamonds   Ace of ") +
                     shown_line(" Clubs   Two of Spades   Two of Diamonds   Two of Clubs   Four of Spades   ") +
                     shown_line(" Three of Hearts   Three of Clubs ") + shown_line("") + hit_or_stand +
                     shown_line(" It is the dealer's turn. ")),
              std::string::npos)
        << s;
    // The dealer's longer prompt leaves less room: 39 + 35 makes 74, and the next word with its
    // blank would reach 80.
    EXPECT_NE(s.find(dealer_cards + shown_line(" Two of Hearts   Three of Spades   ") +
                     shown_line(" Three of Diamonds   Four of Hearts   Five of Clubs ") + shown_line("") +
                     shown_line(" Your cards total 20") + shown_line(" The Dealer's cards total 17") + shown_line(" You have won! ")),
              std::string::npos)
        << s;
    EXPECT_EQ(gold_on_hand(player_record), 110);
}

// Zero, or text that is not wholly a number, gets the first answer, and a negative bet the second.
// A bet above the purse is told what the purse holds.
TEST_F(Blackjack, BetsThatSendTheCallerAway) {
    struct Row {
        const char* keys;
        const char* line;
    } rows[] = {
        {"\r", " |02 Ok, then leave! "},
        {"abc\r", " |02 Ok, then leave! "},
        {"0\r", " |02 Ok, then leave! "},
        {"12 \r", " |02 Ok, then leave! "},
        {"-5\r", " |02 Hah! Now get out of here. "},
        {"40000\r", " |02 Hah! Now get out of here. "},  // a signed 16-bit bet: 40000 is -25536
        {"101\r", " |02Whadd'ya trying to pull?  You only have 100 pieces of Gold! "},
        {"65536\r", " |02 Ok, then leave! "},  // only the low 16 bits count: 0
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.keys);
        SetUp();
        // The second figure is larger than any bet refused for lack of gold, so the row with 101
        // shows that only the first 100 can be staked.
        set_purse(100, 1000);
        // These cards would give the caller a blackjack, so a hand played by mistake would change
        // the gold.
        CardPile deck = stacked_deck({card(king, clubs), card(7, hearts), card(ace, hearts), card(king, spades)});
        test_caller_send(r.keys);
        blackjack_play_hand(deck);
        std::string s = seen();
        // Drops the closing Enter, which is the last key of every row.
        std::string typed(r.keys, std::string_view(r.keys).size() - 1);
        // Compares the whole screen, not a part of it, so any text after the refusal, such as a
        // deal, fails the test.
        EXPECT_EQ(s, hand_start(typed.c_str()) + shown_line(r.line));
        EXPECT_EQ(gold_on_hand(player_record), 100);
        EXPECT_EQ(file_now(), original);
    }
}

TEST_F(Blackjack, AFullHandFromAShuffledDeck) {
    set_purse(1000);
    test_caller_send("25\rsssss");  // standing at once; spare keys cost nothing
    play_blackjack();
    std::int32_t gold = gold_on_hand(player_record);
    // Whatever the cards, the purse is one of the outcomes of a stake of 25.
    EXPECT_TRUE(gold == 975 || gold == 1000 || gold == 1041 || gold == 1025) << gold;
    EXPECT_EQ(file_now(), file_with_gold(gold, 0));
}

}  // namespace
