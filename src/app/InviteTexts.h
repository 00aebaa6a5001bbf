#pragma once

#include <QString>
#include <array>
#include <optional>

namespace pl {

// The invite dialog's choices, in menu order.
struct TtlChoice {
    const char* title;
    int seconds;
};
struct UsesChoice {
    const char* title;
    int count;  // 0: unlimited
};
inline constexpr std::array<TtlChoice, 5> INVITE_TTLS = {{{"5 分钟", 300},
                                                          {"30 分钟", 1800},
                                                          {"1 小时", 3600},
                                                          {"1 天", 86400},
                                                          {"7 天", 604800}}};
inline constexpr std::array<UsesChoice, 4> INVITE_USES = {
    {{"1 次（一次性）", 1}, {"3 次", 3}, {"10 次", 10}, {"不限次数", 0}}};

// Menu rows to preselect from the saved choices.
int ttlPreselection(std::optional<int> savedSeconds);
int usesPreselection(std::optional<int> savedCount);

struct InviteChoice {
    int ttl;
    int uses;
};
// The values of the chosen rows (clamped to the menus).
InviteChoice inviteChoice(int ttlRow, int usesRow);

// "邀请链接已复制（…内有效，…）" for the link the service made.
QString inviteCopiedText(int ttl, int uses);

}  // namespace pl
