#pragma once
// The balance alert levels, in fen (hundredths of a yuan): 0 above ¥5.00, 1 (low) down to ¥2.01,
// 2 (critical) down to ¥0.01, 3 (empty) at zero or below. Pure rules, no state.

#include <cstdint>
#include <optional>
#include <string>

namespace corvalet::notices {

// Balances beyond this many yuan either way are not believed.
inline constexpr double kMaxBalanceYuan = 1e12;

// The balance in fen, rounded half away from zero; none for a balance that is not a finite
// number within kMaxBalanceYuan.
std::optional<std::int64_t> toFen(double yuan);

// The level of a balance in fen, 0 to 3.
int levelOf(std::int64_t fen);

// The level kept after an observation, from the kept level and the new balance: a raised level
// is only left once the balance has climbed past its recovery point (¥1.00 out of empty, ¥3.00
// out of critical, ¥6.00 out of low), so a balance hovering at a boundary is not announced again.
int keptLevel(int stored, std::int64_t fen);

struct LevelText {
    const char* kind;
    const char* title;
};
// Kind and title of the alert of a level 1 to 3.
LevelText levelText(int level);
// "当前余额 ¥%.2f，请及时补充余额，以免影响使用。" with the balance in yuan.
std::string balanceBody(std::int64_t fen);

}  // namespace corvalet::notices
