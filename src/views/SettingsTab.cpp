#include "views/SettingsTab.h"

#include "core/TranscriptionManager.h"
#include "views/DownloadedModelsSection.h"
#include "views/Glass.h"
#include "views/Labels.h"
#include "views/PreferenceSections.h"
#include "views/SoftwareUpdateSection.h"
#include "views/SpeechModelSection.h"
#include "views/Style.h"

#include <QCursor>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace plumo {

SettingsTab::SettingsTab(ViewContext& context, QWidget* parent) : QWidget(parent), context_(context) {
    setObjectName(QStringLiteral("SettingsTab"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(14, 2, 14, 14);
    page->setSpacing(18);
    page->addWidget(
        settingsSection(QStringLiteral("Software Update"), softwareUpdateSectionContent(context)));
    page->addWidget(settingsSection(QStringLiteral("Speech Model"), speechModelSectionContent(context)));
    page->addWidget(downloadedModelsSection(context));
    page->addWidget(settingsSection(QStringLiteral("Audio"), audioSectionContent(context)));
    page->addWidget(settingsSection(QStringLiteral("Output"), outputSectionContent(context)));
    page->addWidget(settingsSection(QStringLiteral("General"), generalSectionContent(context)));
    page->addWidget(
        settingsSection(QStringLiteral("Keyboard Shortcut"), keyboardShortcutSectionContent(context)));
    page->addWidget(settingsSection(QStringLiteral("Input"), inputSectionContent(context)));
    page->addWidget(settingsSection(QStringLiteral("About"), aboutSectionContent()));
    page->addWidget(
        settingsSection(QStringLiteral("Acknowledgements"), acknowledgementsSectionContent(context)));
    page->addStretch(1);
    // A section that grows or shrinks (a model arrives in Downloaded Models) must not
    // move what the user points at further down the page.
    for (int i = 0; i < page->count(); ++i) {
        if (QWidget* section = page->itemAt(i)->widget())
            section->installEventFilter(this);
    }
}

bool SettingsTab::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize) {
        const auto* resize = static_cast<QResizeEvent*>(event);
        const int grown = resize->size().height() - resize->oldSize().height();
        if (grown != 0 && resize->oldSize().isValid())
            keepPlaceAfterChange(static_cast<QWidget*>(watched), grown);
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsTab::keepPlaceAfterChange(QWidget* section, int grown) {
    QScrollArea* scroll = nullptr;
    for (QWidget* ancestor = parentWidget(); ancestor && !scroll; ancestor = ancestor->parentWidget())
        scroll = qobject_cast<QScrollArea*>(ancestor);
    if (!scroll || !isVisible())
        return;
    QWidget* viewport = scroll->viewport();
    // What the user looks at: the place under the pointer when it is over the page,
    // else the top of what shows.
    const QPoint pointer = viewport->mapFromGlobal(QCursor::pos());
    const int anchor = viewport->rect().contains(pointer) ? pointer.y() : 0;
    const int oldBottom = section->mapTo(viewport, QPoint(0, 0)).y() + section->height() - grown;
    if (oldBottom > anchor)
        return;  // the change is at or below that place: nothing there moves
    // The page's new height reaches the scroll bar once the layout has run.
    QScrollBar* bar = scroll->verticalScrollBar();
    const int target = bar->value() + grown;
    QTimer::singleShot(0, bar, [bar, target] { bar->setValue(target); });
}

void SettingsTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Children have seen their own show event by now, so the Input section has
    // taken note of the device before the refresh may change it.
    if (!event->spontaneous())
        refreshSettingsData();
}

void SettingsTab::refreshSettingsData() {
    context_.transcription.refreshDownloadedModels();
    context_.transcription.refreshInputDevices();
}

QWidget* sectionContent(std::initializer_list<QWidget*> elements, QWidget* host) {
    if (!host)
        host = new QWidget;
    auto* column = new QVBoxLayout(host);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    for (QWidget* element : elements) column->addWidget(element);
    return host;
}

QWidget* settingsSection(const QString& title, QWidget* content) {
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("section:") + title);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* heading = makeText(title.toUpper(), systemFont(10, QFont::DemiBold), palette::secondaryText());
    heading->setObjectName(QStringLiteral("sectionTitle"));
    heading->setContentsMargins(2, 0, 0, 0);
    column->addWidget(heading);

    auto* card = new GlassCard(GlassStyle{14, {}, 0, false});
    card->setObjectName(QStringLiteral("sectionCard"));
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(12, 12, 12, 12);
    cardColumn->setSpacing(10);
    cardColumn->addWidget(content);
    column->addWidget(card);
    return section;
}

SettingsToggleRow::SettingsToggleRow(const QString& title, Published<bool>& isOn, QWidget* parent)
    : QWidget(parent), switch_(new ToggleSwitch) {
    setObjectName(QStringLiteral("toggleRow:") + title);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(makeText(title, systemFont(13), palette::primaryText()));
    row->addStretch(1);
    switch_->setObjectName(QStringLiteral("toggle"));
    switch_->setAccessibleName(title);
    row->addWidget(switch_);
    // The switch shows each value as it is assigned; the user's flip writes it.
    subscription_ = isOn.subscribe([this](const bool& on) {
        const QSignalBlocker blocker(switch_);
        switch_->setChecked(on);
    });
    connect(switch_, &QAbstractButton::toggled, this, [&isOn](bool on) { isOn.set(on); });
}

QWidget* settingsToggleRow(const QString& title, Published<bool>& isOn) {
    return new SettingsToggleRow(title, isOn);
}

}  // namespace plumo
