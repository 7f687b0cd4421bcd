// The edit window's application object.
#include "editwindow/WardleEditWindowApp.h"

#include <cinttypes>
#include <memory>
#include <sstream>

#include <QApplication>

#include "editwindow/WardleEditWindowDlg.h"
#include "foundation/LogAssist.h"
#include "foundation/Utility.h"

namespace {

constexpr const char* kLogCategory = "Main";

// The number at the start of `text` read as a text stream reads it; 0 when
// the text does not begin with a number.
template <class T>
T leadingNumber(const std::string& text) {
  // Reading stops at the first character that does not fit, so "12abc" gives 12. A number out of
  // range gives the nearest limit of T: "3000000000" read as int32_t gives 2147483647.
  std::istringstream stream(text);
  T value = 0;
  stream >> value;
  return value;
}

}  // namespace

EditTaskParams CWardleEditWindowApp::ParseArguments(const std::vector<std::string>& arguments) {
  EditTaskParams params;
  // Index 5 is the last one read, so fewer than six entries return the defaults: zero ids and an
  // empty name.
  if (arguments.size() < 6) return params;
  params.fileId = leadingNumber<int64_t>(arguments[1]);
  params.ownerId = leadingNumber<int64_t>(arguments[2]);
  params.parentId = leadingNumber<int64_t>(arguments[3]);
  params.fileName = Utility::utf8ToWide(arguments[4]);
  params.userType = leadingNumber<int32_t>(arguments[5]);
  return params;
}

bool CWardleEditWindowApp::InitInstance(const std::vector<std::string>& arguments) {
  const std::wstring folder = Utility::getModuleDirectory();
  // The log is opened before the arguments are counted, so that the error for too few of them can
  // be written.
  CLogAssist::InitFileLog(Utility::wideToAnsi(folder + L"log4cpp.conf"),
                          Utility::wideToAnsi(folder + L"WardleEditWindow" + L".log"));
  const int count = static_cast<int>(arguments.size());
  if (count > 5) {
    const EditTaskParams params = ParseArguments(arguments);
    VD_LOG_AS("CWardleEditWindowApp::InitInstance", LEVEL_TRACE, 0,
              "input paramsize:%d, fileid:%" PRId64 " ownerid:%" PRId64 " parentid:%" PRId64 " name:%s usertype:%d",
              count, params.fileId, params.ownerId, params.parentId, Utility::wideToAnsi(params.fileName).c_str(),
              params.userType);
    // The application object of the widgets, unless the caller has one.
    std::unique_ptr<QApplication> application;
    // Qt gets the program path alone, so a file name that begins with a dash cannot be taken for a
    // Qt option.
    int qtArgc = 1;
    std::string programName = arguments[0];
    char* qtArgv[] = {&programName[0], nullptr};
    if (QApplication::instance() == nullptr) application.reset(new QApplication(qtArgc, qtArgv));
    // By default Qt quits when the last visible window closes, and that would end the dialog's own
    // event loop too.
    QApplication::setQuitOnLastWindowClosed(false);
    {
      // The inner block destroys the dialog and its edit task while the log is still open and the
      // application object exists.
      CWardleEditWindowDlg dialog;
      dialog.SetTaskParams(params);
      dialog.DoModal();
    }
    CLogAssist::UnInitFileLog();
  } else {
    VD_LOG_AS("CWardleEditWindowApp::InitInstance", LEVEL_ERROR, 0, "invalid param! paramsize:%d", count);
  }
  return false;
}
