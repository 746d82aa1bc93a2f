#pragma once

#include "platform/Observable.h"
#include "views/Buttons.h"
#include "views/MenuBarViewState.h"

#include <QWidget>

namespace plumo {

// The Settings page: ten titled sections in a fixed order. The popup's root
// puts it in a scroll view. Each time the page is shown it relists the
// downloaded models and then the input devices.
class SettingsTab final : public QWidget {
    Q_OBJECT
  public:
    explicit SettingsTab(ViewContext& context, QWidget* parent = nullptr);

    // The appearance action.
    void refreshSettingsData();

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Scrolls by what `section` grew when it lies above what the user looks at.
    void keepPlaceAfterChange(QWidget* section, int grown);
    ViewContext& context_;
};

// A section: its title in capitals above a glass card that holds the content.
// The content's own column puts 10 pt between its elements.
QWidget* settingsSection(const QString& title, QWidget* content);

// A row with a label and a switch bound to a Boolean setting; flipping the
// switch writes the setting at once.
class SettingsToggleRow final : public QWidget {
    Q_OBJECT
  public:
    SettingsToggleRow(const QString& title, Published<bool>& isOn, QWidget* parent = nullptr);
    ToggleSwitch* toggle() const { return switch_; }

  private:
    ToggleSwitch* switch_;
    Subscription subscription_;
};
QWidget* settingsToggleRow(const QString& title, Published<bool>& isOn);

// A column for a section's content: no margins, 10 pt between elements.
QWidget* sectionContent(std::initializer_list<QWidget*> elements, QWidget* host = nullptr);

}  // namespace plumo
