#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>
#include <optional>

namespace pl {

// Rounded button: a pink-to-violet gradient face (primary) or a dark outlined
// one (secondary). The title is an optional symbol icon, a thin space and the
// text; text() holds the title's characters (the thin space included) and
// titleIcon() the symbol, null when the title has none.
class PillButton : public QAbstractButton {
    Q_OBJECT
public:
    // Clicks come as clicked(); `primary` is fixed for the button's life.
    PillButton(const QString& title, bool primary, QWidget* parent = nullptr);

    // Rebuilds the title in the normal colours. A non-empty text is remembered
    // for setCompact; a given symbol replaces the remembered one, none keeps it.
    void setLabel(const QString& text, const std::optional<QString>& symbol = std::nullopt);
    // Secondary buttons only: pink face and border, title as plain text.
    void setSelected(bool selected);
    // true: the symbol alone, also for titles set later; false: the symbol
    // and the remembered text.
    void setCompact(bool compact);
    bool compact() const { return compact_; }
    // Size of the title font in pixels (13 unless a window asks otherwise);
    // the title is rebuilt in it.
    void setTitleSize(double px);
    // Width the title takes: the symbol, when shown, and the text.
    double titleWidth() const;

    bool primary() const { return primary_; }
    bool selectedFace() const { return selected_; }
    const std::optional<QString>& symName() const { return symName_; }
    const QString& textCache() const { return textCache_; }
    const QIcon& titleIcon() const { return titleIcon_; }
    const QColor& titleColor() const { return titleColor_; }
    const QFont& titleFont() const { return titleFont_; }
    // 1 while enabled, 0.45 while disabled (own or inherited).
    double opacity() const { return opacity_; }

    QSize sizeHint() const override;

signals:
    // The title was rebuilt (its width may have changed).
    void titleChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void drawFace(QPainter& p) const;
    void drawTitle(QPainter& p) const;

    const bool primary_;
    std::optional<QString> symName_;
    QString textCache_;
    bool selected_ = false;
    bool compact_ = false;
    QIcon titleIcon_;
    QColor titleColor_;
    QFont titleFont_;
    double opacity_ = 1.0;
    double titlePx_ = 13.0;
};

}  // namespace pl
