/*
 * Holds the constants that the dispatch code compares a task with to recognise a built-in request.
 * Each GUID is spelled as a byte array and wrapped in a pk::CGuid further down, and it is the
 * wrapped form that tasks are matched against. The data names stand for content: ResolveData swaps
 * the telemetry names for the JSON texts kept here, and the check-in and uninstall names for
 * command line arguments of its own.
 */
#pragma once
// ak::ids: the built-in engines, operations and task data the agent knows without a policy.

#include "Common/PlatformKit/core/Guid.h"

namespace ak::ids {

// The bytes stand in the order in which the GUID is printed, with no swapping in the first three
// groups: B4 43 F8 A1 is printed as "B443F8A1". Keep that order when adding an id.
inline constexpr pk::CGuid::Bytes AgentUpdaterEngineBytes{0xB4, 0x43, 0xF8, 0xA1, 0x8A, 0xF5, 0x4F, 0x43,
                                                          0x85, 0x37, 0x46, 0x76, 0x48, 0xFE, 0xCC, 0x4C};
inline constexpr pk::CGuid::Bytes CheckInOperationBytes{0x9D, 0x77, 0xC1, 0x5B, 0x26, 0x85, 0x42, 0x23,
                                                        0x8C, 0x50, 0x17, 0xE9, 0x89, 0x36, 0x7E, 0xB0};
inline constexpr pk::CGuid::Bytes UninstallOperationBytes{0xAB, 0x88, 0xC5, 0xA0, 0xD9, 0x45, 0x43, 0x74,
                                                          0xBB, 0x4E, 0xB0, 0x69, 0x21, 0xE7, 0x03, 0x15};
inline constexpr pk::CGuid::Bytes AgentTelemetryEngineBytes{0x90, 0xF2, 0x77, 0x7E, 0x1B, 0x0F, 0x4C, 0xE1,
                                                            0x98, 0x1D, 0xCD, 0x94, 0x55, 0x75, 0xF3, 0xEF};
inline constexpr pk::CGuid::Bytes SendTelemetryDataOperationBytes{0x29, 0x2E, 0x5E, 0x56, 0xAE, 0x04, 0x4A, 0x57,
                                                                  0x98, 0xD6, 0xB5, 0x41, 0x29, 0xA6, 0x75, 0xBE};
inline constexpr pk::CGuid::Bytes TidewakeEngineBytes{0xB8, 0x5E, 0x07, 0xD8, 0x8D, 0x3C, 0x4C, 0x32,
                                                      0x9A, 0x9D, 0xB4, 0xED, 0x0F, 0xA8, 0xD7, 0xAF};
inline constexpr pk::CGuid::Bytes TidewakeRebootBytes{0xA1, 0x5C, 0x1C, 0xE7, 0xAA, 0x37, 0x41, 0xD1,
                                                      0xB2, 0x5E, 0xF6, 0x51, 0x61, 0x67, 0x19, 0x04};
inline constexpr pk::CGuid::Bytes DispatcherBytes{0x54, 0x4E, 0x7F, 0x39, 0x2D, 0xFC, 0x43, 0x71,
                                                  0x9C, 0x18, 0x2C, 0xF2, 0xDF, 0x72, 0xFC, 0x43};

// Inline, so the source files that include this header share one object per id.
inline const pk::CGuid AgentUpdaterEngine{AgentUpdaterEngineBytes};
inline const pk::CGuid CheckInOperation{CheckInOperationBytes};
inline const pk::CGuid UninstallOperation{UninstallOperationBytes};
inline const pk::CGuid AgentTelemetryEngine{AgentTelemetryEngineBytes};
inline const pk::CGuid SendTelemetryDataOperation{SendTelemetryDataOperationBytes};
// Listing the engine here does not make its requests run without a policy: ResolveEngineInfo then
// refuses them. With a policy, the id exempts the engine from the package folder check.
inline const pk::CGuid TidewakeEngine{TidewakeEngineBytes};
inline const pk::CGuid TidewakeReboot{TidewakeRebootBytes};
// The result document type of an error that names no valid document type.
inline const pk::CGuid Dispatcher{DispatcherBytes};

// Compared as a whole, with the "tasks/" prefix and the extension but regardless of case. With a
// policy loaded, the same name is looked up among the policy's container parts instead.
inline constexpr const char* CheckInParameter = "tasks/3AE8D7B3-AFBD-4124-8CBE-E8B90C8B3064.txt";
inline constexpr const char* CheckInUpdateAllParameter = "tasks/3B71457B-43E3-41F9-ABED-C7D44435DC0E.txt";
inline constexpr const char* UninstallParameter = "tasks/F6FE3FEC-61D1-48A3-BA0E-C2B7039FD4A9.txt";
inline constexpr const char* UpdateBinariesParameter = "tasks/F9CAC0BC-20BA-41F8-B1AC-D347CD8DEE21.txt";
// The two telemetry names have no ".txt" and differ only in their last two characters.
inline constexpr const char* SendTelemetryToConsoleParametersName = "tasks/D5D970F6-5384-4D3D-A5A4-560C0D26272B";
// Handed to the engine byte for byte, spaces included: 31 bytes here and 30 for the text with
// "true".
inline constexpr const char* SendTelemetryToConsoleParameters = "{ \"sendResultsDirect\" : false }";
inline constexpr const char* SendTelemetryDirectParametersName = "tasks/D5D970F6-5384-4D3D-A5A4-560C0D26271A";
inline constexpr const char* SendTelemetryDirectParameters = "{ \"sendResultsDirect\" : true }";

}  // namespace ak::ids
