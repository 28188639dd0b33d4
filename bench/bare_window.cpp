// The yardstick for the window's start-up: a minimal Qt Widgets program with what the tool's
// window needs at the least (the Fusion style, a frameless 400 x 620 window, a label, a network
// access manager), built with the same compiler and flags. bench/whole_tool.sh starts it in
// pairs with the tool and compares the time each takes until its window is mapped.

#include <QApplication>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QNetworkAccessManager network;
    QWidget window;
    window.setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    window.setFixedSize(400, 620);
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Vexa Firmware Tool"), &window));
    window.show();
    return QApplication::exec();
}
