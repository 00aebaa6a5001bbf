// The controller's pure pieces: the status pill's look for each status
// text, the invite dialog's preselection and result texts, and the devices
// card's entries as the engine names them.
#include <gtest/gtest.h>

#include <cmath>

#include "BufferTexts.h"
#include "DeviceChoice.h"
#include "InviteTexts.h"
#include "Palette.h"
#include "Settings.h"
#include "StatusLook.h"

namespace pl {
namespace {

TEST(StatusLook, EveryRowOfTheMapping) {
    struct Case {
        QString text, label;
        QColor labelColor, dot;
    };
    const Case cases[] = {
        {"进房失败", "进房失败", PINK(), ERR()},
        {"通话中", "通话中", OKC(), OKC()},
        {"已登录，可以进房", "已登录", OKC(), OKC()},
        {"准备就绪，登录后点「开始通话」", "准备就绪", DIM(), OKC()},
        {"等待系统授权…", "需授权", PINK(), ERR()},
        {"麦克风权限被拒绝", "需授权", PINK(), ERR()},
        {"未获得麦克风权限", "需授权", PINK(), ERR()},
        {"正在启动音频引擎…", "启动中…", DIM(), IDLE()},
        {"已停止", "已停止", DIM(), IDLE()},
        {"已断开", "连接异常", PINK(), ERR()},
        {"连接中…", "连接中…", DIM(), IDLE()},
        {"已连接", "已连接", DIM(), IDLE()},
        {"重连中…", "重连中…", DIM(), IDLE()},
        {"被移出房间", "被移出房间", DIM(), IDLE()},
        {"房间已解散", "房间已解散", DIM(), IDLE()},
        {"闭麦中（只收不发）", "闭麦中（只收不发）", DIM(), IDLE()},
        {"未连接", "未连接", DIM(), IDLE()},
        // A failed start says so instead of "starting".
        {"启动失败：找不到输入设备", "启动失败", PINK(), ERR()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const StatusLook look = statusLook(c.text);
        EXPECT_EQ(look.label, c.label);
        EXPECT_EQ(look.labelColor, c.labelColor);
        EXPECT_EQ(look.dotColor, c.dot);
    }
}

TEST(InviteTexts, Preselection) {
    EXPECT_EQ(ttlPreselection(std::nullopt), 0);
    EXPECT_EQ(ttlPreselection(300), 0);
    EXPECT_EQ(ttlPreselection(1800), 1);
    EXPECT_EQ(ttlPreselection(604800), 4);
    EXPECT_EQ(ttlPreselection(7200), 0);  // not offered
    EXPECT_EQ(usesPreselection(std::nullopt), 0);
    EXPECT_EQ(usesPreselection(0), 3);
    EXPECT_EQ(usesPreselection(10), 2);
    EXPECT_EQ(usesPreselection(3), 1);
    EXPECT_EQ(usesPreselection(5), 0);
    const InviteChoice c = inviteChoice(99, -3);  // clamped to the menus
    EXPECT_EQ(c.ttl, 604800);
    EXPECT_EQ(c.uses, 1);
}

TEST(InviteTexts, CopiedText) {
    struct Case {
        int ttl, uses;
        const char* text;
    };
    const Case cases[] = {
        {30, 1, "邀请链接已复制（1 分钟内有效，可用 1 次）"},
        {300, 3, "邀请链接已复制（5 分钟内有效，可用 3 次）"},
        {5400, 0, "邀请链接已复制（1 小时内有效，不限次数）"},
        {86400, -1, "邀请链接已复制（24 小时内有效，不限次数）"},
    };
    for (const Case& c : cases) EXPECT_EQ(inviteCopiedText(c.ttl, c.uses), QString(c.text));
}

// The first two inputs and the first output are not devices of their own:
// the computer-sound entry captures through the default input too.
TEST(DeviceChoice, EntriesAsTheEngineNamesThem) {
    struct InputCase {
        QString title, engine;
    };
    const InputCase inputs[] = {
        {"", kDefaultDevice},
        {defaultInputTitle(), kDefaultDevice},
        {systemInputTitle(), kDefaultDevice},
        {"PL Mic", "PL Mic"},
        {"USB 麦克风 电脑声音", "USB 麦克风 电脑声音"},  // only a leading mention is the entry
    };
    for (const InputCase& c : inputs) EXPECT_EQ(chosenInput(c.title), c.engine) << c.title.toStdString();

    struct OutputCase {
        int index;
        QString title, engine;
    };
    const OutputCase outputs[] = {
        {0, defaultOutputTitle(), kDefaultDevice},
        {-1, "", kDefaultDevice},  // an empty list
        {2, "PL Speaker 2", "PL Speaker 2"},
        // A device that happens to carry the default's name is still that device.
        {1, defaultOutputTitle(), defaultOutputTitle()},
    };
    for (const OutputCase& c : outputs)
        EXPECT_EQ(chosenOutput(c.index, c.title), c.engine) << c.index << " " << c.title.toStdString();
}

TEST(BufferTexts, TipAndLogLine) {
    struct Case {
        Mixer::BufferFigures figures;
        QString tip, logged;
    };
    const Case cases[] = {
        {{}, "缓冲 0 ms · 目标 0 ms · 断续 0 次 · 补偿 0 ms", "#3 缓冲0/目标0ms 断续0 补偿0ms"},
        {{12.4f, 9.6f, 2, 60.0f}, "缓冲 12 ms · 目标 10 ms · 断续 2 次 · 补偿 60 ms",
         "#3 缓冲12/目标10ms 断续2 补偿60ms"},
        {{std::nanf(""), 40, 0, 0}, "缓冲 0 ms · 目标 40 ms · 断续 0 次 · 补偿 0 ms",
         "#3 缓冲0/目标40ms 断续0 补偿0ms"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bufferTipText(c.figures), c.tip);
        EXPECT_EQ(bufferLogText(3, c.figures), c.logged);
    }
}

}  // namespace
}  // namespace pl
