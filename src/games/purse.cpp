// The caller's purse: payouts added without overflow, capped at the limit.
#include "games/purse.h"

#include "door/output.h"
#include "gamefiles/host_files.h"

const char* const purse_full_message = " |03Your pouch is full!  It cannot hold more than 2147483647 Gold Pieces. ";

bool purse_add(std::int64_t amount) {
    constexpr std::int64_t lowest = -2147483647LL - 1;
    // Beyond these bounds the outcome is the same, and the sum below stays exact.
    constexpr std::int64_t bound = std::int64_t{1} << 40;
    if (amount > bound) amount = bound;
    if (amount < -bound) amount = -bound;
    std::int64_t sum = static_cast<std::int64_t>(gold_on_hand(player_record)) + amount;
    bool capped = sum > purse_limit;
    if (capped) sum = purse_limit;
    if (sum < lowest) sum = lowest;
    set_gold_on_hand(player_record, static_cast<std::int32_t>(sum));
    if (capped) door_write_line(purse_full_message);
    return capped;
}
