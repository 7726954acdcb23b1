#pragma once
// The updater's description of one program package, passed by value through validation and installation.
// Every field may be nil.

#include "Frameworks/Foundation/Value.h"

struct EngineUpdatePackageDetails {
    ns::Value manifestKey;  // text: the manifest key of the package
    ns::Value packageURL;   // file URL of the downloaded package (or of the program to check)
    ns::Value engineName;   // text used in messages
    ns::Value signerInfo;   // dictionary: "TrustAnySigner" and "TrustedSigners"
    ns::Value version;      // text: the manifest item's version
};
