/*
 * Joins and measures text held as a list of runs; appending adds runs at the end and never merges
 * neighbours.
 */
#include "zelmor/platform/TextView.h"

#include "Categories/ZLMUtf8.h"

namespace zlm::platform {

std::string AttributedText::string() const {
  std::string text;
  for (const TextRun& run : runs) text += run.text;
  return text;
}

// Sums UTF-16 units, not bytes: "é" counts 1 here but takes two bytes in string().
size_t AttributedText::length() const {
  size_t units = 0;
  for (const TextRun& run : runs) units += ZLMUtf8::utf16Length(run.text);
  return units;
}

void AttributedText::append(const AttributedText& text) {
  runs.insert(runs.end(), text.runs.begin(), text.runs.end());
}

void AttributedText::append(std::string text) {
  runs.push_back(TextRun{std::move(text), std::nullopt});
}

}  // namespace zlm::platform
