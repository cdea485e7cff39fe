/*
 * Checks how microphone status codes become text and when a permission request reaches the system.
 * A fake access object supplies the status and counts requests, and blockingWait turns the
 * asynchronous answer into a plain bool. The last test uses the real Linux implementations, which
 * grant both permissions.
 */
#include "BLCapture/Audio/Permissions.h"

#include <gtest/gtest.h>

#include <thread>

#include "Platform/Permissions/SystemAudioAccess.h"
#include "Platform/Runtime/SerialQueue.h"

namespace brimlow {
namespace {

// Answers with a set status; a request is answered from another thread, as a system prompt's
// completion would be.
class FakeMicrophoneAccess : public MicrophoneAccess {
 public:
  int current = notDetermined;
  bool userAnswer = true;
  int requests = 0;

  int status() override { return current; }
  void requestAccess(std::function<void(bool)> completion) override {
    ++requests;
    // The thread gets copies of the completion and the answer, so it never touches the fake, which
    // may be gone before the detached thread ends.
    std::thread([completion, answer = userAnswer] { completion(answer); }).detach();
  }
};

TEST(Permissions, MicrophoneStatusNamesEveryAnswer) {
  // Codes outside 0 to 3, on either side, must read as unknown.
  const std::vector<std::pair<int, std::string>> cases = {{0, "not determined"}, {1, "restricted"},
                                                          {2, "denied"},         {3, "authorized"},
                                                          {4, "unknown"},        {-1, "unknown"}};
  for (const auto& [status, text] : cases) {
    FakeMicrophoneAccess access;
    access.current = status;
    EXPECT_EQ(Permissions::microphoneStatus(access), text);
  }
}

TEST(Permissions, RequestAsksOnlyWhileUndecided) {
  rt::SerialQueue queue("permissions");
  struct Case {
    int status;
    bool userAnswer;
    bool expected;
    int requests;
  };
  // Where no request is due, the user's answer is the opposite of the expected result, so a
  // needless prompt would change the outcome as well as the count.
  const std::vector<Case> cases = {{MicrophoneAccess::authorized, false, true, 0},
                                   {MicrophoneAccess::notDetermined, true, true, 1},
                                   {MicrophoneAccess::notDetermined, false, false, 1},
                                   {MicrophoneAccess::denied, true, false, 0},
                                   {MicrophoneAccess::restricted, true, false, 0},
                                   {7, true, false, 0}};
  for (const Case& test : cases) {
    FakeMicrophoneAccess access;
    access.current = test.status;
    access.userAnswer = test.userAnswer;
    EXPECT_EQ(rt::blockingWait(queue, Permissions::requestMicrophone(access)), test.expected)
        << test.status;
    // The count is raised before the answering thread starts, so it is settled once the wait
    // returns.
    EXPECT_EQ(access.requests, test.requests) << test.status;
  }
}

TEST(Permissions, LinuxGivesBothPermissions) {
  rt::SerialQueue queue("permissions");
  EXPECT_EQ(Permissions::microphoneStatus(), "authorized");
  EXPECT_TRUE(rt::blockingWait(queue, Permissions::requestMicrophone()));
  EXPECT_EQ(SystemAudioAccess::system().preflight(), SystemAudioAccess::granted);
  bool granted = false;
  // The answer must arrive before request() returns, since the flag is read on the next line.
  SystemAudioAccess::system().request([&](bool answer) { granted = answer; });
  EXPECT_TRUE(granted);
}

}  // namespace
}  // namespace brimlow
