#pragma once

#include <QDialog>

#include <functional>
#include <memory>

class IniFile;
class QShowEvent;

namespace Ui {
class Form_Setup;
}

// The proxy settings dialog "设置...". A new one is made for every opening and shows what the
// settings file holds at that moment; only "确定" writes.
class TForm_Setup final : public QDialog {
    Q_OBJECT

public:
    // Reads and writes through Form_Main->Ini; warns while Form_Main->Running.
    explicit TForm_Setup(QWidget *owner);
    // The same dialog on any settings object; running tells whether a download is in progress.
    TForm_Setup(QWidget *owner, IniFile &ini, std::function<bool()> running);
    ~TForm_Setup() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void FormCreate();
    void CheckBox1Click();
    void Button1Click();
    void Button2Click();

    void placeOverOwner();

    std::unique_ptr<Ui::Form_Setup> ui;
    IniFile &m_ini;
    std::function<bool()> m_running;
};
