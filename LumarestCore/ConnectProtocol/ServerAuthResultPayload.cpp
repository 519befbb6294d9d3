/*
 * Writes the server's auth result as a JSON object and reads it back: accepted and
 * currentChangeCount are required, reason may be absent, and readJson passes the three values
 * positionally in member order.
 */
#include "ConnectProtocol/ServerAuthResultPayload.hpp"

namespace lumarest {

void ServerAuthResultPayload::writeJson(json::JsonWriter& writer) const {
    writer.beginObject();
    writer.writeBool("accepted", accepted);
    writer.writeOptionalString("reason", reason);
    writer.writeInt64("currentChangeCount", currentChangeCount);
    writer.endObject();
}

ServerAuthResultPayload ServerAuthResultPayload::readJson(const boost::json::object& object) {
    return ServerAuthResultPayload{
        json::requireBool(object, "accepted"),
        json::optionalString(object, "reason"),
        json::requireInt64(object, "currentChangeCount"),
    };
}

} // namespace lumarest
