#include "LumarestConnect/LumarestConnectApp.hpp"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("LumarestConnect"));
    QApplication::setOrganizationName(QStringLiteral("Lumarest"));
    QApplication::setOrganizationDomain(QStringLiteral("lumarest.app"));
    QApplication::setApplicationDisplayName(QStringLiteral("Lumarest Connect"));
    // The popover closing must not end the service.
    QApplication::setQuitOnLastWindowClosed(false);
    lumarest::LumarestConnectApp lumarestApp;
    return app.exec();
}
