#pragma once
// Answers the modal dialogs of window tests. A timer on the GUI thread looks for
// QApplication::activeModalWidget(); for each new dialog it records what the dialog shows (as
// it was built, in the language of that moment) and answers it with the next scripted answer:
// a click on a message box button, Escape, or text typed into an input dialog and one of its
// buttons clicked. An answer may wait for a condition, so a test can act while a box is open.
// A dialog without a scripted answer is recorded as unexpected and dismissed with Escape, so a
// test never hangs on it.
//
//     DialogHelper dialogs;
//     dialogs.answer(DialogHelper::click(QMessageBox::Yes));
//     window->_upgrade_btn->click();
//     QTRY_COMPARE(dialogs.count(), 1);
//     QCOMPARE(dialogs.seen()[0].default_button, QMessageBox::No);

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>

namespace vexa::test {

// What one dialog showed when it opened.
struct SeenDialog
{
    enum class Kind { message, input, other };
    Kind kind = Kind::other;
    QString title;
    QString text; // message box text, or the input dialog's label
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    QLineEdit::EchoMode echo_mode = QLineEdit::Normal;
    QString ok_text; // input dialog
    QString cancel_text; // input dialog
};

class DialogHelper : public QObject
{
public:
    struct Answer
    {
        enum class Action { click, escape, type };
        Action action = Action::click;
        QMessageBox::StandardButton button = QMessageBox::Ok; // click
        QString text; // type
        bool accept = true; // type: OK (true) or Cancel (false)
        std::function<bool()> when; // answer only once this holds (polled)

        Answer &once(std::function<bool()> condition)
        {
            when = std::move(condition);
            return *this;
        }
    };

    static Answer click(QMessageBox::StandardButton button)
    {
        Answer a;
        a.action = Answer::Action::click;
        a.button = button;
        return a;
    }
    static Answer escape()
    {
        Answer a;
        a.action = Answer::Action::escape;
        return a;
    }
    static Answer type(const QString &text, bool accept = true)
    {
        Answer a;
        a.action = Answer::Action::type;
        a.text = text;
        a.accept = accept;
        return a;
    }

    explicit DialogHelper(std::chrono::milliseconds poll = std::chrono::milliseconds(10))
    {
        connect(&_timer, &QTimer::timeout, this, &DialogHelper::poll);
        _timer.start(poll);
    }

    // Answers are used in order, one per dialog.
    void answer(const Answer &a) { _answers.push_back(a); }

    QList<SeenDialog> seen() const { return _seen; }
    int count() const { return int(_seen.size()); }
    int unexpected() const { return _unexpected; }
    int pending_answers() const { return int(_answers.size()); }

private:
    void poll()
    {
        QWidget *active = QApplication::activeModalWidget();
        if (!active || !active->isVisible())
            return;
        if (active != _current) {
            _current = active;
            _seen.append(describe(active));
            if (_answers.empty()) {
                ++_unexpected;
                QTest::keyClick(active, Qt::Key_Escape);
                return;
            }
            _answer = _answers.front();
            _answers.pop_front();
            _answered = false;
        }
        if (_answered || (_answer.when && !_answer.when()))
            return;
        _answered = true;
        apply(active, _answer);
    }

    static SeenDialog describe(QWidget *dialog)
    {
        SeenDialog d;
        d.title = dialog->windowTitle();
        if (auto *box = qobject_cast<QMessageBox *>(dialog)) {
            d.kind = SeenDialog::Kind::message;
            d.text = box->text();
            d.icon = box->icon();
            d.buttons = box->standardButtons();
            d.default_button = box->defaultButton() ? box->standardButton(box->defaultButton())
                                                    : QMessageBox::NoButton;
        } else if (auto *input = qobject_cast<QInputDialog *>(dialog)) {
            d.kind = SeenDialog::Kind::input;
            d.text = input->labelText();
            d.echo_mode = input->textEchoMode();
            d.ok_text = input->okButtonText();
            d.cancel_text = input->cancelButtonText();
        }
        return d;
    }

    static void apply(QWidget *dialog, const Answer &a)
    {
        switch (a.action) {
        case Answer::Action::escape:
            QTest::keyClick(dialog, Qt::Key_Escape);
            return;
        case Answer::Action::click:
            if (auto *box = qobject_cast<QMessageBox *>(dialog)) {
                if (QAbstractButton *button = box->button(a.button)) {
                    button->click();
                    return;
                }
            }
            QTest::keyClick(dialog, Qt::Key_Escape); // no such button: decline
            return;
        case Answer::Action::type:
            if (auto *input = qobject_cast<QInputDialog *>(dialog)) {
                if (auto *edit = input->findChild<QLineEdit *>())
                    edit->setText(a.text);
                const QString wanted = a.accept ? input->okButtonText() : input->cancelButtonText();
                for (QPushButton *button : input->findChildren<QPushButton *>()) {
                    if (button->text() == wanted) {
                        button->click();
                        return;
                    }
                }
            }
            QTest::keyClick(dialog, Qt::Key_Escape);
            return;
        }
    }

    QTimer _timer;
    std::deque<Answer> _answers;
    QList<SeenDialog> _seen;
    QPointer<QWidget> _current;
    Answer _answer;
    bool _answered = true;
    int _unexpected = 0;
};

} // namespace vexa::test
