// Message boxes through Qt Widgets.
#include "editwindow/MessageBoxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

namespace {

MessageBoxes* installed = nullptr;

// Modal boxes without owner. Without an application object (no display
// could be opened) there is nobody to ask: the box counts as answered with
// OK, or No.
class QtMessageBoxes : public MessageBoxes {
 public:
  MessageAnswer show(const std::wstring& text, const std::wstring& caption, MessageButtons buttons) override {
    if (QApplication::instance() == nullptr) {
      return buttons == MessageButtons::kYesNo ? MessageAnswer::kNo : MessageAnswer::kOk;
    }
    const QString qtext = QString::fromStdWString(text);
    const QString qcaption = QString::fromStdWString(caption);
    if (buttons == MessageButtons::kOk) {
      QMessageBox::information(nullptr, qcaption, qtext, QMessageBox::Ok);
      return MessageAnswer::kOk;
    }
    QMessageBox::StandardButton answer =
        QMessageBox::question(nullptr, qcaption, qtext, QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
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
