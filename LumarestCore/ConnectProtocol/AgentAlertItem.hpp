#pragma once

#include "Support/Json.hpp"
#include "Support/Time.hpp"

#include <string>

namespace lumarest {

// An alert posted by an AI coding agent on the Mac; looked up by id.
struct AgentAlertItem {
    std::string id;
    std::string title;
    std::string body;
    std::string source;
    Date timestamp;

    void writeJson(json::JsonWriter& writer) const;
    static AgentAlertItem readJson(const boost::json::object& object);

    friend bool operator==(const AgentAlertItem&, const AgentAlertItem&) = default;
};

} // namespace lumarest
