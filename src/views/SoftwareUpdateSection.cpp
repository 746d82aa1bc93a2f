/*
 * Builds the Software Update section of the Settings page and keeps it in step with the update
 * manager. The constructor lays out a status row (dot or spinner, title, subtitle and Check Now
 * button), release notes, a download button, a failure line and a last-checked caption. It then
 * has the renderer observe the manager and renders once. render rereads the manager's status and
 * last-check time each time and sets every widget's text and visibility from them. Apart from
 * failedLink_, which downloadUpdate records, the section keeps no state of its own.
 */
#include "views/SoftwareUpdateSection.h"

#include "update/Version.h"
#include "views/Formatters.h"
#include "views/SettingsTab.h"
#include "views/Style.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace plumo {

std::string relativeTimeString(std::chrono::system_clock::time_point moment,
                               std::chrono::system_clock::time_point now) {
    // This is negative when moment lies after now, so a future moment also reads "just now". For
    // example, 45 s gives "just now", while 7200 s goes to relativeTimePhrase.
    const double seconds = std::chrono::duration<double>(now - moment).count();
    if (seconds < 60)
        return "just now";
    return relativeTimePhrase(seconds);
}

namespace {

Task checkForUpdatesTask(std::shared_ptr<UpdateManager> manager) {
    // The coroutine frame holds its own copy of the shared pointer, so the manager stays alive for
    // the whole check even if the section is destroyed meanwhile.
    co_await manager->checkForUpdates();
}

QString youAreOn() {
    return QStringLiteral("You're on %1.")
        .arg(QString::fromStdString(normalizedVersion(currentAppVersion())));
}

}  // namespace

QWidget* softwareUpdateSectionContent(ViewContext& context) {
    return new SoftwareUpdateSection(context);
}

SoftwareUpdateSection::SoftwareUpdateSection(ViewContext& context, QWidget* parent)
    : QWidget(parent), context_(context), renderer_(context.scheduler, [this] { render(); }) {
    auto* statusRow = new QWidget;
    statusRow->setObjectName(QStringLiteral("updateStatusRow"));
    auto* statusLayout = new QHBoxLayout(statusRow);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(8);
    dot_ = new Dot(8, palette::gray());
    dot_->setObjectName(QStringLiteral("updateStatusDot"));
    spinner_ = new Spinner(8);
    spinner_->setObjectName(QStringLiteral("updateStatusSpinner"));
    // The dot (or spinner) beside the title's first line.
    auto* marker = new QVBoxLayout;
    marker->setContentsMargins(0, 5, 0, 0);
    marker->addWidget(dot_);
    marker->addWidget(spinner_);
    marker->addStretch(1);
    statusLayout->addLayout(marker);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // The version and the texts come from the update server: they wrap, whatever their length.
    title_ = makeWrappingText(systemFont(13, QFont::Medium), palette::primaryText());
    title_->setObjectName(QStringLiteral("updateStatusTitle"));
    subtitle_ = makeWrappingText(captionFont(), palette::secondaryText());
    subtitle_->setObjectName(QStringLiteral("updateStatusSubtitle"));
    checkButton_ = new GlassButton(GlassButton::Style::glass, GlassButton::ControlSize::small);
    checkButton_->setObjectName(QStringLiteral("checkNowButton"));
    checkButton_->setLabel({}, 0, QStringLiteral("Check Now"), systemFont(12, QFont::DemiBold), 6);
    connect(checkButton_, &QAbstractButton::clicked, this, [this] { checkNow(); });
    // The row keeps its height where the button is hidden (checks off).
    QSizePolicy keepHeight = checkButton_->sizePolicy();
    keepHeight.setRetainSizeWhenHidden(true);
    checkButton_->setSizePolicy(keepHeight);
    // The title has the card's whole width, so that the states' titles stay on one
    // line; the button sits under it beside the subtitle, whose row it keeps in
    // every state, so the card does not change height while a check runs.
    auto* detailRow = new QHBoxLayout;
    detailRow->setContentsMargins(0, 0, 0, 0);
    detailRow->setSpacing(8);
    detailRow->addWidget(subtitle_, 1, Qt::AlignVCenter);
    detailRow->addStretch(0);
    detailRow->addWidget(checkButton_, 0, Qt::AlignRight | Qt::AlignVCenter);
    texts->addWidget(title_);
    texts->addLayout(detailRow);
    statusLayout->addLayout(texts, 1);

    releaseNotes_ = makeWrappingText(captionFont(), palette::secondaryText());
    releaseNotes_->setObjectName(QStringLiteral("releaseNotes"));
    // The notes can be selected with the mouse, so the user can copy them.
    releaseNotes_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    downloadButton_ = new GlassButton(GlassButton::Style::prominentGlass, GlassButton::ControlSize::regular);
    downloadButton_->setObjectName(QStringLiteral("downloadButton"));
    downloadButton_->setLabel(QStringLiteral("arrow.down.circle.fill"), 13, {},
                              systemFont(12, QFont::DemiBold), 6);
    downloadButton_->setTint(palette::accent());
    // With an expanding width and eliding titles, the button fills the card's width, and a long
    // version title is shortened rather than widening the section.
    downloadButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    downloadButton_->setTitleElides(true);
    connect(downloadButton_, &QAbstractButton::clicked, this, [this] { downloadUpdate(); });

    openFailed_ = makeWrappingText(captionFont(), palette::red());
    openFailed_->setObjectName(QStringLiteral("downloadOpenFailed"));
    // The text never changes, and render only decides whether it shows.
    openFailed_->setFullText(QStringLiteral("Couldn't open the download page."));

    lastChecked_ = makeCaption({});
    lastChecked_->setObjectName(QStringLiteral("lastChecked"));

    // Passing this as host puts the column on the section widget itself, so the section is its own
    // content.
    sectionContent({statusRow, releaseNotes_, downloadButton_, openFailed_, lastChecked_}, this);
    renderer_.observe(context_.updates);
    // This first render fills the widgets now, and later manager changes arrive through the
    // renderer.
    render();
}

void SoftwareUpdateSection::render() {
    using Kind = UpdateStatus::Kind;
    const UpdateStatus& status = context_.updates.status();
    // checking drives the spinner, the busy and disabled Check Now button, and its label.
    const bool checking = status.kind == Kind::checking;

    // Gray stays for unknown, checking and checksOff, since those cases do not set a colour.
    QColor colour = palette::gray();
    QString title;
    QString subtitle;
    switch (status.kind) {
        case Kind::updateAvailable:
            colour = palette::blue();
            title = QStringLiteral("Update available: %1")
                        .arg(QString::fromStdString(
                            normalizedVersion(status.info ? status.info->latestVersion : "")));
            subtitle = youAreOn();
            break;
        case Kind::failed:
            colour = palette::orange();
            title = QStringLiteral("Update check failed");
            subtitle = QString::fromStdString(status.message);
            break;
        case Kind::unknown:
            title = QStringLiteral("Not checked yet");
            break;
        case Kind::checking:
            title = QStringLiteral("Checking for updates\u2026");
            break;
        case Kind::upToDate:
            colour = palette::green();
            title = QStringLiteral("Plumo is up to date");
            subtitle = youAreOn();
            break;
        case Kind::checksOff:
            title = QStringLiteral("Update checks are off in this build.");
            subtitle = youAreOn();
            break;
    }
    dot_->setVisible(!checking);
    dot_->setColour(colour);
    spinner_->setVisible(checking);
    title_->setFullText(title);
    // A failure text may be empty and still be the subtitle; other states have none.
    subtitle_->setVisible(status.kind == Kind::failed || !subtitle.isEmpty());
    subtitle_->setFullText(subtitle);

    checkButton_->setBusy(checking, 10);
    checkButton_->setTitle(checking ? QStringLiteral("Checking\u2026") : QStringLiteral("Check Now"));
    // Without an update server a check could never run: no button, and the title says why.
    const bool checksOff = status.kind == Kind::checksOff;
    checkButton_->setVisible(!checksOff);
    checkButton_->setEnabled(!checking);

    // available also requires info, which guards the info dereferences further down.
    const bool available = status.kind == Kind::updateAvailable && status.info;
    const bool notes = available && status.info->releaseNotes && !status.info->releaseNotes->empty();
    releaseNotes_->setVisible(notes);
    if (notes)
        releaseNotes_->setFullText(QString::fromStdString(*status.info->releaseNotes));
    downloadButton_->setVisible(available);
    if (available) {
        downloadButton_->setTitle(
            QStringLiteral("Download Plumo %1")
                .arg(QString::fromStdString(normalizedVersion(status.info->latestVersion))));
    }
    // The failure stays in sight until this link opens or another update replaces it.
    openFailed_->setVisible(available && failedLink_ && *failedLink_ == status.info->downloadURL);

    const auto& checkedAt = context_.updates.lastCheckedAt();
    lastChecked_->setVisible(checkedAt.has_value());
    if (checkedAt) {
        // relativeTimeString reads the current time, so this caption changes only when render
        // runs.
        lastChecked_->setText(
            QStringLiteral("Last checked %1").arg(QString::fromStdString(relativeTimeString(*checkedAt))));
    }
}

void SoftwareUpdateSection::checkNow() {
    // weak_from_this locks only when the manager is owned by a shared pointer. In that case the
    // check runs in a task that holds it. Otherwise the check is called directly.
    if (auto manager = context_.updates.weak_from_this().lock()) {
        checkForUpdatesTask(std::move(manager));
    } else {
        context_.updates.checkForUpdates();
    }
}

void SoftwareUpdateSection::downloadUpdate() {
    const UpdateStatus& status = context_.updates.status();
    // The link is read before the open is tried. Without info, an empty QUrl is recorded.
    const QUrl link = status.info ? status.info->downloadURL : QUrl();
    if (context_.updates.openDownloadPage())
        failedLink_.reset();
    else
        failedLink_ = link;
    // failedLink_ is not observed by the renderer, so without this call the failure line would not
    // appear until the manager next changed.
    render();
}

}  // namespace plumo
