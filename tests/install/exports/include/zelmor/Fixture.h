// The public header of a small library that makes each mistake scripts/check-exports is there to
// catch, beside one class that it exports as it should (Declared). tests/install/exports/selftest
// builds the library and expects the check to name every mistake and nothing of Declared.
#pragma once

#include <map>
#include <string>

#define ZELMOR_EXPORT __attribute__((visibility("default")))

namespace zlm {

class ZELMOR_EXPORT Declared {
 public:
  virtual ~Declared();
  // Looks up a map: the standard library's out-of-line template members come along, visible.
  int run(const std::string& name);
  // Operators, whose names hold brackets and spaces.
  int operator()(int step) const;
  bool operator<(const Declared& other) const;
  explicit operator bool() const;

 private:
  std::map<std::string, int> runs_;
};

// Named here, defined and exported by the library only.
class Opaque;

// Defined by the library, without the macro: hidden, so a host cannot link against it.
void unmarked();

// A class and a variable without the macro: their symbols are hidden too.
class UnmarkedClass {
 public:
  int count() const { return 0; }
};
extern int unmarkedVariable;

// Never defined.
ZELMOR_EXPORT void neverDefined();

}  // namespace zlm
