// Any bytes as a job file's content: a job or one of the reader's refusals, never more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Frameworks/System/LaunchJob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string reason;
    const auto job = sys::launchd::jobFromBytes(data, size, &reason);
    if (job) {
        if (!sys::launchd::validLabel(job->label) || job->programArguments.empty() ||
            job->programArguments.front().front() != '/')
            std::abort();
    } else if (reason.empty()) {
        std::abort();
    }
    return 0;
}
