#include "LumarestConnect/MacAccessibilityFocusProvider.hpp"
#include "LumarestConnect/SystemMacPasteboard.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <future>
#include <map>

using namespace lumarest;

namespace {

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

struct FakeAccessibility : AccessibilityInterface {
    bool trusted = true;
    std::shared_ptr<FakeElement> element;
    bool isProcessTrusted() override { return trusted; }
    bool isProcessTrustedWithPrompt() override { return trusted; }
    std::shared_ptr<AccessibilityElement> focusedElement() override { return element; }
};

struct FakeCursor : CursorInterface {
    std::optional<CursorImage> current;
    std::optional<CursorImage> iBeam = CursorImage{Bytes{1, 2, 3}, 9, 18, 4, 9};
    std::optional<CursorImage> vertical = CursorImage{Bytes{7, 7}, 18, 9, 9, 4};
    int iBeamQueries = 0;
    std::optional<CursorImage> currentSystemCursor() override { return current; }
    std::optional<CursorImage> iBeamCursor() override {
        ++iBeamQueries;
        return iBeam;
    }
    std::optional<CursorImage> iBeamCursorForVerticalLayout() override { return vertical; }
};

std::shared_ptr<FakeElement> element(std::map<std::string, std::string> strings, std::optional<bool> editable = {},
                                     std::map<std::string, bool> settable = {}) {
    auto e = std::make_shared<FakeElement>();
    e->strings = std::move(strings);
    e->editable = editable;
    e->settable = std::move(settable);
    return e;
}

} // namespace

TEST(MacAccessibilityFocusProvider, ClassificationRulesInOrder) {
    const CursorImage arrow{Bytes{9, 9}, 16, 16, 0, 0};
    const CursorImage iBeamLookalike{Bytes{5}, 10, 17, 5, 8}; // within 1.0 of the I-beam in all four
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
        {"I-beam by size and hot spot", iBeamLookalike, true, nullptr, {true, "NSCursor.iBeam", true}},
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

TEST(MacAccessibilityFocusProvider, IBeamImagesAreEncodedOnceAndEmptyListCountsAsBuilt) {
    auto cursor = std::make_shared<FakeCursor>();
    cursor->iBeam = CursorImage{std::nullopt, 0, 0, 0, 0}; // no image: width 0 never matches
    cursor->vertical.reset();
    cursor->current = CursorImage{std::nullopt, 0, 0, 0, 0};
    MacAccessibilityFocusProvider provider(std::make_shared<FakeAccessibility>(), cursor);
    EXPECT_FALSE(provider.currentFocusState().isTextInput);
    const int afterFirst = cursor->iBeamQueries;
    provider.currentFocusState();
    // The second test only compares sizes: one query, no rebuild of the list.
    EXPECT_EQ(cursor->iBeamQueries, afterFirst + 1);
}

TEST(SystemMacPasteboard, WritesReadsAndCountsFromAnyThread) {
    SystemMacPasteboard pasteboard;
    const auto before = pasteboard.currentChangeCount();
    const auto afterWrite = pasteboard.writeString("h\xC3\xA9llo");
    EXPECT_GT(afterWrite, before);
    EXPECT_EQ(pasteboard.readString(), std::optional<std::string>("h\xC3\xA9llo"));

    // An empty text still replaces the content and moves the count.
    const auto afterEmpty = pasteboard.writeString("");
    EXPECT_GT(afterEmpty, afterWrite);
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
