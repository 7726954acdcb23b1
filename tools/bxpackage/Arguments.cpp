/*
 * Walks the arguments once, sending each flag or value to a package field or to a handler the
 * command supplied, then checks that the four shared fields are filled. Handlers run during the
 * walk, so what they change stays changed even when a later argument ends it with an exit code.
 */
#include "tools/bxpackage/Arguments.h"

#include <cstdio>

namespace bxpackage {

std::optional<int> ReadArguments(std::string_view command, int argc, char** argv, std::string_view usage,
                                 PackageArguments& package, const OptionHandlers& options,
                                 const OptionHandlers& flags) {
    const std::string name(command), text(usage);
    const std::map<std::string_view, std::string*> common = {{"--parts", &package.parts},
                                                             {"--key", &package.key},
                                                             {"--chain", &package.chain},
                                                             {"--output", &package.output}};
    for (int i = 0; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(text.c_str(), stdout);
            return 0;
        }
        if (auto flag = flags.find(option); flag != flags.end()) {
            flag->second("");
            continue;
        }
        // A name found in both tables goes to the package field, and the command's own handler is
        // not called.
        const auto shared = common.find(option);
        const auto own = options.find(option);
        if (shared == common.end() && own == options.end()) {
            std::fprintf(stderr, "bxpackage %s: unknown option %s\n%s", name.c_str(), option.c_str(), text.c_str());
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "bxpackage %s: %s needs a value\n%s", name.c_str(), option.c_str(), text.c_str());
            return 2;
        }
        // Whatever follows is taken as the value, dashes or not: "--parts --key" stores "--key" as
        // the folder.
        const std::string value = argv[++i];
        if (shared != common.end())
            *shared->second = value;
        else
            own->second(value);
    }
    // An option given with an empty value counts as missing too.
    if (package.parts.empty() || package.key.empty() || package.chain.empty() || package.output.empty()) {
        std::fprintf(stderr, "bxpackage %s: --parts, --key, --chain and --output are required\n%s", name.c_str(),
                     text.c_str());
        return 2;
    }
    return std::nullopt;
}

}  // namespace bxpackage
