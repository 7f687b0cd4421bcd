// The edit window's message boxes (MessageBox without owner): a replaceable
// facility, so that the tests answer them instead of a person.
#pragma once

#include <string>

enum class MessageButtons { kOk, kYesNo };
enum class MessageAnswer { kOk, kYes, kNo };

class MessageBoxes {
 public:
  virtual ~MessageBoxes();
  // Shows `text` under `caption` with `buttons` and returns the answer.
  virtual MessageAnswer show(const std::wstring& text, const std::wstring& caption, MessageButtons buttons) = 0;
};

// The facility in use: the one installed, else modal Qt message boxes.
MessageBoxes& currentMessageBoxes();

// Installs `boxes` (null restores the Qt message boxes). The caller keeps
// ownership and uninstalls it before destroying it.
void setMessageBoxes(MessageBoxes* boxes);

// Shows a message box through the facility in use.
MessageAnswer showMessageBox(const std::wstring& text, const std::wstring& caption, MessageButtons buttons);

// The caption of every message box of the program.
extern const wchar_t* const kMessageCaption;
