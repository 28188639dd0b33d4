#include "ui/status_notice.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace vexa {

namespace {

// A notification that carries its text as its name. Screen readers present a notification
// when it becomes showing (on Linux the AT-SPI "showing" state); an alert event or a changed
// name is presented only on the focused object, or not at all.
class NoticeAccessible : public QAccessibleWidget
{
public:
    explicit NoticeAccessible(StatusNotice *notice)
        : QAccessibleWidget(notice, QAccessible::Notification)
    { }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name)
            return static_cast<const StatusNotice *>(widget())->text();
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface *make_notice_accessible(const QString &class_name, QObject *object)
{
    if (class_name == QLatin1String(StatusNotice::staticMetaObject.className()))
        return new NoticeAccessible(static_cast<StatusNotice *>(object));
    return nullptr;
}

} // namespace

StatusNotice::StatusNotice(QWidget *parent)
    : QWidget(parent)
{
    static const bool installed = [] {
        QAccessible::installFactory(make_notice_accessible);
        return true;
    }();
    (void)installed;
    // One transparent pixel in a corner: showing to assistive technology, never seen, never
    // in the way of a click.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(0, 0, 1, 1);
    hide();
}

void StatusNotice::present(const QString &text)
{
    _text = text;
    hide();
    show();
}

} // namespace vexa
