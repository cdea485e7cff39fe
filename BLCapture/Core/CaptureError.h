// The capture engine's one error type. Set-up steps (open, start, a source's start, model
// loading, encoder creation) throw it; its description is written for the user.
//
//   throw CaptureError::encoder(status);
//   catch (const CaptureError& e) { log(e.description()); }
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace brimlow {

class CaptureError : public std::exception {
 public:
  enum class Kind { encoder, systemAudioDenied, audio, microphoneDenied };

  static CaptureError encoder(int32_t status) { return {Kind::encoder, status, {}}; }
  static CaptureError systemAudioDenied(int32_t status) {
    return {Kind::systemAudioDenied, status, {}};
  }
  static CaptureError audio(std::string text) { return {Kind::audio, 0, std::move(text)}; }
  static CaptureError microphoneDenied() { return {Kind::microphoneDenied, 0, {}}; }

  Kind kind() const { return kind_; }
  int32_t status() const { return status_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const CaptureError& other) const {
    return kind_ == other.kind_ && status_ == other.status_ && description_ == other.description_;
  }

 private:
  CaptureError(Kind kind, int32_t status, std::string text);

  Kind kind_;
  int32_t status_;
  std::string description_;
};

// The user's text for any failure: a CaptureError's description, another exception's what().
std::string failureText(std::exception_ptr failure);

}  // namespace brimlow
