// The key and name texts the daemon and the engine framework share: the keys of the version 1.0 reply
// dictionary, the engine types and the job keys engines read. One header for both sides, so that a key
// cannot drift between them; lookups are exact and case-sensitive.
#pragma once

// Defined once (EngineSDKConstants.cpp) with C names: the engine framework's shared library exports them
// as they are.
#define ENGINESDK_EXPORTED_KEY extern "C" __attribute__((visibility("default"))) const char* const

// Keys of the version 1.0 reply dictionary.
ENGINESDK_EXPORTED_KEY RDK_Error;
ENGINESDK_EXPORTED_KEY RDK_Description;
ENGINESDK_EXPORTED_KEY RDK_StringValue;
ENGINESDK_EXPORTED_KEY RDK_DataValue;
ENGINESDK_EXPORTED_KEY RDK_BoolValue;
ENGINESDK_EXPORTED_KEY RDK_ArrayValue;
ENGINESDK_EXPORTED_KEY RDK_DictionaryValue;
ENGINESDK_EXPORTED_KEY RDK_ProtectedDataValue;
ENGINESDK_EXPORTED_KEY RDK_EncContext;
ENGINESDK_EXPORTED_KEY RDK_ProtectedUserNameData;
ENGINESDK_EXPORTED_KEY RDK_ProtectedUserNameContext;
ENGINESDK_EXPORTED_KEY RDK_ProtectedPasswordData;
ENGINESDK_EXPORTED_KEY RDK_ProtectedPasswordContext;
ENGINESDK_EXPORTED_KEY RDK_DownloadPath;
ENGINESDK_EXPORTED_KEY RDK_DownloadSourceIndex;
ENGINESDK_EXPORTED_KEY RDK_SubscriptionId;

// Engine types; "Service" is also the instance id a service engine registers with.
ENGINESDK_EXPORTED_KEY NC_ServiceEngine;
ENGINESDK_EXPORTED_KEY NC_CommandLineEngine;
ENGINESDK_EXPORTED_KEY NC_RPCV1Engine;
ENGINESDK_EXPORTED_KEY NC_JobIdentifier;

// Keys of a job's description, exported for engines.
ENGINESDK_EXPORTED_KEY EJ_Operation;
ENGINESDK_EXPORTED_KEY EJ_LocalOnly;
