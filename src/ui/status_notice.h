#pragma once
// What the window says to a screen reader without moving the keyboard focus. Each change of
// status (a device plugged in or out, "saved", a failure, the network, a phase of an upgrade)
// is shown as a notification: a small object that the screen reader presents as it appears,
// whatever has the focus. It is never seen and never takes the focus.

#include <QWidget>

namespace vexa {

class StatusNotice : public QWidget
{
    Q_OBJECT
public:
    explicit StatusNotice(QWidget *parent);

    // Presents the text: the notification appears again with the text as its name.
    void present(const QString &text);
    QString text() const { return _text; }

private:
    QString _text;
};

} // namespace vexa
