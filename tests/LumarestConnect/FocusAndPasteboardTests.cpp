/*
 * Tests the focus classifier and the system pasteboard wrapper, using fakes in place of the
 * accessibility API and the cursor source. FakeAccessibility hands the provider a FakeElement
 * whose attributes come from plain maps. FakeCursor reports the current cursor and the theme's
 * I-beam images, and it counts I-beam queries. The pasteboard tests drive the real Qt clipboard.
 * They either pump the event loop or strip posted calls, so work sent from another thread is run
 * on the main thread or dropped unrun.
 */
#include "LumarestConnect/MacAccessibilityFocusProvider.hpp"
#include "LumarestConnect/SystemMacPasteboard.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

using namespace lumarest;

namespace {

// Each lookup returns nullopt when the name is missing from its map, so "attribute absent" stays
// distinct from an explicit false. boolAttribute answers only AXEditable; every other boolean
// attribute reads as absent.
struct FakeElement : AccessibilityElement {
    std::map<std::string, std::string> strings;
    std::optional<bool> editable;
    std::map<std::string, bool> settable;

    std::optional<std::string> stringAttribute(const std::string& name) override {
        auto it = strings.find(name);
        return it == strings.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<bool> boolAttribute(const std::string& name) override {
        return name == "AXEditable" ? editable : std::nullopt;
    }
    std::optional<bool> isAttributeSettable(const std::string& name) override {
        auto it = settable.find(name);
        return it == settable.end() ? std::nullopt : std::optional(it->second);
    }
};

// Both trust checks return the same flag, so a case cannot be trusted by one and untrusted by the
// other. A null element is what the provider sees as "nothing focused".
struct FakeAccessibility : AccessibilityInterface {
    bool trusted = true;
    std::shared_ptr<FakeElement> element;
    bool isProcessTrusted() override { return trusted; }
    bool isProcessTrustedWithPrompt() override { return trusted; }
    std::shared_ptr<AccessibilityElement> focusedElement() override { return element; }
};

struct FakeCursor : CursorInterface {
    std::optional<CursorImage> current;
    // The three image lists have different bytes, {1,2,3}, {7,7} and {4,4,4}, so a current cursor
    // carrying one of them matches exactly one list.
    std::optional<CursorImage> iBeam = CursorImage{Bytes{1, 2, 3}, 9, 18, 4, 9};
    std::optional<CursorImage> vertical = CursorImage{Bytes{7, 7}, 18, 9, 9, 4};
    std::vector<CursorImage> others{CursorImage{Bytes{4, 4, 4}, 9, 18, 4, 9}};
    // Incremented on every iBeamCursor call, so a test can count how often the provider asks for
    // the I-beam.
    int iBeamQueries = 0;
    std::optional<CursorImage> currentSystemCursor() override { return current; }
    std::optional<CursorImage> iBeamCursor() override {
        ++iBeamQueries;
        return iBeam;
    }
    std::optional<CursorImage> iBeamCursorForVerticalLayout() override { return vertical; }
    std::vector<CursorImage> otherIBeamCursors() override { return others; }
};

// With the defaults, editable is absent and no attribute is reported settable.
std::shared_ptr<FakeElement> element(std::map<std::string, std::string> strings, std::optional<bool> editable = {},
                                     std::map<std::string, bool> settable = {}) {
    auto e = std::make_shared<FakeElement>();
    e->strings = std::move(strings);
    e->editable = editable;
    e->settable = std::move(settable);
    return e;
}

} // namespace

// The cases follow the provider's order of checks. A matching cursor image wins even when
// untrusted. Untrusted with no match gives nonText with false last, whatever is focused. Trusted
// with nothing focused gives no name. Then come role or subrole, the editable flag, and settable
// range plus value; "AXTextInput" stands in when there is no role.
TEST(MacAccessibilityFocusProvider, ClassificationRulesInOrder) {
    const CursorImage arrow{Bytes{9, 9}, 16, 16, 0, 0};
    // Within 1.0 of the I-beam in all four; the first one's image is unknown.
    const CursorImage iBeamLookalike{std::nullopt, 10, 17, 5, 8};
    // Same four numbers as the lookalike, but a known image that matches no I-beam image. It is
    // rejected, so the size comparison applies only when the image is absent.
    const CursorImage busyOfTheSameSize{Bytes{5}, 10, 17, 5, 8};
    struct Case {
        const char* name;
        std::optional<CursorImage> cursor;
        bool trusted;
        std::shared_ptr<FakeElement> focused;
        RemoteFocusState expected;
    };
    const Case cases[] = {
        {"I-beam image, untrusted",
         CursorImage{Bytes{1, 2, 3}, 0, 0, 0, 0},
         false,
         nullptr,
         {true, "NSCursor.iBeam", false}},
        {"vertical I-beam image", CursorImage{Bytes{7, 7}, 0, 0, 0, 0}, true, nullptr, {true, "NSCursor.iBeam", true}},
        {"another I-beam image of the theme",
         CursorImage{Bytes{4, 4, 4}, 0, 0, 0, 0},
         true,
         nullptr,
         {true, "NSCursor.iBeam", true}},
        {"no image, I-beam by size and hot spot", iBeamLookalike, true, nullptr, {true, "NSCursor.iBeam", true}},
        {"another image of the I-beam's size and hot spot",
         busyOfTheSameSize,
         false,
         nullptr,
         {false, "NSCursor.nonText", false}},
        {"arrow, untrusted", arrow, false, element({{"AXRole", "AXTextField"}}), {false, "NSCursor.nonText", false}},
        {"no focused element", arrow, true, nullptr, {false, std::nullopt, true}},
        {"text field", arrow, true, element({{"AXRole", "AXTextField"}}), {true, "AXTextField", true}},
        {"search subrole",
         arrow,
         true,
         element({{"AXRole", "AXGroup"}, {"AXSubrole", "AXSearchField"}}),
         {true, "AXSearchField", true}},
        {"editable without role", arrow, true, element({}, true), {true, "AXEditable", true}},
        {"editable with role", arrow, true, element({{"AXRole", "AXWebArea"}}, true), {true, "AXWebArea", true}},
        {"settable range and value",
         arrow,
         true,
         element({{"AXRole", "AXCustomView"}}, false, {{"AXSelectedTextRange", true}, {"AXValue", true}}),
         {true, "AXCustomView", true}},
        {"settable without role",
         arrow,
         true,
         element({}, std::nullopt, {{"AXSelectedTextRange", true}, {"AXValue", true}}),
         {true, "AXTextInput", true}},
        {"only one settable",
         arrow,
         true,
         element({{"AXRole", "AXCustomView"}}, std::nullopt, {{"AXValue", true}}),
         {false, "AXCustomView", true}},
        {"button", std::nullopt, true, element({{"AXRole", "AXButton"}}), {false, "AXButton", true}},
    };
    // A fresh provider and fresh fakes for each case keep any cursor list cached from one case out
    // of the next.
    for (const auto& c : cases) {
        auto accessibility = std::make_shared<FakeAccessibility>();
        accessibility->trusted = c.trusted;
        accessibility->element = c.focused;
        auto cursor = std::make_shared<FakeCursor>();
        cursor->current = c.cursor;
        MacAccessibilityFocusProvider provider(accessibility, cursor);
        EXPECT_EQ(provider.currentFocusState(), c.expected) << c.name;
    }
}

// The theme gives an I-beam with no image and no other I-beams, so the encoded list comes out
// empty. If an empty list were taken as "not built yet", the second call would rebuild it and
// query iBeamCursor more than once.
TEST(MacAccessibilityFocusProvider, IBeamImagesAreEncodedOnceAndEmptyListCountsAsBuilt) {
    auto cursor = std::make_shared<FakeCursor>();
    cursor->iBeam = CursorImage{std::nullopt, 0, 0, 0, 0}; // no image: width 0 never matches
    cursor->vertical.reset();
    cursor->others.clear();
    cursor->current = CursorImage{std::nullopt, 0, 0, 0, 0};
    MacAccessibilityFocusProvider provider(std::make_shared<FakeAccessibility>(), cursor);
    EXPECT_FALSE(provider.currentFocusState().isTextInput);
    const int afterFirst = cursor->iBeamQueries;
    provider.currentFocusState();
    // The second test only compares sizes: one query, no rebuild of the list.
    EXPECT_EQ(cursor->iBeamQueries, afterFirst + 1);
}

// Each write returns the change count after that write. The checks require the count to grow
// strictly, both for this wrapper's writes and for changes made straight through the Qt clipboard.
TEST(SystemMacPasteboard, WritesReadsAndCountsFromAnyThread) {
    SystemMacPasteboard pasteboard;
    const auto before = pasteboard.currentChangeCount();
    const auto afterWrite = pasteboard.writeString("h\xC3\xA9llo");
    EXPECT_GT(afterWrite, before);
    EXPECT_EQ(pasteboard.readString(), std::optional<std::string>("h\xC3\xA9llo"));

    // An empty text still replaces the content and moves the count.
    const auto afterEmpty = pasteboard.writeString("");
    EXPECT_GT(afterEmpty, afterWrite);
    // Writing an empty text leaves the Qt clipboard reading back an empty QString, not the
    // previous text.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());

    // A change made by someone else is counted too.
    QGuiApplication::clipboard()->setText("from elsewhere");
    EXPECT_GT(pasteboard.currentChangeCount(), afterEmpty);

    // Off the main thread the work hops to it while the main thread serves events.
    auto future = std::async(std::launch::async, [&] {
        pasteboard.writeString("from a session");
        return pasteboard.readString();
    });
    while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents();
    EXPECT_EQ(future.get(), std::optional<std::string>("from a session"));
}

// Nothing here runs the event loop. Every call the worker queues on the application object is
// removed unrun, every 1 ms, until the worker is done. Each call must then return its fallback: no
// text, the unchanged count, and the untrusted non-text state.
TEST(MainThreadHop, CallsTheMainThreadNeverServesAnswerUnavailable) {
    // Whatever a session thread asks after the event loop has ended is
    // dropped unrun, as the application object drops it when it goes.
    SystemMacPasteboard pasteboard;
    QGuiApplication::clipboard()->setText("kept");
    const auto countBefore = pasteboard.currentChangeCount();
    auto cursor = std::make_shared<FakeCursor>();
    cursor->current = cursor->iBeam; // served, this would be text input
    auto accessibility = std::make_shared<FakeAccessibility>();
    accessibility->trusted = false;
    MacAccessibilityFocusProvider provider(accessibility, cursor);

    struct Answers {
        std::optional<std::string> read;
        std::int64_t countAfterWrite = -1;
        RemoteFocusState focus;
    };
    // Atomic because the worker sets it while the main thread polls it.
    std::atomic<bool> done = false;
    auto answers = std::async(std::launch::async, [&] {
        Answers a;
        a.read = pasteboard.readString();
        a.countAfterWrite = pasteboard.writeString("lost");
        a.focus = provider.currentFocusState();
        done = true;
        return a;
    });
    while (!done) {
        QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const Answers a = answers.get();
    EXPECT_EQ(a.read, std::nullopt);
    EXPECT_EQ(a.countAfterWrite, countBefore);
    // Although the current cursor is the I-beam, the unserved call falls back to the same state an
    // untrusted arrow yields.
    EXPECT_EQ(a.focus, (RemoteFocusState{false, "NSCursor.nonText", false}));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
}
