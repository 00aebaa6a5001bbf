#pragma once

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QWidget>
#include <functional>
#include <optional>

namespace pl {


// A top-level window that is its own content view: dark background, and a
// callback after every resize so the owner can lay its widgets out. Closing
// only hides it. Its content has the given fixed size unless the owner sets
// a range (the main window does).
class Window : public QWidget {
    Q_OBJECT
public:
    explicit Window(const QString& title, QSize size, QWidget* parent = nullptr);

    // A new fixed content size, for windows whose content changes.
    void setContentSize(QSize size) { setFixedSize(size); }

    // Moves the window to the middle of its screen's free area.
    void centre();

signals:
    void resized();
    void closed();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};

// A text label that cuts its tail with "…" when one line does not fit.
// Word-wrapped labels wrap instead.
class Label : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

    // One line only: the font may shrink, down to minPx, so the whole text fits.
    void setShrinkTo(double minPx);
    // For texts that come from elsewhere (names, hosts, the service's
    // messages): one still too long is cut and shown whole as a tooltip.
    void setTruncatesWithTip(bool on) { tip_ = on; }
    bool truncatesWithTip() const { return tip_; }

    // As drawn now: the font after any shrinking, and whether the text is cut.
    QFont shownFont() const { return fit().font; }
    bool truncated() const { return fit().cut; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct Fit {
        QFont font;
        QString shown;
        bool cut = false;
    };
    Fit fit() const;

    double minPx_ = 0;
    bool tip_ = false;
};

// A plain rounded panel: fill, corner radius and an optional border drawn
// inside the bounds.
class Box : public QWidget {
    Q_OBJECT
public:
    explicit Box(QWidget* parent = nullptr);

    void setFill(const QColor& c);
    void setRadius(double r);
    void setBorder(const QColor& c, double width);
    const QColor& fill() const { return fill_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_ = Qt::transparent;
    QColor border_ = Qt::transparent;
    double borderWidth_ = 0.0;
    double radius_ = 0.0;
};

// Shows an image scaled proportionally to fit, centred, clipped to rounded
// corners.
class ImageView : public QWidget {
    Q_OBJECT
public:
    explicit ImageView(double radius, QWidget* parent = nullptr);

    void setImage(const QImage& image);
    const QImage& image() const { return image_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
    double radius_;
};

// The brand mark: a rounded square with a diagonal pink-to-violet gradient.
class MarkView : public QWidget {
    Q_OBJECT
    bool gradient_ = true;

public:
    explicit MarkView(QWidget* parent = nullptr);

    // Hidden while the user's own picture covers the mark.
    void setGradientShown(bool shown);
    bool gradientShown() const { return gradient_; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace pl
