// A text view of the host's, over whatever widget the host shows text in: the logger's on-screen
// echo writes to it (Zelmor::setLoggerTextView hands it over). Text is attributed: runs of text,
// each with a foreground colour or the view's own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "zelmor/ZelmorExport.h"
#include "zelmor/platform/Graphics.h"

namespace zlm::platform {

struct ZELMOR_EXPORT TextRun {
  std::string text;                      // UTF-8
  std::optional<Color> foregroundColor;  // none: the view's own

  bool operator==(const TextRun&) const = default;
};

// Runs of text, in order. Lengths and ranges count UTF-16 units, as the platform's text does.
struct ZELMOR_EXPORT AttributedText {
  std::vector<TextRun> runs;

  // The text of every run, in order.
  std::string string() const;
  size_t length() const;
  void append(const AttributedText& text);
  // A run of `text` in the view's own colour.
  void append(std::string text);

  bool operator==(const AttributedText&) const = default;
};

struct ZELMOR_EXPORT TextRange {
  size_t location = 0;
  size_t length = 0;

  bool operator==(const TextRange&) const = default;
};

// The library calls every member on its main queue only, and holds no lock of its own meanwhile.
class ZELMOR_EXPORT TextView {
 public:
  virtual ~TextView() = default;
  // The view's text; none when it holds none yet.
  virtual std::optional<AttributedText> attributedText() = 0;
  virtual void setAttributedText(const AttributedText& text) = 0;
  // Whether the view's layout may lay out parts of the text before the rest.
  virtual void setAllowsNonContiguousLayout(bool allows) = 0;
  virtual void scrollRangeToVisible(TextRange range) = 0;
};

}  // namespace zlm::platform
