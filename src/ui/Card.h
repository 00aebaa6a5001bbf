#pragma once

#include <QWidget>

namespace pl {

// The rounded panel that holds each group of widgets.
class Card : public QWidget {
    Q_OBJECT
public:
    explicit Card(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace pl
