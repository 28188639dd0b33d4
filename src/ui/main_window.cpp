// MainWindow construction: the widget tree, the style sheet, the pictures and the picture
// lookup shared with the entry point. The title bar's menu and dragging: main_window_input.cpp.

#include "ui/main_window.h"

#include "core/cloud/cloud_sync.h"
#include "core/device/flash_map.h"
#include "core/local/durable_file.h"
#include "core/local/logging.h"
#include "core/local/private_trust.h"
#include "i18n/i18n.h"
#include "i18n/qt_texts.h"
#include "ui/proxy_dialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>
#include <utility>

namespace vexa {

namespace {

constexpr char IMAGES_DIR[] = "res/images/";
constexpr char PACKAGED_ROOT[] = ":/";
// The pictures exist at the panel's size and, with "@2x", at twice that size.
constexpr char GUIDE_IMAGE[] = "guide_Vexa";
constexpr char DEVICE_IMAGE[] = "Vexa";
constexpr char DOUBLE_SIZE_SUFFIX[] = "@2x";
constexpr char ICON_IMAGE[] = "logo.ico";
// The largest frame of the logo the window's icon takes: title bars, task bars and window
// switchers show up to 64 pixels; launchers take the larger frames from the desktop entry.
constexpr int APP_ICON_MAX_FRAME = 64;
constexpr char APP_USER_MODEL_PREFIX[] = "kestrune.vexa.firmwaretool.";

constexpr int TITLE_BAR_HEIGHT = 36;
constexpr int CLOSE_BTN_W = 28;
constexpr int CLOSE_BTN_H = 24;
constexpr int IMG_WRAP_HEIGHT = 136;
constexpr int HINT_HEIGHT = 32;
constexpr int VER_TARGET_MIN_W = 130;
constexpr int COMBO_HEIGHT = 28;
constexpr int PROGRESS_BAR_HEIGHT = 14;
constexpr int BOOT_MODE_MIN_W = 140;
constexpr int NOTES_HEIGHT = 88;
constexpr int NOTES_MIN_HEIGHT = 40; // what the notes keep when a long hint takes their room
constexpr int ACTION_BTN_HEIGHT = 42;
constexpr int STATUS_BAR_HEIGHT = 34;
constexpr int LANG_COMBO_W = 100;

// The window's fonts by language, as the style sheet's font-family lists them. Each script takes
// the first family that has it: Latin and Cyrillic Segoe UI on Windows; Japanese and Chinese
// their own UI font there (Han characters in a Chinese font read wrongly to a Japanese reader,
// and the other way round), and the Noto CJK face of the same language where those are missing
// (Linux). Every other language keeps Windows' Chinese UI font for the language list's names.
constexpr std::pair<std::string_view, std::string_view> UI_FONTS[] = {
    { "ja-JP",
        "\"Segoe UI\", \"Yu Gothic UI\", \"Meiryo UI\", \"Noto Sans CJK JP\", \"Microsoft YaHei "
        "UI\", sans-serif" },
    { "zh-CN", "\"Segoe UI\", \"Microsoft YaHei UI\", \"Noto Sans CJK SC\", sans-serif" },
};
constexpr std::string_view OTHER_UI_FONTS = "\"Segoe UI\", \"Microsoft YaHei UI\", sans-serif";
// Where the first rule takes the fonts of the current language.
constexpr QLatin1StringView FONTS_SLOT("%FONTS%");

// The window's style sheet, rule by rule, in the order it is applied.
constexpr std::pair<std::string_view, std::string_view> STYLE_RULES[] = {
    { "QWidget",
        "background-color: #F4F4F4; color: #1E1E1E; font-family: %FONTS%; font-size: 13px;" },
    { "#titleBar", "background-color: #0E7DB8;" },
    { "#titleLabel",
        "color: #FFFFFF; font-size: 13px; font-weight: bold; background: transparent;" },
    { "#btnClose, #btnMinimize",
        "background: transparent; color: #FFFFFF; border: none; font-size: 12px; border-radius: "
        "3px;" },
    { "#btnClose:hover", "background-color: #E81123; color: #FFFFFF;" },
    { "#btnMinimize:hover", "background-color: #0B6494; color: #FFFFFF;" },
    { "#btnClose:focus, #btnMinimize:focus", "border: 2px solid #FFFFFF;" },
    { "#contentArea", "background-color: #F4F4F4;" },
    { "#imgLabel", "background-color: #17abe3; border-radius: 12px;" },
    { "#overlayLabel", "background: transparent; font-size: 30px;" },
    { "#hintLabel", "font-size: 13px; color: #555555;" },
    { "#verCurrentLabel", "font-size: 14px; font-weight: bold; min-width: 58px;" },
    { "#arrowLabel", "font-size: 15px; color: #8D8D8D;" },
    { "#verTargetCombo",
        "border: 1px solid #848484; border-radius: 4px; padding: 2px 6px; background: #FFFFFF;" },
    { "#bootModeLabel", "font-size: 13px;" },
    { "#bootModeCombo",
        "border: 1px solid #848484; border-radius: 4px; padding: 2px 6px; background: #FFFFFF;" },
    { "#notesHeader", "font-size: 12px; color: #707070; margin-top: 2px;" },
    { "#notesText",
        "border: 1px solid #848484; border-radius: 4px; background: #FAFAFA; font-size: 12px; "
        "color: #444444;" },
    { "#btnWrap", "background: #F4F4F4;" },
    { "#upgradeBtn",
        "background-color: #C8C8C8; color: #888888; border: none; border-radius: 6px; font-size: "
        "15px; font-weight: bold;" },
    { "#upgradeBtn:enabled", "background-color: #1976D2; color: #FFFFFF;" },
    { "#upgradeBtn:enabled:hover", "background-color: #1565C0;" },
    { "#upgradeBtn:enabled:pressed", "background-color: #0D47A1;" },
    { "#upgradeBtn[retry=\"true\"]:enabled", "background-color: #C62828;" },
    { "#upgradeBtn[retry=\"true\"]:enabled:hover", "background-color: #B71C1C;" },
    { "#upgradeBtn[retry=\"true\"]:enabled:pressed", "background-color: #7F0000;" },
    { "#deleteBtn",
        "background-color: #C8C8C8; color: #888888; border: none; border-radius: 6px; font-size: "
        "15px; font-weight: bold;" },
    { "#deleteBtn:enabled", "background-color: #CF4900; color: #FFFFFF;" },
    { "#deleteBtn:enabled:hover", "background-color: #BF360C;" },
    { "#deleteBtn:enabled:pressed", "background-color: #870000;" },
    { "#deleteBtn[retry=\"true\"]:enabled", "background-color: #B71C1C;" },
    { "#deleteBtn[retry=\"true\"]:enabled:hover", "background-color: #7F0000;" },
    { "#statusBar", "background-color: #EBEBEB; border-top: 1px solid #D8D8D8;" },
    { "#netLabel", "font-size: 12px; background: transparent;" },
    { "#langCombo",
        "font-size: 12px; border: 1px solid #848484; border-radius: 3px; background: #FFFFFF;" },
    { "#flashProgressBar", "border: 1px solid #848484; border-radius: 4px; background: #EEEEEE;" },
    { "#flashProgressBar::chunk", "background-color: #1976D2; border-radius: 3px;" },
    { "#progressLabel", "font-size: 12px; color: #555555;" },
    // Every focusable control shows where the keyboard is: a 2 px ring that stands out from the
    // control and from what surrounds it (3:1 at least).
    { "#verTargetCombo:focus, #bootModeCombo:focus, #langCombo:focus, #notesText:focus",
        "border: 2px solid #111111;" },
    { "#upgradeBtn:focus, #deleteBtn:focus", "border: 2px solid #111111;" },
    { "#hintLabel:focus", "border: 2px solid #111111; border-radius: 4px;" },
};

QString ui_fonts(const QString &language)
{
    std::string_view fonts = OTHER_UI_FONTS;
    for (const auto &[code, families] : UI_FONTS)
        if (language == QLatin1StringView(code.data(), static_cast<qsizetype>(code.size())))
            fonts = families;
    return QString::fromUtf8(fonts.data(), static_cast<qsizetype>(fonts.size()));
}

QString style_sheet(const QString &language)
{
    QString sheet;
    for (const auto &[selector, declarations] : STYLE_RULES) {
        sheet += QString::fromUtf8(selector.data(), static_cast<qsizetype>(selector.size()));
        sheet += QStringLiteral(" { ");
        sheet
            += QString::fromUtf8(declarations.data(), static_cast<qsizetype>(declarations.size()));
        sheet += QStringLiteral(" }\n");
    }
    return sheet.replace(FONTS_SLOT, ui_fonts(language));
}

QPixmap load_picture(const QString &path)
{
    // A missing or undecodable file gives an empty picture.
    return QFileInfo::exists(path) ? QPixmap(path) : QPixmap();
}

// The file of a picture for a screen of the given pixel density: the double-size drawing only
// where it is shown larger than the panel's size, so no picture is decoded larger than shown.
QString picture_file(const char *stem, qreal pixel_ratio)
{
    return QLatin1String(stem)
        + (pixel_ratio > 1 ? QLatin1String(DOUBLE_SIZE_SUFFIX) : QLatin1String())
        + QStringLiteral(".png");
}

QString app_images_path(const QString &name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(IMAGES_DIR)
        + name;
}

} // namespace

// ---- Picture lookup and application identity ----

QString _find_image(const QString &name, const QString &packaged_root, const QString &app_root)
{
    if (!packaged_root.isEmpty()) {
        const QString packaged = packaged_root + QLatin1String(IMAGES_DIR) + name;
        if (QFileInfo(packaged).isFile())
            return packaged;
    }
    const QFileInfo beside(app_root + QLatin1Char('/') + QLatin1String(IMAGES_DIR) + name);
    if (beside.isFile())
        return beside.canonicalFilePath();
    return {};
}

QString _img_path(const QString &name)
{
    const QString found
        = _find_image(name, QLatin1String(PACKAGED_ROOT), QCoreApplication::applicationDirPath());
    return found.isEmpty() ? app_images_path(name) : found;
}

QString _icon_path()
{
    return _find_image(QLatin1String(ICON_IMAGE), QLatin1String(PACKAGED_ROOT),
        QCoreApplication::applicationDirPath());
}

QIcon _app_icon()
{
    QIcon icon;
    const QString path = _icon_path();
    if (path.isEmpty())
        return icon;
    QImageReader reader(path);
    for (int i = 0; i < reader.imageCount() && reader.jumpToImage(i); ++i) {
        const QSize size = reader.size();
        if (size.isValid() && std::max(size.width(), size.height()) > APP_ICON_MAX_FRAME)
            continue;
        if (const QImage frame = reader.read(); !frame.isNull())
            icon.addPixmap(QPixmap::fromImage(frame));
    }
    return icon;
}

QString app_user_model_id(const QString &app_version)
{
    qsizetype start = 0;
    while (start < app_version.size() && app_version[start] == QLatin1Char('v'))
        ++start;
    return QLatin1String(APP_USER_MODEL_PREFIX) + app_version.mid(start);
}

// ---- Construction ----

MainWindow::MainWindow()
    : MainWindow(MainWindowOptions {})
{ }

MainWindow::MainWindow(const MainWindowOptions &options)
    : _options(options)
{
    // Step 1 (the state fields and the lock) is done by the member initialisers.
    setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    setFixedSize(W, H);
    _build_ui();
    _apply_stylesheet();
    _build_access();

    for (std::size_t i = 0; i < SPINNER_FRAMES.size(); ++i)
        _spinner_chars[i] = QString(QChar(SPINNER_FRAMES[i]));
    _scene.spinner_frame = 0;
    _spinner_timer = new QTimer(this);
    _spinner_timer->setObjectName(QStringLiteral("spinnerTimer"));
    connect(_spinner_timer, &QTimer::timeout, this, &MainWindow::_tick_spinner);

    // The fonts first, so that the texts are laid out in the new language's fonts.
    connect(&i18n::i18n_signals(), &i18n::I18nSignals::language_changed, this,
        &MainWindow::_apply_stylesheet);
    connect(&i18n::i18n_signals(), &i18n::I18nSignals::language_changed, this,
        &MainWindow::_retranslate);
    // Qt's own buttons (Yes, No, OK in the boxes) speak the window's language too.
    i18n::follow_language_in_qt_texts();

    // Show the saved language without running the user's handler: nothing is written.
    {
        const QSignalBlocker block(_lang_combo);
        _lang_combo->setCurrentIndex(i18n::lang_index(i18n::current_language()));
    }

    _retranslate();
    install_proxy_asker(this);
    _create_cloud();
    if (_cloud) {
        if (_options.cloud_retry_pause)
            _cloud->retry_pause = *_options.cloud_retry_pause;
        if (_options.cloud_image_timeout)
            _cloud->image_timeout = *_options.cloud_image_timeout;
    }

    // The task references start absent (QPointer). The picture is decoded and the background
    // tasks start in the first turn of the event loop, once the window is complete, rendered
    // and shown: decoding the first picture takes milliseconds (the image reader's set-up), and
    // on a two-core machine the tasks' threads would compete with building and mapping the
    // window.
    _constructed = true;
    QMetaObject::invokeMethod(this, &MainWindow::_on_first_turn, Qt::QueuedConnection);
}

void MainWindow::_on_first_turn()
{
    // The picture comes before the first paint, which waits for the window to be exposed.
    _render_image();
    if (_closing)
        return; // closed before the loop ran
    _start_manifest_loader();
    _start_usb_monitor();
}

void MainWindow::_take_pictures()
{
    if (_pictures_taken)
        return;
    _pictures_taken = true;
    const qreal ratio = devicePixelRatioF();
    _scene.guide_picture = load_picture(_img_path(picture_file(GUIDE_IMAGE, ratio)));
    _scene.device_picture = load_picture(_img_path(picture_file(DEVICE_IMAGE, ratio)));
}

void MainWindow::_create_cloud()
{
    try {
        if (const QString untrusted = durable::check_private_folder(); !untrusted.isEmpty())
            throw durable::WriteError(untrusted.toStdString());
        _cloud = std::make_unique<CloudSync>(CloudConfig::from(Settings::get()));
    } catch (...) {
        _scene.catalogue_fault = CatalogueFault::folder_not_writable;
        _scene.catalogue_fault_detail = QDir::toNativeSeparators(CloudSync::home_cache_dir());
        // Without a client the firmware catalogue counts as unavailable; devices still work.
        qCCritical(lcMainWindow).noquote()
            << QStringLiteral("cloud client could not be created; running without it")
                + logging::current_error_details();
    }
}

void MainWindow::_build_ui()
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    _build_title_bar(root);
    // Below the title bar everything scrolls where the screen is smaller than the window (a
    // high scale factor); at the window's own size there is nothing to scroll.
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("bodyScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus); // a frame around the content, no stop of its own
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("body"));
    body->setMinimumHeight(H - TITLE_BAR_HEIGHT);
    auto *body_layout = new QVBoxLayout(body);
    body_layout->setContentsMargins(0, 0, 0, 0);
    body_layout->setSpacing(0);
    _build_content(body_layout);
    _build_buttons(body_layout);
    _build_status_bar(body_layout);
    scroll->setWidget(body);
    root->addWidget(scroll, 1);
}

void MainWindow::_build_title_bar(QVBoxLayout *root)
{
    _title_bar = new QWidget(this);
    _title_bar->setObjectName(QStringLiteral("titleBar"));
    _title_bar->setFixedHeight(TITLE_BAR_HEIGHT);
    auto *layout = new QHBoxLayout(_title_bar);
    layout->setContentsMargins(12, 0, 6, 0);

    _title_label = new QLabel(_title_bar);
    _title_label->setTextFormat(Qt::PlainText); // may show outside text: never markup
    _title_label->setObjectName(QStringLiteral("titleLabel"));
    _title_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(_title_label, 1);

    _minimize_btn = new QPushButton(QStringLiteral("—"), _title_bar);
    _minimize_btn->setObjectName(QStringLiteral("btnMinimize"));
    _minimize_btn->setFixedSize(CLOSE_BTN_W, CLOSE_BTN_H);
    connect(_minimize_btn, &QPushButton::clicked, this, &QWidget::showMinimized);
    layout->addWidget(_minimize_btn);

    _close_btn = new QPushButton(QStringLiteral("✕"), _title_bar);
    _close_btn->setObjectName(QStringLiteral("btnClose"));
    _close_btn->setFixedSize(CLOSE_BTN_W, CLOSE_BTN_H);
    connect(_close_btn, &QPushButton::clicked, this, &QWidget::close);
    layout->addWidget(_close_btn);

    _title_bar->installEventFilter(this);
    // Its context menu: what support asks for.
    _title_bar->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(_title_bar, &QWidget::customContextMenuRequested, this,
        [this](const QPoint &pos) { _show_title_menu(pos); });
    root->addWidget(_title_bar);
}

void MainWindow::_build_content(QVBoxLayout *root)
{
    auto *content = new QWidget(this);
    content->setObjectName(QStringLiteral("contentArea"));
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(22, 14, 22, 10);
    layout->setSpacing(10);

    // 1. The picture panel with its overlay.
    auto *img_wrap = new QWidget(content);
    img_wrap->setFixedHeight(IMG_WRAP_HEIGHT);
    img_wrap->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto *img_layout = new QVBoxLayout(img_wrap);
    img_layout->setContentsMargins(0, 0, 0, 0);
    img_layout->setAlignment(Qt::AlignCenter);
    _img_label = new QLabel(img_wrap);
    _img_label->setTextFormat(Qt::PlainText);
    _img_label->setObjectName(QStringLiteral("imgLabel"));
    _img_label->setFixedSize(IMG_W, IMG_H);
    _img_label->setAlignment(Qt::AlignCenter);
    img_layout->addWidget(_img_label, 0, Qt::AlignCenter);
    _overlay = new QLabel(QString(), _img_label);
    _overlay->setTextFormat(Qt::PlainText); // may show outside text: never markup
    _overlay->setObjectName(QStringLiteral("overlayLabel"));
    _overlay->setAlignment(Qt::AlignCenter);
    _overlay->setGeometry(_img_label->width() / 2 - OVERLAY_SIZE / 2,
        _img_label->height() / 2 - OVERLAY_SIZE / 2, OVERLAY_SIZE, OVERLAY_SIZE);
    _overlay->hide();
    layout->addWidget(img_wrap);

    // 2. The hint line.
    _hint_label = new QLabel(content);
    _hint_label->setTextFormat(Qt::PlainText); // may show outside text: never markup
    _hint_label->setObjectName(QStringLiteral("hintLabel"));
    _hint_label->setAlignment(Qt::AlignCenter);
    _hint_label->setWordWrap(true);
    // Grows to its text (three lines), taking the room from the release notes.
    _hint_label->setMinimumHeight(HINT_HEIGHT);
    _hint_label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    layout->addWidget(_hint_label);

    // 3. The version row.
    _ver_row = new QWidget(content);
    _ver_row->setObjectName(QStringLiteral("versionRow"));
    auto *ver_layout = new QHBoxLayout(_ver_row);
    ver_layout->setContentsMargins(0, 0, 0, 0);
    ver_layout->setSpacing(8);
    ver_layout->addStretch();
    _ver_current = new QLabel(QStringLiteral("---"), _ver_row);
    _ver_current->setTextFormat(Qt::PlainText); // may show outside text: never markup
    _ver_current->setObjectName(QStringLiteral("verCurrentLabel"));
    _ver_current->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ver_layout->addWidget(_ver_current);
    _arrow_label = new QLabel(QStringLiteral("→"), _ver_row);
    _arrow_label->setTextFormat(Qt::PlainText);
    _arrow_label->setObjectName(QStringLiteral("arrowLabel"));
    _arrow_label->setAlignment(Qt::AlignCenter);
    ver_layout->addWidget(_arrow_label);
    _ver_target = new QComboBox(_ver_row);
    _ver_target->setObjectName(QStringLiteral("verTargetCombo"));
    _ver_target->setMinimumWidth(VER_TARGET_MIN_W);
    _ver_target->setFixedHeight(COMBO_HEIGHT);
    connect(_ver_target, &QComboBox::currentIndexChanged, this, &MainWindow::_on_target_changed);
    ver_layout->addWidget(_ver_target);
    ver_layout->addStretch();
    layout->addWidget(_ver_row);

    // 4. The progress row.
    _prog_row = new QWidget(content);
    _prog_row->setObjectName(QStringLiteral("progressRow"));
    _prog_row->hide();
    auto *prog_layout = new QVBoxLayout(_prog_row);
    prog_layout->setContentsMargins(0, 0, 0, 0);
    prog_layout->setSpacing(4);
    _prog_bar = new QProgressBar(_prog_row);
    _prog_bar->setObjectName(QStringLiteral("flashProgressBar"));
    _prog_bar->setFixedHeight(PROGRESS_BAR_HEIGHT);
    _prog_bar->setTextVisible(false);
    // Reached by the keyboard while an operation runs: it tells what is happening.
    _prog_bar->setFocusPolicy(Qt::TabFocus);
    _prog_bar->setRange(0, 0);
    prog_layout->addWidget(_prog_bar);
    _prog_label = new QLabel(QString(), _prog_row);
    _prog_label->setTextFormat(Qt::PlainText); // may show outside text: never markup
    _prog_label->setObjectName(QStringLiteral("progressLabel"));
    _prog_label->setAlignment(Qt::AlignCenter);
    prog_layout->addWidget(_prog_label);
    layout->addWidget(_prog_row);

    // 5. The boot-mode row; its handler is connected once the items are in.
    _boot_mode_row = new QWidget(content);
    _boot_mode_row->setObjectName(QStringLiteral("bootModeRow"));
    auto *boot_layout = new QHBoxLayout(_boot_mode_row);
    boot_layout->setContentsMargins(0, 0, 0, 0);
    boot_layout->setSpacing(8);
    _boot_mode_label = new QLabel(_boot_mode_row);
    _boot_mode_label->setTextFormat(Qt::PlainText); // may show outside text: never markup
    _boot_mode_label->setObjectName(QStringLiteral("bootModeLabel"));
    boot_layout->addWidget(_boot_mode_label);
    boot_layout->addStretch();
    _boot_mode_combo = new QComboBox(_boot_mode_row);
    _boot_mode_combo->setObjectName(QStringLiteral("bootModeCombo"));
    _boot_mode_combo->setFixedHeight(COMBO_HEIGHT);
    _boot_mode_combo->setMinimumWidth(BOOT_MODE_MIN_W);
    for (std::size_t i = 0; i < PC_ENUM_DEV_LABELS.size(); ++i) {
        const std::string_view label = PC_ENUM_DEV_LABELS[i];
        _boot_mode_combo->addItem(
            QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())),
            static_cast<int>(i));
    }
    _boot_mode_combo->setEnabled(false);
    // Only a choice writes (a pick in the open list, or Enter after moving with the keys):
    // activated, not every change of the current item. Connected after filling.
    connect(_boot_mode_combo, &QComboBox::activated, this, [this](int index) {
        _choice_list_activated(
            _boot_mode_choice, index, _scene.boot_mode, &MainWindow::_on_boot_mode_changed);
    });
    boot_layout->addWidget(_boot_mode_combo);
    layout->addWidget(_boot_mode_row);

    // 6. The release notes.
    auto *notes_wrap = new QWidget(content);
    auto *notes_layout = new QVBoxLayout(notes_wrap);
    notes_layout->setContentsMargins(0, 0, 0, 0);
    notes_layout->setSpacing(4);
    _notes_header = new QLabel(notes_wrap);
    _notes_header->setTextFormat(Qt::PlainText); // may show outside text: never markup
    _notes_header->setObjectName(QStringLiteral("notesHeader"));
    notes_layout->addWidget(_notes_header);
    _notes_text = new QTextEdit(notes_wrap);
    _notes_text->setObjectName(QStringLiteral("notesText"));
    _notes_text->setReadOnly(true);
    _notes_text->setMinimumHeight(NOTES_MIN_HEIGHT);
    _notes_text->setMaximumHeight(NOTES_HEIGHT);
    _notes_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    notes_layout->addWidget(_notes_text);
    layout->addWidget(notes_wrap);

    root->addWidget(content, 1);
}

void MainWindow::_build_buttons(QVBoxLayout *root)
{
    auto *btn_wrap = new QWidget(this);
    btn_wrap->setObjectName(QStringLiteral("btnWrap"));
    auto *layout = new QVBoxLayout(btn_wrap);
    layout->setContentsMargins(22, 4, 22, 4);
    layout->setSpacing(6);

    _upgrade_btn = new QPushButton(btn_wrap);
    _upgrade_btn->setObjectName(QStringLiteral("upgradeBtn"));
    _upgrade_btn->setFixedHeight(ACTION_BTN_HEIGHT);
    _upgrade_btn->setEnabled(false);
    connect(_upgrade_btn, &QPushButton::clicked, this, &MainWindow::_on_upgrade_clicked);
    layout->addWidget(_upgrade_btn);

    _delete_btn = new QPushButton(btn_wrap);
    _delete_btn->setObjectName(QStringLiteral("deleteBtn"));
    _delete_btn->setFixedHeight(ACTION_BTN_HEIGHT);
    _delete_btn->setEnabled(false);
    connect(_delete_btn, &QPushButton::clicked, this, &MainWindow::_on_delete_clicked);
    layout->addWidget(_delete_btn);

    root->addWidget(btn_wrap);
}

void MainWindow::_build_status_bar(QVBoxLayout *root)
{
    auto *status_bar = new QWidget(this);
    status_bar->setObjectName(QStringLiteral("statusBar"));
    status_bar->setFixedHeight(STATUS_BAR_HEIGHT);
    auto *layout = new QHBoxLayout(status_bar);
    layout->setContentsMargins(10, 0, 10, 0);

    _net_label = new QLabel(status_bar);
    _net_label->setTextFormat(Qt::PlainText); // may show outside text: never markup
    _net_label->setObjectName(QStringLiteral("netLabel"));
    _net_label->installEventFilter(this); // its double click opens the beta unlock
    layout->addWidget(_net_label);
    layout->addStretch();

    _lang_combo = new QComboBox(status_bar);
    _lang_combo->setObjectName(QStringLiteral("langCombo"));
    _lang_combo->setFixedWidth(LANG_COMBO_W);
    // Its width is fixed: its size hint need not measure every language's name, which would
    // load the fonts of all their scripts before the window can be shown.
    _lang_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    for (const auto &lang : i18n::LANGUAGES)
        _lang_combo->addItem(QString::fromUtf8(lang.name), QString::fromUtf8(lang.code));
    // Connected after filling, so the filling runs no handler.
    // Like the boot modes, only a choice changes the language (see _choice_list_event).
    connect(_lang_combo, &QComboBox::activated, this, [this](int index) {
        _choice_list_activated(
            _lang_choice, index, _chosen_language(), &MainWindow::_on_lang_changed);
    });
    layout->addWidget(_lang_combo);

    root->addWidget(status_bar);
}

void MainWindow::_apply_stylesheet()
{
    setStyleSheet(style_sheet(i18n::current_language()));
}

} // namespace vexa
