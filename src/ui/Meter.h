#pragma once

#include <QColor>
#include <QPainter>
#include <QWidget>

namespace pl {

// Horizontal level bar; the value is nominally 0..1 and clamped when drawn.
class Meter : public QWidget {
    Q_OBJECT
public:
    explicit Meter(QWidget* parent = nullptr);

    double value() const { return value_; }
    void setValue(double v);
    // An outline over the bar, drawn inside the bounds with its own radius.
    void setBorder(const QColor& color, double width, double radius);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void drawFill(QPainter& p, double f, double h, double radius);

    double value_ = 0.0;
    QColor border_;
    double borderWidth_ = 0.0;
    double borderRadius_ = 0.0;
};

}  // namespace pl
