#pragma once

#include "Support/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace lumarest {

// Fourth handshake message, server to client.
struct ServerAuthResultPayload {
    bool accepted = false;
    std::optional<std::string> reason; // why the client was refused
    std::int64_t currentChangeCount = 0;

    void writeJson(json::JsonWriter& writer) const;
    static ServerAuthResultPayload readJson(const boost::json::object& object);

    friend bool operator==(const ServerAuthResultPayload&, const ServerAuthResultPayload&) = default;
};

} // namespace lumarest
