#include "settings/Unit_Setup.h"

#include "app/MessageBox.h"
#include "settings/IniFile.h"
#include "settings/ProxyStore.h"

#include "ui_Unit_Setup.h"

#include <QMessageBox>
#include <QScreen>
#include <QShortcutEvent>
#include <QShowEvent>

#include <algorithm>

TForm_Setup::TForm_Setup(QWidget *owner, IniFile &ini, std::function<bool()> running)
    : QDialog(owner), ui(std::make_unique<Ui::Form_Setup>()), m_ini(ini), m_running(std::move(running))
{
    ui->setupUi(this);
    setObjectName(QStringLiteral("Form_Setup"));
    // A fixed dialog frame whose title bar has a close button and nothing else.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint
                   | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(348, 337);
    if (owner)
        setFont(owner->window()->font());
    // The check box covers the group box's top frame line where a group caption would sit.
    ui->CheckBox1->raise();

    connect(ui->CheckBox1, &QCheckBox::toggled, this, &TForm_Setup::CheckBox1Click);
    ui->CheckBox1->installEventFilter(this);
    connect(ui->Button1, &QPushButton::clicked, this, &TForm_Setup::Button1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TForm_Setup::Button2Click);

    FormCreate();
    ui->Button1->setFocus();
}

TForm_Setup::~TForm_Setup() = default;

void TForm_Setup::FormCreate()
{
    const ProxyValues values = loadProxyValues(m_ini);
    ui->CheckBox1->setChecked(values.enable);
    ui->Edit1->setText(values.host);
    ui->Edit2->setText(QString::number(values.port));
    ui->Edit3->setText(values.username);
    ui->Edit4->setText(values.password);
    CheckBox1Click();
}

void TForm_Setup::CheckBox1Click()
{
    const bool on = ui->CheckBox1->isChecked();
    for (QWidget *w : {static_cast<QWidget *>(ui->Label1), static_cast<QWidget *>(ui->Label2),
                       static_cast<QWidget *>(ui->Label3), static_cast<QWidget *>(ui->Label4),
                       static_cast<QWidget *>(ui->Edit1), static_cast<QWidget *>(ui->Edit2),
                       static_cast<QWidget *>(ui->Edit3), static_cast<QWidget *>(ui->Edit4)})
        w->setEnabled(on);
}

void TForm_Setup::Button1Click()
{
    // A port that is not a whole number is refused rather than saved as a guess.
    const std::optional<int> port = parsePortText(ui->Edit2->text());
    if (!port) {
        showMessage(this, QMessageBox::Warning, QStringLiteral("端口必须是整数。"));
        if (ui->Edit2->isEnabled()) {
            ui->Edit2->setFocus();
            ui->Edit2->selectAll();
        }
        return;
    }

    ProxyValues values;
    values.enable = ui->CheckBox1->isChecked();
    values.host = ui->Edit1->text();
    values.port = *port;
    values.username = ui->Edit3->text();
    values.password = ui->Edit4->text();
    const IniWriteResult written = saveProxyValues(m_ini, values);
    if (!written.ok) {
        // Stay open so the user can try again or cancel.
        showMessage(this, QMessageBox::Critical, written.error);
        return;
    }

    if (m_running && m_running())
        showMessage(this, QMessageBox::Warning, QStringLiteral("下载正在进行，您的设置不会立即生效。"));
    accept();
}

void TForm_Setup::Button2Click()
{
    reject();
}

bool TForm_Setup::eventFilter(QObject *watched, QEvent *event)
{
    // Qt animates a mnemonic's click and ticks the box only a tenth of a second later: keys typed
    // meanwhile (the next field's mnemonic, its text) would find the fields still disabled and be
    // lost. The tick comes at once instead; an ambiguous mnemonic still only moves the focus.
    if (watched == ui->CheckBox1 && event->type() == QEvent::Shortcut
        && !static_cast<QShortcutEvent *>(event)->isAmbiguous()) {
        ui->CheckBox1->setFocus(Qt::ShortcutFocusReason);
        ui->CheckBox1->click();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TForm_Setup::showEvent(QShowEvent *event)
{
    if (!event->spontaneous())
        placeOverOwner();
    QDialog::showEvent(event);
}

void TForm_Setup::placeOverOwner()
{
    const QWidget *owner = parentWidget() ? parentWidget()->window() : nullptr;
    const QScreen *scr = owner ? owner->screen() : screen();
    if (!scr)
        return;
    const QRect area = owner ? owner->frameGeometry() : scr->availableGeometry();
    QPoint pos = area.center() - QPoint(width() / 2, height() / 2);
    // Never left of or above the desktop's top-left corner.
    const QRect desktop = scr->virtualGeometry();
    pos.setX(std::max(pos.x(), desktop.left()));
    pos.setY(std::max(pos.y(), desktop.top()));
    move(pos);
}

#include "moc_Unit_Setup.cpp"
