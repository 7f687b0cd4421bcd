// The explorer hot keys of the whole desktop: a low-level keyboard hook on a
// thread of its own passes Delete, and with the left Ctrl key C, X and V, to
// the hot-key manager as the delete, copy, cut and paste messages. The hook
// never holds a key back. Started once per process by "start", removed as
// the last step of its shut-down.
#pragma once

#include "platform/KeyboardHook.h"

// Starts the hook thread, unless it was started before.
void startKeyboardHook();

// Removes the hook, asks the hook thread to end and waits for it at most
// 2000 ms, joining it when it ended; a thread that has not ended by then
// (still in the X server) is joined by its owner at the process's end. The
// hook is not started again afterwards.
void stopKeyboardHook();

// Body of the hook thread: installs the hook and runs the thread's message
// loop until the stop. Returns 0, or -1 when the hook cannot be installed
// (no display): the program then runs on without hot keys.
int msgThread();

// The hook procedure: sends the hot-key message of a key press and passes
// every event on.
platform::LRESULT KeyboardHookProc(int nCode, platform::WPARAM wParam, platform::LPARAM lParam);

// Where the hot-key messages go: HotKeyMgr unless a test installs its own
// receiver (null puts HotKeyMgr back).
typedef void (*HotKeySender)(int message);
void setHotKeySender(HotKeySender sender);

// For tests: joins and forgets an ended hook thread, so that the hook can
// start again. Returns false when the thread is still running, or when a stop
// returned without seeing it end.
bool resetKeyboardHookForTest();

// For tests: true while a started hook thread has ended and is not yet
// joined (by a stop that saw it end, or by resetKeyboardHookForTest).
bool keyboardHookThreadEnded();
