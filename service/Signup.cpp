// The registration page: a plain HTML form posted back to the service.

#include <openssl/crypto.h>

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include "AccountNames.h"
#include "Accounts.h"
#include "Profile.h"

namespace pls {
namespace {

// The name typed before is put back into the form, the passwords are not, so they do not travel
// back in a page. The name comes straight from the request and is escaped before it lands in the
// value attribute.
QString form(const QString& name, const QString& problem) {
    const QString note =
        problem.isEmpty()
            ? QString()
            : QStringLiteral("<p style=\"color:#ff6b9a\">%1</p>").arg(problem.toHtmlEscaped());
    return note + QStringLiteral(
                      "<form method=\"post\" action=\"/register\">"
                      "<p><label>账号名<br><input name=\"username\" maxlength=\"32\" "
                      "value=\"%1\" required></label></p>"
                      "<p><label>密码（至少 %2 位）<br><input name=\"password\" "
                      "type=\"password\" required></label></p>"
                      "<p><label>再输一次密码<br><input name=\"password2\" type=\"password\" "
                      "required></label></p>"
                      "<p><button type=\"submit\">注册</button></p></form>"
                      "<p>账号名 1–32 个字符，不能含空格；注册好后在客户端用同一套账号登录。</p>")
                      .arg(name.toHtmlEscaped())
                      .arg(kPasswordMinChars);
}

HttpResponse formPage(const QString& name, const QString& problem, int status) {
    return HttpResponse::html(htmlPage(QStringLiteral("注册账号"), form(name, problem)), status);
}

}  // namespace

void Accounts::signupPage(const HttpRequest&, const HttpReply& reply) {
    reply(formPage({}, {}, 200));
}

// Runs in three legs: the cheap checks here, the password hash on the thread pool, then the insert
// back on the application's thread. reply is copied along to the last leg; an early return answers
// at once with the form and the name filled in.
void Accounts::signup(const HttpRequest& req, const HttpReply& reply) {
    const QUrlQuery fields = formFields(req.body);
    const QString name = fields.queryItemValue("username", QUrl::FullyDecoded).trimmed();
    // Not trimmed, unlike the name: spaces at the ends of a password count.
    const QString password = fields.queryItemValue("password", QUrl::FullyDecoded);
    const QString again = fields.queryItemValue("password2", QUrl::FullyDecoded);
    const QString address = req.peer.toString();

    // Counting by name key makes spellings that share a key share one count.
    const QString key = accountNameKey(name);
    // The minutes shown are rounded up: 1 ms gives 1, 60001 ms gives 2.
    if (const qint64 wait = signupThrottle_.wait(key, address, nowMs()); wait > 0)
        return reply(formPage(
            name, QStringLiteral("尝试太频繁，请 %1 分钟后再试").arg((wait + 59999) / 60000), 429));
    // Every attempt counts, successful ones too: one address cannot mint
    // accounts without end.
    signupThrottle_.failed(key, address, nowMs());

    if (!Store::isValidName(name))
        return reply(formPage(
            name, QStringLiteral("账号名需 1–32 个字符，不能含空格、控制字符或看不见的字符"), 400));
    if (mixesLookAlikeScripts(name))
        return reply(formPage(
            name, QStringLiteral("账号名不能混用拉丁、希腊和西里尔字母（它们有很多长得一样）"),
            400));
    // Spares the hashing for a taken name. Another signup can still take the name meanwhile, so
    // the insert below checks again.
    if (store_.account(name))
        return reply(formPage(name, QStringLiteral("这个账号名已被占用"), 409));
    if (const QString problem = passwordProblem(password, false); !problem.isEmpty())
        return reply(formPage(name, problem, 400));
    if (password != again)
        return reply(formPage(name, QStringLiteral("两次输入的密码不一致"), 400));

    // A successful enter() needs one leave() with the same address, made when the hash is back.
    if (!hashing_.enter(address))
        return reply(formPage(name, QStringLiteral("服务器忙，请稍后再试"), 503));
    // Read here so that the pool thread does not touch the store.
    const int iterations = store_.passwordIterations;
    QPointer<Accounts> self(this);
    QThreadPool::globalInstance()->start([self, name, password, iterations, address, reply] {
        const QString hash = Store::makePasswordHash(password, iterations);
        // Frees what OpenSSL keeps for this thread, since a pool thread can live on after the
        // task.
        OPENSSL_thread_stop();
        // Posted to qApp because the Accounts object may be gone by now; self is tested over
        // there, not on the pool thread.
        QMetaObject::invokeMethod(
            qApp,
            [self, name, hash, address, reply] {
                if (!self) return;
                self->hashing_.leave(address);
                QString why;
                // An empty hash, the result of a failed makePasswordHash(), is refused here too
                // and ends as a 500.
                if (!self->store_.addUserHashed(name, hash, self->signupQuotaBytes, &why)) {
                    // Depends on the exact text addUserHashed() sets; with other wording a taken
                    // name would answer 500 instead of 409.
                    const bool taken = why == u"account exists";
                    return reply(formPage(name,
                                          taken ? QStringLiteral("这个账号名已被占用")
                                                : QStringLiteral("注册失败，请稍后再试"),
                                          taken ? 409 : 500));
                }
                reply(HttpResponse::html(htmlPage(
                    QStringLiteral("注册成功"),
                    QStringLiteral("<p>账号 <b>%1</b> 已创建。</p>"
                                   "<p>打开客户端的「账号」窗口，用这个账号和密码登录即可。</p>")
                        .arg(name.toHtmlEscaped()))));
            },
            Qt::QueuedConnection);
    });
}

}  // namespace pls
