#include "zelmor/Fixture.h"

namespace zlm {

Declared::~Declared() = default;

int Declared::run(const std::string& name) {
  auto found = runs_.find(name);
  return found == runs_.end() ? 0 : found->second;
}

int Declared::operator()(int step) const {
  return step + static_cast<int>(runs_.size());
}

bool Declared::operator<(const Declared& other) const {
  return runs_.size() < other.runs_.size();
}

Declared::operator bool() const {
  return !runs_.empty();
}

void unmarked() {}

int unmarkedVariable = 0;

// An internal class, exported on purpose.
class ZELMOR_EXPORT Internal {
 public:
  virtual ~Internal() = default;
  virtual void work();
};

void Internal::work() {}

class ZELMOR_EXPORT Opaque {
 public:
  void open();
};

void Opaque::open() {}

}  // namespace zlm

// A helper beside a dependency's, outside namespace zlm.
extern "C" ZELMOR_EXPORT int fixture_helper() {
  return 1;
}
