#include "LumarestConnect/Platform/AtSpiAccessibility.hpp"
#include "LumarestConnect/Platform/BusProbe.hpp"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QObject>
#include <QThread>
#include <QTimer>

#include "Support/Time.hpp"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace lumarest {

namespace {

const QString busService = QStringLiteral("org.a11y.Bus");
const QString busPath = QStringLiteral("/org/a11y/bus");
const QString busInterface = QStringLiteral("org.a11y.Bus");
const QString statusInterface = QStringLiteral("org.a11y.Status");
const QString enabledProperty = QStringLiteral("IsEnabled");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString registryService = QStringLiteral("org.a11y.atspi.Registry");
const QString registryPath = QStringLiteral("/org/a11y/atspi/registry");
const QString registryInterface = QStringLiteral("org.a11y.atspi.Registry");
const QString desktopPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString accessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");
const QString editableTextInterface = QStringLiteral("org.a11y.atspi.EditableText");
const QString objectEventInterface = QStringLiteral("org.a11y.atspi.Event.Object");
const QString focusEvent = QStringLiteral("object:state-changed:focused");
const QString focusedDetail = QStringLiteral("focused");

// Bounds of the one-off search for the focused element: a busy desktop may
// hold many applications and deep trees.
constexpr int maxApplicationsSearched = 64;
constexpr int maxWindowsPerApplication = 32;
constexpr int maxElementsSearched = 1000;
constexpr auto searchBudget = std::chrono::seconds(2);
// Children of a combo box looked at for its editable text.
constexpr int maxComboChildren = 8;
// A launcher, accessibility bus or registry that did not answer is asked again
// after this; so is a search for the focused element that met a call that did
// not answer, a few times.
constexpr auto retryInterval = std::chrono::seconds(3);
constexpr int maxSearchAttempts = 5;
// How long the owner's end waits for the backend's thread: a call that has
// not come back by then is left to end on its own.
constexpr auto endingWait = std::chrono::milliseconds(500);

std::atomic<int> connectionCounter{0};

QString uniqueConnectionName(const char* what) {
    return QStringLiteral("app.lumarest.atspi.%1.%2").arg(QLatin1String(what)).arg(++connectionCounter);
}

struct ElementRef {
    QString service;
    QString path;
    bool operator==(const ElementRef&) const = default;
};

// The error of a call whose peer did not answer in time.
bool didNotAnswer(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ErrorMessage &&
           (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
            reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
            reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.TimedOut"));
}

// A call to the accessibility bus launcher on the session bus. It never
// starts the launcher: only Enable may (a launcher that crashes at start
// would otherwise be started again and again).
QDBusMessage askLauncher(const QDBusConnection& session, const QString& interface, const QString& method,
                         const QVariantList& arguments, std::chrono::milliseconds timeout) {
    if (!session.isConnected())
        return {};
    QDBusMessage message = QDBusMessage::createMethodCall(busService, busPath, interface, method);
    message.setArguments(arguments);
    message.setAutoStartService(false);
    return session.call(message, QDBus::Block, static_cast<int>(timeout.count()));
}

std::optional<QVariant> firstArgumentOf(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return reply.arguments().front();
}

// The reply, or an invalid message without a connection.
QDBusMessage callForReply(const QDBusConnection& bus, const QString& service, const QString& path,
                          const QString& interface, const QString& method, const QVariantList& arguments,
                          std::chrono::milliseconds timeout) {
    if (!bus.isConnected())
        return {};
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return bus.call(message, QDBus::Block, static_cast<int>(timeout.count()));
}

std::optional<QVariantList> argumentsOf(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage)
        return std::nullopt;
    return reply.arguments();
}

// The reply's arguments, or nothing for an error, a timeout or no connection.
std::optional<QVariantList> call(const QDBusConnection& bus, const QString& service, const QString& path,
                                 const QString& interface, const QString& method, const QVariantList& arguments,
                                 std::chrono::milliseconds timeout) {
    return argumentsOf(callForReply(bus, service, path, interface, method, arguments, timeout));
}

std::optional<QVariant> firstArgument(const std::optional<QVariantList>& arguments) {
    if (!arguments || arguments->isEmpty())
        return std::nullopt;
    return arguments->front();
}

std::optional<QString> asString(const std::optional<QVariant>& value) {
    if (!value || value->metaType() != QMetaType::fromType<QString>())
        return std::nullopt;
    return value->toString();
}

// A property value arrives wrapped in a variant.
std::optional<QVariant> unwrapVariant(const std::optional<QVariant>& value) {
    if (!value || value->metaType() != QMetaType::fromType<QDBusVariant>())
        return std::nullopt;
    return value->value<QDBusVariant>().variant();
}

// Read-only: QDBusArgument reads only through its const members.
std::optional<const QDBusArgument> asArgument(const std::optional<QVariant>& value, const char* signature) {
    if (!value || value->metaType() != QMetaType::fromType<QDBusArgument>())
        return std::nullopt;
    const auto argument = value->value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String(signature))
        return std::nullopt;
    return argument;
}

// "au": the state set as two 32-bit words, low word first.
std::optional<std::uint64_t> readStates(const std::optional<QVariant>& value) {
    auto argument = asArgument(value, "au");
    if (!argument)
        return std::nullopt;
    std::vector<std::uint32_t> words;
    argument->beginArray();
    while (!argument->atEnd()) {
        uint word = 0;
        *argument >> word;
        if (words.size() < 2)
            words.push_back(word);
    }
    argument->endArray();
    if (words.empty())
        return std::nullopt;
    return std::uint64_t(words[0]) | (words.size() > 1 ? std::uint64_t(words[1]) << 32 : 0);
}

ElementRef readOneReference(const QDBusArgument& argument) {
    ElementRef ref;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> ref.service >> path;
    argument.endStructure();
    ref.path = path.path();
    return ref;
}

// "(so)": one element.
std::optional<ElementRef> readReference(const std::optional<QVariant>& value) {
    auto argument = asArgument(value, "(so)");
    if (!argument)
        return std::nullopt;
    return readOneReference(*argument);
}

// "a(so)": up to `limit` elements.
std::vector<ElementRef> readReferences(const std::optional<QVariant>& value, int limit) {
    std::vector<ElementRef> refs;
    auto argument = asArgument(value, "a(so)");
    if (!argument)
        return refs;
    argument->beginArray();
    while (!argument->atEnd()) {
        ElementRef ref = readOneReference(*argument);
        if (static_cast<int>(refs.size()) < limit)
            refs.push_back(std::move(ref));
    }
    argument->endArray();
    return refs;
}

class AtSpiElement final : public AccessibilityElement {
public:
    explicit AtSpiElement(AtSpiAccessibility::Attributes attributes) : attributes_(std::move(attributes)) {}
    std::optional<std::string> stringAttribute(const std::string& name) override {
        return name == "AXRole" ? attributes_.role : std::nullopt;
    }
    std::optional<bool> boolAttribute(const std::string& name) override {
        return name == "AXEditable" ? std::optional(attributes_.editable) : std::nullopt;
    }
    std::optional<bool> isAttributeSettable(const std::string& name) override {
        if (name == "AXSelectedTextRange" || name == "AXValue")
            return attributes_.valueSettable;
        return std::nullopt;
    }

private:
    AtSpiAccessibility::Attributes attributes_;
};

bool isTextRole(const std::string& role) { return role == "text" || role == "entry"; }

} // namespace

// Receives the bus signals on the backend's own thread.
class AtSpiTracker : public QObject {
    Q_OBJECT
public:
    explicit AtSpiTracker(AtSpiAccessibility::Shared& shared) : shared_(shared) {}

public Q_SLOTS:
    void start();
    void enable();
    void onStateChanged(const QDBusMessage& message);
    void onStatusChanged(const QDBusMessage& message);
    void searchFocus();

private:
    AtSpiAccessibility::Shared& shared_;
};

struct AtSpiAccessibility::Shared {
    explicit Shared(Options o) : options(std::move(o)) {}

    Options options;
    // The backend's thread alone uses these three (the destructor after it ended).
    QDBusConnection session{QString()};
    QString privateSessionName; // set when the session bus was opened from an address
    QTimer* retry = nullptr;    // asks again after a service did not answer
    // The registry has not yet answered the registration for focus events on
    // the current accessibility bus connection.
    bool registrationDue = false;
    // A focus search is due again, and how many in a row met a silent call.
    bool searchDue = false;
    int unansweredSearches = 0;
    QThread thread;
    AtSpiTracker* tracker = nullptr;

    // Set when the owner ends: a focus search makes no further call.
    std::atomic<bool> ending{false};
    // The bus connections are let go once, by whoever sees the thread end first.
    std::atomic<bool> connectionsReleased{false};

    std::mutex mutex; // guards the fields below
    std::function<void()> trustChanged;
    QString a11yName;
    QString a11yAddress;
    bool enabled = false;
    std::optional<ElementRef> focus;
    std::uint64_t focusGeneration = 0;
    std::optional<ElementRef> factsOwner;
    ElementFacts facts;

    QDBusConnection a11y() {
        std::lock_guard lock(mutex);
        return a11yName.isEmpty() ? QDBusConnection(QString()) : QDBusConnection(a11yName);
    }

    bool trusted() {
        std::lock_guard lock(mutex);
        return enabled && !a11yName.isEmpty() && QDBusConnection(a11yName).isConnected();
    }

    void subscribeSession() {
        const auto watch = [&](const QString& service, const QString& path, const QString& interface,
                               const QString& name, const QStringList& match) {
            session.connect(service, path, interface, name, match, QString(), tracker,
                            SLOT(onStatusChanged(QDBusMessage)));
        };
        watch(busService, busPath, propertiesInterface, QStringLiteral("PropertiesChanged"), {statusInterface});
        watch(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
              QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), {busService});
    }

    // After the backend's thread has ended.
    void releaseConnections() {
        if (connectionsReleased.exchange(true))
            return;
        dropA11yConnection();
        if (!privateSessionName.isEmpty())
            QDBusConnection::disconnectFromBus(privateSessionName);
    }

    void dropA11yConnection() {
        QString name;
        {
            std::lock_guard lock(mutex);
            name = std::exchange(a11yName, QString());
            a11yAddress.clear();
            focus.reset();
            factsOwner.reset();
            ++focusGeneration;
        }
        if (!name.isEmpty())
            QDBusConnection::disconnectFromBus(name); // its signal hooks go with it
    }

    // Re-reads the switch and, while it is on, the bus address; reconnects
    // and registers for focus events when the accessibility bus moved.
    // Answers the trust. Runs on the backend's thread only, so no bus wait
    // ever holds another thread.
    bool refresh() {
        const auto timeout = options.busTimeout;
        bool answered = true;
        // The switch first: while it is off the accessibility bus is not needed.
        const QDBusMessage switchReply = askLauncher(session, propertiesInterface, QStringLiteral("Get"),
                                                     {statusInterface, enabledProperty}, timeout);
        answered = !didNotAnswer(switchReply);
        const auto value = unwrapVariant(firstArgumentOf(switchReply));
        const bool on = value && value->metaType() == QMetaType::fromType<bool>() && value->toBool();
        QString wanted;
        if (on) {
            const QDBusMessage addressReply =
                askLauncher(session, busInterface, QStringLiteral("GetAddress"), {}, timeout);
            answered = !didNotAnswer(addressReply);
            wanted = asString(firstArgumentOf(addressReply)).value_or(QString());
        }

        QString currentAddress;
        const bool wasTrusted = trusted();
        {
            std::lock_guard lock(mutex);
            currentAddress = a11yName.isEmpty() ? QString() : a11yAddress;
        }
        bool connected = false;
        bool registered = false;
        if (wanted != currentAddress || !a11y().isConnected()) {
            dropA11yConnection();
            if (!wanted.isEmpty() && !busAnswers(wanted, timeout)) {
                answered = false;
            } else if (!wanted.isEmpty()) {
                const QString name = uniqueConnectionName("bus");
                QDBusConnection bus = QDBusConnection::connectToBus(wanted, name);
                if (bus.isConnected()) {
                    bus.connect(QString(), QString(), objectEventInterface, QStringLiteral("StateChanged"),
                                {focusedDetail}, QString(), tracker, SLOT(onStateChanged(QDBusMessage)));
                    std::lock_guard lock(mutex);
                    a11yName = name;
                    a11yAddress = wanted;
                    connected = true;
                    registrationDue = true;
                } else {
                    QDBusConnection::disconnectFromBus(name);
                }
            }
        }
        // Toolkits send focus events only while someone listens for them: a
        // registration the registry missed would leave focus unknown for good.
        if (registrationDue && a11y().isConnected()) {
            const QDBusMessage reply = callForReply(a11y(), registryService, registryPath, registryInterface,
                                                    "RegisterEvent", {focusEvent, QStringList(), QString()}, timeout);
            if (didNotAnswer(reply)) {
                answered = false;
            } else {
                registrationDue = false;
                registered = true;
            }
        }
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex);
            enabled = on;
            notify = trustChanged;
        }
        // Until it answers, a service counts as absent; it is asked again later.
        if (!answered)
            retry->start();
        const bool nowTrusted = trusted();
        // Focus may have moved unseen before the connection or the registration.
        const bool freshLook = nowTrusted && (!wasTrusted || connected || registered);
        if (freshLook)
            unansweredSearches = 0;
        // A search made now also serves a retry that was due.
        const bool retryDue = std::exchange(searchDue, false);
        if (freshLook || (nowTrusted && retryDue))
            QMetaObject::invokeMethod(tracker, &AtSpiTracker::searchFocus, Qt::QueuedConnection);
        if (nowTrusted != wasTrusted && notify)
            notify();
        return nowTrusted;
    }

    // Role, interfaces, parent and children: fixed for an element's life.
    // `complete` tells whether every call answered (only then are they kept).
    std::optional<ElementFacts> readFacts(const QDBusConnection& bus, const ElementRef& ref, bool& complete) {
        const auto timeout = options.queryTimeout;
        const auto role =
            asString(firstArgument(call(bus, ref.service, ref.path, accessibleInterface, "GetRoleName", {}, timeout)));
        if (!role)
            return std::nullopt;
        ElementFacts read;
        read.roleName = role->toStdString();
        const auto number =
            firstArgument(call(bus, ref.service, ref.path, accessibleInterface, "GetRole", {}, timeout));
        if (number && number->metaType() == QMetaType::fromType<uint>())
            read.role = number->toUInt();
        const auto interfaces =
            firstArgument(call(bus, ref.service, ref.path, accessibleInterface, "GetInterfaces", {}, timeout));
        const bool interfacesRead = interfaces && interfaces->metaType() == QMetaType::fromType<QStringList>();
        read.implementsEditableText = interfacesRead && interfaces->toStringList().contains(editableTextInterface);
        complete = read.role != 0 && interfacesRead;
        if (isTextRole(read.roleName)) {
            const auto parent = readReference(
                unwrapVariant(firstArgument(call(bus, ref.service, ref.path, propertiesInterface, "Get",
                                                 {accessibleInterface, QStringLiteral("Parent")}, timeout))));
            if (parent) {
                if (const auto parentRole = asString(firstArgument(
                        call(bus, parent->service, parent->path, accessibleInterface, "GetRoleName", {}, timeout))))
                    read.parentRoleName = parentRole->toStdString();
            }
        } else if (read.roleName == "combo box") {
            const auto children = readReferences(
                firstArgument(call(bus, ref.service, ref.path, accessibleInterface, "GetChildren", {}, timeout)),
                maxComboChildren);
            for (const auto& child : children) {
                const auto childRole = asString(firstArgument(
                    call(bus, child.service, child.path, accessibleInterface, "GetRoleName", {}, timeout)));
                if (!childRole || !isTextRole(childRole->toStdString()))
                    continue;
                const auto states = readStates(
                    firstArgument(call(bus, child.service, child.path, accessibleInterface, "GetState", {}, timeout)));
                if (states && hasState(*states, editable)) {
                    read.hasEditableTextChild = true;
                    break;
                }
            }
        }
        return read;
    }
};

void AtSpiTracker::onStateChanged(const QDBusMessage& message) {
    const auto arguments = message.arguments();
    if (arguments.size() < 2 || arguments[0].metaType() != QMetaType::fromType<QString>() ||
        arguments[0].toString() != focusedDetail || arguments[1].metaType() != QMetaType::fromType<int>())
        return;
    const ElementRef ref{message.service(), message.path()};
    std::lock_guard lock(shared_.mutex);
    if (arguments[1].toInt() != 0) {
        shared_.focus = ref;
        // A path may be given to a new element once the old one is gone.
        shared_.factsOwner.reset();
        ++shared_.focusGeneration;
    } else if (shared_.focus == ref) {
        shared_.focus.reset();
        ++shared_.focusGeneration;
    }
}

// The first look, on the backend's thread: the caller of the constructor
// (the UI thread) never waits for a bus.
void AtSpiTracker::start() {
    AtSpiAccessibility::Shared& s = shared_;
    s.retry = new QTimer(this);
    s.retry->setSingleShot(true);
    s.retry->setInterval(retryInterval);
    connect(s.retry, &QTimer::timeout, this, [&s] { s.refresh(); });
    if (s.options.sessionBusAddress) {
        s.privateSessionName = uniqueConnectionName("session");
        s.session = QDBusConnection::connectToBus(*s.options.sessionBusAddress, s.privateSessionName);
    } else {
        s.session = QDBusConnection::sessionBus();
    }
    if (!s.session.isConnected())
        return;
    s.subscribeSession();
    s.refresh();
}

// Switches the desktop's accessibility on (this call alone may start the
// launcher), then looks again.
void AtSpiTracker::enable() {
    AtSpiAccessibility::Shared& s = shared_;
    if (!s.session.isConnected())
        return;
    call(s.session, busService, busPath, propertiesInterface, "Set",
         {statusInterface, enabledProperty, QVariant::fromValue(QDBusVariant(true))}, s.options.busTimeout);
    s.refresh();
}

void AtSpiTracker::onStatusChanged(const QDBusMessage&) { shared_.refresh(); }

// The element that has focus before any event came: a bounded search through
// the active windows of every application.
void AtSpiTracker::searchFocus() {
    std::uint64_t generation;
    {
        std::lock_guard lock(shared_.mutex);
        if (shared_.focus)
            return;
        generation = shared_.focusGeneration;
    }
    const QDBusConnection bus = shared_.a11y();
    const auto timeout = shared_.options.queryTimeout;
    const Deadline deadline = deadlineAfter(searchBudget);
    // Asked before every call: one that does not answer costs its whole timeout.
    const auto inTime = [&] { return !shared_.ending && remainingUntil(deadline) != Duration::zero(); };
    // A busy application may miss a call that would have led to the focus.
    bool unanswered = false;
    const auto ask = [&](const ElementRef& ref, const char* method) {
        const QDBusMessage reply = callForReply(bus, ref.service, ref.path, accessibleInterface, method, {}, timeout);
        unanswered = unanswered || didNotAnswer(reply);
        return firstArgument(argumentsOf(reply));
    };
    const auto children = [&](const ElementRef& ref, int limit) {
        return readReferences(ask(ref, "GetChildren"), limit);
    };
    const auto states = [&](const ElementRef& ref) { return readStates(ask(ref, "GetState")).value_or(0); };

    std::optional<ElementRef> found;
    int searched = 0;
    const auto applications =
        inTime() ? children({registryService, desktopPath}, maxApplicationsSearched) : std::vector<ElementRef>{};
    for (const auto& application : applications) {
        if (found || !inTime())
            break;
        for (const auto& window : children(application, maxWindowsPerApplication)) {
            if (found || !inTime())
                break;
            if (!AtSpiAccessibility::hasState(states(window), AtSpiAccessibility::active))
                continue;
            std::vector<ElementRef> queue{window};
            for (std::size_t i = 0; i < queue.size() && !found && inTime() && searched < maxElementsSearched; ++i) {
                ++searched;
                if (i > 0 && AtSpiAccessibility::hasState(states(queue[i]), AtSpiAccessibility::focused))
                    found = queue[i];
                else if (inTime())
                    for (auto& child : children(queue[i], maxElementsSearched - searched))
                        queue.push_back(std::move(child));
            }
        }
    }
    if (!found) {
        // Looked for again later, unless focus events take over meanwhile.
        if (unanswered && !shared_.ending && ++shared_.unansweredSearches < maxSearchAttempts) {
            shared_.searchDue = true;
            shared_.retry->start();
        }
        return;
    }
    std::lock_guard lock(shared_.mutex);
    if (shared_.focusGeneration == generation)
        shared_.focus = found;
}

AtSpiAccessibility::Attributes AtSpiAccessibility::attributesFor(const ElementFacts& facts) {
    const std::string& role = facts.roleName;
    const bool isEditable = hasState(facts.states, editable);
    Attributes attributes;
    attributes.editable = isEditable;
    attributes.valueSettable = facts.implementsEditableText;
    if (isTextRole(role) && facts.parentRoleName == "combo box")
        attributes.role = "AXComboBox";
    else if (role == "combo box" && (isEditable || facts.hasEditableTextChild))
        attributes.role = "AXComboBox";
    else if (role == "password text" || facts.role == passwordTextRole)
        attributes.role = "AXSecureTextField";
    else if (role == "entry" || (role == "text" && !hasState(facts.states, multiLine)))
        attributes.role = "AXTextField";
    else if (role == "text" || role == "paragraph" || role == "terminal" ||
             (role.starts_with("document") && isEditable))
        attributes.role = "AXTextArea";
    else if (!role.empty())
        attributes.role = role;
    return attributes;
}

AtSpiAccessibility::AtSpiAccessibility(Options options) : shared_(std::make_shared<Shared>(std::move(options))) {
    Shared& s = *shared_;
    s.tracker = new AtSpiTracker(s);
    s.thread.setObjectName(QStringLiteral("app.lumarest.atspi"));
    s.tracker->moveToThread(&s.thread);
    // It ends on its own thread; its bus hooks and timer go with it.
    QObject::connect(&s.thread, &QThread::finished, s.tracker, &QObject::deleteLater);
    s.thread.start();
    QMetaObject::invokeMethod(s.tracker, &AtSpiTracker::start, Qt::QueuedConnection);
}

// Waits a little for the backend's thread. One still in a call that has not
// come back (a bus whose daemon stopped) is left to end on its own: it then
// lets its bus connections go itself, tells nobody about the trust, and its
// shared part (the thread object among it) is kept for the rest of the
// process, so nothing it may still touch goes away under it.
AtSpiAccessibility::~AtSpiAccessibility() {
    Shared& s = *shared_;
    {
        std::lock_guard lock(s.mutex);
        s.trustChanged = nullptr;
    }
    s.ending = true;
    s.thread.quit();
    if (s.thread.wait(QDeadlineTimer(endingWait.count()))) {
        s.releaseConnections();
        return;
    }
    QObject::connect(
        &s.thread, &QThread::finished, &s.thread, [&s] { s.releaseConnections(); }, Qt::DirectConnection);
    // It may have ended before the line above.
    if (s.thread.isFinished())
        s.releaseConnections();
    struct Kept {
        std::mutex mutex;
        std::vector<std::shared_ptr<Shared>> shared;
    };
    static auto* const kept = new Kept;
    std::lock_guard lock(kept->mutex);
    kept->shared.push_back(shared_);
}

bool AtSpiAccessibility::isProcessTrusted() { return shared_->trusted(); }

bool AtSpiAccessibility::isProcessTrustedWithPrompt() {
    QMetaObject::invokeMethod(shared_->tracker, &AtSpiTracker::enable, Qt::QueuedConnection);
    return shared_->trusted();
}

void AtSpiAccessibility::setTrustChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->trustChanged = std::move(handler);
}

std::shared_ptr<AccessibilityElement> AtSpiAccessibility::focusedElement() {
    Shared& s = *shared_;
    ElementRef target;
    std::optional<ElementFacts> facts;
    QDBusConnection bus{QString()};
    {
        std::lock_guard lock(s.mutex);
        if (!s.enabled || s.a11yName.isEmpty() || !s.focus)
            return nullptr;
        target = *s.focus;
        bus = QDBusConnection(s.a11yName);
        if (s.factsOwner == target)
            facts = s.facts;
    }
    const auto states = readStates(firstArgument(
        call(bus, target.service, target.path, accessibleInterface, "GetState", {}, s.options.queryTimeout)));
    // Gone, or no longer focused (its window lost focus to another application).
    if (!states || hasState(*states, defunct) || !hasState(*states, focused))
        return nullptr;
    if (!facts) {
        bool complete = false;
        facts = s.readFacts(bus, target, complete);
        if (!facts)
            return nullptr;
        std::lock_guard lock(s.mutex);
        if (complete && s.focus == target) {
            s.factsOwner = target;
            s.facts = *facts;
        }
    }
    facts->states = *states;
    return std::make_shared<AtSpiElement>(attributesFor(*facts));
}

} // namespace lumarest

#include "AtSpiAccessibility.moc"
