#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QNetworkAccessManager;

namespace pl {

class Label;
class PillButton;

// Self-update: the periodic version check, the update bar's text and button,
// the verified download and the hand-over to a script that replaces the
// application folder after we quit.
class UpdateController : public QObject {
    Q_OBJECT
public:
    explicit UpdateController(QObject* parent = nullptr);
    ~UpdateController() override;

    // The bar's text and button, made by the main window. A click on the
    // button starts the update.
    void showOn(Label* text, PillButton* button);
    // Checks now and then every half hour.
    void watch();
    // Asks the service which version is current; an update found is offered.
    void checkNow();
    // Puts an offer on the bar (`sha`: the archive's SHA-256 in hex). A forced
    // one starts the download at once.
    void offer(const QString& ver, const QString& url, const QString& sha, const QString& notes,
               bool forced);
    // The bar's button: download, verify and install the offered archive; with
    // no archive to fetch, the web page instead.
    void start();

    // The bar is offered: the main window makes room for it.
    bool shown() const { return shown_; }

signals:
    // The bar appeared, or its button's title changed width.
    void layoutWanted();

private:
    void install(const QByteArray& archive, const QString& ver);
    void setButton(const QString& caption);

    QNetworkAccessManager* web_;
    QTimer periodic_;
    QPointer<Label> text_;
    QPointer<PillButton> button_;
    bool shown_ = false;
    QString ver_, url_, sha_;  // the pending offer
};

}  // namespace pl
