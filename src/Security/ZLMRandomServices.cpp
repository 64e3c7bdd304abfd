/*
 * Builds a UUID text from 16 random bytes after fixing its version and variant bits.
 */
#include "Security/ZLMRandomServices.h"

#include "Categories/ZLMHex.h"
#include "Security/ZLMSecureRandom.h"

namespace zlm {

std::string ZLMRandomServices::generateUUID() {
  std::vector<uint8_t> b = ZLMSecureRandom::bytes(16);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string text = ZLMHex::encode(b, ZLMHex::Letters::kUpper);
  // Positions count hyphens already inserted, so they must ascend.
  for (const size_t dash : {8, 13, 18, 23}) text.insert(dash, 1, '-');
  return text;
}

}  // namespace zlm
