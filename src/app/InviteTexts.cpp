/*
 * Converts between the invite menus' rows and the seconds and counts behind them, and words the
 * finished link's terms. A saved value that matches no row, or none at all, selects row 0.
 */
#include "InviteTexts.h"

#include <algorithm>

namespace pl {

int ttlPreselection(std::optional<int> saved) {
    // "5 分钟" is also what any unknown value falls back to.
    for (int i = 1; i < static_cast<int>(INVITE_TTLS.size()); ++i)
        if (saved && *saved == INVITE_TTLS[i].seconds) return i;
    return 0;
}

int usesPreselection(std::optional<int> saved) {
    for (int i = 1; i < static_cast<int>(INVITE_USES.size()); ++i)
        if (saved && *saved == INVITE_USES[i].count) return i;
    return 0;
}

InviteChoice inviteChoice(int ttlRow, int usesRow) {
    ttlRow = std::clamp(ttlRow, 0, static_cast<int>(INVITE_TTLS.size()) - 1);
    usesRow = std::clamp(usesRow, 0, static_cast<int>(INVITE_USES.size()) - 1);
    return {INVITE_TTLS[ttlRow].seconds, INVITE_USES[usesRow].count};
}

QString inviteCopiedText(int ttl, int uses) {
    // Whole units only, with one minute as the least: 30 gives 1 分钟, 5400 gives 1 小时.
    const QString life = ttl < 3600 ? QString("%1 分钟").arg(std::max(1, ttl / 60))
                                    : QString("%1 小时").arg(ttl / 3600);
    const QString count = uses < 1 ? QStringLiteral("不限次数") : QString("可用 %1 次").arg(uses);
    return "邀请链接已复制（" + life + "内有效，" + count + "）";
}

}  // namespace pl
