// A job supervisor's word to clients of the system domain: the names a job declares belong to its running
// process, which will publish them. A privileged client connecting before that waits for the publication
// (bounded by publicationWait) instead of failing; a name nobody declares still fails at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ns::xpc {

// Root only: marks `names` as declared by the process `pid` (in a root-owned folder of the system domain).
// False with one line on `error` when a mark cannot be made; the names made before stay.
bool declareMachServices(const std::vector<std::string>& names, pid_t pid, std::string& error);
// Removes the marks that still name `pid` (a later run's marks stay).
void withdrawMachServices(const std::vector<std::string>& names, pid_t pid);

// How long a client waits for a declared name's publication (tests shorten it).
std::chrono::milliseconds& publicationWait();

// A mark's text, "<pid> <start time in clock ticks>\n"; false when it is not one.
bool parseServiceDeclaration(std::string_view text, pid_t& pid, std::uint64_t& startTime);
// The start time (field 22) of a /proc/<pid>/stat text; false when it has none.
bool parseProcessStartTime(std::string_view statText, std::uint64_t& startTime);

}  // namespace ns::xpc
