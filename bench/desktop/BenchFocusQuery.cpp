// The focus query against a real desktop (Xvfb, the accessibility bus and
// registry, the focus test application with its line edit focused), set
// against the floor: one bare D-Bus round trip to the same application.
// Reports the median and worst of 1,000 calls each, and the query's median as
// a multiple of the floor's.

#include "LumarestConnect/MacAccessibilityFocusProvider.hpp"
#include "LumarestConnect/MainThread.hpp"
#include "LumarestConnect/Platform/AtSpiAccessibility.hpp"
#include "LumarestConnect/Platform/X11Cursor.hpp"
#include "TestSupport/DesktopSession.hpp"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

using namespace lumarest;
using namespace std::chrono_literals;

namespace {

constexpr int queries = 1000;

struct Desktop {
    // Built before the body runs; whyNot() being empty tells whether the session could start.
    lumarest::testing::DesktopSession session{{true, true}};
    std::shared_ptr<AtSpiAccessibility> accessibility;
    std::unique_ptr<MacAccessibilityFocusProvider> provider;
    QString applicationName;
    QString linePath;
    double floorMedian = 0;

    Desktop() {
        // Without a session, provider stays null, and both benchmarks skip on that.
        if (!session.whyNot().empty())
            return;
        AtSpiAccessibility::Options options;
        options.sessionBusAddress = session.sessionBusAddress();
        accessibility = std::make_shared<AtSpiAccessibility>(options);
        provider = std::make_unique<MacAccessibilityFocusProvider>(accessibility,
                                                                   std::make_shared<X11Cursor>(session.displayName()));
        session.movePointer({1000, 750});
        session.focus("line");
        // Wait until the focus event has arrived.
        for (int i = 0; i < 2000 && !(provider->currentFocusState().role == std::optional<std::string>("AXTextField"));
             ++i)
            QThread::msleep(10);
    }
};

// A function-local static, so the desktop is set up once on first use and shared by both
// benchmarks.
Desktop& desktop() {
    static Desktop d;
    return d;
}

void report(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    // Index size / 2 after sorting; with 1,000 samples that is the 501st smallest value.
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["worst_us"] = micros.back();
}

template <typename F> std::vector<double> timeEach(benchmark::State& state, F&& work) {
    std::vector<double> micros;
    micros.reserve(queries);
    // Runs Iterations(queries) times and times each call on its own, so the median and the worst
    // come from single calls, not an average.
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        work();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    return micros;
}

// The floor: GetState of the application's focused element, one call.
void BM_BareRoundTrip(benchmark::State& state) {
    auto& d = desktop();
    if (!d.provider || d.provider->currentFocusState().role != std::optional<std::string>("AXTextField")) {
        state.SkipWithError(d.session.whyNot().empty() ? "the line edit never showed as focused"
                                                       : d.session.whyNot().c_str());
        return;
    }
    // A separate named connection to the accessibility bus, dropped by the same name once the
    // timing is done.
    QDBusConnection bus = QDBusConnection::connectToBus(d.session.accessibilityBusAddress(), "bench-floor");
    // The application's bus name, from the registry's list of applications.
    QDBusMessage find = QDBusMessage::createMethodCall("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                                       "org.a11y.atspi.Accessible", "GetChildren");
    const QDBusMessage apps = bus.call(find);
    QString service;
    if (apps.type() == QDBusMessage::ReplyMessage && !apps.arguments().isEmpty()) {
        const auto argument = apps.arguments().front().value<QDBusArgument>();
        argument.beginArray();
        // Each entry is a (bus name, path) structure. service is overwritten on every pass, so it
        // ends as the last application listed, and stays empty if the reply has no entries.
        while (!argument.atEnd()) {
            QDBusObjectPath path;
            argument.beginStructure();
            argument >> service >> path;
            argument.endStructure();
        }
        argument.endArray();
    }
    const QDBusMessage ping = QDBusMessage::createMethodCall(service, "/org/a11y/atspi/accessible/root",
                                                             "org.a11y.atspi.Accessible", "GetState");
    // Each call blocks for at most 1000 ms; DoNotOptimize keeps the reply from being discarded.
    auto micros = timeEach(state, [&] { benchmark::DoNotOptimize(bus.call(ping, QDBus::Block, 1000)); });
    report(state, micros);
    // BM_FocusQuery reads this value. It is registered first, so it runs first by default; if it
    // is filtered out, floorMedian stays 0 and no ratio is reported.
    d.floorMedian = state.counters["median_us"];
    QDBusConnection::disconnectFromBus("bench-floor");
}
BENCHMARK(BM_BareRoundTrip)->Iterations(queries)->Unit(benchmark::kMicrosecond);

// The whole focus query: cursor test, trust, focused element's states.
void BM_FocusQuery(benchmark::State& state) {
    auto& d = desktop();
    if (!d.provider) {
        state.SkipWithError(d.session.whyNot().c_str());
        return;
    }
    bool allText = true;
    auto micros = timeEach(state, [&] {
        // The query is evaluated before allText, so every iteration still makes the call after a
        // miss. One miss keeps allText false.
        allText = d.provider->currentFocusState().role == std::optional<std::string>("AXTextField") && allText;
    });
    report(state, micros);
    // The skip comes after report, so the timings are still recorded.
    if (!allText)
        state.SkipWithError("a query did not see the focused line edit");
    if (d.floorMedian > 0)
        state.counters["x_floor_median"] = double(state.counters["median_us"]) / d.floorMedian;
}
BENCHMARK(BM_FocusQuery)->Iterations(queries)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // The Qt application object is created before the benchmarks run, so it exists before any
    // D-Bus work.
    QCoreApplication app(argc, argv);
    lumarest::MainThreadGate gate(app);
    // Consumes the benchmark flags from argc/argv before the benchmarks run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
