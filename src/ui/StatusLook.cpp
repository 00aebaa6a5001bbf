/*
 * Reduces a free-form status text to a short label with its colour and, in a second pass over the
 * same text, a dot colour. In both passes the first match wins, so the order of the tests decides
 * texts that contain several of the words.
 */
#include "StatusLook.h"

#include <initializer_list>

#include "Palette.h"

namespace pl {

namespace {

bool hasAny(const QString& text, std::initializer_list<const char*> parts) {
    for (const char* p : parts)
        if (text.contains(QString::fromUtf8(p))) return true;
    return false;
}

}  // namespace

StatusLook statusLook(const QString& text) {
    StatusLook look;
    // A failed start would otherwise match "启动" below and read as starting.
    if (text.contains("启动失败"))
        look = {"启动失败", PINK(), {}};
    else if (text.contains("进房失败"))
        look = {"进房失败", PINK(), {}};
    else if (text.contains("通话中"))
        look = {"通话中", OKC(), {}};
    else if (text.contains("已登录"))
        look = {"已登录", OKC(), {}};
    else if (text.contains("准备就绪"))
        look = {"准备就绪", DIM(), {}};
    else if (hasAny(text, {"授权", "权限"}))
        look = {"需授权", PINK(), {}};
    else if (text.contains("启动"))
        look = {"启动中…", DIM(), {}};
    else if (text.contains("停止"))
        look = {"已停止", DIM(), {}};
    else if (hasAny(text, {"断开", "失败", "错误"}))
        look = {"连接异常", PINK(), {}};
    else if (text.contains("连接中"))
        look = {"连接中…", DIM(), {}};
    else
        look = {text, DIM(), {}};

    // Chosen apart from the label's colour because the two can differ: "准备就绪" has a dim label but
    // an OKC dot. Texts that match neither group, such as "启动中", get the idle colour.
    if (hasAny(text, {"失败", "错误", "断开", "授权", "权限"}))
        look.dotColor = ERR();
    else if (hasAny(text, {"通话中", "已登录", "准备就绪"}))
        look.dotColor = OKC();
    else
        look.dotColor = IDLE();
    return look;
}

}  // namespace pl
