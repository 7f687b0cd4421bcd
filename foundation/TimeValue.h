// One instant held as FILETIME, Unix milliseconds and Unix seconds, with the
// choice of its local date-time text form.
#pragma once

#include <cstdint>
#include <string>

class TimeValue {
 public:
  // Kinds of the value handed to the constructor.
  enum Kind { UnixSeconds = 0, FileTime = 1, UnixMilliseconds = 2 };

  // Fills the three forms from `value` of the given kind (any other kind
  // gives 0 in all three); the text form is the year-first one (LCID 2052).
  TimeValue(int64_t value, int kind);

  // Returns the FILETIME form; 0 when it is negative.
  int64_t fileTime() const;

  // Return the Unix forms.
  int64_t unixMilliseconds() const { return unixMilliseconds_; }
  int64_t unixSeconds() const { return unixSeconds_; }

  // The text form: 2052 selects "YYYY-MM-DD hh:mm:ss", any other value
  // "MM/DD/YYYY hh:mm:ss".
  int lcid() const { return lcid_; }
  void setLcid(int lcid) { lcid_ = lcid; }

  // Returns the instant as local date-time text of the current time zone;
  // a negative FILETIME form counts as 0 (1601-01-01 00:00:00 UTC). Empty
  // when the time cannot be converted.
  std::wstring toString() const;

 private:
  int64_t fileTime_ = 0;
  int64_t unixMilliseconds_ = 0;
  int64_t unixSeconds_ = 0;
  int lcid_ = 2052;
};
