/*
 * Defines the key and name texts as one set of exported symbols. The include matters for linkage:
 * the header's earlier extern "C" declarations carry over to these definitions, whereas a
 * namespace-scope const without one would be internal to this file and could not be linked from
 * elsewhere.
 */
#include "Mac/Common/EngineSDK/EngineSDKConstants.h"

const char* const RDK_Error = "Error";
// The text is longer than the constant's name suggests: looking up plain "Description" misses it.
const char* const RDK_Description = "Error Description";
const char* const RDK_StringValue = "String Value";
const char* const RDK_DataValue = "Data Value";
const char* const RDK_BoolValue = "bool_value";
const char* const RDK_ArrayValue = "Array Value";
const char* const RDK_DictionaryValue = "Dictionary Value";
const char* const RDK_ProtectedDataValue = "Protected Data Value";
const char* const RDK_EncContext = "Encryption Context";
const char* const RDK_ProtectedUserNameData = "Protected User name Data";
const char* const RDK_ProtectedUserNameContext = "Protected User name Context";
const char* const RDK_ProtectedPasswordData = "Protected Password Data";
const char* const RDK_ProtectedPasswordContext = "Protected Password Context";
const char* const RDK_DownloadPath = "Download Path";
const char* const RDK_DownloadSourceIndex = "sourceIndex";
const char* const RDK_SubscriptionId = "SubscriptionId";
const char* const NC_ServiceEngine = "Service";
const char* const NC_CommandLineEngine = "CommandLine";
const char* const NC_RPCV1Engine = "RPCV1";
const char* const NC_JobIdentifier = "JobIdentifier";
const char* const EJ_Operation = "Operation";
const char* const EJ_LocalOnly = "localOnly";
