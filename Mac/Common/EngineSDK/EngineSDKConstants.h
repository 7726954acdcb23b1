// The key and name texts the daemon and the engine framework share: the keys of the version 1.0 reply
// dictionary, the engine types and the job keys engines read. One header for both sides, so that a key
// cannot drift between them; lookups are exact and case-sensitive.
#pragma once

// Keys of the version 1.0 reply dictionary.
inline constexpr const char* RDK_Error = "Error";
inline constexpr const char* RDK_Description = "Error Description";
inline constexpr const char* RDK_StringValue = "String Value";
inline constexpr const char* RDK_DataValue = "Data Value";
inline constexpr const char* RDK_BoolValue = "bool_value";
inline constexpr const char* RDK_ArrayValue = "Array Value";
inline constexpr const char* RDK_DictionaryValue = "Dictionary Value";
inline constexpr const char* RDK_ProtectedDataValue = "Protected Data Value";
inline constexpr const char* RDK_EncContext = "Encryption Context";
inline constexpr const char* RDK_ProtectedUserNameData = "Protected User name Data";
inline constexpr const char* RDK_ProtectedUserNameContext = "Protected User name Context";
inline constexpr const char* RDK_ProtectedPasswordData = "Protected Password Data";
inline constexpr const char* RDK_ProtectedPasswordContext = "Protected Password Context";
inline constexpr const char* RDK_DownloadPath = "Download Path";
inline constexpr const char* RDK_DownloadSourceIndex = "sourceIndex";
inline constexpr const char* RDK_SubscriptionId = "SubscriptionId";

// Engine types; "Service" is also the instance id a service engine registers with.
inline constexpr const char* NC_ServiceEngine = "Service";
inline constexpr const char* NC_CommandLineEngine = "CommandLine";
inline constexpr const char* NC_RPCV1Engine = "RPCV1";
inline constexpr const char* NC_JobIdentifier = "JobIdentifier";

// Keys of a job's description, exported for engines.
inline constexpr const char* EJ_Operation = "Operation";
inline constexpr const char* EJ_LocalOnly = "localOnly";
