/*
 * Makes the words a user reads when capture fails. The constructor has describe() build the
 * description once, so what() can return a pointer that stays good as long as the error does;
 * among the named kinds only audio uses the text passed in. failureText() turns a stored exception
 * into words.
 */
#include "BLCapture/Core/CaptureError.h"

namespace brimlow {
namespace {

std::string describe(CaptureError::Kind kind, int32_t status, std::string text) {
  switch (kind) {
    case CaptureError::Kind::encoder:
      return "The audio encoder could not start (" + std::to_string(status) + ").";
    case CaptureError::Kind::systemAudioDenied:
      return "The meeting's audio could not be captured (" + std::to_string(status) +
             "). Allow Brimlow in System Settings \xE2\x86\x92 Privacy & Security \xE2\x86\x92 "
             "Screen & System Audio Recording.";
    case CaptureError::Kind::audio:
      return text;
    case CaptureError::Kind::microphoneDenied:
      return "Microphone access was refused. Allow it in System Settings \xE2\x86\x92 Privacy & "
             "Security \xE2\x86\x92 Microphone.";
  }
  return text;
}

}  // namespace

CaptureError::CaptureError(Kind kind, int32_t status, std::string text)
    : kind_(kind), status_(status), description_(describe(kind, status, std::move(text))) {}

std::string failureText(std::exception_ptr failure) {
  try {
    // Rethrowing is the only way to look inside an exception_ptr, so `failure` must not be null.
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();  // a CaptureError's what() is its description
  } catch (...) {
    return "an unknown failure";
  }
}

}  // namespace brimlow
