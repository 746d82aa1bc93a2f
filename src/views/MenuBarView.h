#pragma once

#include "views/MenuBarViewState.h"

#include <QAbstractButton>
#include <QPointer>
#include <QSpacerItem>
#include <QWidget>

#include <array>
#include <functional>

class QVariantAnimation;

namespace plumo {

// Builds the content of one tab. Called each time the tab is selected: a new
// tab replaces the old content rather than updating it.
struct TabFactory {
    std::function<QWidget*(ViewContext&)> transcribe;
    std::function<QWidget*(ViewContext&)> history;
    std::function<QWidget*(ViewContext&)> settings;

    // The program's three tabs.
    static TabFactory standard();
};

// One button of the tab bar: a symbol over a title on a glass card that takes
// the accent tint when selected. The highlight moves with a short animation.
class TabButton final : public QAbstractButton {
    Q_OBJECT
  public:
    static constexpr int animationMs = 180;

    TabButton(QString symbolName, QString title, QWidget* parent = nullptr);

    void setSelected(bool selected, bool animated);
    bool isSelected() const { return selected_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QString symbolName_;
    bool selected_ = false;
    bool hovered_ = false;
    qreal highlight_ = 0;  // 0 = plain, 1 = selected
    QVariantAnimation* animation_;
};

// The root of the popup: header space, the tab bar, and the selected tab's
// content. Built once; its view state survives closing and reopening.
class MenuBarView final : public QWidget {
    Q_OBJECT
  public:
    struct Dependencies {
        TranscriptionManager& transcription;
        SettingsManager& settings;
        UpdateManager& updates;
        Clipboard& clipboard;
        AccessibilityTrust& accessibility;
        UrlOpener openUrl;
        Scheduler& scheduler;
    };

    static constexpr int width = 340;
    static constexpr int height = 520;
    static constexpr int contentFadeMs = 150;

    explicit MenuBarView(Dependencies dependencies, TabFactory tabs = TabFactory::standard(),
                         QWidget* parent = nullptr);
    ~MenuBarView() override;

    MenuBarViewState& state() { return state_; }
    ViewContext& context() { return context_; }

    void selectTab(int tab);
    void refreshAccessibilityStatus();

    TabButton* tabButton(int tab) const { return tabButtons_.at(static_cast<std::size_t>(tab)); }
    // The content of the tab on screen (its page, inside the tab's own padding or scroll view).
    QWidget* tabContent() const { return content_; }
    // The tab's own page, as the factory made it.
    QWidget* tabPage() const { return page_; }

    // The tab bar's distance from the popup's sides.
    static constexpr int tabBarInset = 10;
    // The empty row above the tab bar: only where a compositor draws the frame.
    static int headerHeight(bool composited);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void showTab(int tab, bool animated);
    QWidget* makeTabContent(int tab);

    MenuBarViewState state_;
    ViewContext context_;
    TabFactory tabs_;
    std::array<TabButton*, 3> tabButtons_{};
    QWidget* contentHost_ = nullptr;
    QPointer<QWidget> content_;
    QPointer<QWidget> page_;
    QSpacerItem* header_ = nullptr;
    int displayedTab_ = -1;
    Subscription selectedTabSubscription_;
};

}  // namespace plumo
