/*
 * Writes an agent alert as a JSON object of five named fields and reads it back. Reading requires
 * every field and builds the item through its constructor, which also adjusts the timestamp with
 * representableDate.
 */
#include "ConnectProtocol/AgentAlertItem.hpp"

namespace lumarest {

void AgentAlertItem::writeJson(json::JsonWriter& writer) const {
    writer.beginObject();
    writer.writeString("id", id);
    writer.writeString("title", title);
    writer.writeString("body", body);
    writer.writeString("source", source);
    writer.writeDate("timestamp", timestamp);
    writer.endObject();
}

AgentAlertItem AgentAlertItem::readJson(const boost::json::object& object) {
    return AgentAlertItem{
        json::requireString(object, "id"),      json::requireString(object, "title"),
        json::requireString(object, "body"),    json::requireString(object, "source"),
        json::requireDate(object, "timestamp"),
    };
}

} // namespace lumarest
