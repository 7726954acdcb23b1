#pragma once
// Fixed names the agent's components share.

namespace ak::ids {

// The policy container in the data folder, the one being validated, and the one committed before it.
inline constexpr const char* PolicyFileName = "Policy.zip";
inline constexpr const char* PendingPolicyFileName = "Policy_pending.zip";
inline constexpr const char* OldPolicyFileName = "Policy_old.zip";

// The agent updater engine and its built-in tasks, which task dispatch turns into the updater's command lines.
inline constexpr const char* AgentUpdaterEngine = "B443F8A1-8AF5-4F43-8537-467648FECC4C";
inline constexpr const char* CheckInOperation = "9D77C15B-2685-4223-8C50-17E989367EB0";
inline constexpr const char* UninstallOperation = "AB88C5A0-D945-4374-BB4E-B06921E70315";
inline constexpr const char* UninstallParameter = "tasks/F6FE3FEC-61D1-48A3-BA0E-C2B7039FD4A9.txt";
inline constexpr const char* CheckInParameter = "tasks/3AE8D7B3-AFBD-4124-8CBE-E8B90C8B3064.txt";
inline constexpr const char* CheckInUpdateAllParameter = "tasks/3B71457B-43E3-41F9-ABED-C7D44435DC0E.txt";

}  // namespace ak::ids
