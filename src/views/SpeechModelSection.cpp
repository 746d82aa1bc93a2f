/*
 * Builds the Speech Model settings section: a picker of catalogue models, a status row and notes,
 * kept in step with the transcription manager. The constructor fills the picker once, using model
 * identifiers as values. render runs on each manager change and rewrites the entry labels with
 * sizes, the shown choice, the dot or spinner, and the status text. Choosing an entry asks the
 * manager to switch models. modelStatusText and modelSizeText hold the wording for a model's state
 * and size.
 */
#include "views/SpeechModelSection.h"

#include "core/ModelCatalog.h"
#include "views/Formatters.h"
#include "views/SettingsTab.h"
#include "views/Style.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace plumo {

std::string modelStatusText(const TranscriptionManager::ModelState& state, const DownloadAmount& amount,
                            bool steadyWidth) {
    using Kind = TranscriptionManager::ModelState::Kind;
    switch (state.kind) {
        case Kind::notLoaded:
            return "Not loaded";
        case Kind::downloading: {
            // steadyWidth is passed on to downloadAmountText, and an empty amount text leaves the
            // bare phrase.
            const std::string arrived = downloadAmountText(amount.received, amount.total, steadyWidth);
            return arrived.empty() ? "Downloading model\u2026" : "Downloading model\u2026 " + arrived;
        }
        case Kind::loading:
            return "Loading model\u2026";
        case Kind::ready:
            return "Ready";
        case Kind::failed:
            return "Failed: " + state.message;
    }
    // This is reached only for a kind outside the cases above, and it gives an empty string.
    return {};
}

std::string modelSizeText(const TranscriptionManager& manager, std::string_view identifier) {
    using Kind = TranscriptionManager::ModelState::Kind;
    const bool current = manager.currentModelName() == identifier;
    const Kind state = manager.modelState().kind;
    // The model on its way in: its folder holds only part of it, the download knows the whole.
    const bool arriving = current && (state == Kind::downloading || state == Kind::failed);
    if (arriving) {
        // With no known total, neither the downloaded list nor the total is used, and the size
        // falls to the catalogue label.
        if (const auto& total = manager.modelDownloadAmount().total)
            return formatModelSize(static_cast<std::int64_t>(std::min<std::uint64_t>(*total, INT64_MAX)));
    } else {
        for (const auto& model : manager.downloadedModels()) {
            // A sizeBytes of zero is skipped, so such a folder falls back to the catalogue label.
            if (model.name == identifier && model.sizeBytes > 0)
                return formatModelSize(model.sizeBytes);
        }
    }
    const CatalogModel* entry = findCatalogModel(identifier);
    // An identifier missing from the catalogue gives an empty string, so the picker label ends
    // with the dash.
    return entry ? std::string(entry->sizeLabel) : std::string();
}

namespace {

// Holds the manager until the switch has finished, whatever happens to the view.
Task switchModelTask(std::shared_ptr<TranscriptionManager> manager, std::string identifier) {
    co_await manager->switchModel(std::move(identifier));
}

}  // namespace

QWidget* speechModelSectionContent(ViewContext& context) {
    return new SpeechModelSection(context);
}

SpeechModelSection::SpeechModelSection(ViewContext& context, QWidget* parent)
    : QWidget(parent), context_(context), renderer_(context.scheduler, [this] { render(); }) {
    picker_ = new PopupSelector;
    picker_->setObjectName(QStringLiteral("modelPicker"));
    // The catalogue's models that the picker offers, English first, each labelled with its size.
    for (const bool english : {true, false}) {
        picker_->addGroupTitle(english ? QStringLiteral("English (recommended)")
                                       : QStringLiteral("Multilingual"));
        for (const auto& model : modelCatalog()) {
            if (model.englishOnly != english || !model.offeredInPicker())
                continue;
            // Each entry starts with an empty label, and render fills in the name and size.
            picker_->addEntry(QString(), QString::fromUtf8(model.identifier.data(),
                                                           static_cast<qsizetype>(model.identifier.size())));
        }
    }
    connect(picker_, &PopupSelector::chosen, this,
            [this](const QString& tag) { selectModel(tag.toStdString()); });

    auto* pickerRow = new QWidget;
    auto* pickerLayout = new QHBoxLayout(pickerRow);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->addWidget(makeText(QStringLiteral("Model"), systemFont(13), palette::primaryText()));
    pickerLayout->addStretch(1);
    pickerLayout->addWidget(picker_);

    auto* statusRow = new QWidget;
    statusRow->setObjectName(QStringLiteral("modelStatusRow"));
    auto* statusLayout = new QHBoxLayout(statusRow);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(6);
    dot_ = new Dot(8, palette::gray());
    dot_->setObjectName(QStringLiteral("modelStateDot"));
    spinner_ = new Spinner(8);
    spinner_->setObjectName(QStringLiteral("modelStateSpinner"));
    status_ = makeWrappingText(captionFont(), palette::secondaryText());
    status_->setObjectName(QStringLiteral("modelStatusText"));
    // The dot sits in the middle of the text's first line, however many lines follow.
    auto* marker = new QVBoxLayout;
    // For example, a caption font height of 16 gives a top margin of 4, which centres the 8-pixel
    // dot on the first line. Heights under 8 give 0.
    marker->setContentsMargins(0, std::max(0, (QFontMetrics(captionFont()).height() - 8) / 2), 0, 0);
    marker->setSpacing(0);
    marker->addWidget(dot_);
    marker->addWidget(spinner_);
    marker->addStretch(1);
    statusLayout->addLayout(marker);
    statusLayout->addWidget(status_, 1);

    loadingNote_ = makeCaption(QStringLiteral("Large models can take a few seconds to initialize."));
    loadingNote_->setObjectName(QStringLiteral("loadingNote"));
    sectionContent(
        {pickerRow, statusRow, loadingNote_,
         makeCaption(QStringLiteral("English models are more accurate for English speech. Pick a "
                                    "multilingual model if you want to transcribe other languages. Audio "
                                    "never leaves this computer."))},
        this);

    renderer_.observe(context_.transcription);
    render();
}

void SpeechModelSection::render() {
    using Kind = TranscriptionManager::ModelState::Kind;
    const auto& manager = context_.transcription;
    // Each entry's size follows what is known of the model, as everywhere else.
    for (const auto& model : modelCatalog()) {
        if (!model.offeredInPicker())
            continue;
        // Entries are found by identifier, and a model the picker lacks (index below 0) is
        // skipped.
        const int index = picker_->indexOfValue(
            QString::fromUtf8(model.identifier.data(), static_cast<qsizetype>(model.identifier.size())));
        const QString label = QString::fromStdString(std::string(model.displayName) + " \u2014 " +
                                                     modelSizeText(manager, model.identifier));
        // Only labels whose text differs are rewritten, so an unchanged size leaves its entry
        // alone.
        if (index >= 0 && picker_->itemText(index) != label)
            picker_->setItemText(index, label);
    }
    picker_->showValue(QString::fromStdString(manager.currentModelName()));

    const auto& state = manager.modelState();
    // Downloading and loading show the spinner. notLoaded shows a gray dot, ready a green one and
    // failed a red one.
    const bool busy = state.kind == Kind::downloading || state.kind == Kind::loading;
    spinner_->setVisible(busy);
    dot_->setVisible(!busy);
    if (state.kind == Kind::ready)
        dot_->setColour(palette::green());
    else if (state.kind == Kind::failed)
        dot_->setColour(palette::red());
    else
        dot_->setColour(palette::gray());
    status_->setFullText(QString::fromStdString(modelStatusText(state, manager.modelDownloadAmount())));
    // The note about slow initialisation shows only while a model is loading.
    loadingNote_->setVisible(state.kind == Kind::loading);
}

void SpeechModelSection::selectModel(const std::string& identifier) {
    // No equality test: choosing the current model is the manager's to ignore.
    if (auto manager = context_.transcription.weak_from_this().lock()) {
        switchModelTask(std::move(manager), identifier);
    } else {
        context_.transcription.switchModel(identifier);
    }
}

}  // namespace plumo
