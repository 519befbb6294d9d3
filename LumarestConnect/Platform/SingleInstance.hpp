#pragma once

// One running copy per desktop session. The first launch owns the well-known
// name app.lumarest.Connect on the session bus and answers Show; a later
// launch finds the name taken, asks its owner to show its popover or window
// and ends. Without a session bus, or with one whose daemon does not greet
// within two seconds, every launch runs on its own (a second one then finds
// the companion port taken). Main thread only.

#include "LumarestConnect/Platform/BusProbe.hpp"

#include <QObject>
#include <QString>

namespace lumarest {

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.lumarest.Connect")

public:
    static constexpr const char* serviceName = "app.lumarest.Connect";
    static constexpr const char* objectPath = "/app/lumarest/Connect";
    static constexpr const char* interfaceName = "app.lumarest.Connect";
    // How long a second launch waits for the first one to answer.
    static constexpr int showTimeoutMilliseconds = 10000;

    enum class Claim {
        primary,    // this process owns the name and serves Show
        shownOther, // another copy owns it and was asked to show itself
        noBus,      // no session bus: nothing to coordinate with
        silentBus,  // the session bus did not answer in time: this process no longer uses it
        failed,     // the name is taken but its owner did not answer
    };

    explicit SingleInstance(QObject* parent = nullptr);
    // Takes what checkSessionBus() found before the application object was made.
    Claim claim(BusAnswer sessionBus);
    // Why the last claim() failed, for the message.
    const QString& failure() const { return failure_; }

public Q_SLOTS:
    // Called over the bus by a later launch.
    Q_SCRIPTABLE void Show();

Q_SIGNALS:
    void showRequested();

private:
    QString failure_;
};

} // namespace lumarest
