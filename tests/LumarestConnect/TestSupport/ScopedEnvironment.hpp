#pragma once

// Sets an environment variable for the object's life, then puts it back as
// it was (unset when it was not set).

#include <QString>

#include <cstdlib>
#include <optional>
#include <string>

namespace lumarest::testing {

class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const QString& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        setenv(name, value.toUtf8().constData(), 1);
    }
    ~ScopedEnvironment() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace lumarest::testing
