/*
 * Converts balances to whole fen, grades them into alert levels with hysteresis, and words the
 * alert. All comparisons are made on integers once toFen has done the rounding.
 */
#include "notices/balance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace corvalet::notices {

std::optional<std::int64_t> toFen(double yuan) {
    // The limit also keeps the product, at most 1e14, well inside 64 bits for the cast.
    if (!std::isfinite(yuan) || std::fabs(yuan) > kMaxBalanceYuan) return std::nullopt;
    // std::round rounds halves away from zero; -0.4 fen gives -0, which converts to 0.
    return static_cast<std::int64_t>(std::round(yuan * 100));
}

int levelOf(std::int64_t fen) {
    if (fen > 500) return 0;
    if (fen > 200) return 1;
    if (fen > 0) return 2;
    return 3;
}

// A worse level is taken at once, a better one only past the recovery point: from level 2, 250 fen
// stays at 2, while 300 gives 1.
int keptLevel(int stored, std::int64_t fen) {
    int now = levelOf(fen);
    int e = std::max(stored, now);
    if (e == 3 && fen >= 100)
        e = now;
    else if (e == 2 && fen >= 300)
        e = now;
    if (e == 1 && fen >= 600) e = 0;
    return e;
}

LevelText levelText(int level) {
    switch (level) {
        case 1:
            return {"balance-low", "余额偏低"};
        case 2:
            return {"balance-critical", "余额不足"};
        default:
            return {"balance-empty", "余额已耗尽"};
    }
}

std::string balanceBody(std::int64_t fen) {
    // Whole fen printed as yuan with two decimals, without going through floating point.
    std::int64_t magnitude = std::llabs(fen);
    char buf[80];
    // The sign is printed apart because -50 / 100 is 0 and would lose it; -50 fen gives "-0.50".
    std::snprintf(buf, sizeof buf, "%s%lld.%02lld", fen < 0 ? "-" : "", static_cast<long long>(magnitude / 100),
                  static_cast<long long>(magnitude % 100));
    return std::string("当前余额 ¥") + buf + "，请及时补充余额，以免影响使用。";
}

}  // namespace corvalet::notices
