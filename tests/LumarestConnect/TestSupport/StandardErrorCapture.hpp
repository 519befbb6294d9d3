#pragma once

// Sends standard error (where the service logs) to a file for the capture's
// life, so a test can read what was logged.

#include <QFile>
#include <QTemporaryFile>

#include <cstdio>

#include <unistd.h>

namespace lumarest::testing {

class StandardErrorCapture {
public:
    StandardErrorCapture() {
        file_.open();
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file_.handle(), STDERR_FILENO);
    }
    ~StandardErrorCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    QByteArray text() {
        std::fflush(stderr);
        QFile reader(file_.fileName());
        reader.open(QIODevice::ReadOnly);
        return reader.readAll();
    }

private:
    QTemporaryFile file_;
    int saved_ = -1;
};

} // namespace lumarest::testing
