#pragma once

// A named zoom target on a remote Mac's screen: a point in coordinates
// normalised to the screen's size, a zoom factor, and the name and symbol of
// the button that jumps to it. A value type identified by its id (fixed at
// creation); equality and hashing cover all six fields.

#include "Support/Json.hpp"
#include "Support/Uuid.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace lumarest {

class FocusZone {
public:
    // Clamps normalizedX and normalizedY into 0…1 (a value that is not a
    // number becomes 0); zoomScale is kept as given.
    FocusZone(Uuid id, std::string name, std::string symbolName, double normalizedX, double normalizedY,
              double zoomScale);

    // The three built-in zones, made once per process on first use (any
    // thread); every later use sees the same values and ids.
    static const std::vector<FocusZone>& defaults();

    const Uuid& id() const { return id_; }
    const std::string& name() const { return name_; }
    const std::string& symbolName() const { return symbolName_; }
    double normalizedX() const { return normalizedX_; }
    double normalizedY() const { return normalizedY_; }
    double zoomScale() const { return zoomScale_; }

    // Setters store the value unchanged: only the initialiser clamps.
    void setName(std::string name) { name_ = std::move(name); }
    void setSymbolName(std::string symbolName) { symbolName_ = std::move(symbolName); }
    void setNormalizedX(double value) { normalizedX_ = value; }
    void setNormalizedY(double value) { normalizedY_ = value; }
    void setZoomScale(double value) { zoomScale_ = value; }

    // Throws EncodingError when a number is not finite.
    void writeJson(json::JsonWriter& writer) const;
    // Every key is required; values are kept as read (no clamping).
    static FocusZone readJson(const boost::json::object& object);

    friend bool operator==(const FocusZone&, const FocusZone&) = default;

private:
    struct Unclamped {};
    FocusZone(Unclamped, Uuid id, std::string name, std::string symbolName, double normalizedX, double normalizedY,
              double zoomScale);

    Uuid id_;
    std::string name_;
    std::string symbolName_;
    double normalizedX_;
    double normalizedY_;
    double zoomScale_;
};

} // namespace lumarest

template <> struct std::hash<lumarest::FocusZone> {
    std::size_t operator()(const lumarest::FocusZone& zone) const noexcept;
};
