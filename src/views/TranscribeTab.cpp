#include "views/TranscribeTab.h"

#include "core/SettingsManager.h"
#include "platform/AccessibilityTrust.h"
#include "platform/Clipboard.h"
#include "views/Formatters.h"
#include "views/KeyLabels.h"
#include "views/Languages.h"
#include "views/ProblemText.h"
#include "views/SpeechModelSection.h"
#include "views/Style.h"
#include "views/Symbols.h"

#include <QScrollArea>
#include <QVBoxLayout>

namespace plumo {
namespace {

QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A small heading in capitals, as above the picker and the transcription.
QLabel* heading(const QString& text) {
    return makeText(text.toUpper(), systemFont(10, QFont::Medium), palette::secondaryText());
}

// How far the transcription's scroll view keeps from the top, bottom and (half of
// it) the right edge of its rounded background.
constexpr int scrollInset = 6;

const char* const accessibilityCardText =
    "Plumo uses Accessibility to provide hands-free text input for people who cannot type or prefer not to "
    "type. When you finish recording, Plumo automatically inserts the transcribed text into the active text "
    "field.";

// What the record button says while the model is on its way. Shorter than the
// Speech Model section's status, so that the amount and its unit fit the button, and
// as wide whatever its digits, since it is centred.
std::string recordButtonWaitText(const TranscriptionManager::ModelState& model,
                                 const DownloadAmount& amount) {
    if (model.kind == TranscriptionManager::ModelState::Kind::downloading) {
        const std::string arrived = downloadAmountText(amount.received, amount.total, true);
        if (!arrived.empty())
            return "Downloading\u2026 " + arrived;
    }
    return modelStatusText(model, amount);
}

const char* const accessibilityPaneAddress =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

}  // namespace

TranscribeTab::TranscribeTab(ViewContext& context, QWidget* parent)
    : QWidget(parent), context_(context), renderer_(context.scheduler, [this] { render(); }) {
    setObjectName(QStringLiteral("TranscribeTab"));
    auto* blocks = new QVBoxLayout(this);
    blocks->setContentsMargins(0, 0, 0, 0);
    blocks->setSpacing(12);

    // 1. Language picker.
    languagePicker_ = new QWidget;
    languagePicker_->setObjectName(QStringLiteral("languagePicker"));
    auto* pickerColumn = new QVBoxLayout(languagePicker_);
    pickerColumn->setContentsMargins(0, 0, 0, 0);
    pickerColumn->setSpacing(4);
    pickerColumn->addWidget(heading(QStringLiteral("Language")));
    languageSelector_ = new PopupSelector;
    languageSelector_->setObjectName(QStringLiteral("languageSelector"));
    languageSelector_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    for (const auto& language : supportedLanguages) {
        languageSelector_->addEntry(fromUtf8(language.name), fromUtf8(language.code));
    }
    connect(languageSelector_, &PopupSelector::chosen, this,
            [this](const QString& code) { context_.settings.sourceLanguage.set(code.toStdString()); });
    pickerColumn->addWidget(languageSelector_);
    blocks->addWidget(languagePicker_);

    // 2. Accessibility warning.
    accessibilityWarningCard_ = new GlassCard(GlassStyle{12, palette::orange(), 0.15, false});
    accessibilityWarningCard_->setObjectName(QStringLiteral("accessibilityWarningCard"));
    auto* warning = new QVBoxLayout(accessibilityWarningCard_);
    warning->setContentsMargins(12, 12, 12, 12);
    warning->setSpacing(6);
    warningTitle_ = makeText(QStringLiteral("Accessibility Access Required"), systemFont(12, QFont::DemiBold),
                             palette::primaryText());
    warningTitle_->setObjectName(QStringLiteral("accessibilityWarningTitle"));
    warningTitle_->setAlignment(Qt::AlignHCenter);
    warningText_ =
        makeText(QString::fromUtf8(accessibilityCardText), systemFont(11), palette::secondaryText(), true);
    warningText_->setObjectName(QStringLiteral("accessibilityWarningText"));
    warningText_->setAlignment(Qt::AlignHCenter);
    settingsButton_ = new GlassButton(GlassButton::Style::prominentGlass, GlassButton::ControlSize::small);
    settingsButton_->setObjectName(QStringLiteral("systemSettingsButton"));
    settingsButton_->setLabel({}, 0, QStringLiteral("Settings"), systemFont(11, QFont::Medium), 4);
    connect(settingsButton_, &QAbstractButton::clicked, this, [this] { openAccessibilityPrivacyPane(); });
    // Only over a request for the keyboard (Wayland's input rule, X11's XTEST).
    keyboardSymbol_ = new SymbolView(QStringLiteral("keyboard"), 22, palette::orange());
    keyboardSymbol_->setObjectName(QStringLiteral("keyboardSymbol"));
    warning->addWidget(keyboardSymbol_, 0, Qt::AlignHCenter);
    warning->addWidget(warningTitle_);
    warning->addWidget(warningText_);
    warning->addWidget(settingsButton_, 0, Qt::AlignHCenter);
    blocks->addWidget(accessibilityWarningCard_);

    // 3. Record controls.
    auto* recordControls = new QVBoxLayout;
    recordControls->setSpacing(6);
    recordButton_ = new GlassButton(GlassButton::Style::glass, GlassButton::ControlSize::regular);
    recordButton_->setObjectName(QStringLiteral("recordButton"));
    recordButton_->setLabel(QStringLiteral("mic.circle.fill"), 16, QStringLiteral("Start Recording"),
                            systemFont(13, QFont::DemiBold), 8);
    recordButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(recordButton_, &QAbstractButton::clicked, this, [this] { toggleRecording(); });
    recordHint_ = new QLabel;
    recordHint_->setObjectName(QStringLiteral("recordHint"));
    recordHint_->setTextFormat(Qt::RichText);
    recordHint_->setFont(systemFont(11));
    setTextColour(recordHint_, palette::secondaryText());
    recordHint_->setAlignment(Qt::AlignHCenter);
    recordControls->addWidget(recordButton_);
    recordControls->addWidget(recordHint_);
    blocks->addLayout(recordControls);

    // 4. Transcription card.
    auto* card = new QVBoxLayout;
    card->setSpacing(6);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(heading(QStringLiteral("Transcription")));
    header->addStretch(1);
    copyButton_ = new GlassButton(GlassButton::Style::glass, GlassButton::ControlSize::mini);
    copyButton_->setObjectName(QStringLiteral("copyButton"));
    copyButton_->setLabel(QStringLiteral("doc.on.doc"), 11, {}, systemFont(11), 0);
    copyButton_->setToolTip(QStringLiteral("Copy to clipboard"));
    // Keep the header's height whether or not the button shows.
    QSizePolicy keep = copyButton_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    copyButton_->setSizePolicy(keep);
    connect(copyButton_, &QAbstractButton::clicked, this, [this] { copyDisplayedText(); });
    copyNotice_ = makeText(QString(), captionFont(), palette::secondaryText());
    copyNotice_->setObjectName(QStringLiteral("copyNotice"));
    copyNotice_->hide();
    copiedTimer_ = new QTimer(this);
    copiedTimer_->setSingleShot(true);
    copiedTimer_->setInterval(copiedMs);
    connect(copiedTimer_, &QTimer::timeout, this, [this] { render(); });
    header->addWidget(copyNotice_);
    header->addWidget(copyButton_);
    card->addLayout(header);

    auto* textBackground = new GlassCard(GlassStyle{14, {}, 0, false});
    textBackground->setObjectName(QStringLiteral("transcriptionBackground"));
    auto* backgroundLayout = new QVBoxLayout(textBackground);
    // The scroll bar keeps clear of the rounded corners; with the text's own margins
    // the text still sits 12 points from every edge.
    backgroundLayout->setContentsMargins(0, scrollInset, scrollInset / 2, scrollInset);
    transcriptionText_ = new QLabel;
    transcriptionText_->setObjectName(QStringLiteral("transcriptionText"));
    transcriptionText_->setTextFormat(Qt::PlainText);
    transcriptionText_->setWordWrap(true);
    transcriptionText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Selectable with the pointer and copied with the keyboard, but read-only: no
    // text caret, and no Tab stop.
    transcriptionText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    transcriptionText_->setFocusPolicy(Qt::ClickFocus);
    transcriptionText_->setFont(systemFont(13));
    transcriptionText_->setContentsMargins(12, 12 - scrollInset, 12 - scrollInset / 2, 12 - scrollInset);
    transcriptionText_->setCursor(Qt::IBeamCursor);
    auto* scroll = makeScrollArea(transcriptionText_);
    scroll->setObjectName(QStringLiteral("transcriptionScroll"));
    backgroundLayout->addWidget(scroll);
    card->addWidget(textBackground, 1);

    // Shown whole: a message may name a file and say what became of it.
    errorLine_ = new LineLimitedLabel(0);
    errorLine_->setObjectName(QStringLiteral("errorLine"));
    errorLine_->setFont(captionFont());
    setTextColour(errorLine_, palette::red());
    card->addWidget(errorLine_);
    blocks->addLayout(card, 1);

    renderer_.observe(context_.transcription);
    renderer_.observe(context_.settings);
    renderer_.observe(context_.state);
    render();
}

std::string TranscribeTab::displayedText() const {
    const auto& manager = context_.transcription;
    return manager.isRecording() ? manager.liveText() : manager.transcribedText();
}

void TranscribeTab::render() {
    const auto& manager = context_.transcription;
    const auto& settings = context_.settings;
    const QString keyLabel = fromUtf8(shortLabel(settings.hotkeyModifier()));

    languagePicker_->setVisible(!manager.currentModelName().ends_with(".en"));
    // A stored language that no row carries shows no row as chosen and stays stored.
    languageSelector_->showValue(QString::fromStdString(settings.sourceLanguage()));

    accessibilityWarningCard_->setVisible(!context_.state.accessibilityGranted());
    // Where the platform says what is missing (Wayland: Plumo's input rule), the card
    // says that, and offers no settings page, since none can grant it.
    const std::string& missing = context_.state.accessibilityMissing();
    warningTitle_->setText(missing.empty() ? QStringLiteral("Accessibility Access Required")
                                           : QString::fromUtf8(keyboardAccessTitle));
    warningText_->setText(missing.empty() ? QString::fromUtf8(accessibilityCardText) : fromUtf8(missing));
    settingsButton_->setVisible(missing.empty());
    keyboardSymbol_->setVisible(!missing.empty());

    using Kind = TranscriptionManager::ModelState::Kind;
    const auto& model = manager.modelState();
    const bool modelReady = model.kind == Kind::ready && manager.speechEngine();
    const bool modelBusy = model.kind == Kind::downloading || model.kind == Kind::loading;
    const bool recording = manager.isRecording();
    // Between the end of a recording and its text the button shows the work going
    // on; it still starts a new recording, as the key does.
    const bool transcribing = !recording && manager.isTranscribing();
    // Until the model is there the button cannot record, and says why: what the
    // model is doing (with how much of it has arrived), or, after a failed load, the
    // way on below it while the failure stays on the error line.
    const bool waitingForModel = !recording && !transcribing && modelBusy;
    const bool modelFailed = !recording && model.kind == Kind::failed;
    recordButton_->setBusy(transcribing || waitingForModel, 14);
    recordButton_->setSymbol(recording                         ? QStringLiteral("stop.circle.fill")
                             : transcribing || waitingForModel ? QString()
                                                               : QStringLiteral("mic.circle.fill"));
    recordButton_->setTitle(
        recording         ? QStringLiteral("Stop Recording")
        : transcribing    ? QStringLiteral("Transcribing")
        : waitingForModel ? QString::fromStdString(recordButtonWaitText(model, manager.modelDownloadAmount()))
                          : QStringLiteral("Start Recording"));
    recordButton_->setTint(recording ? std::optional<QColor>(palette::red()) : std::nullopt);
    recordButton_->setEnabled(recording || (manager.isAuthorized() && modelReady));
    recordHint_->setText(
        modelFailed ? QStringLiteral("Choose another model in Settings to record.")
                    : QStringLiteral("or hold <b>%1</b> key to record").arg(keyLabel.toHtmlEscaped()));

    const QString displayed = QString::fromStdString(displayedText());
    copyButton_->setVisible(!displayed.isEmpty());
    // A held-back paste is told about only beside the text it belongs to.
    const auto& heldBack = context_.state.pasteHeldBack();
    const bool waitsOnClipboard =
        !recording && !displayed.isEmpty() && heldBack && *heldBack == displayedText();
    const bool copied = copiedTimer_->isActive() && !displayed.isEmpty();
    copyNotice_->setText(copied ? QStringLiteral("Copied") : QString::fromUtf8(pasteHeldBackText));
    copyNotice_->setVisible(copied || waitsOnClipboard);
    if (!displayed.isEmpty()) {
        transcriptionText_->setText(displayed);
        setTextColour(transcriptionText_, palette::primaryText());
    } else if (recording) {
        transcriptionText_->setText(QStringLiteral("Listening\u2026"));
        setTextColour(transcriptionText_, palette::secondaryText());
    } else {
        transcriptionText_->setText(QStringLiteral("Press the button or hold %1 to start").arg(keyLabel));
        setTextColour(transcriptionText_, palette::secondaryText());
    }

    // A refusal to record while the model is on its way says nothing the button does not.
    const auto& problem = manager.problem();
    const bool shown = problem && !(modelBusy && problem->kind == Problem::Kind::modelNotReady);
    errorLine_->setVisible(shown);
    if (shown)
        errorLine_->setFullText(QString::fromStdString(problemText(*problem)));
}

void TranscribeTab::toggleRecording() {
    if (context_.transcription.isRecording()) {
        context_.transcription.stopRecording();
    } else {
        context_.transcription.startRecording();
    }
}

void TranscribeTab::copyDisplayedText() {
    const std::string text = displayedText();
    context_.clipboard.clearContents();
    context_.clipboard.setString(text);
    copiedTimer_->start();
    render();
}

void TranscribeTab::openAccessibilityPrivacyPane() {
    // The opener turns this address into the desktop's own settings page, where it knows one.
    const QUrl url(QString::fromLatin1(accessibilityPaneAddress), QUrl::StrictMode);
    if (url.isValid() && context_.openUrl)
        context_.openUrl(url);
}

}  // namespace plumo
