/*
 * Supplies the help text that explains how the agent's messages are filed in the macOS unified log
 * and how to export or query them. The text is one constant template: the names between ### marks
 * are markers, and nothing here fills them in. A caller that wants real values in their place has
 * to substitute them in a copy of its own, because the string it receives is const and shared by
 * every call.
 */
#include "qvagentctl/AgentCtl.h"

// The template has four different markers and each occurs more than once; the daemon's subsystem,
// for example, appears in the introduction and in two of the sample commands. A substitution must
// therefore replace all occurrences, not just the first. The options described here are carried
// out elsewhere, among others by generateLog and setAgentSettings, so a change to their accepted
// values or defaults has to be repeated in this text by hand.
const std::string& agentLoggingHelpText() {
    // Built on the first call and kept until the program exits. The raw literal keeps quotes, line
    // breaks and indentation exactly as typed, so the sample commands need no escapes. It ends at
    // the first closing parenthesis directly followed by a double quote, so that pair must not
    // appear in the text; the reverse order, as after "qvmqtt", does no harm.
    static const std::string text = R"(Agent logging on macOS:

The agent writes its messages to the system's unified log. Each program logs under its own subsystem,
made of the manufacturer id, a dot and the name of the executable: the daemon logs under
"###QVAGENTD_LOG_SUBSYSTEM###" and this tool under "###QVAGENTCTL_LOG_SUBSYSTEM###". Every functional area
of a program (check-in, scheduler, dispatcher, downloads, the control protocol, ...) has a category of its
own, so the messages of one area can be selected by subsystem and category.

The agent's log level decides how its messages are filed in the unified log:
  - errors are always written with the unified type "Error";
  - messages at or above the configured log level are written with the type "Default";
  - messages below the configured log level are written as "Info" or "Debug", which the system keeps
    only for a short time unless the log persistence level says otherwise.
The log level is one of none, errors, normal, verbose and all; the log persistence level (normal,
verbose or all) says which of the messages below errors the system keeps as "Default", so that they
survive for as long as the unified log keeps its records. A higher persistence level keeps more of the
agent's history at the cost of more space in the unified log.
Change the levels with "qvagentctl set-agent-settings --log-level <level> [--log-persistence <level>]"
and show them with "qvagentctl show-agent-settings".

Every message starts with a letter that gives the agent's own level:
  C critical, E error, W warning, I information, V verbose, D debug.
To see only the errors and critical messages of the agent, filter on messages that begin with "E " or "C ",
for example with the predicate 'composedMessage BEGINSWITH "E " OR composedMessage BEGINSWITH "C "'.
The level "from-policy" makes the agent follow the level that its policy sets; any other level stays in
force until it is changed again.

Generating log files:

The export-log command (log-show is its older name) collects the agent's messages from the unified log
and writes them to a classic log file in ###AGENT_LOG_FOLDER###, or to the file given with --file, at the
configured log level. Without a time it collects the messages of the last seven days; --log-last takes
a span such as 5m, 5h or 5d, and --log-start and --log-end take an interval. --open opens the file when
it is written. --process and --category narrow the messages to some programs or functional areas,
--components chooses between the agent's own programs and the engines, and --log-style chooses the
output format. The configuration command shows the default path of the file. For every option run:
    qvagentctl help --command log-show
    qvagentctl help --command export-log

Accessing log messages directly:

The unified log can be read with the "log" tool. Some examples:

  All messages of the agent's programs during the last hour:
    log show --last 1h --predicate 'processImagePath CONTAINS "qvagent"'

  All messages of every subsystem of the manufacturer, at every level:
    log show --last 1h --info --debug --predicate 'subsystem BEGINSWITH "###MANUFACTURER_ID###"'

  Only the daemon's messages, as they are written:
    log stream --predicate 'subsystem == "###QVAGENTD_LOG_SUBSYSTEM###"'

  Errors of the daemon and of the MQTT service:
    log show --last 1d --predicate '(process == "qvagentd" OR process == "qvmqtt") AND messageType == error'

  Messages of one category of the daemon:
    log show --last 1h --predicate 'subsystem == "###QVAGENTD_LOG_SUBSYSTEM###" AND category == "Scheduler"'

  Messages of the agent's programs since the last start of the machine, in a file:
    log show --last boot --predicate 'subsystem BEGINSWITH "###MANUFACTURER_ID###"' > agent.log

  Messages of this tool while a command runs, in another terminal:
    log stream --level debug --predicate 'subsystem == "###QVAGENTCTL_LOG_SUBSYSTEM###"'

Add --style compact or --style json for other output formats. Messages written as "Info" or "Debug" are
shown only with --info or --debug, and are kept only for a short time. The platform's documentation of unified
logging describes the predicates and options of "log show" and "log stream" in full.

Engine logs:

Engines log to the unified log under subsystems of their own, and some also keep log files in their own
folders or in ###AGENT_LOG_FOLDER###. An engine that provides help about its logs shows it with:
    qvagentctl help --logging --engine <engine manifest key>
The engine manifest keys are listed by "qvagentctl list-packages".
)";
    // Returns a reference to the static string, not to a temporary, so it stays valid after the
    // call and no copy is made.
    return text;
}
