// LumoUtility: property-list dictionary files read and written one at a time (one serial queue per utility;
// the program's context holds the process's one), their errors reported to the log, and PEM armour removed
// from certificate texts.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"

class LumoUtility {
public:
    LumoUtility();
    LumoUtility(const LumoUtility&) = delete;
    LumoUtility& operator=(const LumoUtility&) = delete;

    // The serial queue every dictionary read and write of this utility runs on.
    dispatch::QueuePtr dictionaryQueue() const;
    void setDictionaryQueue(dispatch::QueuePtr queue);

    // Reads a property-list file (XML or binary) whose root must be a dictionary. Logs nothing.
    std::optional<ns::Dictionary> dictionaryReadFrom(const ns::URL& fileURL, ns::ErrorPtr* error);
    // The same, reporting a failure to the log.
    std::optional<ns::Dictionary> dictionaryReadFrom(const ns::URL& fileURL);
    // Replaces the file with the dictionary as an XML property list. Logs nothing.
    bool dictionaryWriteTo(const ns::URL& fileURL, const ns::Dictionary& dictionary, ns::ErrorPtr* error);
    // The same, reporting a failure to the log.
    bool dictionaryWriteTo(const ns::URL& fileURL, const ns::Dictionary& dictionary);

    // Logs "<function> error: <error>" at the error level in the category "LumoUtility"; nothing without error.
    static void reportError(const ns::ErrorPtr& error, const char* function);
    // The Base64 body of a PEM certificate or certificate request on one line.
    static std::string stripPEMArmor(std::string_view text);

private:
    mutable std::mutex queueAccess_;
    dispatch::QueuePtr dictionaryQueue_;
};
