/*
 * Asks the user for proxy credentials in a modal dialog, and lets requests on other threads wait
 * for the answer. The installed asker opens the dialog directly when called on the GUI thread;
 * from another thread it queues the question there and blocks until it is answered or the request
 * is cancelled. Both threads share one Question, guarded by its mutex. A missing answer is
 * nullopt, whether the user declined, the window is gone or the request was cancelled.
 */
#include "ui/proxy_dialog.h"

#include "i18n/i18n.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace vexa {

namespace {

using i18n::t;

// How often a request waiting for the user's answer looks whether it was cancelled.
constexpr auto CANCEL_POLL = std::chrono::milliseconds(50);

// One question handed to the GUI thread, and its answer.
struct Question
{
    std::mutex mutex;
    std::condition_variable answered;
    // Separate from the answer, because nullopt is also a valid reply: it means the user declined,
    // not that the reply is still pending.
    bool done = false;
    bool abandoned = false; // the request stopped waiting: the question is not shown any more
    std::optional<proxy::Credentials> answer;
};

} // namespace

// Must run on the GUI thread, since it creates widgets and runs a nested event loop until the
// dialog closes.
std::optional<proxy::Credentials> ask_proxy_credentials(
    QWidget *parent, const QString &address, bool rejected)
{
    // On the heap: the window may go away while the dialog waits (its children go with it).
    auto *dialog = new QDialog(parent);
    const QPointer<QDialog> alive(dialog);
    dialog->setObjectName(QStringLiteral("proxyDialog"));
    dialog->setWindowTitle(t("proxy.title"));
    dialog->setAccessibleName(t("proxy.title"));

    auto *message = new QLabel(
        t(rejected ? "proxy.rejected" : "proxy.prompt", { { QStringLiteral("proxy"), address } }),
        dialog);
    message->setObjectName(QStringLiteral("proxyMessage"));
    message->setTextFormat(Qt::PlainText); // names a proxy from the settings
    message->setWordWrap(true);

    auto *user = new QLineEdit(dialog);
    user->setObjectName(QStringLiteral("proxyUser"));
    user->setAccessibleName(t("proxy.user"));
    auto *password = new QLineEdit(dialog);
    password->setObjectName(QStringLiteral("proxyPassword"));
    password->setAccessibleName(t("proxy.password"));
    password->setEchoMode(QLineEdit::Password);

    auto *form = new QFormLayout;
    form->addRow(t("proxy.user"), user); // the captions become the fields' buddies
    form->addRow(t("proxy.password"), password);

    auto *buttons = new QDialogButtonBox(dialog);
    QPushButton *ok = buttons->addButton(t("dialog.ok"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("proxyOk"));
    ok->setDefault(true);
    QPushButton *cancel = buttons->addButton(t("dialog.cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("proxyCancel"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(message);
    layout->addLayout(form);
    layout->addWidget(buttons);
    user->setFocus();

    const int result = dialog->exec();
    // Has to come before ownership is taken: if the parent was destroyed during exec(), the dialog
    // went with it and must be neither read nor deleted again.
    if (!alive)
        return std::nullopt;
    // Deletes the dialog on every path from here on. The returned texts are copied out of the
    // fields before this owner is destroyed.
    const std::unique_ptr<QDialog> owned(dialog);
    if (result != QDialog::Accepted)
        return std::nullopt;
    return proxy::Credentials { user->text(), password->text() };
}

void install_proxy_asker(QWidget *window)
{
    proxy::set_credentials_asker(
        [window = QPointer<QWidget>(window)](const QString &address, bool rejected,
            const CancelToken *cancel) -> std::optional<proxy::Credentials> {
            // Queuing the question and then waiting would block the very thread that has to answer
            // it, so the GUI thread asks directly.
            if (QThread::currentThread() == qApp->thread())
                return window ? ask_proxy_credentials(window, address, rejected) : std::nullopt;
            // The request's thread waits; the question is asked in the GUI thread's own turn.
            auto question = std::make_shared<Question>();
            // The queued call holds its own reference to the question, so the question outlives a
            // request that gives up before the GUI thread gets to it.
            QMetaObject::invokeMethod(
                qApp,
                [question, window, address, rejected] {
                    {
                        // The lock ends with this block, before the dialog opens. Held any longer,
                        // it would keep the waiting thread from waking to check for cancellation.
                        std::lock_guard lock(question->mutex);
                        if (question->abandoned)
                            return;
                    }
                    std::optional<proxy::Credentials> answer
                        = window ? ask_proxy_credentials(window, address, rejected) : std::nullopt;
                    std::lock_guard lock(question->mutex);
                    question->answer = std::move(answer);
                    question->done = true;
                    question->answered.notify_all();
                },
                Qt::QueuedConnection);
            std::unique_lock lock(question->mutex);
            // The wait releases the mutex while it sleeps and tests done on waking, so a spurious
            // wake-up does not end it. Without a cancel token it lasts until the question is
            // answered.
            while (
                !question->answered.wait_for(lock, CANCEL_POLL, [&] { return question->done; })) {
                if (cancel && cancel->cancelled()) {
                    question->abandoned = true;
                    return std::nullopt;
                }
            }
            return question->answer;
        });
}

void remove_proxy_asker()
{
    proxy::set_credentials_asker({});
}

} // namespace vexa
