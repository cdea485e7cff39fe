/*
 * Maps each reason to its fixed text and back. The way back compares against text() itself, so the
 * strings stand in one place.
 */
#include "BLCapture/Core/NotTheirs.h"

namespace brimlow {

std::string_view text(NotTheirs reason) {
  switch (reason) {
    case NotTheirs::tooShort:
      return "too short to judge";
    case NotTheirs::notJudgedYet:
      return "not judged yet";
    case NotTheirs::lineOutFirst:
      return "line out first";
    case NotTheirs::noVoiceNear:
      return "no voice near";
    case NotTheirs::voiceNotDecided:
      return "voice not decided";
    case NotTheirs::likeThePrint:
      return "like the print";
    case NotTheirs::nearTheUser:
      return "near the user's voice";
    case NotTheirs::you:
      return "the user's";
    case NotTheirs::heldBack:
      return "held for a final line";
  }
  return {};
}

std::optional<NotTheirs> notTheirsFromText(std::string_view value) {
  // A reason missing from kAllNotTheirs would have a text but never be found here, so a new one
  // goes into both.
  for (NotTheirs reason : kAllNotTheirs) {
    if (text(reason) == value) return reason;
  }
  return std::nullopt;
}

}  // namespace brimlow
