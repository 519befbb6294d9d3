/*
 * Builds focus zones, converts them to and from JSON, and hashes them. The public constructor and
 * readJson both hand their values to the private Unclamped constructor. The public constructor
 * clamps x and y first; readJson passes the stored values through untouched, so a zone read from
 * JSON keeps whatever coordinates it was written with. defaults() keeps the built-in zones in a
 * function-local static.
 */
#include "Domain/FocusZone.hpp"

#include "Domain/HashCombine.hpp"

namespace lumarest {

namespace {

// Not-a-number fails the first comparison and so becomes 0 as well.
double clampUnit(double value) {
    // Worked values: -0.2 gives 0, 0.5 stays 0.5 and 1.3 gives 1.
    const double atLeastZero = value >= 0 ? value : 0;
    return atLeastZero > 1 ? 1 : atLeastZero;
}

} // namespace

// Clamps only x and y, then delegates to the private constructor; zoomScale is passed through as
// given.
FocusZone::FocusZone(Uuid id, std::string name, std::string symbolName, double normalizedX, double normalizedY,
                     double zoomScale)
    : FocusZone(Unclamped{}, id, std::move(name), std::move(symbolName), clampUnit(normalizedX), clampUnit(normalizedY),
                zoomScale) {}

FocusZone::FocusZone(Unclamped, Uuid id, std::string name, std::string symbolName, double normalizedX,
                     double normalizedY, double zoomScale)
    : id_(id), name_(std::move(name)), symbolName_(std::move(symbolName)), normalizedX_(normalizedX),
      normalizedY_(normalizedY), zoomScale_(zoomScale) {}

const std::vector<FocusZone>& FocusZone::defaults() {
    // Built once, under the language's thread-safe static initialisation. The ids come from
    // Uuid::random, so they stay fixed within a run but differ from one run to the next.
    static const std::vector<FocusZone> zones{
        FocusZone(Uuid::random(), "Chat", "bubble.left.and.text.bubble.right", 0.84, 0.78, 1.85),
        FocusZone(Uuid::random(), "Code", "chevron.left.forwardslash.chevron.right", 0.44, 0.42, 1.65),
        FocusZone(Uuid::random(), "Terminal", "terminal", 0.44, 0.84, 1.75),
    };
    return zones;
}

// Keys are written in field order, with the id in its string form.
void FocusZone::writeJson(json::JsonWriter& writer) const {
    writer.beginObject();
    writer.writeString("id", id_.toString());
    writer.writeString("name", name_);
    writer.writeString("symbolName", symbolName_);
    writer.writeDouble("normalizedX", normalizedX_);
    writer.writeDouble("normalizedY", normalizedY_);
    writer.writeDouble("zoomScale", zoomScale_);
    writer.endObject();
}

// Each require call throws at the first key that is missing or wrong, in the order shown. Going
// through Unclamped keeps out-of-range coordinates exactly as they were stored.
FocusZone FocusZone::readJson(const boost::json::object& object) {
    auto id = json::requireUuid(object, "id");
    auto name = json::requireString(object, "name");
    auto symbolName = json::requireString(object, "symbolName");
    const double x = json::requireDouble(object, "normalizedX");
    const double y = json::requireDouble(object, "normalizedY");
    const double zoom = json::requireDouble(object, "zoomScale");
    return FocusZone(Unclamped{}, id, std::move(name), std::move(symbolName), x, y, zoom);
}

} // namespace lumarest

// Starts from seed 0 and folds in all six fields that operator== compares, so equal zones always
// hash equally.
std::size_t std::hash<lumarest::FocusZone>::operator()(const lumarest::FocusZone& zone) const noexcept {
    std::size_t seed = 0;
    lumarest::detail::hashCombine(seed, zone.id(), zone.name(), zone.symbolName(), zone.normalizedX(),
                                  zone.normalizedY(), zone.zoomScale());
    return seed;
}
