/*
 * Builds and refreshes the companion app's menu popover from a ConnectCompanionController. The
 * popover is a fixed-width column of sections: a header with a status dot, the host fingerprint
 * and addresses, the pairing box or pair button, paired devices, the keep-awake picker and agent
 * hook, then accessibility, launch at login, refresh and quit. The constructor builds every
 * section once and connects each controller change signal to the update method that reads that
 * state. It then calls all eleven update methods so the widgets match the controller before any
 * signal arrives. Text from outside passes through helpers that cut it, turn controls into spaces,
 * wrap it to a bounded number of lines and build a plain-text tooltip. Most clicks only call a
 * controller method and rely on its change signals to redraw.
 */
#include "LumarestConnect/ConnectMenuPopover.hpp"

#include "ConnectProtocol/DeviceIdentity.hpp"
#include "LumarestConnect/ConnectCompanionController.hpp"
#include "LumarestConnect/SymbolImage.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QToolTip>
#include <QVBoxLayout>

namespace lumarest {

QString ConnectMenuPopover::hookCommand(std::uint16_t port) {
    return QStringLiteral("curl -s -X POST http://127.0.0.1:%1/notify -H 'Content-Type: application/json' -d "
                          "'{\"title\":\"Agent Ready\",\"body\":\"Waiting for your review\"}'")
        .arg(port);
}
// copyHookCommand writes this as the controller's last alert summary, so the alert line confirms
// the copy.
const QString ConnectMenuPopover::hookCopiedText = QStringLiteral("Copied agent webhook command to clipboard");

namespace {

// Lines showing text from outside (peers, paired devices, hook clients) have a
// bounded height whatever they are sent, so no text can push the controls off
// the popover.
constexpr int lastAlertMaxLines = 2;
// Used by updateTransfer with transferTextWidth_, which already leaves out the shield symbol and
// its spacing.
constexpr int transferMaxLines = 2;
// A name that does not fit one line is elided at the right; the tooltip still holds the whole
// name.
constexpr int deviceNameMaxLines = 1;
// Outside text is cut to this many UTF-16 units before it is laid out: far
// more than the lines above hold, and layout time stays small for any input.
constexpr qsizetype maxLaidOutLength = 2000;
// Tooltips show the whole text up to these bounds, in lines no wider than
// Qt wraps a tooltip's words to by itself; a word longer than that is broken.
constexpr qsizetype maxToolTipLength = 1000;
// Counted across all paragraphs of one tooltip. Once twelve lines are filled, later paragraphs are
// dropped and an ellipsis ends the last line.
constexpr int maxToolTipLines = 12;
// Passed to wrappedLines as the line width of each tooltip paragraph.
constexpr int maxToolTipWidth = 400;
// Between a device row's names and its Revoke button.
constexpr int deviceRowSpacing = 8;
// Side of the square status dot. updateStatus paints the circle at this size times the device
// pixel ratio.
constexpr int statusDotSize = 9;
// Replaces the headline size for the pairing code alone, so the code stands far larger than the
// body text.
constexpr int pairingCodePointSize = 30;
// Extra space in pixels added after each character of the pairing code.
constexpr qreal pairingCodeTracking = 4;
// buildPairing gives the pairing box a fill alpha of 0.10 × 0.45 × 2 = 0.09 of the window text
// colour.
constexpr qreal quaternaryOpacity = 0.45;
// Between a row's symbol and its text, the same in every symbol row.
constexpr int symbolTextSpacing = 6;

// The fixed palette standing in for the system colours.
const QColor cyan(50, 173, 230);
const QColor teal(48, 176, 199);
const QColor green(52, 199, 89);
const QColor orange(255, 149, 0);
// Colours the Revoke button text in each device row.
const QColor destructive(255, 59, 48);

// Named text sizes that styledFont maps to factors of the body font.
enum class TextStyle { title2, headline, subheadline, caption, caption2 };
enum class Tone { primary, secondary, custom };

// Sizes relative to the platform's body font, in the proportions of the
// named styles (body 13: title 2 17, headline 13, subheadline 11, captions 10).
QFont styledFont(TextStyle style, int weight = -1, bool monospaced = false) {
    // A font set in pixels reports a point size of -1, so 10 points is used then. Any body below
    // 10 points is raised to 10.
    QFont font = QApplication::font();
    qreal body = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    body = qMax(body, 10.0);
    qreal factor = 1.0;
    int defaultWeight = QFont::Normal;
    switch (style) {
    case TextStyle::title2: factor = 17.0 / 13.0; break;
    case TextStyle::headline:
        factor = 1.0;
        defaultWeight = QFont::DemiBold;
        break;
    case TextStyle::subheadline: factor = 11.0 / 13.0; break;
    case TextStyle::caption: factor = 10.0 / 13.0; break;
    case TextStyle::caption2: factor = 10.0 / 13.0; break;
    }
    // With a 13-point body, title 2 comes to 17, subheadline to 11 and captions to 10. With the
    // 10-point minimum body, captions come to about 7.7, above the 7-point floor.
    font.setPointSizeF(qMax(7.0, body * factor));
    // A weight of -1, the default, means the style's own weight: DemiBold for headline, Normal for
    // the rest.
    font.setWeight(static_cast<QFont::Weight>(weight >= 0 ? weight : defaultWeight));
    if (monospaced) {
        // The generic family is paired with the Monospace hint and fixed pitch, so font matching
        // can settle on any fixed-pitch face.
        font.setFamily(QStringLiteral("monospace"));
        font.setStyleHint(QFont::Monospace);
        font.setFixedPitch(true);
    }
    return font;
}

// Secondary text is window text at 55% opacity, taken from the widget's current palette so it
// follows the theme.
QColor secondaryColor(const QWidget* w) {
    QColor c = w->palette().color(QPalette::WindowText);
    c.setAlphaF(0.55);
    return c;
}

// Sets both the WindowText and Text roles on the label's palette, so the colour holds whichever
// role its style paints with.
void setTextColor(QLabel* label, const QColor& color) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    label->setPalette(p);
}

// Creates a child label with the given object name and a styledFont font. The weight and
// monospaced arguments pass straight to styledFont.
QLabel* makeLabel(QWidget* parent, const QString& objectName, TextStyle style, int weight = -1,
                  bool monospaced = false) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setFont(styledFont(style, weight, monospaced));
    // Device names, alerts and messages come from outside: never markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A symbol drawn when painted, at the scale of whatever it is painted on (a
// screen of any scale, or a larger image), so it stays crisp.
class SymbolView : public QWidget {
public:
    using QWidget::QWidget;
    // Stores the symbol and exposes its name as the symbolName property so it can be read back. It
    // then fixes the widget to a size×size square and schedules a repaint.
    void setSymbol(const QString& name, const QColor& color, int size) {
        name_ = name;
        color_ = color;
        setProperty("symbolName", name);
        setFixedSize(size, size);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Passes the larger of the paint device's and the widget's pixel ratio to
        // SymbolImage::pixmap. A grab into a higher-ratio image therefore asks for a finer pixmap
        // than the widget's own screen would.
        const qreal ratio = qMax(painter.device()->devicePixelRatioF(), devicePixelRatioF());
        painter.drawPixmap(rect(), SymbolImage::pixmap(name_, color_, width(), ratio));
    }

private:
    // Empty until setSymbol is first called.
    QString name_;
    QColor color_;
};

// Each symbol made here gets its picture and size later through setSymbol, either while building
// or in an update method.
QWidget* makeSymbol(QWidget* parent, const QString& objectName) {
    auto* view = new SymbolView(parent);
    view->setObjectName(objectName);
    return view;
}

// Precondition: the widget must come from makeSymbol, because the cast is unchecked.
void setSymbol(QWidget* symbol, const QString& name, const QColor& color, int size) {
    static_cast<SymbolView*>(symbol)->setSymbol(name, color, size);
}

// The symbol of a text row: as tall as the text's capitals plus descenders, a
// little larger than the line's x-height so the drawing has room.
int symbolSizeFor(const QFont& font) { return QFontMetrics(font).height() + 2; }

// A plain horizontal rule in window text at 15% alpha, fainter than secondary text at 55%.
QFrame* makeDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("divider"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette p = line->palette();
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(0.15);
    p.setColor(QPalette::WindowText, c);
    line->setPalette(p);
    return line;
}

// bordered chooses between a framed push button and a flat, link-like one; style defaults to
// caption.
QPushButton* makeButton(QWidget* parent, const QString& objectName, const QString& title, bool bordered,
                        TextStyle style = TextStyle::caption) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(objectName);
    button->setFont(styledFont(style));
    button->setFlat(!bordered);
    button->setCursor(Qt::PointingHandCursor);
    // Borderless buttons read as links: the accent colour, underlined under the pointer.
    if (!bordered)
        button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 0px; color: %1; }"
                                             "QPushButton:hover { text-decoration: underline; }"
                                             "QPushButton:pressed { color: %2; }")
                                  .arg(cyan.name(), cyan.darker(130).name()));
    else
        button->setStyleSheet(QStringLiteral("QPushButton { padding: 1px 8px; }"));
    return button;
}

// Covers LF, CR, VT, FF, NEL and the Unicode line and paragraph separators, the characters treated
// as breaks here.
bool isLineBreak(QChar c) {
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\v') || c == QLatin1Char('\f') ||
           c == QChar(0x85) || c == QChar(0x2028) || c == QChar(0x2029);
}

// At most `length` UTF-16 units, never half a surrogate pair; an ellipsis
// marks a cut.
QString cutTo(const QString& text, qsizetype length) {
    // Example: a 1500-unit text cut to 1000 keeps 1000 units plus an ellipsis.
    if (text.size() <= length)
        return text;
    // If unit 999 (index length-1) is a high surrogate, it is dropped too, so 999 units are kept
    // and the pair is not split.
    if (text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length) + QChar(0x2026);
}

// Line breaks (a CR LF pair as one) and other control characters as spaces;
// with keepBreaks, line breaks stay as LF.
QString withControlsAsSpaces(const QString& original, bool keepBreaks = false) {
    QString text = original;
    // The CR LF pair is joined first, so it becomes one space or one LF instead of two.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (QChar& c : text) {
        // Breaks are tested before the control category, because U+2028 and U+2029 are separators
        // rather than controls, and because breaks may be kept as LF. Tabs and other Cc characters
        // become spaces.
        if (isLineBreak(c))
            c = keepBreaks ? QLatin1Char('\n') : QLatin1Char(' ');
        else if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return text;
}

// Lays text out in at most `maxLines` lines of `width`, broken between words
// where it can and anywhere where it must; the last line is elided when text
// is left over.
QStringList wrappedLines(const QString& text, const QFont& font, int width, int maxLines) {
    // QTextLayout does the breaking, so line ends follow word boundaries and the font's real
    // advances.
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList result;
    // Each pass creates one line at the given width. createLine returns an invalid line once all
    // text is placed, which ends the loop early for short text.
    for (int i = 0; i < maxLines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // True when text remains after this line.
        const bool more = line.textStart() + line.textLength() < text.size();
        if (i == maxLines - 1 && more)
            result << QFontMetrics(font).elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
        else
            result << text.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return result;
}

// Tooltips take anything that looks like markup as markup; this shows the
// text as it is, cut to a bounded length, width and number of lines.
QString verbatimToolTip(const QString& original) {
    // Wraps with the tooltip's own font, so the lines measured here match what the tooltip draws.
    const QFont font = QToolTip::font();
    QStringList lines;
    // Cuts to 1000 units, turns controls into spaces while keeping breaks as LF, then splits into
    // paragraphs so each paragraph starts a new line.
    for (const QString& paragraph : withControlsAsSpaces(cutTo(original, maxToolTipLength), true).split('\n')) {
        // When 12 lines are filled and a paragraph is still waiting, the last line gets an
        // ellipsis unless wrappedLines already elided it.
        if (lines.size() == maxToolTipLines) {
            if (!lines.last().endsWith(QChar(0x2026)))
                lines.last() += QChar(0x2026);
            break;
        }
        // Each paragraph may use only the lines still free, so the total never passes
        // maxToolTipLines.
        lines += wrappedLines(paragraph, font, maxToolTipWidth, maxToolTipLines - static_cast<int>(lines.size()));
    }
    // The joined lines are HTML-escaped inside a rich-text paragraph, so the tooltip shows every
    // character literally. pre-wrap keeps the LF joins as line breaks.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">%1</p>")
        .arg(lines.join(QLatin1Char('\n')).toHtmlEscaped());
}

// Wraps text to at most `lines` lines of `width`, joined by line breaks; the
// last line ends in an ellipsis when text was cut. Breaks and other controls
// inside the text become spaces, so they cannot add lines of their own.
QString elidedToLines(const QString& original, const QFont& font, int width, int lines) {
    // Order matters. Cutting to 2000 units first bounds the work of the later passes, and turning
    // breaks into spaces before wrapping lets only the width decide where lines end.
    QStringList result = wrappedLines(withControlsAsSpaces(cutTo(original, maxLaidOutLength)), font, width, lines);
    // Removes the spaces that word wrapping and replaced controls leave at the ends of lines.
    for (QString& line : result)
        line = line.trimmed();
    return result.join(QLatin1Char('\n'));
}

// Shows outside text in at most `lines` lines of `width`, the whole text
// (bounded) in the tooltip.
void showBounded(QLabel* label, const QString& text, int width, int lines) {
    // The label shows the elided lines while the tooltip holds the fuller, bounded text. Empty
    // text clears the tooltip instead of showing an empty paragraph.
    label->setText(elidedToLines(text, label->font(), width, lines));
    label->setToolTip(text.isEmpty() ? QString() : verbatimToolTip(text));
}

// A label that shows outside text: it never wraps by itself and asks for no
// width of its own, so its size follows the popover's, not the text.
QLabel* makeBoundedLabel(QWidget* parent, const QString& objectName, TextStyle style, int weight = -1) {
    QLabel* label = makeLabel(parent, objectName, style, weight);
    label->setWordWrap(false);
    // The Ignored horizontal policy lets the layout set the width whatever the sizeHint;
    // showBounded has already wrapped the text to fit.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

} // namespace

// quitAction_ starts as a call to QCoreApplication::quit, which the Quit button runs.
ConnectMenuPopover::ConnectMenuPopover(ConnectCompanionController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller), quitAction_([] { QCoreApplication::quit(); }) {
    setObjectName(QStringLiteral("ConnectMenuPopover"));
    // The width is fixed; relayout() and event() set the height.
    setFixedWidth(popoverWidth);
    auto* root = new QVBoxLayout(this);
    root->setSpacing(elementSpacing);
    root->setContentsMargins(contentInset, contentInset, contentInset, contentInset);

    // Sections are added top to bottom in this order, with dividers between groups. Pairing and
    // devices share one group, as do accessibility and the bottom row.
    buildHeader(root);
    root->addWidget(makeDivider(this));
    buildIdentity(root);
    root->addWidget(makeDivider(this));
    buildPairing(root);
    buildDevices(root);
    root->addWidget(makeDivider(this));
    buildKeepAwakeAndHook(root);
    root->addWidget(makeDivider(this));
    buildAccessibility(root);
    buildBottom(root);

    // Each signal goes to the update method that reads the changed state. Two signals share an
    // update when it reads both values, such as the pairing code and the seconds remaining.
    auto& c = controller_;
    connect(&c, &ConnectCompanionController::statusMessageChanged, this, &ConnectMenuPopover::updateStatus);
    connect(&c, &ConnectCompanionController::isListeningChanged, this, &ConnectMenuPopover::updateStatus);
    connect(&c, &ConnectCompanionController::serverFingerprintChanged, this, &ConnectMenuPopover::updateIdentity);
    connect(&c, &ConnectCompanionController::localAddressesChanged, this, &ConnectMenuPopover::updateAddresses);
    connect(&c, &ConnectCompanionController::lastTransferSummaryChanged, this, &ConnectMenuPopover::updateTransfer);
    connect(&c, &ConnectCompanionController::activePairingCodeChanged, this, &ConnectMenuPopover::updatePairing);
    connect(&c, &ConnectCompanionController::pairingSecondsRemainingChanged, this, &ConnectMenuPopover::updatePairing);
    connect(&c, &ConnectCompanionController::pairedDevicesChanged, this, &ConnectMenuPopover::updateDevices);
    connect(&c, &ConnectCompanionController::connectedDeviceCountChanged, this, &ConnectMenuPopover::updateDevices);
    connect(&c, &ConnectCompanionController::isKeepAwakeActiveChanged, this, &ConnectMenuPopover::updateKeepAwake);
    connect(&c, &ConnectCompanionController::keepAwakeModeChanged, this, &ConnectMenuPopover::updateKeepAwake);
    connect(&c, &ConnectCompanionController::hookServerRunningChanged, this, &ConnectMenuPopover::updateHook);
    connect(&c, &ConnectCompanionController::lastAlertSummaryChanged, this, &ConnectMenuPopover::updateLastAlert);
    connect(&c, &ConnectCompanionController::accessibilityTrustedChanged, this,
            &ConnectMenuPopover::updateAccessibility);
    connect(&c, &ConnectCompanionController::launchAtLoginEnabledChanged, this,
            &ConnectMenuPopover::updateLaunchAtLogin);

    // These calls must follow the build calls, because each update writes into widgets the
    // builders created.
    updateStatus();
    updateIdentity();
    updateAddresses();
    updateTransfer();
    updatePairing();
    updateDevices();
    updateKeepAwake();
    updateHook();
    updateLastAlert();
    updateAccessibility();
    updateLaunchAtLogin();
}

// Splits a six-character code after the third character. boundaries holds the end offset of each
// grapheme, so "123456" gives 1 to 6 and the result "123 456".
QString ConnectMenuPopover::groupedPairingCode(const QString& code) {
    // Characters are grapheme clusters.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, code);
    QList<qsizetype> boundaries;
    // toNextBoundary returns -1 past the end, and offset 0 is never added, so boundaries has one
    // entry per grapheme.
    for (qsizetype at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary())
        boundaries.append(at);
    // Any code that is not exactly six graphemes, including an empty one, is returned unchanged.
    if (boundaries.size() != 6)
        return code;
    return code.left(boundaries[2]) + QLatin1Char(' ') + code.mid(boundaries[2]);
}

// Any connected device takes precedence over the listening state. No devices and not listening
// gives the warning triangle; count 0 while listening gives sparkles.tv.
QString ConnectMenuPopover::menuBarSymbolName(std::int64_t connectedDeviceCount, bool isListening) {
    if (connectedDeviceCount >= 1)
        return QStringLiteral("sparkles.tv.fill");
    if (isListening)
        return QStringLiteral("sparkles.tv");
    return QStringLiteral("exclamationmark.triangle");
}

// Header row: cyan symbol, the title above the wrapping status line, and the dot that updateStatus
// paints.
void ConnectMenuPopover::buildHeader(QVBoxLayout* root) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* symbol = makeSymbol(this, QStringLiteral("headerSymbol"));
    // The header symbol is 4 pixels larger than symbolSizeFor gives for title 2 text.
    setSymbol(symbol, QStringLiteral("sparkles.tv.fill"), cyan, symbolSizeFor(styledFont(TextStyle::title2)) + 4);
    row->addWidget(symbol, 0, Qt::AlignVCenter);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = makeLabel(this, QStringLiteral("titleLabel"), TextStyle::headline);
    title->setText(tr("Lumarest Connect"));
    titles->addWidget(title);
    statusLabel_ = makeLabel(this, QStringLiteral("statusLabel"), TextStyle::caption);
    statusLabel_->setWordWrap(true);
    setTextColor(statusLabel_, secondaryColor(this));
    titles->addWidget(statusLabel_);
    // Stretch factor 1 gives the title column all spare width, which pushes the dot to the right
    // edge.
    row->addLayout(titles, 1);

    statusDot_ = new QLabel(this);
    statusDot_->setObjectName(QStringLiteral("statusDot"));
    statusDot_->setTextFormat(Qt::PlainText);
    statusDot_->setFixedSize(statusDotSize, statusDotSize);
    row->addWidget(statusDot_, 0, Qt::AlignVCenter);
    root->addLayout(row);
}

// Builds the fingerprint row, an empty address list for updateAddresses to fill, and the transfer
// row that updateTransfer shows or hides.
void ConnectMenuPopover::buildIdentity(QVBoxLayout* root) {
    auto* block = new QVBoxLayout;
    block->setSpacing(6);
    auto* row = new QHBoxLayout;
    auto* title = makeLabel(this, QStringLiteral("fingerprintTitle"), TextStyle::caption);
    title->setText(tr("Host Fingerprint"));
    setTextColor(title, secondaryColor(this));
    row->addWidget(title);
    row->addStretch(1);
    // Monospaced and selectable by mouse, so the fingerprint can be compared and copied.
    fingerprintLabel_ = makeLabel(this, QStringLiteral("fingerprintLabel"), TextStyle::caption, -1, true);
    fingerprintLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(fingerprintLabel_);
    block->addLayout(row);

    addressList_ = new QWidget(this);
    addressList_->setObjectName(QStringLiteral("addressList"));
    addressLayout_ = new QVBoxLayout(addressList_);
    addressLayout_->setContentsMargins(0, 0, 0, 0);
    addressLayout_->setSpacing(6);
    block->addWidget(addressList_);

    transferRow_ = new QWidget(this);
    transferRow_->setObjectName(QStringLiteral("transferRow"));
    auto* transferLayout = new QHBoxLayout(transferRow_);
    transferLayout->setContentsMargins(0, 0, 0, 0);
    transferLayout->setSpacing(symbolTextSpacing);
    auto* shield = makeSymbol(transferRow_, QStringLiteral("transferSymbol"));
    transferLabel_ = makeBoundedLabel(transferRow_, QStringLiteral("transferLabel"), TextStyle::caption);
    setSymbol(shield, QStringLiteral("checkmark.shield.fill"), teal, symbolSizeFor(transferLabel_->font()));
    // Must follow setSymbol, which fixes the shield's width. The result is the room the transfer
    // label actually gets: the popover width minus both insets, the symbol and the spacing.
    transferTextWidth_ = popoverWidth - 2 * contentInset - shield->width() - symbolTextSpacing;
    setTextColor(transferLabel_, teal);
    // AlignTop keeps the shield beside the first line when the transfer text takes two.
    transferLayout->addWidget(shield, 0, Qt::AlignTop);
    transferLayout->addWidget(transferLabel_, 1);
    block->addWidget(transferRow_);
    root->addLayout(block);
}

void ConnectMenuPopover::buildPairing(QVBoxLayout* root) {
    pairingBox_ = new QFrame(this);
    pairingBox_->setObjectName(QStringLiteral("pairingBox"));
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(0.10 * quaternaryOpacity * 2);
    // The selector names pairingBox, so the background and rounded corners apply to the frame
    // alone and not to the labels and button inside it.
    pairingBox_->setStyleSheet(
        QStringLiteral("QFrame#pairingBox { background: rgba(%1,%2,%3,%4); border-radius: 12px; }")
            .arg(fill.red())
            .arg(fill.green())
            .arg(fill.blue())
            .arg(fill.alpha()));
    auto* box = new QVBoxLayout(pairingBox_);
    box->setSpacing(8);
    box->setContentsMargins(12, 12, 12, 12);
    auto* prompt = makeLabel(pairingBox_, QStringLiteral("pairingPrompt"), TextStyle::caption);
    prompt->setText(tr("Enter this code in Lumarest on iPhone or iPad"));
    prompt->setAlignment(Qt::AlignHCenter);
    setTextColor(prompt, secondaryColor(this));
    box->addWidget(prompt);

    pairingCodeLabel_ = new QLabel(pairingBox_);
    pairingCodeLabel_->setObjectName(QStringLiteral("pairingCodeLabel"));
    pairingCodeLabel_->setTextFormat(Qt::PlainText);
    QFont codeFont = styledFont(TextStyle::headline, QFont::Bold, true);
    // setPointSize replaces the styled size and keeps the bold monospaced family.
    codeFont.setPointSize(pairingCodePointSize);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, pairingCodeTracking);
    pairingCodeLabel_->setFont(codeFont);
    pairingCodeLabel_->setAlignment(Qt::AlignHCenter);
    // Reserves one line of the 30-point font plus 4 pixels for the code.
    pairingCodeLabel_->setMinimumHeight(QFontMetrics(codeFont).height() + 4);
    box->addWidget(pairingCodeLabel_);

    auto* expiryRow = new QHBoxLayout;
    pairingExpiryLabel_ = makeLabel(pairingBox_, QStringLiteral("pairingExpiryLabel"), TextStyle::caption2);
    setTextColor(pairingExpiryLabel_, secondaryColor(this));
    expiryRow->addWidget(pairingExpiryLabel_);
    expiryRow->addStretch(1);
    auto* cancel = makeButton(pairingBox_, QStringLiteral("cancelPairingButton"), tr("Cancel"), false);
    // Cancel only asks the controller. The box stays on screen until updatePairing sees no active
    // code.
    connect(cancel, &QPushButton::clicked, this, [this] { controller_.cancelPairing(); });
    expiryRow->addWidget(cancel);
    box->addLayout(expiryRow);
    root->addWidget(pairingBox_);

    // Shown only while no pairing code is active; updatePairing toggles it opposite to the pairing
    // box.
    pairButton_ = new QPushButton(tr("Pair New iPhone or iPad"), this);
    pairButton_->setObjectName(QStringLiteral("pairButton"));
    pairButton_->setIcon(SymbolImage::icon(QStringLiteral("qrcode.viewfinder"), Qt::white));
    pairButton_->setCursor(Qt::PointingHandCursor);
    pairButton_->setStyleSheet(
        QStringLiteral("QPushButton { background: rgb(%1,%2,%3); color: white; border-radius: 6px;"
                       " padding: 6px; font-weight: 600; }"
                       "QPushButton:pressed { background: rgb(30,140,200); }")
            .arg(cyan.red())
            .arg(cyan.green())
            .arg(cyan.blue()));
    connect(pairButton_, &QPushButton::clicked, this, [this] { controller_.startPairing(); });
    root->addWidget(pairButton_);
}

// Builds the header with the device count and active badge, a placeholder for when there are no
// devices, and the list that updateDevices rebuilds.
void ConnectMenuPopover::buildDevices(QVBoxLayout* root) {
    auto* block = new QVBoxLayout;
    block->setSpacing(6);
    auto* header = new QHBoxLayout;
    devicesHeader_ = makeLabel(this, QStringLiteral("devicesHeader"), TextStyle::caption, QFont::DemiBold);
    setTextColor(devicesHeader_, secondaryColor(this));
    header->addWidget(devicesHeader_);
    header->addStretch(1);
    activeBadge_ = makeLabel(this, QStringLiteral("activeBadge"), TextStyle::caption2, QFont::DemiBold);
    setTextColor(activeBadge_, green);
    header->addWidget(activeBadge_);
    block->addLayout(header);

    noDevicesLabel_ = makeLabel(this, QStringLiteral("noDevicesLabel"), TextStyle::caption);
    noDevicesLabel_->setText(tr("No devices paired yet. Connections require explicit pairing."));
    noDevicesLabel_->setWordWrap(true);
    noDevicesLabel_->setContentsMargins(0, 4, 0, 4);
    setTextColor(noDevicesLabel_, secondaryColor(this));
    block->addWidget(noDevicesLabel_);

    deviceList_ = new QWidget(this);
    deviceList_->setObjectName(QStringLiteral("deviceList"));
    deviceLayout_ = new QVBoxLayout(deviceList_);
    deviceLayout_->setContentsMargins(0, 0, 0, 0);
    deviceLayout_->setSpacing(6);
    block->addWidget(deviceList_);
    root->addLayout(block);
}

void ConnectMenuPopover::buildKeepAwakeAndHook(QVBoxLayout* root) {
    auto* block = new QVBoxLayout;
    block->setSpacing(8);

    auto* keepRow = new QHBoxLayout;
    keepRow->setSpacing(symbolTextSpacing);
    keepAwakeIcon_ = makeSymbol(this, QStringLiteral("keepAwakeSymbol"));
    keepAwakeLabel_ = makeLabel(this, QStringLiteral("keepAwakeLabel"), TextStyle::caption, QFont::DemiBold);
    keepRow->addWidget(keepAwakeIcon_);
    keepRow->addWidget(keepAwakeLabel_);
    keepRow->addStretch(1);
    block->addLayout(keepRow);

    auto* picker = new QWidget(this);
    picker->setObjectName(QStringLiteral("keepAwakePicker"));
    picker->setAccessibleName(tr("Keep Awake"));
    auto* segments = new QHBoxLayout(picker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    // The exclusive group keeps one segment checked. Button ids are indices into
    // allKeepAwakeModes, which updateKeepAwake uses to check the controller's mode.
    keepAwakeGroup_ = new QButtonGroup(this);
    keepAwakeGroup_->setExclusive(true);
    const auto& modes = allKeepAwakeModes;
    for (std::size_t i = 0; i < modes.size(); ++i) {
        const KeepAwakeMode mode = modes[i];
        // Segment titles are the modes' raw values.
        auto* segment = new QPushButton(QString::fromStdString(rawValue(mode)), picker);
        segment->setObjectName(QStringLiteral("keepAwakeSegment"));
        segment->setCheckable(true);
        segment->setFont(styledFont(TextStyle::caption));
        // Only the outer ends are rounded, so the row reads as one control: the first segment on
        // its left, the last on its right, middle ones square.
        const QString radius = i == 0 ? QStringLiteral("border-top-left-radius: 5px; border-bottom-left-radius: 5px;")
                               : i + 1 == modes.size()
                                   ? QStringLiteral("border-top-right-radius: 5px; border-bottom-right-radius: 5px;")
                                   : QString();
        // The chosen segment is filled with the accent colour, the others stay plain.
        segment->setStyleSheet(
            QStringLiteral("QPushButton { border: 1px solid rgba(128,128,128,90); padding: 3px 6px; %1 }"
                           "QPushButton:checked { background: %2; border-color: %2; color: white; font-weight: 600; }"
                           "QPushButton:hover:!checked { background: rgba(128,128,128,40); }")
                .arg(radius, cyan.name()));
        keepAwakeGroup_->addButton(segment, static_cast<int>(i));
        segments->addWidget(segment, 1);
        // A click asks the controller for that mode. The group checks the segment now, and
        // updateKeepAwake keeps it in step afterwards.
        connect(segment, &QPushButton::clicked, this, [this, mode] { controller_.setKeepAwakeMode(mode); });
    }
    block->addWidget(picker);

    auto* hookRow = new QHBoxLayout;
    hookRow->setSpacing(symbolTextSpacing);
    hookIcon_ = makeSymbol(this, QStringLiteral("hookSymbol"));
    hookLabel_ = makeLabel(this, QStringLiteral("hookLabel"), TextStyle::caption);
    hookRow->addWidget(hookIcon_);
    hookRow->addWidget(hookLabel_);
    hookRow->addStretch(1);
    auto* copy = makeButton(this, QStringLiteral("copyHookButton"), tr("Copy Hook"), true, TextStyle::caption2);
    connect(copy, &QPushButton::clicked, this, &ConnectMenuPopover::copyHookCommand);
    hookRow->addWidget(copy);
    auto* test = makeButton(this, QStringLiteral("testAlertButton"), tr("Test"), true, TextStyle::caption2);
    connect(test, &QPushButton::clicked, this, [this] { controller_.sendTestAgentAlert(); });
    hookRow->addWidget(test);
    block->addLayout(hookRow);

    // Holds the last alert text, which hook clients supply; updateLastAlert fills it.
    lastAlertLabel_ = makeBoundedLabel(this, QStringLiteral("lastAlertLabel"), TextStyle::caption2);
    setTextColor(lastAlertLabel_, secondaryColor(this));
    block->addWidget(lastAlertLabel_);
    root->addLayout(block);
}

void ConnectMenuPopover::buildAccessibility(QVBoxLayout* root) {
    auto* row = new QHBoxLayout;
    row->setSpacing(symbolTextSpacing);
    accessibilityIcon_ = makeSymbol(this, QStringLiteral("accessibilitySymbol"));
    accessibilityLabel_ = makeLabel(this, QStringLiteral("accessibilityLabel"), TextStyle::caption);
    row->addWidget(accessibilityIcon_);
    row->addWidget(accessibilityLabel_);
    row->addStretch(1);
    enableButton_ =
        makeButton(this, QStringLiteral("enableAccessibilityButton"), tr("Enable"), true, TextStyle::caption2);
    // The button hides once updateAccessibility sees the process trusted.
    connect(enableButton_, &QPushButton::clicked, this, [this] { controller_.requestAccessibilityPermission(); });
    row->addWidget(enableButton_);
    root->addLayout(row);

    launchAtLoginSwitch_ = new QCheckBox(tr("Launch at Login"), this);
    launchAtLoginSwitch_->setObjectName(QStringLiteral("launchAtLoginSwitch"));
    launchAtLoginSwitch_->setFont(styledFont(TextStyle::subheadline));
    // The switch shows what the controller holds after the call, never its own click.
    connect(launchAtLoginSwitch_, &QCheckBox::clicked, this, [this](bool checked) {
        controller_.setLaunchAtLogin(checked);
        // Calls the update directly instead of waiting for launchAtLoginEnabledChanged. The box is
        // then corrected even when the controller's value did not change.
        updateLaunchAtLogin();
    });
    root->addWidget(launchAtLoginSwitch_);
}

void ConnectMenuPopover::buildBottom(QVBoxLayout* root) {
    auto* row = new QHBoxLayout;
    auto* refresh = makeButton(this, QStringLiteral("refreshAddressesButton"), tr("Refresh IPs"), false);
    connect(refresh, &QPushButton::clicked, this, [this] { controller_.refreshLocalAddresses(); });
    row->addWidget(refresh);
    row->addStretch(1);
    auto* quit = makeButton(this, QStringLiteral("quitButton"), tr("Quit Lumarest Connect"), false);
    // If quitAction_ holds no callable, the click does nothing.
    connect(quit, &QPushButton::clicked, this, [this] {
        if (quitAction_)
            quitAction_();
    });
    row->addWidget(quit);
    root->addLayout(row);
}

// Paints the dot into a pixmap at the label's pixel ratio. At ratio 2 the 9-pixel dot becomes an
// 18×18 pixmap tagged with ratio 2, so it shows at 9 logical pixels yet sharp.
void ConnectMenuPopover::updateStatus() {
    statusLabel_->setText(controller_.statusMessage());
    const QColor dot = controller_.isListening() ? green : orange;
    // The colour name is also stored as the dotColor property, so it can be read without
    // inspecting pixels.
    statusDot_->setProperty("dotColor", dot.name());
    const qreal ratio = statusDot_->devicePixelRatioF();
    QPixmap circle(qRound(statusDotSize * ratio), qRound(statusDotSize * ratio));
    circle.fill(Qt::transparent);
    QPainter painter(&circle);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dot);
    painter.drawEllipse(QRectF(0, 0, circle.width(), circle.height()));
    // The painter is ended before the pixmap is tagged and handed to the label.
    painter.end();
    circle.setDevicePixelRatio(ratio);
    statusDot_->setPixmap(circle);
}

// Activating the root layout first brings size hints up to date, so adjustSize picks the new
// height at once.
void ConnectMenuPopover::relayout() {
    // Fixed width; the height follows the content.
    if (QLayout* root = layout())
        root->activate();
    adjustSize();
}

bool ConnectMenuPopover::event(QEvent* event) {
    // The base handler runs first, so the layout is already applied when the size is adjusted.
    const bool handled = QWidget::event(event);
    // A label learns its width only when the layout runs, and the lines it then
    // needs can change the height after relayout() has sized the window: each
    // layout pass that reaches the window sizes it again.
    if (event->type() == QEvent::LayoutRequest)
        adjustSize();
    return handled;
}

void ConnectMenuPopover::updateIdentity() { fingerprintLabel_->setText(controller_.serverFingerprint()); }

// Rebuilds the list from scratch: every item and its label are deleted, then one selectable
// monospaced label is made per address.
void ConnectMenuPopover::updateAddresses() {
    // takeAt(0) returns null once the layout is empty, which ends the loop.
    while (auto* item = addressLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const QString& entry : controller_.localAddresses()) {
        auto* label = makeLabel(addressList_, QStringLiteral("addressLabel"), TextStyle::caption, -1, true);
        label->setText(entry);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        setTextColor(label, secondaryColor(this));
        addressLayout_->addWidget(label);
    }
    // An empty list hides the whole block, so it leaves no gap in the column.
    addressList_->setVisible(!controller_.localAddresses().isEmpty());
    relayout();
}

void ConnectMenuPopover::updateTransfer() {
    const auto& summary = controller_.lastTransferSummary();
    // With no summary the row is hidden, and the label is still cleared through an empty string,
    // so no stale tooltip remains.
    transferRow_->setVisible(summary.has_value());
    showBounded(transferLabel_, summary.value_or(QString()), transferTextWidth_, transferMaxLines);
    relayout();
}

// When no code is active, the code and expiry labels keep their old text but are hidden with the
// box.
void ConnectMenuPopover::updatePairing() {
    const auto& code = controller_.activePairingCode();
    pairingBox_->setVisible(code.has_value());
    pairButton_->setVisible(!code.has_value());
    if (code) {
        pairingCodeLabel_->setText(groupedPairingCode(*code));
        // Seconds remaining are read on every call, and pairingSecondsRemainingChanged also calls
        // here, so the countdown follows each change.
        pairingExpiryLabel_->setText(tr("Expires in %1s").arg(controller_.pairingSecondsRemaining()));
    }
    relayout();
}

void ConnectMenuPopover::updateDevices() {
    const auto& devices = controller_.pairedDevices();
    // The header counts paired devices. The badge counts connected ones and shows only from 1 up.
    devicesHeader_->setText(tr("Paired Devices (%1)").arg(devices.size()));
    const auto connected = controller_.connectedDeviceCount();
    activeBadge_->setVisible(connected >= 1);
    activeBadge_->setText(tr("%1 Active").arg(connected));
    noDevicesLabel_->setVisible(devices.empty());

    // Rows are rebuilt wholesale. Deleting a row widget deletes its labels and Revoke button, and
    // their connections go with them.
    while (auto* item = deviceLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const PairedPeerRecord& device : devices) {
        auto* row = new QWidget(deviceList_);
        row->setObjectName(QStringLiteral("deviceRow"));
        // Each row carries its deviceId as a property, so a row can be matched to its record.
        row->setProperty("deviceId", QString::fromStdString(device.deviceId()));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 3, 0, 3);
        layout->setSpacing(deviceRowSpacing);
        auto* names = new QVBoxLayout;
        names->setSpacing(1);
        auto* name = makeBoundedLabel(row, QStringLiteral("deviceName"), TextStyle::subheadline, QFont::Medium);
        names->addWidget(name);
        auto* fingerprint = makeLabel(row, QStringLiteral("deviceFingerprint"), TextStyle::caption2, -1, true);
        fingerprint->setText(QString::fromStdString(device.fingerprint()));
        setTextColor(fingerprint, secondaryColor(this));
        names->addWidget(fingerprint);
        layout->addLayout(names, 1);
        auto* revoke = makeButton(row, QStringLiteral("revokeButton"), tr("Revoke"), false);
        revoke->setStyleSheet(revoke->styleSheet() +
                              QStringLiteral("QPushButton { color: %1; }").arg(destructive.name()));
        // The lambda holds its own copy of the record, so the click does not depend on the list it
        // was read from.
        connect(revoke, &QPushButton::clicked, this, [this, device] { controller_.revoke(device); });
        // The button is added before the name is filled, because the name's width subtracts this
        // button's size hint, both insets and the row spacing.
        layout->addWidget(revoke);
        // A device may name itself anything at every handshake: one line.
        showBounded(name, QString::fromStdString(device.displayName()),
                    popoverWidth - 2 * contentInset - revoke->sizeHint().width() - deviceRowSpacing,
                    deviceNameMaxLines);
        deviceLayout_->addWidget(row);
    }
    // With no devices the list is hidden and only the placeholder shows.
    deviceList_->setVisible(!devices.empty());
    relayout();
}

void ConnectMenuPopover::updateKeepAwake() {
    const bool active = controller_.isKeepAwakeActive();
    // Active uses green for both the label and the symbol; inactive uses secondary text.
    const QColor color = active ? green : secondaryColor(this);
    keepAwakeLabel_->setText(active ? tr("Keep Mac Awake (Active)") : tr("Keep Mac Awake"));
    setTextColor(keepAwakeLabel_, color);
    setSymbol(keepAwakeIcon_, active ? QStringLiteral("bolt.shield.fill") : QStringLiteral("moon.zzz"), color,
              symbolSizeFor(keepAwakeLabel_->font()));
    const auto& modes = allKeepAwakeModes;
    // Checks the segment whose index matches the controller's mode, and the exclusive group
    // unchecks the previous one. setChecked does not emit clicked, so setKeepAwakeMode is not
    // called back.
    for (std::size_t i = 0; i < modes.size(); ++i)
        if (modes[i] == controller_.keepAwakeMode())
            keepAwakeGroup_->button(static_cast<int>(i))->setChecked(true);
}

void ConnectMenuPopover::updateHook() {
    const bool running = controller_.hookServerRunning();
    const QColor color = running ? cyan : secondaryColor(this);
    // The port is shown only while the server runs, for example "Agent Alert Hook (:8787)".
    hookLabel_->setText(running ? tr("Agent Alert Hook (:%1)").arg(controller_.hookPort()) : tr("Agent Hook Offline"));
    setTextColor(hookLabel_, color);
    setSymbol(hookIcon_, QStringLiteral("bell.badge"), color, symbolSizeFor(hookLabel_->font()));
}

void ConnectMenuPopover::updateLastAlert() {
    const auto& summary = controller_.lastAlertSummary();
    lastAlertLabel_->setVisible(summary.has_value());
    // The alert label gets the full inner width, since it sits alone in its row.
    showBounded(lastAlertLabel_, summary.value_or(QString()), popoverWidth - 2 * contentInset, lastAlertMaxLines);
    relayout();
}

void ConnectMenuPopover::updateAccessibility() {
    const bool trusted = controller_.accessibilityTrusted();
    const QColor color = trusted ? green : secondaryColor(this);
    accessibilityLabel_->setText(trusted ? tr("Auto-Keyboard Detection Active") : tr("Auto-Keyboard (Accessibility)"));
    setTextColor(accessibilityLabel_, color);
    setSymbol(accessibilityIcon_, trusted ? QStringLiteral("keyboard.badge.eye") : QStringLiteral("keyboard"), color,
              symbolSizeFor(accessibilityLabel_->font()));
    // The Enable button is offered only while the process is not trusted.
    enableButton_->setVisible(!trusted);
    relayout();
}

// setChecked does not emit clicked, so refreshing the box never calls setLaunchAtLogin again.
void ConnectMenuPopover::updateLaunchAtLogin() { launchAtLoginSwitch_->setChecked(controller_.launchAtLoginEnabled()); }

void ConnectMenuPopover::copyHookCommand() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    // The command embeds the controller's current hook port.
    clipboard->setText(hookCommand(controller_.hookPort()));
    // Confirms the copy through the controller's last alert summary, so the message shows in the
    // alert line once the controller reports the change.
    controller_.setLastAlertSummary(hookCopiedText);
}

} // namespace lumarest
