// Why the words heard at a pause were not sent as the other side's. The text values go out
// in reports and summaries, so they are fixed.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace brimlow {

enum class NotTheirs {
  tooShort,
  notJudgedYet,
  lineOutFirst,
  noVoiceNear,
  voiceNotDecided,
  likeThePrint,
  nearTheUser,
  you,
  heldBack,
};

inline constexpr std::array<NotTheirs, 9> kAllNotTheirs = {
    NotTheirs::tooShort,        NotTheirs::notJudgedYet,
    NotTheirs::lineOutFirst,    NotTheirs::noVoiceNear,
    NotTheirs::voiceNotDecided, NotTheirs::likeThePrint,
    NotTheirs::nearTheUser,     NotTheirs::you,
    NotTheirs::heldBack,
};

std::string_view text(NotTheirs reason);
std::optional<NotTheirs> notTheirsFromText(std::string_view text);

}  // namespace brimlow
