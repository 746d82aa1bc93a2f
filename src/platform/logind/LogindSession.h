#pragma once

#include "platform/SessionActivity.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <memory>

namespace plumo {

// Plumo's own login session as logind (org.freedesktop.login1) tells it: the
// session of this process (GetSessionByPID), its Active property, and each change
// of it from the PropertiesChanged signal (a value, or an invalidation that is
// answered by asking again). Main thread only.
class LogindSession final : public QObject, public SessionActivity {
    Q_OBJECT
  public:
    // The session on `bus` (the system bus in the program). None, with one log line,
    // when logind does not answer within `timeout` or knows no session of this process:
    // then nothing follows the session.
    static std::unique_ptr<LogindSession> connect(QDBusConnection bus,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(1));

    bool active() const override { return active_; }
    void onChange(std::function<void(bool active)> handler) override { handler_ = std::move(handler); }
    const QString& path() const { return path_; }

  private slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

  private:
    LogindSession(QDBusConnection bus, QString path, bool active);
    void set(bool active);
    void askAgain();

    QDBusConnection bus_;
    QString path_;
    bool active_ = true;
    std::function<void(bool)> handler_;
};

}  // namespace plumo
