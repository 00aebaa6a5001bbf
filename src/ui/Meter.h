#pragma once

#include <QWidget>

namespace pl {

// Horizontal level bar; the value is nominally 0..1 and clamped when drawn.
class Meter : public QWidget {
    Q_OBJECT
public:
    explicit Meter(QWidget* parent = nullptr);

    double value() const { return value_; }
    void setValue(double v);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double value_ = 0.0;
};

}  // namespace pl
