// Message boxes through Qt Widgets.
#include "editwindow/MessageBoxes.h"

#include <QApplication>
#include <QAbstractButton>
#include <QMessageBox>
#include <QString>

namespace {

MessageBoxes* installed = nullptr;

// The standard buttons in the language of the program's texts, as the
// system's message boxes label them there.
const wchar_t kOkLabel[] = L"确定";
const wchar_t kYesLabel[] = L"是(&Y)";
const wchar_t kNoLabel[] = L"否(&N)";

// Modal boxes without owner. Without an application object (no display
// could be opened) there is nobody to ask: the box counts as answered with
// OK, or No.
class QtMessageBoxes : public MessageBoxes {
 public:
  MessageAnswer show(const std::wstring& text, const std::wstring& caption, MessageButtons buttons) override {
    if (QApplication::instance() == nullptr) {
      return buttons == MessageButtons::kYesNo ? MessageAnswer::kNo : MessageAnswer::kOk;
    }
    const bool yesNo = buttons == MessageButtons::kYesNo;
    QMessageBox box(yesNo ? QMessageBox::Question : QMessageBox::Information, QString::fromStdWString(caption),
                    QString::fromStdWString(text), yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok);
    if (yesNo) {
      box.button(QMessageBox::Yes)->setText(QString::fromWCharArray(kYesLabel));
      box.button(QMessageBox::No)->setText(QString::fromWCharArray(kNoLabel));
      box.setDefaultButton(QMessageBox::No);
      box.setEscapeButton(QMessageBox::No);
    } else {
      box.button(QMessageBox::Ok)->setText(QString::fromWCharArray(kOkLabel));
    }
    const int answer = box.exec();
    if (!yesNo) return MessageAnswer::kOk;
    return answer == QMessageBox::Yes ? MessageAnswer::kYes : MessageAnswer::kNo;
  }
};

}  // namespace

const wchar_t* const kMessageCaption = L"KOVAR";

MessageBoxes::~MessageBoxes() = default;

MessageBoxes& currentMessageBoxes() {
  static QtMessageBoxes own;
  return installed != nullptr ? *installed : own;
}

void setMessageBoxes(MessageBoxes* boxes) { installed = boxes; }

MessageAnswer showMessageBox(const std::wstring& text, const std::wstring& caption, MessageButtons buttons) {
  return currentMessageBoxes().show(text, caption, buttons);
}
