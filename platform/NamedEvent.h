// Named events: a manual-reset event that other processes of the same user
// can find by name and set. It stands for a Windows named event that marks a
// running instance and asks it to end.
//
// The event is an abstract-namespace Unix socket named after the event and
// the effective uid (an optional private prefix comes from
// VENDREL_EVENT_PREFIX), so each account has events of its own. The kernel
// removes the name with the last descriptor, so a crashed owner leaves
// nothing stale behind. Opening connects to it and takes the listener for
// the event only when it runs under our uid; setting sends an explicit "set"
// request, which the owner honours only from a peer that runs under its own
// uid (SO_PEERCRED). A peer that connects and closes without that request
// changes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace platform {

class NamedEvent {
 public:
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // CreateEventW stand-in (manual reset, not signalled): takes the name.
  // Returns null with the last error set: ERROR_ALREADY_EXISTS when another
  // owner of our uid holds the name, ERROR_ACCESS_DENIED when a process of
  // another uid holds it.
  static std::unique_ptr<NamedEvent> create(const std::wstring& name);

  // OpenEventW stand-in: connects to the owner of the name. Returns null with
  // the last error ERROR_FILE_NOT_FOUND when no event of that name exists,
  // ERROR_ACCESS_DENIED when the name is held by a process of another uid.
  static std::unique_ptr<NamedEvent> open(const std::wstring& name);

  // SetEvent: the owner marks the event signalled (any thread); an opened
  // event sends "set" to its owner and waits for the owner's answer.
  // Returns true when the event was set.
  bool set();

  // WaitForSingleObject(INFINITE) of the owner: serves open requests until
  // the event is signalled (at once when it is already). Returns true when
  // signalled, false on a failure of the wait itself.
  bool wait();

  // True once the owner's event is signalled (never waits).
  bool isSignalled() const;

  // Makes the given signals set this event (the owner's only; one event per
  // process). The handler only writes to a descriptor, so it is safe in any
  // thread. The previous handlers come back when the event is destroyed.
  bool setOnSignals(std::initializer_list<int> signals);

  // The owner gives the name up (CloseHandle of the event while the signal
  // handlers stay): another owner can take the name and openers find none,
  // while the signals given to setOnSignals keep ending in this event (and
  // change nothing more) until it is destroyed. Call after wait().
  void releaseName();

  // The value printed for the handle (its descriptor).
  int handleValue() const { return fd_; }

 private:
  NamedEvent(int fd, int wakeFd, bool owner);

  struct Pending;
  int fd_;      // listening socket (owner) or connected socket (opener)
  int wakeFd_;  // eventfd that set() and the signal handler write (owner)
  bool owner_;
  std::atomic<bool> signalled_{false};
  bool signalsInstalled_ = false;
};

// The socket address name of an event: the abstract name "vendrel-event-",
// the effective uid and "-", then the prefix and the event name (exposed
// for tests).
std::string namedEventSocketName(const std::wstring& name);

// Who holds the name of the event `name`: the uid and pid of the process
// that listens on it (as they were when it started to listen). Returns false
// when nobody holds it. Connecting changes nothing for the holder.
bool namedEventHolder(const std::wstring& name, uint32_t& uid, int32_t& pid);

}  // namespace platform
