// The stand-in of the platform's alert call: one notice (a header, a message, one button, a time-out) in the
// console user's graphical session. It runs the usernotice tool as that user: launchctl asuser <uid> (which
// gives it the user's display) and sudo -n -u #<uid> (the user's identity), all three from sys::toolPath.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sys {

enum class AlertResult {
    dismissed,  // the button (or Return) was pressed
    timedOut,
    failed,  // no display, no console user's session, or a tool that could not run
};

// Returns when the notice was dismissed, timed out or could not be shown. The time-out is taken in whole
// seconds, at least 1 and at most a day.
AlertResult displayAlert(double timeoutSeconds, const std::string& header, const std::string& message,
                         const std::string& buttonTitle = "OK");

// The command that displayAlert runs for the user.
std::vector<std::string> alertCommand(uid_t uid, double timeoutSeconds, const std::string& header,
                                      const std::string& message, const std::string& buttonTitle);

}  // namespace sys
