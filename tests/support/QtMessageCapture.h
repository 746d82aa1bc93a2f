#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace plumo::test {

// Collects the messages Qt writes (its warnings included) while it exists, on
// the main thread; they still reach the previous handler.
class QtMessageCapture {
  public:
    QtMessageCapture() {
        current() = this;
        previous_ = qInstallMessageHandler(&QtMessageCapture::handle);
    }
    ~QtMessageCapture() {
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    QtMessageCapture(const QtMessageCapture&) = delete;
    QtMessageCapture& operator=(const QtMessageCapture&) = delete;

    const QStringList& messages() const { return messages_; }

  private:
    static QtMessageCapture*& current() {
        static QtMessageCapture* capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (QtMessageCapture* capture = current()) {
            capture->messages_ << message;
            if (capture->previous_)
                capture->previous_(type, context, message);
        }
    }

    QtMessageHandler previous_ = nullptr;
    QStringList messages_;
};

}  // namespace plumo::test
