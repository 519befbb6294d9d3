#pragma once

#include "Support/Json.hpp"
#include "Support/Time.hpp"

#include <string>
#include <utility>

namespace lumarest {

// An alert posted by an AI coding agent on the Mac; looked up by id. The
// timestamp is kept at the precision of its JSON form, so an alert read back
// from JSON equals the one written.
struct AgentAlertItem {
    AgentAlertItem() = default;
    AgentAlertItem(std::string id, std::string title, std::string body, std::string source, Date timestamp)
        : id(std::move(id)), title(std::move(title)), body(std::move(body)), source(std::move(source)),
          timestamp(representableDate(timestamp)) {}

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
