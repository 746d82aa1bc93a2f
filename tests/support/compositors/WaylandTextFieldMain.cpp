// A small text field for Wayland tests, run as its own process on Qt's Wayland
// platform: a native Wayland client that takes the keyboard focus when the
// compositor gives it and reads the clipboard as any Wayland application does.
// It reports on standard output, one line each: "shown", "focus", "blur" (the
// keyboard focus left its window), "text:<text>"
// when the text changes and "clipboard:<text>" when the clipboard does (newlines
// written as \n).

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <string>

namespace {

void report(const char* what, const QString& text = {}, bool withText = false) {
    std::string line = what;
    if (withText) {
        line += ':';
        for (char c : text.toStdString()) {
            if (c == '\n')
                line += "\\n";
            else if (c == '\\')
                line += "\\\\";
            else
                line += c;
        }
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("plumo-test-field"));
    auto* field = new QLineEdit(&window);
    (new QVBoxLayout(&window))->addWidget(field);
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) { report("text", text, true); });
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged,
                     [] { report("clipboard", QGuiApplication::clipboard()->text(), true); });
    QObject::connect(&app, &QGuiApplication::focusWindowChanged,
                     [](QWindow* focused) { report(focused ? "focus" : "blur"); });
    window.resize(400, 80);
    window.show();
    field->setFocus();
    QTimer::singleShot(0, [] { report("shown"); });
    return app.exec();
}
