// A small desktop application for the focus tests: one window holding a line
// edit, a password field, a multi-line editor, an editable combo box and a
// button. Reads commands on standard input, one a line, and answers each on
// standard output:
//   focus <name>   gives the widget keyboard focus; answers "focused <name>"
//   where <name>   answers "at <x> <y>", the widget's centre on the screen
// It prints "ready" once its window is shown and active.

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <functional>
#include <map>
#include <unistd.h>

namespace {

void answer(const QString& line) {
    std::fputs((line + '\n').toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// Polls until the condition holds, then answers.
void answerWhen(std::function<bool()> condition, QString line, int triesLeft = 500) {
    if (condition() || triesLeft == 0) {
        answer(condition() ? line : QStringLiteral("failed ") + line);
        return;
    }
    QTimer::singleShot(10, [condition = std::move(condition), line = std::move(line), triesLeft]() mutable {
        answerWhen(std::move(condition), std::move(line), triesLeft - 1);
    });
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Focus test"));
    auto* layout = new QVBoxLayout(&window);
    auto* line = new QLineEdit;
    auto* password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    auto* editor = new QPlainTextEdit;
    auto* combo = new QComboBox;
    combo->setEditable(true);
    combo->addItems({QStringLiteral("one"), QStringLiteral("two")});
    auto* button = new QPushButton(QStringLiteral("Press"));
    const std::map<QString, QWidget*> widgets = {
        {"line", line}, {"password", password}, {"editor", editor}, {"combo", combo}, {"button", button}};
    for (auto* widget : {static_cast<QWidget*>(line), static_cast<QWidget*>(password), static_cast<QWidget*>(editor),
                         static_cast<QWidget*>(combo), static_cast<QWidget*>(button)})
        layout->addWidget(widget);
    window.resize(400, 400);
    window.move(0, 0);
    window.show();
    window.activateWindow();
    answerWhen([&] { return window.isActiveWindow(); }, QStringLiteral("ready"));

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer - 1);
        if (n <= 0) {
            app.quit();
            return;
        }
        for (const QString& command : QString::fromUtf8(buffer, n).split('\n', Qt::SkipEmptyParts)) {
            const QStringList words = command.split(' ');
            const auto it = words.size() == 2 ? widgets.find(words[1]) : widgets.end();
            if (it == widgets.end()) {
                answer(QStringLiteral("unknown ") + command);
            } else if (words[0] == "focus") {
                QWidget* widget = it->second;
                window.activateWindow();
                widget->setFocus(Qt::OtherFocusReason);
                answerWhen([widget] { return widget->hasFocus(); }, QStringLiteral("focused ") + words[1]);
            } else if (words[0] == "where") {
                const QPoint centre = it->second->mapToGlobal(it->second->rect().center());
                answer(QStringLiteral("at %1 %2").arg(centre.x()).arg(centre.y()));
            }
        }
    });
    return app.exec();
}
