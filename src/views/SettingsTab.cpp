#include "views/SettingsTab.h"

#include "core/TranscriptionManager.h"
#include "views/DownloadedModelsSection.h"
#include "views/Glass.h"
#include "views/Labels.h"
#include "views/PreferenceSections.h"
#include "views/SoftwareUpdateSection.h"
#include "views/SpeechModelSection.h"
#include "views/Style.h"

#include <QHBoxLayout>
#include <QShowEvent>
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
