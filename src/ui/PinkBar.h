#pragma once

#include <QWidget>
#include <functional>

namespace pl {

// Horizontal slider in the palette. A press or drag jumps the value to the
// pointer and reports it through moved(); assigning the value in code does not.
// The knob's centre runs from its radius to the width less its radius, so
// the knob is drawn whole at either end.
class PinkBar : public QWidget {
    Q_OBJECT
public:
    explicit PinkBar(QWidget* parent = nullptr);

    double minValue() const { return minValue_; }
    double maxValue() const { return maxValue_; }
    double doubleValue() const { return doubleValue_; }
    void setMinValue(double v);
    void setMaxValue(double v);
    void setDoubleValue(double v);

signals:
    // The new value after every press or drag, changed or not.
    void moved(double value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

    // Where the knob's centre is at the minimum, and how far it moves to the maximum.
    double knobInset() const;
    double travel() const;

private:
    void track(double x);

    double minValue_ = 0.0;
    double maxValue_ = 200.0;
    double doubleValue_ = 100.0;
};

}  // namespace pl
